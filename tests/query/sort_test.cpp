// The sorter with 4-item runs and branching 2, so that a few items already
// go through heaps, run files and the merge cascade.
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include "../../query/sort/sort_internal.h"
#include "../../query/sort/sorted_items.h"
#include "fatal_of.h"
#include "sort_support.h"

namespace {

std::string key(const std::string &k) {
  return k + "\xFE";
}
int qc(const std::string &a, const std::string &b, int single = 0, int right = 0) {
  std::string x = single ? a : key(a), y = single ? b : key(b);
  return qcomp(STR{static_cast<int32_t>(x.size()), reinterpret_cast<unsigned char *>(x.data())},
               STR{static_cast<int32_t>(y.size()), reinterpret_cast<unsigned char *>(y.data())}, single,
               right);
}

TEST_F(SortTest, RightJustifiedKeysSortNaturallyAndLeftJustifiedByBytes) {
  struct Case {
    bool left;
    std::vector<std::string> in, out;
  } cases[] = {
      {false, {"10", "9", "-3", "007"}, {"-3", "007", "9", "10"}},
      {true, {"10", "9", "-3", "007"}, {"-3", "007", "10", "9"}},
      // A prefix sorts first in both justifications.
      {false, {"abc", "ab", "12", "123", "1a", "1"}, {"1", "1a", "12", "123", "ab", "abc"}},
      {true, {"abc", "ab", "12", "123", "1a", "1"}, {"1", "12", "123", "1a", "ab", "abc"}},
      // Negative keys with fractions: the fraction orders in reverse too.
      {false,
       {"-1.2", "-1", "-1.5", "0.5", "-2", "1.25", "1.3"},
       {"-2", "-1.5", "-1.2", "-1", "0.5", "1.25", "1.3"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in.front() + (c.left ? " left" : " right"));
    open(c.left);
    for (const auto &k : c.in)
      insert(k, k);
    EXPECT_EQ(finish(), c.out);
    close();
  }
  EXPECT_EQ(run_files(), 0);
}

TEST_F(SortTest, KeyComparisonCases) {
  srtkey = 1;
  int32_t dir = 1, just = 0, type = 0;
  int32_t *saved[3] = {Qdir, Qjust, Qcomptype};
  Qdir = &dir;
  Qjust = &just;
  Qcomptype = &type;
  struct Case {
    const char *a, *b;
    int just, type, dir, want;
  } cases[] = {
      {"-1.5", "-1.2", 0, 0, 1, -1}, {"-1.50", "-1.5", 0, 0, 1, 0}, {"1.50", "1.5", 0, 0, 1, 0},
      {"-1", "-1.5", 0, 0, 1, 1},    {"+5", "5", 0, 0, 1, 0},       {"007", "7", 0, 0, 1, 0},
      {"10", "9", 0, 0, 0, -1},      {"100", "99.5", 0, 'N', 1, 1}, {"2.0", "2", 0, 'N', 1, 0},
      {"a", "1", 0, 0, 1, 1},        {"", "1", 0, 0, 1, -1},        {"b", "a", 1, 0, 1, 1},
  };
  for (const auto &c : cases) {
    just = c.just;
    type = c.type;
    dir = c.dir;
    EXPECT_EQ(qc(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(qc(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // Two single values compare as one ascending key without touching the
  // key description.
  EXPECT_LT(qc("9", "10", 1, 1), 0);
  EXPECT_GT(qc("9", "10", 1, 0), 0);
  EXPECT_EQ(dir, 1);
  Qdir = saved[0];
  Qjust = saved[1];
  Qcomptype = saved[2];
  srtkey = 0;
}

TEST_F(SortTest, FewItemsStayInMemoryAndAFullRunIsFlushedOnlyByTheNextItem) {
  // With branching 2, a third full run flushed as soon as it filled would
  // make the two runs in memory go to a run file; flushed only when a
  // further item comes, 12 items stay in memory until the end.
  for (int n : {3, 4, 12}) {
    SCOPED_TRACE(n);
    open(false);
    std::vector<std::string> want;
    for (int i = n; i > 0; --i) {
      insert(std::to_string(i), std::to_string(i));
      want.insert(want.begin(), std::to_string(i));
    }
    EXPECT_EQ(run_files(), 0);
    EXPECT_EQ(finish(), want);
    close();
  }
}

TEST_F(SortTest, RandomKeysMatchAReferenceSortAndLeaveNoRunFile) {
  std::mt19937 gen(44);
  for (int n : {37, 1000000}) {
    SCOPED_TRACE(n);
    // 4-item runs: hundreds of thousands of run files over many levels.
    open(true);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) {
      keys.push_back(std::to_string(gen() % 100000000) + "." + std::to_string(i));
      insert(keys.back(), keys.back());
    }
    if (n > 1000) {
      EXPECT_GT(run_files(), 2);
    }
    std::vector<std::string> got = finish();
    std::sort(keys.begin(), keys.end());
    EXPECT_TRUE(got == keys);
    EXPECT_EQ(run_files(), 0);
    close();
  }
}

// Runs long enough to be arranged by their heads' bytes give the order the
// key comparison gives, equal keys in the order they came.
TEST_F(SortTest, LongRunsOfShortKeysSortAsTheKeyComparisonOrdersThem) {
  config(KQC_QSRUNSZ, 1000);
  std::mt19937 gen(82);
  const std::vector<std::string> left_pool = {"", "a", "ab", "abc", "b", "G07", "G1", "G10", "zzzzzzzz",
                                              "zzzzzzz", "\x01", "\x7F\x01", "A B", "abcdefgh"};
  const std::vector<std::string> digit_pool = {"0", "00", "7", "007", "10", "9", "1234567", "0999", "99", ""};
  struct Case {
    bool left, ascending;
    int items;
    bool long_keys; // a key of more than 8 bytes among them: compared, not by heads
  } cases[] = {
      {true, true, 600, false},   {true, false, 600, false}, {false, true, 600, false},
      {false, false, 2500, false}, {true, true, 2500, false}, {true, true, 600, true},
      {true, true, 100, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + (c.left ? " left" : " right") + (c.ascending ? " up" : " down"));
    open(c.left, c.ascending);
    const std::vector<std::string> &pool = c.left ? left_pool : digit_pool;
    std::vector<std::string> keys;
    for (int i = 0; i < c.items; ++i) {
      keys.push_back(pool[gen() % pool.size()]);
      if (c.long_keys && i == c.items / 2) keys.back() = "abcdefghij";
      insert(keys.back(), std::to_string(i));
    }
    std::vector<int> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return qc(keys[a], keys[b]) < 0; });
    std::vector<std::string> want;
    for (int i : order)
      want.push_back(std::to_string(i));
    const std::vector<std::string> got = finish();
    if (c.items <= 1000) {
      // One run: equal keys keep their order.
      EXPECT_TRUE(got == want);
    } else {
      // Across runs the merge orders equal keys as it does: every item
      // comes once, each key no lower than the one before.
      std::vector<std::string> ids = got;
      std::sort(ids.begin(), ids.end());
      std::sort(want.begin(), want.end());
      EXPECT_TRUE(ids == want);
      for (size_t i = 1; i < got.size(); ++i)
        ASSERT_LE(qc(keys[std::stoul(got[i - 1])], keys[std::stoul(got[i])]), 0) << i;
    }
    close();
  }
}

TEST_F(SortTest, DescendingNumericKeysAndUniqueItems) {
  open(false, false, 'N');
  sortunique = 1;
  velmora::query::selected_records = 9;
  for (const char *k : {"3", "10", "3", "2.5", "10", "3", "-1", "0", "10"})
    insert(k, k);
  EXPECT_EQ(finish(), (std::vector<std::string>{"10", "3", "2.5", "0", "-1"}));
  EXPECT_EQ(velmora::query::selected_records, 5) << "each dropped item lowers the count by srtkey";
  sortunique = 0;
  close();
}

TEST_F(SortTest, ANestedSortLeavesTheOuterSortUntouched) {
  open(false);
  for (const char *k : {"5", "1", "4", "2", "3", "9", "7"})
    insert(k, k);
  sellist *outer_list = Outselptr;

  sortinit();
  ++srtkey_open_;
  EXPECT_NE(Outselptr, outer_list);
  srtkey = 1;
  Qjust[0] = 1;
  Qdir[0] = 0;
  for (const char *k : {"b", "a", "c", "e", "d"})
    insert(k, k);
  qinsert(0, nullptr);
  EXPECT_EQ(read(Outselptr), (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  close();

  EXPECT_EQ(Outselptr, outer_list);
  EXPECT_EQ(Qjust[0], 0);
  EXPECT_EQ(Qdir[0], 1);
  insert("6", "6");
  EXPECT_EQ(finish(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "9"}));
  close();
  EXPECT_EQ(run_files(), 0);
}

TEST_F(SortTest, ClosingASortMidwayRemovesItsRunFiles) {
  open(true);
  for (int i = 0; i < 100; ++i)
    insert(std::to_string(i), std::to_string(i));
  EXPECT_GT(run_files(), 0);
  close();
  EXPECT_EQ(run_files(), 0);
}

} // namespace

namespace {

TEST_F(SortTest, ARunFileThatIsGoneIsAnErrorNotAWait) {
  open(true);
  for (int i = 0; i < 100; ++i)
    insert(std::to_string(i), std::to_string(i));
  ASSERT_GT(run_files(), 0);
  for (auto &e : std::filesystem::directory_iterator(temp_))
    std::filesystem::remove(e.path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fatal_of([] { qinsert(0, nullptr); }), 10008);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  close();
}

} // namespace

namespace {

// Keys meant to meet every branch of the first-key comparison: digit keys
// of every length (with leading zeros, beyond 7 digits, beyond 255), signed
// and fractional numbers, letters, empty keys, and byte strings sharing long
// prefixes, with zero bytes and bytes up to 0xFD.
std::string tricky_key(std::mt19937 &gen) {
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += static_cast<char>('0' + gen() % 10);
    return s;
  };
  switch (gen() % 10) {
  case 0:
    return std::string(gen() % 4, '0') + digits(1 + static_cast<int>(gen() % 20));
  case 1:
    return "1234567" + digits(static_cast<int>(gen() % 4));
  case 2:
    return std::string(gen() % 2, '0') + "9" + digits(254 + static_cast<int>(gen() % 4));
  case 3:
    return std::string(gen() % 2 ? "-" : "+") + digits(1 + static_cast<int>(gen() % 3));
  case 4:
    return digits(1 + static_cast<int>(gen() % 2)) + "." + digits(static_cast<int>(gen() % 3));
  case 5:
    return gen() % 2 ? "" : std::string(1 + gen() % 3, '0');
  case 6:
    return digits(1) + "ab"[gen() % 2];
  default: {
    std::string s = "abcdefgh";
    s.resize(gen() % 12, 'x');
    for (char &c : s)
      if (gen() % 4 == 0) c = static_cast<char>(gen() % 0xFE);
    return s;
  }
  }
}

int sign(int x) {
  return x < 0 ? -1 : x > 0 ? 1 : 0;
}

// The sorter's first-key comparison, which reads keys from the bytes kept
// in each item, orders every pair as qcomp does, under each key description.
TEST_F(SortTest, TheSortersComparisonOrdersAsQcompUnderEveryKeyDescription) {
  std::mt19937 gen(57);
  int32_t dir[2], just[2], type[2];
  int32_t *saved[3] = {Qdir, Qjust, Qcomptype};
  Qdir = dir;
  Qjust = just;
  Qcomptype = type;
  for (int config = 0; config < 24; ++config) {
    srtkey = 1 + config % 2;
    just[0] = config / 2 % 2;
    dir[0] = config / 4 % 2;
    type[0] = config / 8 == 1 ? 'N' : 0;
    just[1] = 1 - just[0];
    dir[1] = 1;
    type[1] = 0;
    SCOPED_TRACE(config);
    const velmora::query::ItemOrder order;
    for (int i = 0; i < 4000; ++i) {
      std::string x = tricky_key(gen), y = gen() % 3 == 0 ? x : tricky_key(gen);
      if (srtkey == 2) {
        x += "\xFE" + tricky_key(gen);
        y += "\xFE" + tricky_key(gen);
      }
      x += "\xFE\xFF\xFFid\n";
      y += "\xFE\xFF\xFFid\n";
      velmora::query::Item a, b;
      a.data = reinterpret_cast<unsigned char *>(x.data());
      a.len = static_cast<int32_t>(x.size());
      b.data = reinterpret_cast<unsigned char *>(y.data());
      b.len = static_cast<int32_t>(y.size());
      order.prepare(a);
      order.prepare(b);
      const int want = sign(qcomp(STR{a.len, a.data}, STR{b.len, b.data}, 0, 0));
      ASSERT_EQ(sign(order.compare(a, b)), want) << x << " vs " << y;
    }
  }
  Qdir = saved[0];
  Qjust = saved[1];
  Qcomptype = saved[2];
  srtkey = 0;
}

// Items of equal keys come out in the order the sorter has always given
// them: within a run in their order of arrival, and across runs and run
// files as the merges take them.
TEST_F(SortTest, ItemsOfEqualKeysKeepTheirOrderThroughRunsAndFiles) {
  struct Case {
    int items;
    std::string want;
  } cases[] = {
      {8, "0 1 2 3 4 5 6 7 "}, // two runs in memory
      // Runs merged into run files first: the later run comes first.
      {40, "32 33 34 35 36 37 38 39 28 29 30 31 24 25 26 27 20 21 22 23 16 17 18 19 12 13 14 15 8 9 10 11 4 "
           "5 6 7 0 1 "
           "2 3 "},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.items);
    open(false);
    for (int i = 0; i < c.items; ++i)
      insert(i % 3 == 0 ? "5" : "05", std::to_string(i));
    std::string got;
    for (const auto &id : finish())
      got += id + " ";
    EXPECT_EQ(got, c.want);
    close();
  }
}

} // namespace

namespace {

// The ids of the items the innermost level gives one at a time, read up to
// limit of them; the level is off the stack from the take on.
std::vector<std::string> take_ids(int &open_levels, std::size_t limit = SIZE_MAX) {
  std::vector<std::string> out;
  std::unique_ptr<velmora::query::SortedItems> items = velmora::query::SortedItems::take();
  --open_levels;
  STR it{0, nullptr};
  while (out.size() < limit && items->next(it)) {
    const std::string s(reinterpret_cast<const char *>(it.data), static_cast<std::size_t>(it.length));
    const std::size_t at = s.find("\xFE\xFF\xFF");
    out.push_back(s.substr(at + 3, s.size() - at - 4));
  }
  return out;
}

TEST_F(SortTest, ItemsTakenOneAtATimeComeAsTheOutputListHoldsThem) {
  struct Case {
    int items;
    bool unique;
  } cases[] = {{0, false}, {3, false}, {8, false}, {40, false}, {40, true}, {1000, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + (c.unique ? " unique" : ""));
    std::vector<std::string> want, got;
    for (int pass = 0; pass < 2; ++pass) {
      open(false);
      sortunique = c.unique ? 1 : 0;
      // "5" and "05" are equal keys: their items keep the list's order.
      for (int i = 0; i < c.items; ++i)
        insert(i % 3 == 0 ? "5" : i % 3 == 1 ? "05" : std::to_string(i % 11), std::to_string(i));
      if (pass == 0) {
        want = finish();
        close();
      } else {
        got = take_ids(srtkey_open_);
      }
      sortunique = 0;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(run_files(), 0);
  }
}

TEST_F(SortTest, ItemsCutFromTheLevelsBlocksSortAsItemsOfTheirOwn) {
  // Runs of 512 items, so that 5,000 items go through heaps, run files and
  // merges; items of 200 to 400 bytes fill several blocks, and every
  // 1,000th is too large to be cut from one.
  config(KQC_QSRUNSZ, 512);
  struct Case {
    int items;
    bool unique, taken;
  } cases[] = {{3, false, false}, {5000, false, false}, {5000, true, false}, {5000, false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + (c.unique ? " unique" : "") + (c.taken ? " taken" : ""));
    std::vector<std::string> want, got;
    for (int pass = 0; pass < 2; ++pass) {
      open(false);
      sortunique = c.unique ? 1 : 0;
      for (int i = 0; i < c.items; ++i) {
        // "5" and "05" are equal keys: their items keep their order.
        const std::string k = i % 3 == 0 ? "5" : i % 3 == 1 ? "05" : std::to_string(i % 101);
        const std::size_t pad = i % 1000 == 999 ? 70000 : 200 + static_cast<std::size_t>(i % 200);
        const std::string item = k + "\xFE\xFF\xFF" + std::to_string(i) + std::string(pad, 'p') + "\n";
        unsigned char *p = pass == 0 ? static_cast<unsigned char *>(KQmalloc(item.size()))
                                     : velmora::query::sort_item_room(item.size());
        std::memcpy(p, item.data(), item.size());
        qinsert(static_cast<int32_t>(item.size()), p);
      }
      std::vector<std::string> &out = pass == 0 ? want : got;
      if (pass == 1 && c.taken) {
        out = take_ids(srtkey_open_);
      } else {
        out = finish();
        close();
      }
      sortunique = 0;
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(run_files(), 0);
  }
}

TEST_F(SortTest, ATakenNestedLevelMergesUnderItsOwnKeysAndLeavesTheOuterSortInForce) {
  open(false);
  for (const char *k : {"5", "1", "4"})
    insert(k, k);
  sellist *outer_list = Outselptr;

  // Two keys, the letter by bytes descending, then the number: the items
  // of one letter are merged by the second key, which the outer sort
  // does not have.
  sortinit();
  ++srtkey_open_;
  srtkey = 2;
  Qjust[0] = 1;
  Qdir[0] = 0;
  Qjust[1] = 0;
  Qdir[1] = 1;
  for (int i = 0; i < 100; ++i)
    insert(std::string(1, static_cast<char>('a' + i % 4)) + "\xFE" + std::to_string(i), std::to_string(i));
  EXPECT_GT(run_files(), 0);
  // Read partly, then dropped: its run files go with it.
  EXPECT_EQ(take_ids(srtkey_open_, 3), (std::vector<std::string>{"3", "7", "11"}));
  EXPECT_EQ(Outselptr, outer_list);
  EXPECT_EQ(srtkey, 1);
  EXPECT_EQ(Qjust[0], 0);
  EXPECT_EQ(Qdir[0], 1);

  insert("3", "3");
  EXPECT_EQ(finish(), (std::vector<std::string>{"1", "3", "4", "5"}));
  close();
  EXPECT_EQ(run_files(), 0);
}

} // namespace
