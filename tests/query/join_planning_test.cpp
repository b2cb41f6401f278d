// Join planning: table size estimates from file sizes, the join predicate
// tests, the sort/merge cursor's generated statement, explicit ids taken
// from the WHERE clause, and the plans (with their EXPLAIN reports) of key,
// self, three-table and cartesian joins over the query fixture's files.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "query_account.h"
#include "velmora/errlayer.h"
#include "velmora/fdesc.h"
#include "velmora/idxdesc.h"
#include "velmora/message_numbers.h"
#include "velmora/query_engine.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

using namespace qtest;

extern "C" {
extern void (*hook_cursor_alloc)(void), (*hook_cursor_free)(void);
extern void (*hook_stmt_prepare)(void), (*hook_stmt_free)(void);
}

namespace {

// A stand-in statement layer: the cursor it gives, the texts prepared, the
// prepare's answer and the frees.
struct StandInLayer {
  // The hooks are plain function pointers with no object passed along, so what they record has to
  // be static. The constructor therefore clears it, or one test would see the texts and counts of
  // another.
  static inline sqlstmt cursor{};
  static inline std::vector<std::string> prepared;
  static inline int prepare_result = 0, freed = 0;
  static sqlstmt *alloc(int32_t, const unsigned char *, STR *, int32_t *) { return &cursor; }
  static int prepare(sqlstmt *, STR text, STR, int, int32_t *) {
    prepared.push_back(std::string(reinterpret_cast<const char *>(text.data), static_cast<size_t>(text.length)));
    return prepare_result;
  }
  static int release(sqlstmt *) {
    ++freed;
    return 0;
  }
  StandInLayer() {
    prepared.clear();
    prepare_result = freed = 0;
    hook_cursor_alloc = reinterpret_cast<void (*)()>(alloc);
    hook_stmt_prepare = reinterpret_cast<void (*)()>(prepare);
    // One function serves both frees, so freed is the sum of statements and cursors released.
    hook_stmt_free = hook_cursor_free = reinterpret_cast<void (*)()>(release);
  }
  // Null hooks mean that there is no statement layer, the state in which tests without a
  // StandInLayer expect to run.
  ~StandInLayer() { hook_cursor_alloc = hook_stmt_prepare = hook_stmt_free = hook_cursor_free = nullptr; }
};

constexpr int64_t kDay = 86400;

// A column leaf of table t over the column descriptor col.
exprnode *column(tableref *t, coldesc *col, const std::string &name, bool single = true) {
  // The nodes come zeroed from KQcalloc, so fields not set here are 0 or null, and the
  // tree-freeing functions release them. The table and the column descriptor are only pointed to
  // and must outlive the tree.
  auto *ref = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  ref->name = owned(name);
  ref->table = t;
  auto *e = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  e->node_class = EXPR_CLASS_LEAF;
  e->kind = LEAF_COLUMN;
  e->ref = ref;
  e->column = col;
  e->single_valued = single ? 1 : 0;
  // Taken from col->loc when the leaf is made: a test that turns a column into part of the key has
  // to set loc to 0 before calling this.
  e->key_only = col->loc == 0 ? 1 : 0;
  return e;
}
exprnode *literal(const std::string &value) {
  auto *e = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  e->node_class = EXPR_CLASS_LEAF;
  e->kind = LEAF_LITERAL;
  e->sqltype = TYPE_CHAR;
  e->value = owned(value);
  e->single_valued = 1;
  return e;
}
prednode *compare(exprnode *a, int op, exprnode *b) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->compare = static_cast<int16_t>(op);
  p->operand1 = a;
  p->operand2 = b;
  return p;
}
prednode *both(prednode *a, prednode *b) {
  return MakeLogicNode(a, PRED_AND, b, ORIGIN_CLAUSE);
}

// The block planned and its report.
std::string planned_report() {
  // Planning and explaining run under one capture, and the last message is taken as the report.
  // The text is empty if nothing was reported, so a comparison then fails instead of reading past
  // the end.
  const auto texts = warned_texts([] {
    EXPECT_EQ(QueryOptimize(Curstmt), 0);
    ExplainBlock(Curstmt, 1);
  });
  return texts.empty() ? std::string() : texts.back().second;
}

// Key and data columns of a table reference.
struct Columns {
  // Location 0 is the record key, 1 and 2 are data fields. Leaves keep the addresses of these
  // members, so the object has to stay in place as long as any predicate or join made from it.
  coldesc key{}, x{}, y{};
  explicit Columns(tableref *t) {
    key.tref = x.tref = y.tref = t;
    key.loc = 0;
    x.loc = 1;
    y.loc = 2;
  }
};

std::string n(int v) {
  return std::to_string(v);
}

} // namespace

TEST(TableEstimate, FromTheFileSizeByType) {
  struct Case {
    const char *what;
    int type;
    int64_t size, groups;
    const char *path;
    int expected;
  };
  // Without column information a row counts as 100 bytes. The first case gives (1,024,000 - 4,096)
  // / 100 = 10,199, rounded down. The case past 4 GB gives (5,000,004,096 - 4,096) / 100 =
  // 50,000,000; a size cut to 32 bits would give 7,050,327. A result of -1 means that no estimate
  // can be made.
  const Case cases[] = {
      {"hashed, groups from 4,096", 18, 1024000, 4096, "/a/H", 10199},
      {"B-tree of one block", 25, 8192, 0, "/a/B", 0},
      {"B-tree of ten blocks", 25, 81920, 0, "/a/B", 768},
      {"directory", 1, 1400, 0, "/a/D", 100},
      {"directory on another host", 19, 1400, 0, "far!/a/D", 1000},
      {"hashed past 4 GB", 2, 5000004096LL, 4096, "/a/BIG", 50000000},
      {"view", 41, 1400, 0, "/a/V", -1},
  };
  for (const Case &c : cases) {
    fdesc fd{};
    fd.fd_type = c.type;
    fd.fd_size = c.size;
    fd.fd_datastart = c.groups;
    fd.fd_mf.mf_path = const_cast<char *>(c.path);
    EXPECT_EQ(EstimateTableSize(&fd), c.expected) << c.what;
  }
  // By size alone this file would be estimated at 1,000 rows; the XML flag turns that into -1,
  // while the row width still answers with the default.
  fdesc xml{};
  xml.fd_type = 18;
  xml.fd_size = 100000;
  xml.fd_xml = 1;
  EXPECT_EQ(EstimateTableSize(&xml), -1);
  EXPECT_EQ(TableRowWidth(&xml), 100);
}

TEST(TableEstimate, ARowWidthOfZeroDividesByTheDefaultWidth) {
  fdesc fd{};
  fd.fd_type = 18;
  fd.fd_size = 10100;
  fd.fd_datastart = 100;
  sqlfinfo info{};
  // A table description without columns, which makes the row width 0. The estimate must not divide
  // by that: it falls back to 100 bytes, and (10,100 - 100) / 100 gives 100 rows.
  info.si_sica = DBcreate_sica(5, "S1", "EMPTY");
  ASSERT_EQ(SICA_RC(info.si_sica), 1);
  fd.fd_sqlinfo = &info;
  EXPECT_EQ(TableRowWidth(&fd), 0);
  EXPECT_EQ(EstimateTableSize(&fd), 100);
  KQfree(info.si_sica);
}

TEST(TableEstimate, APartsCachedEstimateHoldsForTwentyEightDays) {
  const auto now = static_cast<int64_t>(std::time(nullptr));
  fdesc young{}, old{};
  for (fdesc *p : {&young, &old}) {
    p->fd_type = 18;
    p->fd_size = 10100;
    p->fd_datastart = 100; // 100 rows when computed
  }
  // Both cached numbers differ from the 100 a fresh computation gives, so the sum tells which was
  // used: 555 from the 27-day-old cache plus 100 computed again for the 29-day-old one. A day's
  // distance on each side of the limit keeps the clock from deciding the result.
  young.fd_rowestimate = 555;
  young.fd_estimatetime = static_cast<uint32_t>(now - 27 * kDay);
  old.fd_rowestimate = 777;
  old.fd_estimatetime = static_cast<uint32_t>(now - 29 * kDay);
  fdpart parts[2] = {{1, nullptr, &young}, {2, nullptr, &old}};
  fdesc whole{};
  whole.fd_type = FT_PARTITIONED;
  whole.fd_nparts = 2;
  whole.fd_parts = parts;
  EXPECT_EQ(EstimateTableSize(&whole), 555 + 100);
  // The recomputed estimate is cached with its time.
  EXPECT_EQ(old.fd_rowestimate, 100);
  // Not an exact comparison, because the clock may have moved on since now was read.
  EXPECT_GE(static_cast<int64_t>(old.fd_estimatetime), now);
  EXPECT_EQ(young.fd_rowestimate, 555);
}

TEST(JoinPredicates, TheLeafTestsTellWhichSideIsTheKey) {
  SQLmode = 1;
  OptBlock = nullptr;
  tableref a{}, b{};
  Columns ca(&a), cb(&b);
  ca.key.keypart = 0;
  // Makes B.Y the second part of B's key. This has to come before the cases are built, as column()
  // copies the key mark out of loc.
  cb.y.keypart = 2;
  cb.y.loc = 0;
  struct Case {
    const char *what;
    prednode *leaf;
    int part, key_result, key_side, merge_result;
  };
  // A key join needs an equality with the asked key part on one side: side 2 is B's key and 3 both
  // keys. A merge join needs an equality too, but no key, and refuses two multivalued columns. So
  // part 2 asked as part 1 is no key join, yet can still be merged.
  std::vector<Case> cases = {
      {"B's key = A.X", compare(column(&b, &cb.key, "@ID"), CMP_EQ, column(&a, &ca.x, "X")), 0, 0, 2, 0},
      {"A's key = B's key", compare(column(&a, &ca.key, "@ID"), CMP_EQ, column(&b, &cb.key, "@ID")), 0, 0, 3, 0},
      {"A.X = B.X, no key", compare(column(&a, &ca.x, "X"), CMP_EQ, column(&b, &cb.x, "X")), 0, -1, 0, 0},
      {"A.X > B's key", compare(column(&a, &ca.x, "X"), CMP_GT, column(&b, &cb.key, "@ID")), 0, -1, 0, -1},
      {"two multivalued columns",
       compare(column(&a, &ca.x, "X", false), CMP_EQ, column(&b, &cb.x, "X", false)), 0, -1, 0, -1},
      {"B's part 2 = A.X", compare(column(&a, &ca.x, "X"), CMP_EQ, column(&b, &cb.y, "P2")), 2, 0, 2, 0},
      {"B's part 2 asked as part 1", compare(column(&b, &cb.y, "P2"), CMP_EQ, column(&a, &ca.x, "X")), 1, -1, 0, 0},
  };
  for (Case &c : cases) {
    // An answer that no case expects, so a join that forgets to set the side is noticed. The side
    // is compared only where a key join was found.
    int side = -7;
    EXPECT_EQ(IsKeyJoin(c.leaf, &a, &b, &side, c.part), c.key_result) << c.what;
    if (c.key_result == 0) {
      EXPECT_EQ(side, c.key_side) << c.what;
    }
    EXPECT_EQ(IsMergeJoin(c.leaf, &a, &b, &side, 0), c.merge_result) << c.what;
    FreePredTree(c.leaf);
  }
  // NOT (A.X <> B.Y) is an equality join; NOT (A.X = B.Y) is none.
  prednode *ne = MakeLogicNode(compare(column(&a, &ca.x, "X"), CMP_NE, column(&b, &cb.x, "X")), PRED_NOT, nullptr,
                               ORIGIN_CLAUSE);
  int side = 0;
  // The walk keeps the effect of NOT in a global flag. It starts from 0 here and must be back at 0
  // afterwards, or the next predicate walked would be read with its sense reversed.
  SetJoinNegated(0);
  EXPECT_EQ(WalkPredicateLeaves(IsMergeJoin, ne, &a, &b, &side, 0, 1), 0);
  EXPECT_EQ(JoinNegated(), 0);
  ne->left->compare = CMP_EQ;
  EXPECT_EQ(WalkPredicateLeaves(IsMergeJoin, ne, &a, &b, &side, 0, 1), -1);
  FreePredTree(ne);
  // The comparison mappings.
  const int negated[] = {0, CMP_LE, CMP_EQ, CMP_LT, CMP_GE, CMP_NE, CMP_GT, 0};
  const int converse[] = {0, CMP_LT, CMP_EQ, CMP_LE, CMP_GT, CMP_NE, CMP_GE, 0};
  for (int code = 0; code <= 7; ++code) {
    EXPECT_EQ(NegateComparison(code), negated[code]) << code;
    EXPECT_EQ(ConverseComparison(code), converse[code]) << code;
  }
  SQLmode = 0;
}

TEST(JoinPredicates, IdValuesAreCollectedOnceForEqualitiesAndAsListedForIn) {
  SQLmode = 1;
  tableref t{};
  Columns c(&t);
  // 'A' = @ID: the operands are exchanged so that the key is on the left.
  prednode *eq = compare(literal("A"), CMP_EQ, column(&t, &c.key, "@ID"));
  int varies = -1;
  EXPECT_EQ(IsIdPredicate(eq, &t, 0, &varies, 0), 0);
  EXPECT_EQ(varies, 0);
  EXPECT_EQ(eq->operand1->kind, LEAF_COLUMN);
  // @ID = 'A' OR @ID = 'A' gives one id.
  prednode *twice = MakeLogicNode(eq, PRED_OR, compare(column(&t, &c.key, "@ID"), CMP_EQ, literal("A")), ORIGIN_CLAUSE);
  exprnode *ids = nullptr;
  CollectIdValues(twice, &ids);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(text(ids->value), "A");
  EXPECT_EQ(ids->next_item, nullptr);
  // The collected ids are freed apart from the predicate they came from, so the list must own its
  // values and not share the literals' nodes.
  FreeExprTree(ids);
  FreePredTree(twice);
  // A comparison with a column of the same block is no id predicate.
  prednode *cols = compare(column(&t, &c.key, "@ID"), CMP_EQ, column(&t, &c.x, "X"));
  EXPECT_EQ(IsIdPredicate(cols, &t, 0, &varies, 0), -1);
  FreePredTree(cols);
  SQLmode = 0;
}

TEST(SortMergeCursor, TheStatementQuotesEveryNameAndLiteral) {
  SQLmode = 1;
  auto text_of = [](STR s) { return take(s); };
  // Quotes in the table's and the column's names are doubled.
  EXPECT_EQ(text_of(SortMergeCursorText(str("OR\"DERS"), str("OR\"DERS"), str("CU\"ST"), nullptr, 'S', 0, 0, 0)),
            "SELECT \"CU\"\"ST\", @ID FROM \"OR\"\"DERS\" GROUP BY \"CU\"\"ST\", @ID;");
  // A multivalued column is unnested; a select list and the key marker.
  EXPECT_EQ(text_of(SortMergeCursorText(str("T"), str("T"), str("X"), nullptr, 'M', 1, 3, 1)),
            "SELECT DISTINCT \"X\", @ID FROM UNNEST \"T\" ON \"X\" SLIST 3 WHERE @ID = ?  GROUP BY \"X\", @ID;");
  // A restriction with a quote in its literal, under a correlation name.
  tableref t{};
  const std::string correlation = "C\"1";
  t.name = str(correlation);
  coldesc name{};
  name.loc = 1;
  name.tref = &t;
  prednode *r = compare(column(&t, &name, "NA\"ME"), CMP_EQ, literal("O'Brien"));
  // The restriction's column is qualified by the correlation name, and the key marker is joined to
  // it with AND. The final argument of 1 asks for that marker, which the first statement lacks.
  // The text is compared to the letter, the doubled space before GROUP BY included.
  EXPECT_EQ(text_of(SortMergeCursorText(str("CUST"), str("C\"1"), str("CITY"), r, 'S', 0, 0, 1)),
            "SELECT \"CITY\", @ID FROM \"CUST\" \"C\"\"1\" WHERE \"C\"\"1\".\"NA\"\"ME\" = 'O''Brien' AND @ID = ?  "
            "GROUP BY \"CITY\", @ID;");
  FreePredTree(r);
  SQLmode = 0;
}

TEST(JoinPlanning, KeySelfThreeTableAndCartesianJoinsAndTheirReports) {
  in_account([](const QueryFixture &f) {
    {
      // FROM CUST, ORDERS WHERE ORDERS.@ID = CUST.NAME: ORDERS is read by
      // key for each CUST row, and the conjunct leaves the predicate.
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *a = open_table_ref(f, "CUST");
      tableref *b = open_table_ref(f, "ORDERS");
      Columns ca(a), cb(b);
      Curstmt->where = compare(column(b, &cb.key, "@ID"), CMP_EQ, column(a, &ca.x, "NAME"));
      // The expected costs come from the same estimate the planner uses, taken before planning, so
      // the report can be compared whole without fixing the size of the fixture's files.
      const int na = EstimateTableSize(a->fd), nb = EstimateTableSize(b->fd);
      EXPECT_EQ(planned_report(), "Optimizing query block 0\n\nDriver source: CUST\nAccess method: file scan\n"
                                  "\n1st join primary:   CUST est. cost:   " + n(na) +
                                      "\n         secondary: ORDERS est. cost:   " + n(nb) +
                                      "\n         type:       hashed join (primary key)\n\n");
      EXPECT_EQ(Curstmt->where, nullptr);
      EXPECT_EQ(b->join_parent, a);
      EXPECT_EQ(b->access, JOIN_HASHED);
    }
    {
      // The self-join on the key: the second reference copies the first's row.
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *a = open_table_ref(f, "CUST");
      tableref *b = open_table_ref(f, "CUST");
      Columns ca(a), cb(b);
      Curstmt->where = compare(column(a, &ca.key, "@ID"), CMP_EQ, column(b, &cb.key, "@ID"));
      const int na = EstimateTableSize(a->fd);
      EXPECT_EQ(planned_report(), "Optimizing query block 0\n\nDriver source: CUST\nAccess method: file scan\n"
                                  "\n1st join primary:   CUST est. cost:   " + n(na) +
                                      "\n         secondary: CUST est. cost:   0"
                                      "\n         type:       copy of primary base table's in-memory row & key\n\n");
      EXPECT_EQ(b->access, ACCESS_PRIMARY_ROW);
    }
    {
      // Three tables: two join steps, numbered 1st and 2nd.
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *a = open_table_ref(f, "CUST");
      tableref *b = open_table_ref(f, "ORDERS");
      tableref *c = open_table_ref(f, "CUST");
      Columns ca(a), cb(b), cc(c);
      // The conditions form a chain: CUST gives the key of ORDERS, and ORDERS gives the key of the
      // second CUST. That reference must therefore hang under ORDERS and not under the driver,
      // though it names the driver's file.
      Curstmt->where = both(compare(column(b, &cb.key, "@ID"), CMP_EQ, column(a, &ca.x, "NAME")),
                            compare(column(c, &cc.key, "@ID"), CMP_EQ, column(b, &cb.x, "CUSTNO")));
      const std::string r = planned_report();
      EXPECT_NE(r.find("\n1st join primary:   CUST"), std::string::npos) << r;
      EXPECT_NE(r.find("\n2nd join primary:   ORDERS"), std::string::npos) << r;
      EXPECT_EQ(r.find("3rd"), std::string::npos) << r;
      EXPECT_EQ(c->join_parent, b);
    }
    {
      // No join condition: the roots are chained, the larger driving.
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *a = open_table_ref(f, "CUST");
      tableref *b = open_table_ref(f, "ORDERS");
      a->file->row_estimate = 5; // the cached estimates
      // These numbers stand in for sizes computed from the files. ORDERS comes second in the FROM
      // list, so its place as driver is owed to its 500 rows and not to the order of the tables.
      b->file->row_estimate = 500;
      const std::string r = planned_report();
      EXPECT_NE(r.find("Driver source: ORDERS\n"), std::string::npos) << r;
      EXPECT_NE(r.find("\n1st join primary:   ORDERS est. cost:   500\n         secondary: CUST est. cost:   5\n"
                       "         type:       cartesian join using scan of secondary file\n"),
                std::string::npos)
          << r;
      EXPECT_EQ(a->join_parent, b);
    }
    {
      // WHERE @ID IN ('A','B','A'): three explicit ids, method E.
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *a = open_table_ref(f, "CUST");
      Columns ca(a);
      prednode *in = compare(column(a, &ca.key, "@ID"), CMP_IN, nullptr);
      // The values of an IN list are chained through right, and operand2 stays null. The repeated
      // 'A' is kept, so three ids are counted, unlike repeated equalities, which are merged into
      // one.
      in->list = literal("A");
      in->list->right = literal("B");
      in->list->right->right = literal("A");
      Curstmt->where = in;
      EXPECT_EQ(planned_report(), "Optimizing query block 0\n\nDriver source: CUST\nAccess method:  3 explicit IDs\n\n");
      EXPECT_EQ(a->access, ACCESS_EXPLICIT);
      EXPECT_EQ(a->row_estimate, 3);
      EXPECT_EQ(Curstmt->where, nullptr);
    }
    {
      // WHERE @ID = 'A' AND @ID = 'A': one id.
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *a = open_table_ref(f, "CUST");
      Columns ca(a);
      Curstmt->where = both(compare(column(a, &ca.key, "@ID"), CMP_EQ, literal("A")),
                            compare(column(a, &ca.key, "@ID"), CMP_EQ, literal("A")));
      // Run for the planning alone; the report is not looked at.
      planned_report();
      EXPECT_EQ(a->row_estimate, 1);
    }
  });
}

TEST(JoinPlanning, EveryPartOfATwoPartKeyFixesItOrJoinsIt) {
  in_account([](const QueryFixture &f) {
    // A table whose key has two parts, joined by the key separator.
    const auto two_parts = [](tableref *t, coldesc *p1, coldesc *p2) {
      t->key_parts = 2;
      p1->tref = p2->tref = t;
      p1->keypart = 1;
      p2->keypart = 2;
    };
    {
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *b = open_table_ref(f, "CUST");
      coldesc p1{}, p2{};
      two_parts(b, &p1, &p2);
      // The second comparison has its literal on the left, so both ways of writing it are covered.
      // The two values are put together in part order as one id, X, separator, Y, which uses up
      // the whole predicate.
      Curstmt->where = both(compare(column(b, &p1, "P1"), CMP_EQ, literal("X")),
                            compare(literal("Y"), CMP_EQ, column(b, &p2, "P2")));
      EXPECT_EQ(planned_report(), "Optimizing query block 0\n\nDriver source: CUST\nAccess method:  1 explicit IDs\n\n");
      ASSERT_NE(b->keys, nullptr);
      EXPECT_EQ(text(b->keys->value), "X" + std::string(1, static_cast<char>(TM)) + "Y");
      EXPECT_EQ(b->keys->next_item, nullptr);
      EXPECT_EQ(Curstmt->where, nullptr);
    }
    {
      // One part alone fixes nothing and the predicate stays.
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *b = open_table_ref(f, "CUST");
      coldesc p1{}, p2{};
      two_parts(b, &p1, &p2);
      Curstmt->where = compare(column(b, &p1, "P1"), CMP_EQ, literal("X"));
      planned_report();
      EXPECT_EQ(b->keys, nullptr);
      EXPECT_NE(Curstmt->where, nullptr);
      EXPECT_EQ(b->access, ACCESS_SCAN);
    }
    {
      // Both parts equated to columns of another table: the engine makes
      // the key from them for each of that table's rows.
      CompilingStatement stmt(1, STMT_SELECT);
      tableref *a = open_table_ref(f, "ORDERS");
      tableref *b = open_table_ref(f, "CUST");
      Columns ca(a);
      coldesc p1{}, p2{};
      two_parts(b, &p1, &p2);
      // Part 2 is named first and the operands of part 1 are the other way round. The generated
      // key must still follow the numbers of the parts: CUSTNO for part 1, then CLERK for part 2.
      Curstmt->where = both(compare(column(b, &p2, "P2"), CMP_EQ, column(a, &ca.y, "CLERK")),
                            compare(column(a, &ca.x, "CUSTNO"), CMP_EQ, column(b, &p1, "P1")));
      const std::string r = planned_report();
      EXPECT_NE(r.find("type:      (cached)cartesian join using  explicit IDs generated by engine(cached)\n"),
                std::string::npos)
          << r;
      EXPECT_EQ(b->join_parent, a);
      EXPECT_EQ(b->access, ACCESS_EXPLICIT);
      ASSERT_NE(b->gen_keys, nullptr);
      ASSERT_NE(b->gen_keys->next_item, nullptr);
      EXPECT_EQ(b->gen_keys->column, &ca.x); // part 1's value first
      EXPECT_EQ(b->gen_keys->next_item->column, &ca.y);
      EXPECT_EQ(Curstmt->where, nullptr);
    }
  });
}

TEST(SortMergeCursor, TheCursorIsPreparedOnANewCursorOrGivenUp) {
  SQLmode = 1;
  // No statement layer: no cursor.
  EXPECT_EQ(CreateSortMergeCursor(str("T"), str("T"), str("X"), nullptr, 'S', 0, 0, 0), nullptr);
  {
    StandInLayer layer;
    EXPECT_EQ(CreateSortMergeCursor(str("T"), str("T"), str("X"), nullptr, 'S', 0, 0, 0), &StandInLayer::cursor);
    ASSERT_EQ(StandInLayer::prepared.size(), 1u);
    EXPECT_EQ(StandInLayer::prepared[0], "SELECT \"X\", @ID FROM \"T\" GROUP BY \"X\", @ID;");
    EXPECT_EQ(StandInLayer::freed, 0);
    // A statement that does not prepare: the statement and the cursor go.
    StandInLayer::prepare_result = 1;
    EXPECT_EQ(CreateSortMergeCursor(str("T"), str("T"), str("X"), nullptr, 'S', 0, 0, 0), nullptr);
    EXPECT_EQ(StandInLayer::freed, 2);
  }
  SQLmode = 0;
}

TEST(JoinPredicates, TheRightSideOfAnOuterJoinIsNeverThePrimaryOfAKeyJoin) {
  SQLmode = 1;
  OptBlock = nullptr;
  tableref a{}, b{};
  Columns ca(&a), cb(&b);
  // WHERE A.@ID = B.X: A could be read by B's value, but B is the null
  // side of an outer join, so nothing is joined and the conjunct stays.
  b.outer = 1;
  prednode *where = compare(column(&a, &ca.key, "@ID"), CMP_EQ, column(&b, &cb.x, "X"));
  // The predicate is passed by address because a join takes its conjunct out, which can leave it
  // null. A refusal must change neither the predicate nor the tables, and the second call below
  // relies on this by using the same tree again.
  EXPECT_EQ(FindKeyJoin(&where, &a, &b), 0);
  EXPECT_NE(where, nullptr);
  EXPECT_EQ(a.join_parent, nullptr);
  // Without the outer join, A becomes B's hashed secondary.
  b.outer = 0;
  EXPECT_EQ(FindKeyJoin(&where, &a, &b), 1);
  EXPECT_EQ(where, nullptr);
  EXPECT_EQ(a.join_parent, &b);
  ASSERT_NE(b.join, nullptr);
  EXPECT_EQ(b.join->entries[0].kind, JOIN_HASHED);
  EXPECT_EQ(b.join->entries[0].primary_expr->column, &cb.x);
  FreeJoinData(&b);
  SQLmode = 0;
}

TEST(JoinPlanning, AComparisonAnIndexServesMakesAnIndexJoin) {
  SQLmode = 1;
  OptBlock = nullptr;
  idxdesc ix{}, no_empties{};
  std::snprintf(ix.ix_name, sizeof ix.ix_name, "%s", "YIDX");
  // An index that leaves out empty values cannot find the rows that have one, so it must not carry
  // a join.
  no_empties.ix_flags[2] = 'N';
  struct Case {
    const char *what;
    int op;
    bool negated, ored;
    idxdesc *left_index, *right_index;
    char joined;       // 'B': B under A; 'A': A under B; 0: none
    int code, bound;   // the index predicate's comparison and bound selector
  };
  // The indexed table becomes the secondary, and the comparison is turned to put its column on the
  // left. With B.Y indexed, A.X > B.Y becomes B.Y < value, and under NOT that becomes B.Y >=
  // value. With A.X indexed it is on the left already, so <= stays. An ORed comparison is refused
  // because rows matching only the other branch would be lost.
  const std::vector<Case> cases = {
      {"A.X = B.Y, B.Y indexed", CMP_EQ, false, false, nullptr, &ix, 'B', CMP_EQ, 0},
      {"A.X > B.Y: B.Y < the value", CMP_GT, false, false, nullptr, &ix, 'B', CMP_LT, 519},
      {"NOT (A.X > B.Y): the negated converse", CMP_GT, true, false, nullptr, &ix, 'B', CMP_GE, 519},
      {"A.X <= B.Y, only A.X indexed", CMP_LE, false, false, &ix, nullptr, 'A', CMP_LE, 519},
      {"NOT (A.X = B.Y)", CMP_EQ, true, false, nullptr, &ix, 0, 0, 0},
      {"A.X <> B.Y", CMP_NE, false, false, nullptr, &ix, 0, 0, 0},
      {"two comparisons ORed", CMP_EQ, false, true, nullptr, &ix, 0, 0, 0},
      {"an index without empty values", CMP_EQ, false, false, nullptr, &no_empties, 0, 0, 0},
  };
  for (const Case &c : cases) {
    tableref a{}, b{};
    Columns ca(&a), cb(&b);
    exprnode *l = column(&a, &ca.x, "X"), *r = column(&b, &cb.y, "Y");
    l->index_info[0] = c.left_index;
    r->index_info[0] = c.right_index;
    prednode *leaf = compare(l, c.op, r);
    prednode *where = leaf;
    if (c.ored) where = MakeLogicNode(where, PRED_OR, compare(column(&a, &ca.y, "Z"), CMP_EQ, literal("1")), ORIGIN_CLAUSE);
    if (c.negated) where = MakeLogicNode(where, PRED_NOT, nullptr, ORIGIN_CLAUSE);
    SetJoinNegated(0);
    // With no table named the answer is 0 even when a join was made, so the outcome is read from
    // the table references below.
    EXPECT_EQ(FindIndexJoins(where, nullptr), 0) << c.what;
    EXPECT_EQ(JoinNegated(), 0) << c.what;
    tableref *primary = c.joined == 'B' ? &a : &b, *secondary = c.joined == 'B' ? &b : &a;
    if (c.joined == 0) {
      EXPECT_EQ(a.join, nullptr) << c.what;
      EXPECT_EQ(b.join, nullptr) << c.what;
    } else {
      EXPECT_EQ(secondary->join_parent, primary) << c.what;
      ASSERT_NE(primary->join, nullptr) << c.what;
      const joinentry &e = primary->join->entries[0];
      EXPECT_EQ(e.kind, JOIN_INDEX) << c.what;
      // The same node as in the predicate, not a copy. The join data only borrows it, which is why
      // the predicate is freed separately, after the join data.
      EXPECT_EQ(e.primary_expr, c.joined == 'B' ? l : r) << c.what;
      ASSERT_NE(e.join_pred, nullptr) << c.what;
      EXPECT_EQ(e.join_pred->compare, c.code) << c.what;
      EXPECT_EQ(e.join_pred->bound, c.bound) << c.what;
      EXPECT_EQ(e.join_pred->index_info[0], &ix) << c.what;
      // The index predicate reads the secondary's own column (set aside
      // for the index scan), compared with the primary's value.
      EXPECT_EQ(e.join_pred->set_aside, c.joined == 'B' ? &cb.y : &ca.x) << c.what;
      EXPECT_EQ(e.join_pred->operand2->kind, LEAF_LITERAL) << c.what;
    }
    // The comparison stays in the selection predicate.
    EXPECT_EQ(leaf->operand1, l) << c.what;
    FreeJoinData(&a);
    FreeJoinData(&b);
    FreePredTree(where);
  }
  // With a table named, the walk answers whether that table was joined.
  {
    tableref a{}, b{};
    Columns ca(&a), cb(&b);
    exprnode *r = column(&b, &cb.y, "Y");
    r->index_info[0] = &ix;
    prednode *where = compare(column(&a, &ca.x, "X"), CMP_EQ, r);
    SetJoinNegated(0);
    // B is the table that can be joined here, not A. Naming A must therefore answer 0 and also
    // leave B untouched, so that the call naming B can make the join.
    EXPECT_EQ(FindIndexJoins(where, &a), 0);
    EXPECT_EQ(b.join_parent, nullptr);
    EXPECT_EQ(FindIndexJoins(where, &b), 1);
    EXPECT_EQ(b.join_parent, &a);
    FreeJoinData(&a);
    FreePredTree(where);
  }
  SQLmode = 0;
}

TEST(JoinPlanning, AnEqualityOfTwoTablesOfMoreThanTenRowsBecomesASortMergeJoin) {
  SQLmode = 1;
  OptBlock = nullptr;
  struct Case {
    const char *what;
    int rows_a, rows_b, op;
    bool joined;
    int scale_a = 0; // A.X numeric with this scale, B.Y numeric with scale 0
  };
  // The limit is more than ten rows in both tables, so exactly 10 is refused. Numeric columns need
  // equal scales, because a merge compares the stored values in sorted order and those of scales 2
  // and 0 do not line up.
  const std::vector<Case> cases = {
      {"500 and 50 rows, A.X = B.Y", 500, 50, CMP_EQ, true},
      {"500 and 10 rows", 500, 10, CMP_EQ, false},
      {"A.X > B.Y", 500, 50, CMP_GT, false},
      {"numeric columns of one scale", 500, 50, CMP_EQ, true, 0},
      {"numeric columns of scales 2 and 0", 500, 50, CMP_EQ, false, 2},
  };
  for (const Case &c : cases) {
    fdesc fa{}, fb{};
    fa.fd_type = fb.fd_type = FT_HASHED_FIRST;
    queryblock block{};
    tableref a{}, b{};
    a.fd = &fa;
    b.fd = &fb;
    a.next = &b;
    block.tables = &a;
    a.row_estimate = c.rows_a;
    b.row_estimate = c.rows_b;
    Columns ca(&a), cb(&b);
    exprnode *ax = column(&a, &ca.x, "X"), *by = column(&b, &cb.y, "Y");
    // The label decides the setup: a case is numeric only if its text contains "numeric", so
    // rewording a label can change what it tests.
    if (std::string(c.what).find("numeric") != std::string::npos) {
      ax->numeric = by->numeric = 1;
      ax->scale = static_cast<int16_t>(c.scale_a);
    }
    // The second conjunct concerns B alone. When the tables are joined it moves to B's
    // restriction, and with the join conjunct gone as well the predicate is empty; without a join
    // the predicate remains.
    block.where = both(compare(ax, c.op, by), compare(column(&b, &cb.x, "Z"), CMP_GT, literal("5")));
    EXPECT_EQ(PlanSortMergeJoins(&block), 0) << c.what;
    if (c.joined) {
      // B is merged under A; the join conjunct has left the predicate and
      // B's own condition is its table restriction.
      EXPECT_EQ(b.join_parent, &a) << c.what;
      ASSERT_NE(a.join, nullptr) << c.what;
      EXPECT_EQ(a.join->entries[0].kind, JOIN_MERGE) << c.what;
      EXPECT_EQ(a.join->entries[0].primary_expr->column, &ca.x) << c.what;
      EXPECT_EQ(a.join->entries[0].secondary_expr->column, &cb.y) << c.what;
      EXPECT_EQ(block.where, nullptr) << c.what;
      EXPECT_NE(b.restriction, nullptr) << c.what;
      EXPECT_NE(a.merge_cursor, nullptr) << c.what;
      EXPECT_NE(b.merge_cursor, nullptr) << c.what;
    } else {
      EXPECT_EQ(b.join_parent, nullptr) << c.what;
      EXPECT_EQ(a.merge_cursor, nullptr) << c.what;
      EXPECT_NE(block.where, nullptr) << c.what;
    }
    FreeJoinData(&a);
    FreeJoinData(&b);
    FreePredTree(a.restriction);
    FreePredTree(b.restriction);
    FreePredTree(block.where);
  }
  // The scaling conversions: kept apart unless both begin alike, and only
  // for a numeric secondary column.
  tableref p{}, s{};
  Columns cp(&p), cs(&s);
  exprnode *pe = column(&p, &cp.x, "X"), *se = column(&s, &cs.x, "Y");
  pe->numeric = se->numeric = 1;
  pe->conversion = owned("MD2");
  se->conversion = owned("MD0");
  // The primary's conversion goes to slot 0 of its own join data and the secondary's to slot 1 of
  // its own. The call makes the join data itself, as neither table has any yet.
  SetMergeConversions(&p, &s, pe, se);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.join->merge_conv[0].data), 3), "MD2");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.join->merge_conv[1].data), 3), "MD0");
  se->numeric = 0;
  // The second call on the same tables has to clear what the first one stored, or the conversions
  // would still be applied to a column that is not numeric.
  SetMergeConversions(&p, &s, pe, se);
  EXPECT_EQ(p.join->merge_conv[0].data, nullptr);
  EXPECT_EQ(s.join->merge_conv[1].data, nullptr);
  FreeExprTree(pe);
  FreeExprTree(se);
  FreeJoinData(&p);
  FreeJoinData(&s);
  SQLmode = 0;
}

TEST(JoinPlanning, TwentyOneSortMergeCandidatesAreRefused) {
  SQLmode = 1;
  OptBlock = nullptr;
  constexpr int kTables = JOIN_TABLES_MAX + 1;
  // Both vectors get their full size at once and never grow, because the table references hold the
  // addresses of elements in them.
  std::vector<fdesc> files(kTables);
  std::vector<tableref> tables(kTables);
  queryblock block{};
  for (int i = 0; i < kTables; ++i) {
    files[static_cast<size_t>(i)].fd_type = FT_HASHED_FIRST;
    tables[static_cast<size_t>(i)].fd = &files[static_cast<size_t>(i)];
    // 100 rows make each table a candidate. The block has no predicate, so the refusal comes from
    // the number of candidates alone, one more than JOIN_TABLES_MAX.
    tables[static_cast<size_t>(i)].row_estimate = 100;
    if (i + 1 < kTables) tables[static_cast<size_t>(i)].next = &tables[static_cast<size_t>(i) + 1];
  }
  block.tables = &tables[0];
  const auto texts = warned_texts([&] { EXPECT_EQ(PlanSortMergeJoins(&block), -1); });
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back().first, KQMSG_JOIN_TOO_MANY_TABLES);
  for (tableref &t : tables)
    FreeJoinData(&t);
  SQLmode = 0;
}
