// Secondary-index maintenance driven through the record writers: the key
// heap, random writes, rewrites and deletes against a brute-force index,
// rewrites that keep their values, skipped indexes and the index-update
// context seen by the key evaluator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree_walk.h"
#include "index_fixture.h"
#include "open_read_support.h"
#include "velmora/btree.h"
#include "velmora/btscan.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"
#include "velmora/idxdesc.h"
#include "velmora/index_update.h"

using velmora::test::in_engine;
using velmora::test::key;
using velmora::test::TempDir;
using velmora::test::text;
using namespace velmora::test::indexes;

namespace {

std::vector<std::string> pop_all(const std::string &k, int mv) {
  std::string copy = k;
  STR *heap = nullptr;
  int n = mvkey_heap(&heap, static_cast<int32_t>(copy.size()), reinterpret_cast<unsigned char *>(copy.data()),
                     mv);
  std::vector<std::string> out;
  while (STR *v = mvkey_heappop(heap, n)) {
    out.push_back(text(*v));
    --n;
  }
  KQfree(heap);
  return out;
}

TEST(KeyHeap, CutsKeysIntoValuesLargestFirst) {
  std::string many;
  std::vector<std::string> many_sorted;
  for (int i = 0; i < 200; ++i) {
    const std::string v = std::to_string((i * 37) % 200 + 1000);
    many += (i ? "\xFD" : "") + v;
    many_sorted.push_back(v);
  }
  std::sort(many_sorted.rbegin(), many_sorted.rend());
  const struct {
    std::string key;
    int mv;
    std::vector<std::string> values;
  } cases[] = {
      {"", 1, {""}},
      {"a\xFD\xFD"
       "c",
       1,
       {"c", "a", ""}},
      {"a\xFD"
       "b\xFC"
       "c",
       1,
       {"c", "b", "a"}},
      {"x\xFEy\xFBz", 1, {"x\xFEy\xFBz"}},
      {"a\xFD"
       "b",
       0,
       {"a\xFD"
        "b"}},
      {"b\xFD"
       "a\xFD"
       "b",
       1,
       {"b", "b", "a"}},
      {many, 1, many_sorted}, // grows past the first 63 entries
  };
  for (const auto &c : cases)
    EXPECT_EQ(pop_all(c.key, c.mv), c.values) << "key of " << c.key.size() << " bytes";
}

// 10,000 random writes, rewrites and deletes of records whose field 2 is
// multivalued (repeats, subvalues, empty values): the index, scanned in
// order, equals the index rebuilt from the records.
TEST(IndexMaintenance, RandomUpdatesKeepTheIndexExact) {
  in_engine([] {
    TempDir dir;
    DataFile data(dir.str() + "/D", 25);
    ASSERT_TRUE(data.ok);
    idxdesc *ix = attach_index(&data.fd, dir.str() + "/I0", "COLOR", "2", 'M', 'Y', 'N');
    ASSERT_NE(ix, nullptr);
    std::mt19937 rng(7);
    std::map<std::string, std::string> model;
    const char *words[] = {"red", "green", "blue", "", "teal", "a", "zz", "red"};
    for (int op = 0; op < 10000; ++op) {
      const std::string id = "K" + std::to_string(rng() % 300);
      if (rng() % 5 == 0) {
        DBdelete(&data.fd, key(id), 0);
        model.erase(id);
        continue;
      }
      std::string f2;
      const int nv = static_cast<int>(rng() % 5);
      for (int v = 0; v < nv; ++v) {
        if (v) f2 += rng() % 4 == 0 ? '\xFC' : '\xFD';
        f2 += words[rng() % 8];
      }
      const std::string rec = "f1" + std::to_string(op) + "\xFE" + f2 + "\xFE" + "f3";
      int status = 0;
      ASSERT_EQ(DBwrite(&data.fd, key(id), key(rec), 0, &status), 0) << op;
      model[id] = rec;
    }
    const IndexImage got = scan_index(&data.fd, "COLOR");
    EXPECT_EQ(got.size(), 6u) << "every non-empty word is a value";
    EXPECT_EQ(got, rebuild(model, 2, true));
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

// Rewrites that keep the indexed values (the same values, reordered,
// repeated, or only another field changed) leave the index file's bytes
// as they were; a record going from x VM x to x keeps its entry.
TEST(IndexMaintenance, RewritesWithTheSameValuesChangeNoIndex) {
  in_engine([] {
    TempDir dir;
    DataFile data(dir.str() + "/D", 25);
    ASSERT_TRUE(data.ok);
    const std::string ixpath = dir.str() + "/I0";
    ASSERT_NE(attach_index(&data.fd, ixpath, "TAG", "2", 'M', 'Y', 'N'), nullptr);
    int status = 0;
    ASSERT_EQ(DBwrite(&data.fd, key("R1"), key("one\xFEx\xFDy\xFEz"), 0, &status), 0);
    ASSERT_EQ(DBwrite(&data.fd, key("R2"), key("two\xFEx\xFDx"), 0, &status), 0);
    const std::string before = file_bytes(ixpath);
    const struct {
      const char *id, *rec;
    } same[] = {
        {"R1", "ONE\xFEx\xFDy\xFEzz"}, {"R1", "one\xFEy\xFDx"},
        {"R1", "one\xFEy\xFCx\xFDy"},  {"R2", "two\xFEx"},
        {"R2", "two\xFEx\xFD\xFDx"},
    };
    for (const auto &c : same) {
      ASSERT_EQ(DBwrite(&data.fd, key(c.id), key(c.rec), 0, &status), 0);
      EXPECT_EQ(file_bytes(ixpath), before) << c.rec;
    }
    EXPECT_EQ(scan_index(&data.fd, "TAG"), (IndexImage{{"x", {"R1", "R2"}}, {"y", {"R1"}}}));
    // A changed value does change the index.
    ASSERT_EQ(DBwrite(&data.fd, key("R2"), key("two\xFEw"), 0, &status), 0);
    EXPECT_EQ(scan_index(&data.fd, "TAG"), (IndexImage{{"w", {"R2"}}, {"x", {"R1"}}, {"y", {"R1"}}}));
  });
}

// An index not built, and an index whose kind needs a hook that is not
// installed, are never touched; a single-valued index keeps the whole
// field as one value; field 0 indexes the record id; a delete removes
// every value.
TEST(IndexMaintenance, KindsAndFlagsDecideWhatIsIndexed) {
  in_engine([] {
    TempDir dir;
    DataFile data(dir.str() + "/D", 18);
    ASSERT_TRUE(data.ok);
    const std::string unbuilt = dir.str() + "/I0", corr = dir.str() + "/I1";
    ASSERT_NE(attach_index(&data.fd, unbuilt, "OFF", "2", 'M', 'N', 'Y'), nullptr);
    ASSERT_NE(attach_index(&data.fd, corr, "CORR",
                           "A\xFE"
                           "2\xFE\xFE\xFE\xFE\xFE\xFE"
                           "MCU",
                           'S', 'Y', 'Y', 'C'),
              nullptr);
    ASSERT_NE(attach_index(&data.fd, dir.str() + "/I2", "WHOLE", "2", 'S', 'Y', 'Y'), nullptr);
    ASSERT_NE(attach_index(&data.fd, dir.str() + "/I3", "ID", "0", 'S', 'Y', 'Y'), nullptr);
    const std::string off_before = file_bytes(unbuilt), corr_before = file_bytes(corr);
    int status = 0;
    ASSERT_EQ(DBwrite(&data.fd, key("A"), key("1\xFEp\xFDq"), 0, &status), 0);
    ASSERT_EQ(DBwrite(&data.fd, key("B"), key("2\xFE"), 0, &status), 0);
    EXPECT_EQ(scan_index(&data.fd, "WHOLE"), (IndexImage{{"", {"B"}}, {"p\xFDq", {"A"}}}))
        << "an empty value is indexed when the flag allows it";
    EXPECT_EQ(scan_index(&data.fd, "ID"), (IndexImage{{"A", {"A"}}, {"B", {"B"}}}));
    ASSERT_EQ(DBdelete(&data.fd, key("A"), 0), 0);
    ASSERT_EQ(DBdelete(&data.fd, key("B"), 0), 0);
    EXPECT_EQ(scan_index(&data.fd, "WHOLE"), IndexImage{});
    EXPECT_EQ(scan_index(&data.fd, "ID"), IndexImage{});
    EXPECT_EQ(file_bytes(unbuilt), off_before);
    EXPECT_EQ(file_bytes(corr), corr_before);
    EXPECT_EQ(AK_update, 0);
  });
}

// An add that fails on the second of three indexes ends the update with
// its code: the first index has its entry, the third is not touched.
TEST(IndexMaintenance, AFailingIndexEndsTheUpdate) {
  in_engine([] {
    TempDir dir;
    DataFile data(dir.str() + "/D", 18);
    ASSERT_TRUE(data.ok);
    const std::string third = dir.str() + "/I2";
    ASSERT_NE(attach_index(&data.fd, third, "C", "1", 'S', 'Y', 'Y'), nullptr);
    idxdesc *second = attach_index(&data.fd, dir.str() + "/I1", "B", "1", 'S', 'Y', 'Y');
    ASSERT_NE(second, nullptr);
    ASSERT_NE(attach_index(&data.fd, dir.str() + "/I0", "A", "1", 'S', 'Y', 'Y'), nullptr);
    const std::string before = file_bytes(third);
    second->ix_fd.fd_isopen = 0; // its entries cannot be added
    const std::string id = "R", rec = "v";
    EXPECT_EQ(DBindex_update(&data.fd, key(id), key(rec), STR{0, nullptr}), -1);
    second->ix_fd.fd_isopen = 1;
    EXPECT_EQ(scan_index(&data.fd, "A"), (IndexImage{{"v", {"R"}}}));
    EXPECT_EQ(scan_index(&data.fd, "B"), IndexImage{});
    EXPECT_EQ(file_bytes(third), before);
    EXPECT_EQ(AK_update, 0);
  });
}

// The trace switch as each index's key is computed.
std::vector<int> &trace_seen() {
  static std::vector<int> v;
  return v;
}
STR trace_key(void *, int, const unsigned char *, int, const unsigned char *, int, int *mustfree) {
  trace_seen().push_back(DBt25trace);
  *mustfree = 0;
  return STR{1, reinterpret_cast<unsigned char *>(const_cast<char *>("v"))};
}

// The trace switch picks the indexes traced by the last character of their
// file's path (-1 every index, 0 none), and is back at its value after.
TEST(IndexMaintenance, TheTraceSwitchSelectsIndexesByTheirFileName) {
  in_engine([] {
    TempDir dir;
    DataFile data(dir.str() + "/D", 18);
    ASSERT_TRUE(data.ok);
    static int code = 1;
    for (const char *n : {"1", "2", "3"}) {
      idxdesc *ix =
          attach_index(&data.fd, dir.str() + "/X" + n, std::string("F") + n, "I", 'S', 'Y', 'Y', 'I');
      ASSERT_NE(ix, nullptr);
      ix->ix_code = &code;
    }
    const AKeval_fn saved = AKeval;
    AKeval = trace_key;
    // The chain holds X3, X2, X1 (each open puts its index first).
    const struct {
      int trace;
      std::vector<int> seen;
    } cases[] = {{'2', {0, '2', 0}}, {-1, {-1, -1, -1}}, {0, {0, 0, 0}}, {'3', {'3', 0, 0}}};
    int n = 0;
    for (const auto &c : cases) {
      trace_seen().clear();
      DBt25trace = c.trace;
      int status = 0;
      EXPECT_EQ(DBwrite(&data.fd, key("R" + std::to_string(n++)), key("v"), 0, &status), 0);
      EXPECT_EQ(trace_seen(), c.seen) << "trace " << c.trace;
      EXPECT_EQ(DBt25trace, c.trace) << "put back";
      DBt25trace = 0;
    }
    AKeval = saved;
    for (idxdesc *ix = data.fd.fd_indexes; ix != nullptr; ix = ix->ix_next)
      ix->ix_code = nullptr;
  });
}

// An I-descriptor index's keys come from the evaluator, which sees the
// record being written through the index-update context (old image first,
// then the new one); a field mark in its result does not split values; an
// evaluation that fails leaves the context and the trace switch as they
// were before the update.

struct Seen {
  std::vector<std::string> images;
  bool throw_now = false;
};
Seen &seen() {
  static Seen s;
  return s;
}
STR eval_key(void *, int, const unsigned char *, int reclen, const unsigned char *rec, int, int *mustfree) {
  if (seen().throw_now) fatal_error(KQMSG_EVAL_FAILURE);
  EXPECT_EQ(AK_update, 1);
  EXPECT_NE(AK_recid, nullptr);
  EXPECT_NE(AK_record, nullptr);
  if (AK_record != nullptr) {
    EXPECT_EQ(AK_record->data, rec);
    seen().images.push_back(text(*AK_record));
  }
  // key: field 1 upper-cased, then a field mark and "k"
  std::string k(reinterpret_cast<const char *>(rec), static_cast<std::size_t>(reclen));
  k = k.substr(0, k.find('\xFE'));
  for (char &ch : k)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  k += "\xFEk";
  auto *p = static_cast<unsigned char *>(KQmalloc(k.size()));
  std::memcpy(p, k.data(), k.size());
  *mustfree = 1;
  return STR{static_cast<int32_t>(k.size()), p};
}

TEST(IndexMaintenance, TheEvaluatorSeesTheRecordBeingWritten) {
  in_engine([] {
    TempDir dir;
    DataFile data(dir.str() + "/D", 25);
    ASSERT_TRUE(data.ok);
    idxdesc *ix = attach_index(&data.fd, dir.str() + "/I0", "UP",
                               "I\xFE"
                               "UPCASE(@1)",
                               'M', 'Y', 'Y', 'I');
    ASSERT_NE(ix, nullptr);
    static int code = 1;
    ix->ix_code = &code;
    const AKeval_fn saved = AKeval;
    AKeval = eval_key;
    int status = 0;
    ASSERT_EQ(DBwrite(&data.fd, key("R"), key("ab\xFDq\xFEz"), 0, &status), 0);
    ASSERT_EQ(DBwrite(&data.fd, key("R"), key("cd\xFEz"), 0, &status), 0);
    EXPECT_EQ(seen().images, (std::vector<std::string>{"ab\xFDq\xFEz", "ab\xFDq\xFEz", "cd\xFEz"}));
    EXPECT_EQ(scan_index(&data.fd, "UP"), (IndexImage{{"CD\xFEk", {"R"}}}));
    DBt25trace = 0;
    seen().throw_now = true;
    EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { DBwrite(&data.fd, key("S"), key("x"), 0, &status); }),
              KQMSG_EVAL_FAILURE);
    seen().throw_now = false;
    EXPECT_EQ(AK_update, 0);
    EXPECT_EQ(AK_recid, nullptr);
    EXPECT_EQ(AK_record, nullptr);
    EXPECT_EQ(AK_fileid[0] | AK_fileid[1], 0u);
    EXPECT_EQ(DBt25trace, 0);
    AKeval = saved;
    ix->ix_code = nullptr;
  });
}

} // namespace
