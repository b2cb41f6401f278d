// The secondary-index access paths over a file with real indexes (index
// files listed in its "INDEX.MAP", kept by the file layer as records are
// written): the ids an index predicate selects equal those of a full scan
// with the same criteria, each id once, for a table of WITH clauses (AND
// and OR over two indexed fields, ranges, MATCHES with and without a
// literal prefix, less-than on an index without empty values, a
// multivalued index); REQUIRE.INDEX; a SELECT answered from an index
// alone without reading a record; an active select list intersected; a
// sort through an index; the key ranges; a partitioned file's parts
// united.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "../../query/optimizer/index_paths.h"
#include "parsed_statement.h"
#include "indexed_file.h"
#include "list_and_scan_ids.h"
#include "query_account.h"
#include "velmora/btscan.h"
#include "velmora/dbclose.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/service.h"

namespace velmora::query {
int parse_statement();
}
namespace velmora {
const char *nls_collation_name();
}

using namespace qtest;
using velmora::query::lexer;

namespace {

constexpr int kRecords = 60;
constexpr int kLayout = kIndexedFileLayout;

// The file IXF: STATE, CITY and AGE (right-justified, no empty values in
// its index) are single-valued, TAGS multivalued; NOTE has no index.
std::vector<std::pair<std::string, std::string>> ixf_records() {
  const char *states[] = {"CA", "NY", "TX", "WA", ""};
  const char *cities[] = {"LA", "NYC", "BOSTON", "BURBANK", "123X", ""};
  const std::string tags[] = {"RED" + kVM + "BLUE" + kVM + "RED", "RED", "BLUE" + kVM + "GREEN", ""};
  std::vector<std::pair<std::string, std::string>> out;
  for (int n = 1; n <= kRecords; ++n) {
    const std::string age = n % 7 == 0 ? "" : std::to_string(n * 3 % 90);
    out.emplace_back("R" + std::to_string(n), fields({states[n % 5], cities[n % 6], age, tags[n % 4],
                                                      n % 3 == 0 ? "X" : "Y"}));
  }
  return out;
}

void make_ixf(const QueryFixture &f) {
  make_indexed_file(f, "IXF",
                    {{"STATE", "STATE", 1, 'S', 'Y', IX_KEY_RANGE},
                     {"CITY", "CITY", 2, 'S', 'Y', IX_KEY_RANGE},
                     {"AGE", "AGE", 3, 'S', 'N', IX_RIGHT_JUSTIFIED | IX_KEY_RANGE},
                     {"TAGS", "TAGS", 4, 'M', 'Y', 0}},
                    {{"@ID", d_item(0, "10L", "S")},
                     {"STATE", d_item(1, "2L", "S")},
                     {"CITY", d_item(2, "10L", "S")},
                     {"AGE", d_item(3, "3R", "S")},
                     {"TAGS", d_item(4, "6L", "M")},
                     {"NOTE", d_item(5, "2L", "S")}},
                    ixf_records());
}

// Parses a sentence and hands its top block to look before the release
// (which also frees the conditions the index paths took); the warnings the
// look raised come back.
std::vector<int> with_parsed(const std::string &sentence, const std::function<void(queryblock *)> &look) {
  std::string textbuf = sentence;
  STR t{static_cast<int32_t>(textbuf.size()), reinterpret_cast<unsigned char *>(textbuf.data())};
  queryblock *top = velmora::test::begin_parsed_statement(t);
  int result = -1;
  std::vector<int> warned_now;
  const int fatal_code = velmora::catch_fatal(LAYER_QUERY, [&] {
    ParseInit();
    warned_now = warned([&] { result = velmora::query::parse_statement(); });
  });
  EXPECT_EQ(fatal_code, 0) << sentence;
  EXPECT_EQ(result, 0) << sentence;
  if (fatal_code == 0 && result == 0) warned_now = warned([&] { look(top); });
  ReleaseIndexPredicates(top);
  velmora::test::release_parsed_statement(top, t);
  return warned_now;
}

std::vector<std::string> split_ids(const std::string &text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\xFE')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

std::set<std::string> unique(const std::vector<std::string> &ids, const std::string &what) {
  std::set<std::string> s(ids.begin(), ids.end());
  EXPECT_EQ(s.size(), ids.size()) << what << ": an id came more than once";
  return s;
}

} // namespace

// Each criterion's ids through the indexes equal a full scan's; a
// condition no index can answer stays in the predicate.
TEST(IndexPaths, CriteriaThroughTheIndexesMeetTheFullScan) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    struct Case {
      const char *with;
      bool by_index;  // every condition is answered by an index
      bool rest_left; // a condition stays in the predicate
    } cases[] = {
        {"STATE = \"CA\"", true, false},
        {"STATE = \"CA\" AND WITH CITY = \"LA\"", true, false},
        {"STATE = \"CA\" OR WITH CITY = \"NYC\"", true, false},
        {"STATE = \"ZZ\" AND WITH CITY = \"LA\"", true, false}, // the left list is empty
        {"STATE >= \"NY\" AND WITH STATE < \"WA\"", true, false},
        {"STATE # \"CA\"", true, false},
        {"CITY MATCHES \"B...\"", true, false},
        {"CITY MATCHES \"1N...\"", true, false}, // no literal prefix: the whole index
        {"CITY = \"\"", true, false},
        {"AGE > \"50\"", true, false},
        {"AGE < \"30\"", false, true}, // the empty value would match: no index
        {"TAGS = \"RED\"", true, false},
        {"TAGS = \"RED\" AND WITH TAGS = \"BLUE\"", true, false}, // two values of one record
        {"TAGS = \"RED\" \"GREEN\"", true, false},
        {"TAGS > \"C\"", true, false},
        {"STATE = \"CA\" AND WITH NOTE = \"X\"", true, true},
        {"NOTE = \"X\"", false, true},
    };
    for (const Case &c : cases) {
      const std::string sentence = std::string("SELECT IXF WITH ") + c.with;
      with_parsed(sentence, [&](queryblock *top) {
        tableref *t = top->tables;
        ASSERT_NE(t, nullptr);
        const std::set<std::string> expected = full_scan(top, t);
        // The run's output list, which a SELECT answered by the indexes
        // alone fills.
        sellist out{};
        SELinit(&out);
        sellist *saved = Outselptr;
        Outselptr = &out;
        const bool answered = c.by_index && !c.rest_left;
        EXPECT_EQ(ApplyIndexPredicates(top, t, 0), answered ? INDEX_PRED_ANSWERED : INDEX_PRED_DONE) << sentence;
        Outselptr = saved;
        EXPECT_EQ(top->where != nullptr, c.rest_left) << sentence;
        if (!c.by_index) {
          EXPECT_EQ(top->index_preds, nullptr) << sentence;
          EXPECT_NE(t->access, 'S') << sentence;
          return;
        }
        sellist *l = answered ? &out : t->list;
        ASSERT_NE(l, nullptr) << sentence;
        if (!answered) {
          EXPECT_EQ(t->access, 'S') << sentence;
        }
        const std::vector<std::string> got = ids_of(l);
        SELclose(&out);
        const std::set<std::string> ids = unique(got, sentence);
        // The rows read from the list still meet what is left.
        std::set<std::string> kept;
        for (const std::string &id : ids) {
          if (top->where == nullptr) {
            kept.insert(id);
            continue;
          }
          int st = 0;
          STR rec = DBread(t->fd, str(id), &st);
          t->row_key = str(id);
          t->row_record = rec;
          ClearColumnValues(static_cast<coldesc *>(t->columns));
          int unknown = 0;
          if (EvalCriteria(top, top->where, 1, 0, 0, &unknown, 0, 1) != 0) kept.insert(id);
          t->row_key = t->row_record = STR{0, nullptr};
          ClearColumnValues(static_cast<coldesc *>(t->columns));
          KQfree(rec.data);
        }
        EXPECT_EQ(kept, expected) << sentence;
        EXPECT_FALSE(expected.empty() && std::string(c.with).find("ZZ") == std::string::npos) << sentence;
      });
    }
  });
}

// A SELECT whose only condition an index answers fills the output list
// from the index without reading a record of the file; with an active
// select list the two are intersected. REQUIRE.INDEX without a usable
// index gives 20506.
TEST(IndexPaths, ASelectAnsweredFromTheIndexAloneReadsNoRecord) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    struct Case {
      const char *active; // the ids of an active select list 0, or null
    } cases[] = {{nullptr}, {"R1\xFER5\xFER6\xFER10\xFER11"}};
    for (const Case &c : cases) {
      with_parsed("SELECT IXF WITH STATE = \"NY\"", [&](queryblock *top) {
        tableref *t = top->tables;
        std::set<std::string> expected = full_scan(top, t);
        if (c.active != nullptr) {
          const std::string a = c.active;
          ASSERT_EQ(SELstring(&Select[0], str(a)), 0);
          std::set<std::string> both;
          for (const std::string &id : split_ids(a))
            if (expected.count(id)) both.insert(id);
          expected = both;
        }
        t->list = &Select[0];
        t->select_number = 0;
        sellist out{};
        SELinit(&out);
        sellist *saved = Outselptr;
        Outselptr = &out;
        auto stats = static_cast<DBfilestats *>(KQcalloc(1, sizeof(DBfilestats)));
        t->fd->fd_stats = stats;
        EXPECT_EQ(ApplyIndexPredicates(top, t, 0), INDEX_PRED_ANSWERED);
        EXPECT_EQ(top->where, nullptr);
        const uint32_t reads = stats->fs_count[0], scans = stats->fs_count[13];
        t->fd->fd_stats = nullptr;
        KQfree(stats);
        EXPECT_EQ(reads, 0u) << "a record of the file was read";
        EXPECT_EQ(scans, 0u) << "the file was scanned";
        EXPECT_EQ(out.sl_count, static_cast<int32_t>(expected.size()));
        EXPECT_EQ(unique(ids_of(&out), "output"), expected);
        SELclose(&out);
        SELclose(&Select[0]);
        Outselptr = saved;
        t->list = nullptr;
      });
    }
    // The index requirement, as the REQIDX option of the sentence sets it.
    const std::vector<int> w = with_parsed("SELECT IXF WITH NOTE = \"X\"", [](queryblock *top) {
      top->tables->require_index = 1;
      EXPECT_EQ(ApplyIndexPredicates(top, top->tables, 0), INDEX_PRED_REQUIRED);
      EXPECT_NE(top->where, nullptr) << "the condition stays";
    });
    EXPECT_EQ(w, std::vector<int>{KQMSG_REQUIRE_INDEX_UNMET});
    // NO.INDEX keeps the index out.
    with_parsed("SELECT IXF WITH STATE = \"NY\" NO.INDEX", [](queryblock *top) {
      EXPECT_EQ(ApplyIndexPredicates(top, top->tables, 0), INDEX_PRED_DONE);
      EXPECT_NE(top->where, nullptr);
      EXPECT_EQ(top->index_preds, nullptr);
      EXPECT_NE(top->tables->access, 'S');
    });
  });
}

// The key range of a tree: the narrower bounds of an AND, the wider of an
// OR, numeric order on a right-justified index, a MATCHES pattern's
// literal prefix.
TEST(IndexPaths, KeyRanges) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    struct Case {
      const char *with;
      const char *lower, *upper; // null: unbounded
      int kind;
    } cases[] = {
        {"STATE >= \"NY\" AND WITH STATE < \"WA\"", "NY", "WA", KEYRANGE_PLAIN},
        {"STATE = \"CA\" OR WITH STATE = \"TX\"", "CA", "TX", KEYRANGE_PLAIN},
        {"STATE = \"CA\" OR WITH STATE > \"TX\"", "CA", nullptr, KEYRANGE_PLAIN},
        {"STATE # \"CA\"", nullptr, nullptr, KEYRANGE_PLAIN},
        {"AGE > \"5\" AND WITH AGE > \"40\"", "40", nullptr, KEYRANGE_PLAIN},
        {"CITY MATCHES \"BU...\"", "BU", "BU", KEYRANGE_PREFIX},
        {"CITY MATCHES \"'B.'...\"", "B.", "B.", KEYRANGE_PREFIX},
        {"CITY MATCHES \"N~Y...\"", "N", "N", KEYRANGE_PREFIX},
        {"CITY MATCHES \"123N...\"", nullptr, nullptr, KEYRANGE_PLAIN},
        {"CITY MATCHES \"...B\"", nullptr, nullptr, KEYRANGE_PLAIN},
    };
    for (const Case &c : cases) {
      const std::string sentence = std::string("SELECT IXF WITH ") + c.with;
      with_parsed(sentence, [&](queryblock *top) {
        // The index of the tree's first comparison.
        std::function<idxdesc *(prednode *)> first_index = [&](prednode *p) -> idxdesc * {
          if (p == nullptr || p == &PredFalse) return nullptr;
          if (p->op == PRED_LEAF) return static_cast<idxdesc *>(p->index_info[0]);
          idxdesc *l = first_index(p->left);
          return l != nullptr ? l : first_index(p->right);
        };
        idxdesc *ix = first_index(top->where);
        ASSERT_NE(ix, nullptr) << sentence;
        keybound lo{}, hi{};
        EXPECT_EQ(ComputeKeyRange(top, top->where, ix, &lo, &hi), c.kind) << sentence;
        auto shown = [](const keybound &b) {
          return b.length < 0 ? std::string("(none)")
                              : std::string(reinterpret_cast<const char *>(b.text), static_cast<size_t>(b.length));
        };
        EXPECT_EQ(shown(lo), c.lower ? c.lower : "(none)") << sentence;
        EXPECT_EQ(shown(hi), c.upper ? c.upper : "(none)") << sentence;
        FreeKeyBound(&lo);
        FreeKeyBound(&hi);
      });
    }
  });
}

// Lists combined in step, each id once; an OR over two indexes unites
// their lists, and an AND whose left list is empty leaves the right index
// unscanned.
TEST(IndexPaths, IntersectAndUniteSortedLists) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    with_parsed("SELECT IXF WITH STATE = \"ZZ\" AND WITH CITY = \"LA\"", [](queryblock *top) {
      sellist a{}, b{};
      SELinit(&a);
      SELinit(&b);
      ASSERT_EQ(SELstring(&a, str("A1\xFE" "B2\xFE" "C3\xFE" "D4")), 0);
      ASSERT_EQ(SELstring(&b, str("B2\xFE" "C3\xFE" "E5")), 0);
      sellist *both = IntersectSelects(&a, &b);
      EXPECT_EQ(ids_of(both), (std::vector<std::string>{"B2", "C3"}));
      FreeTempSelect(both);
      ASSERT_EQ(SELstring(&a, str("A1\xFE" "C3")), 0);
      ASSERT_EQ(SELstring(&b, str("B2\xFE" "C3\xFE" "E5")), 0);
      sellist *any = UnionSelects(&a, &b, 1);
      EXPECT_EQ(ids_of(any), (std::vector<std::string>{"A1", "B2", "C3", "E5"}));
      FreeTempSelect(any);
      // The AND's left list (STATE) is empty: CITY's index is not read.
      prednode *w = top->where;
      ASSERT_EQ(w->op, PRED_AND);
      auto *city = static_cast<idxdesc *>(w->right->index_info[0]);
      ASSERT_NE(city, nullptr);
      city->ix_fd.fd_idxflags |= IX_UNUSED_BY_SCAN;
      sellist *none = IndexSelect(top, w, 0);
      ASSERT_NE(none, nullptr);
      EXPECT_EQ(none->sl_count, 0);
      EXPECT_NE(city->ix_fd.fd_idxflags & IX_UNUSED_BY_SCAN, 0u) << "the right side was read";
      FreeTempSelect(none);
    });
    with_parsed("SELECT IXF WITH STATE = \"CA\" OR WITH CITY = \"NYC\"", [](queryblock *top) {
      const std::set<std::string> expected = full_scan(top, top->tables);
      sellist *l = IndexSelect(top, top->where, 0);
      ASSERT_NE(l, nullptr);
      const std::vector<std::string> got = ids_of(l);
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "a union is in id order";
      EXPECT_EQ(unique(got, "union"), expected);
      FreeTempSelect(l);
    });
  });
}

// SSELECT and SORT by a field with an index that keeps empty values read
// the index in order and drop the sort; an index without empty values
// would lose records, so it is not used.
TEST(IndexPaths, ASortByAnIndexedFieldReadsTheIndexInOrder) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::vector<std::pair<std::string, std::string>> by_city;
    for (const auto &[id, rec] : ixf_records())
      by_city.emplace_back(rec.substr(rec.find(kFM) + 1, rec.find(kFM, rec.find(kFM) + 1) - rec.find(kFM) - 1), id);
    std::sort(by_city.begin(), by_city.end());
    std::vector<std::string> expected;
    for (const auto &p : by_city)
      expected.push_back(p.second);
    with_parsed("SSELECT IXF BY CITY", [&](queryblock *top) {
      ASSERT_TRUE(top->header->flags & HDR_SORTED);
      sellist out{};
      SELinit(&out);
      sellist *saved = Outselptr;
      Outselptr = &out;
      EXPECT_EQ(SortByIndex(), INDEX_PRED_ANSWERED);
      EXPECT_FALSE(top->header->flags & HDR_SORTED) << "the sort is dropped";
      EXPECT_EQ(top->sortkeys, nullptr);
      EXPECT_EQ(ids_of(&out), expected);
      SELclose(&out);
      Outselptr = saved;
    });
    with_parsed("SORT IXF BY CITY", [&](queryblock *top) {
      EXPECT_EQ(SortByIndex(), 0);
      tableref *t = top->tables;
      ASSERT_NE(t->list, nullptr);
      EXPECT_EQ(t->access, 'S');
      EXPECT_FALSE(top->header->flags & HDR_SORTED);
      EXPECT_EQ(ids_of(t->list), expected);
    });
    with_parsed("SSELECT IXF BY AGE", [&](queryblock *top) {
      EXPECT_EQ(SortByIndex(), 0);
      EXPECT_TRUE(top->header->flags & HDR_SORTED) << "AGE's index leaves empty values out";
    });
    // An index select that sorts its ids nests in the statement's open
    // sort and leaves it as it was.
    with_parsed("SSELECT IXF WITH TAGS = \"RED\" BY CITY", [&](queryblock *top) {
      tableref *t = top->tables;
      const std::set<std::string> expected = full_scan(top, t);
      const int32_t keys = srtkey, dir0 = Qdir[0], just0 = Qjust[0];
      sellist *out = Outselptr;
      EXPECT_EQ(ApplyIndexPredicates(top, t, 0), INDEX_PRED_DONE) << "a sorted SELECT is not answered alone";
      EXPECT_EQ(srtkey, keys);
      EXPECT_EQ(Qdir[0], dir0);
      EXPECT_EQ(Qjust[0], just0);
      EXPECT_EQ(Outselptr, out);
      ASSERT_NE(t->list, nullptr);
      EXPECT_EQ(unique(ids_of(t->list), "nested sort"), expected);
      EXPECT_TRUE(top->header->flags & HDR_SORTED);
    });
    with_parsed("SSELECT IXF WITH NOTE = \"X\" BY CITY", [&](queryblock *top) {
      EXPECT_EQ(SortByIndex(), 0);
      EXPECT_TRUE(top->header->flags & HDR_SORTED) << "a selection is left";
    });
  });
}

// A partitioned file uses an index only when every part has one; its
// index predicate runs once per part and the parts' lists are united,
// the count their sum.
TEST(IndexPaths, APartitionedFileUnitesItsPartsLists) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    const std::vector<std::pair<std::string, std::string>> dict = {
        {"@ID", d_item(0, "10L", "S")}, {"STATE", d_item(1, "2L", "S")}, {"CITY", d_item(2, "10L", "S")}};
    const char *parts[] = {"P1", "P2", "P3"};
    std::set<std::string> expected;
    for (int p = 0; p < 3; ++p) {
      std::vector<std::pair<std::string, std::string>> records;
      for (int n = 1; n <= 12; ++n) {
        const std::string id = std::string(parts[p]) + "." + std::to_string(n);
        const std::string state = n % 3 == 0 ? "CA" : "NY";
        records.emplace_back(id, fields({state, n % 2 == 0 ? "LA" : "SF"}));
        if (state == "CA") expected.insert(id);
      }
      std::vector<IndexSpec> indexes = {{"STATE", "STATE", 1, 'S', 'Y', 0}};
      // The third part's CITY index is missing.
      if (p < 2) indexes.push_back({"CITY", "CITY", 2, 'S', 'Y', 0});
      make_indexed_file(f, parts[p], indexes, dict, records);
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    fdesc part_fd[3]{};
    fdpart table[3]{};
    for (int p = 0; p < 3; ++p) {
      ASSERT_EQ(DBopenfile(&part_fd[p], 0, "", 2, parts[p]), 0);
      table[p].fp_partno = p + 1;
      table[p].fp_fd = &part_fd[p];
    }
    fdesc whole{};
    whole.fd_type = FT_PARTITIONED;
    whole.fd_nparts = 3;
    whole.fd_parts = table;
    with_parsed("SELECT IXF WITH STATE = \"CA\" AND WITH CITY = \"LA\"", [&](queryblock *top) {
      tableref *t = top->tables;
      fdesc *own = t->fd;
      t->fd = &whole;
      // STATE is indexed in every part, CITY not in the third.
      prednode *city = top->where->right;
      EXPECT_EQ(IndexPredicateUsable(city, t, nullptr, nullptr, 1), -1);
      prednode *chain = nullptr;
      EXPECT_EQ(ExtractIndexPredicates(&top->where, t, &chain, 0, nullptr), 0);
      ASSERT_NE(chain, nullptr);
      EXPECT_EQ(top->where, city) << "CITY's condition stays";
      EXPECT_EQ(chain->index_info[0], FindColumnIndex(chain->column, &part_fd[0], nullptr))
          << "the first part's index serves";
      sellist *l = IndexPredicateToList(top, t, chain);
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->sl_count, static_cast<int32_t>(expected.size())) << "the parts' counts added";
      EXPECT_EQ(unique(ids_of(l), "parts"), expected);
      FreeTempSelect(l);
      // A part without a matching index cannot take the predicate.
      auto *cityix = static_cast<idxdesc *>(FindColumnIndex(city->column, &part_fd[0], nullptr));
      ASSERT_NE(cityix, nullptr);
      city->index_info[0] = cityix;
      EXPECT_EQ(RebindPartIndex(city, t, 1), 0);
      EXPECT_EQ(RebindPartIndex(city, t, 2), 1);
      top->index_preds = chain;
      t->fd = own;
    });
    for (fdesc &fd : part_fd)
      DBclose(&fd);
  });
}

// Under a locale whose collation is in force, new files and indexes take
// its name as their sort map, and an index made so answers the same ids as
// a full scan with the locale's comparisons.
TEST(IndexPaths, AnIndexMadeUnderACollationLocale) {
  const int rc = run_in_child([] {
    AttachedEngine eng("NLSMODE 1\nNLSLCMODE 1\n");
    if (!eng.ok()) return 2;
    namespace fs = std::filesystem;
    const std::string locales = eng.home().home() + "/nls/locales/install";
    fs::create_directories(locales);
    fs::create_directories(eng.home().home() + "/nls/maps/install");
    for (const auto &e : fs::directory_iterator(std::string(VELMORA_BUILD_DIR) + "/nls/locales/install"))
      fs::copy_file(e.path(), locales + "/" + e.path().filename().string());
    NLSinit();
    if (NLSon != 1 || NLSlcmode != 1) return 3;
    const std::string de = "DE-DE";
    if (NLSLCSetLocale(-1, static_cast<int32_t>(de.size()), reinterpret_cast<const unsigned char *>(de.data())) != 0)
      return 4;
    const char *name = velmora::nls_collation_name();
    EXPECT_STREQ(name, "DE-DE");
    TempDir dir;
    const std::string data = dir.str() + "/F", ixdir = dir.str() + "/I_F";
    fs::create_directories(ixdir);
    EXPECT_EQ(do_mkdb(data.c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, kLayout), 0);
    EXPECT_EQ(do_mkdb((ixdir + "/NAME").c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, kLayout), 0);
    std::string e(10, '\0');
    e.replace(0, 4, "NAME");
    e += static_cast<char>(5);
    e += std::string("NAME") + '\0';
    e += 'D';
    e += "SYYN";
    e += static_cast<char>(2);
    e += '\0';
    e += std::string("1") + '\0';
    std::ofstream(ixdir + "/INDEX.MAP", std::ios::binary) << e;
    patch_text(data, 85, "./I_F");
    const std::string ae = "\xC3\xA4";
    const std::vector<std::pair<std::string, std::string>> records = {
        {"K1", "a" + ae}, {"K2", ae + "b"}, {"K3", "b"}, {"K4", "z"}, {"K5", "ab"}, {"K6", ae}};
    fdesc fd{};
    {
      char *p = static_cast<char *>(KQmalloc(data.size() + 1));
      std::memcpy(p, data.c_str(), data.size() + 1);
      int status = 0;
      EXPECT_NE(DBopen(&fd, p, &status, 0), 0);
    }
    if (fd.fd_indexes == nullptr) return 5;
    idxdesc *ix = fd.fd_indexes;
    EXPECT_STREQ(ix->ix_fd.fd_collname, "DE-DE") << "the index's sort map";
    EXPECT_EQ(ix->ix_fd.fd_coll, 1u);
    for (const auto &[id, rec] : records) {
      int status = 0;
      EXPECT_EQ(DBwrite(&fd, str(id), str(rec), 0, &status), 0);
    }
    struct Case {
      int op;
      std::string value;
    } cases[] = {{CMP_LT, "b"}, {CMP_GE, ae}, {CMP_EQ, ae}, {CMP_GT, "a"}};
    for (const Case &c : cases) {
      queryblock *q = NewQueryBlock(nullptr);
      Curstmt = Curqblock = q;
      q->header->kind = STMT_SELECT;
      tableref t{};
      t.fd = &fd;
      q->tables = &t;
      auto *col = static_cast<coldesc *>(KQcalloc(1, sizeof(coldesc)));
      col->tref = &t;
      col->kind = COL_FIELD;
      col->loc = 1;
      col->just = 'L';
      col->mv = 'S';
      t.columns = col;
      auto *leaf = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
      leaf->compare = static_cast<int16_t>(c.op);
      leaf->column = col;
      leaf->value_count = 'S';
      leaf->single_pair = 1;
      leaf->value = owned(c.value);
      q->where = leaf;
      const std::set<std::string> expected = full_scan(q, &t);
      EXPECT_TRUE(c.op != CMP_LT || expected.count("K2")) << "the locale's order is in force";
      prednode *chain = nullptr;
      EXPECT_EQ(ExtractIndexPredicates(&q->where, &t, &chain, 0, nullptr), 0) << c.value;
      sellist *l = chain != nullptr ? IndexPredicateToList(q, &t, chain) : nullptr;
      EXPECT_NE(l, nullptr) << c.value;
      if (l != nullptr) {
        EXPECT_EQ(unique(ids_of(l), c.value), expected) << c.op << " " << c.value;
      }
      FreeTempSelect(l);
      q->index_preds = chain;
      ReleaseIndexPredicates(q);
      FreePredTree(q->where);
      q->where = nullptr;
      FreeColumnList(static_cast<coldesc *>(t.columns));
      t.columns = nullptr;
      q->tables = nullptr;
      FreeStmtContext(q);
      Curstmt = Curqblock = nullptr;
    }
    DBclose(&fd);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// A grouping by an indexed field reads the driver's ids in index order;
// a correlated index predicate builds the table's list at each execution;
// an SQL comparison with the table's column on the right is turned round.
TEST(IndexPaths, GroupingCorrelatedListsAndSqlOperands) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    with_parsed("LIST IXF BY CITY", [&](queryblock *top) {
      // The sort key list stands for a GROUP BY list.
      const uint32_t sorted = top->header->flags & HDR_SORTED;
      top->header->flags &= ~HDR_SORTED;
      top->groupby = top->sortkeys;
      top->sortkeys = nullptr;
      top->result_list = 1;
      GroupByIndex();
      EXPECT_EQ(top->result_list, 1 ^ (4 | 8)) << "rows arrive in group order";
      tableref *t = top->tables;
      ASSERT_NE(t->list, nullptr);
      EXPECT_EQ(t->access, 'S');
      const std::vector<std::string> ids = ids_of(t->list);
      ASSERT_EQ(ids.size(), static_cast<size_t>(kRecords));
      std::vector<std::string> cities;
      for (const std::string &id : ids) {
        int st = 0;
        const std::string rec = take(DBread(t->fd, str(id), &st));
        cities.push_back(split_ids(rec).at(1));
      }
      EXPECT_TRUE(std::is_sorted(cities.begin(), cities.end()));
      top->sortkeys = top->groupby;
      top->groupby = nullptr;
      top->header->flags |= sorted;
    });
    with_parsed("SELECT IXF WITH STATE = \"TX\"", [&](queryblock *top) {
      tableref *t = top->tables;
      const std::set<std::string> expected = full_scan(top, t);
      prednode *chain = nullptr;
      ASSERT_EQ(ExtractIndexPredicates(&top->where, t, &chain, 0, nullptr), 0);
      t->corr_index_pred = chain;
      t->list = nullptr;
      for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(ApplyIndexPredicates(top, t, 1), INDEX_PRED_DONE);
        ASSERT_NE(t->list, nullptr);
        EXPECT_EQ(unique(ids_of(t->list), "correlated"), expected) << "run " << run;
      }
    });
    with_parsed("SELECT IXF WITH STATE = \"TX\"", [&](queryblock *top) {
      tableref *t = top->tables;
      auto leaf_node = [](int kind, coldesc *col, const std::string &value) {
        auto *e = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
        e->node_class = EXPR_CLASS_LEAF;
        e->kind = static_cast<int16_t>(kind);
        e->column = col;
        if (kind != LEAF_COLUMN) e->value = owned(value); // a column leaf holds no value of its own
        return e;
      };
      coldesc *state = nullptr;
      for (auto *c = static_cast<coldesc *>(t->columns); c != nullptr; c = c->next)
        if (c->loc == 1) state = c;
      ASSERT_NE(state, nullptr);
      // 'M' < STATE, which holds as STATE > 'M'.
      auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
      p->compare = CMP_LT;
      p->operand1 = leaf_node(LEAF_LITERAL, nullptr, "M");
      p->operand2 = leaf_node(LEAF_COLUMN, state, "");
      SQLmode = 1;
      idxdesc *found = nullptr;
      EXPECT_EQ(IndexPredicateUsable(p, t, nullptr, &found, 1), 0);
      EXPECT_EQ(p->compare, CMP_LT) << "a check changes nothing";
      EXPECT_EQ(IndexPredicateUsable(p, t, nullptr, &found, 0), 0);
      EXPECT_EQ(p->compare, CMP_GT);
      EXPECT_EQ(p->operand1->column, state);
      EXPECT_EQ(p->index_info[0], found);
      // Two columns compared: no index.
      exprnode *literal = p->operand2;
      p->operand2 = p->operand1;
      EXPECT_EQ(IndexPredicateUsable(p, t, nullptr, nullptr, 1), -1);
      p->operand2 = literal;
      FreePredTree(p);
      // AGE's index leaves empty values out: AGE < 5 (which the empty value
      // meets) is not answered by it, AGE > 5 is.
      coldesc *age = nullptr;
      for (auto *c = static_cast<coldesc *>(t->columns); c != nullptr; c = c->next)
        if (c->loc == 3) age = c;
      if (age == nullptr) {
        age = static_cast<coldesc *>(KQcalloc(1, sizeof(coldesc)));
        age->tref = t;
        age->kind = COL_FIELD;
        age->loc = 3;
        age->just = 'R';
        age->mv = 'S';
        age->next = static_cast<coldesc *>(t->columns);
        t->columns = age;
      }
      for (const auto &[op, usable] : {std::pair{CMP_LT, -1}, std::pair{CMP_GT, 0}}) {
        auto *q = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
        q->compare = static_cast<int16_t>(op);
        q->operand1 = leaf_node(LEAF_COLUMN, age, "");
        q->operand2 = leaf_node(LEAF_LITERAL, nullptr, "5");
        int empty = 0;
        EXPECT_EQ(IndexPredicateUsable(q, t, &empty, nullptr, 1), usable) << op;
        EXPECT_EQ(empty, usable == -1 ? 1 : 0) << op;
        FreePredTree(q);
      }
      SQLmode = 0;
    });
  });
}

// An index file that cannot be made ready gives warning 10028 and no list;
// the conditions go back to the predicate, so the file's own scan still
// applies them.
TEST(IndexPaths, AnUnreadableIndexGivesItsConditionsBack) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<int> w = with_parsed("SELECT IXF WITH STATE = \"CA\" AND WITH CITY = \"LA\"", [](queryblock *top) {
      tableref *t = top->tables;
      const std::set<std::string> expected = full_scan(top, t);
      coldesc state{};
      state.tref = t;
      state.kind = COL_FIELD;
      state.loc = 1;
      state.just = 'L';
      state.mv = 'S';
      auto *ix = static_cast<idxdesc *>(FindColumnIndex(&state, t->fd, nullptr));
      ASSERT_NE(ix, nullptr);
      // The index's handle is closed and its file cannot be opened again.
      MF &mf = ix->ix_fd.fd_mf;
      char *path = mf.mf_path;
      static char gone[] = "/nonexistent/velmora/index";
      mf.mf_path = gone;
      const int was_open = mf.mf_open;
      mf.mf_open = 0;
      EXPECT_EQ(ApplyIndexPredicates(top, t, 0), INDEX_PRED_DONE);
      mf.mf_open = was_open;
      mf.mf_path = path;
      EXPECT_NE(t->access, 'S');
      ASSERT_NE(top->where, nullptr) << "the conditions are back";
      EXPECT_EQ(full_scan(top, t), expected);
    });
    EXPECT_NE(std::find(w.begin(), w.end(), KQMSG_HANDLE_NOT_READY), w.end());
  });
}
