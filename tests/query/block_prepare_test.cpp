// The preparation of an SQL statement's blocks before the run: each table
// takes the conjuncts that refer to it alone as its restriction (joined to
// one it had), the block keeps the rest, a sub-block is prepared too; with
// NO.OPTIMIZE, or for a block fed by a statement, nothing moves.
#include <string>

#include "query_account.h"
#include "velmora/query_engine.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"

using namespace qtest;

namespace {

prednode *leaf(coldesc *col, int op, const std::string &value) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->column = col;
  p->compare = static_cast<int16_t>(op);
  p->value = owned(value);
  return p;
}

prednode *both(prednode *l, prednode *r) {
  return MakeLogicNode(l, PRED_AND, r, ORIGIN_CLAUSE);
}

std::string explained(const prednode *p) {
  STR buf{0, nullptr};
  ExplainPredicate(p, &buf, 0, 0);
  return take(buf);
}

} // namespace

TEST(BlockPrepare, EachTableTakesItsOwnConjunctsAsItsRestriction) {
  in_account([](const QueryFixture &f) {
    for (const bool optimize : {true, false}) {
      SCOPED_TRACE(optimize ? "optimized" : "NO.OPTIMIZE");
      CompilingStatement stmt(0, STMT_LIST);
      tableref *t1 = open_table_ref(f, "CUST");
      tableref *t2 = open_table_ref(f, "CUST");
      t1->access = t2->access = ACCESS_SCAN;
      coldesc name{}, city{}, other{};
      name.loc = 1;
      name.tref = t1;
      city.loc = 2;
      city.tref = t1;
      other.loc = 1;
      other.tref = t2;
      // T1's earlier restriction, then T1 alone, T2 alone, T1 alone again.
      t1->restriction = leaf(&city, CMP_LT, "M");
      Curstmt->where = both(leaf(&name, CMP_EQ, "Ann"), both(leaf(&other, CMP_EQ, "Bo"), leaf(&city, CMP_EQ, "Oslo")));
      // A sub-block over its own table, with a criterion of that table.
      queryblock *sub = NewQueryBlock(Curstmt);
      ASSERT_NE(sub, nullptr);
      sub->correlated = 1;
      Curqblock = sub;
      tableref *t3 = open_table_ref(f, "CUST");
      Curqblock = Curstmt;
      t3->access = ACCESS_SCAN;
      coldesc inner{};
      inner.loc = 1;
      inner.tref = t3;
      sub->where = leaf(&inner, CMP_GT, "C");
      if (!optimize) Curstmt->header->flags |= HDR_NO_OPTIMIZE;

      EXPECT_EQ(PrepareQueryBlocks(Curstmt), 0);
      if (optimize) {
        EXPECT_EQ(explained(t1->restriction), "F2 < 'M' AND (F1 = 'Ann' AND F2 = 'Oslo')");
        EXPECT_EQ(explained(t2->restriction), "F1 = 'Bo'");
        EXPECT_EQ(Curstmt->where, nullptr);
        EXPECT_EQ(explained(t3->restriction), "F1 > 'C'");
        EXPECT_EQ(sub->where, nullptr);
      } else {
        EXPECT_EQ(explained(t1->restriction), "F2 < 'M'");
        EXPECT_EQ(t2->restriction, nullptr);
        EXPECT_EQ(explained(Curstmt->where), "F1 = 'Ann' AND (F1 = 'Bo' AND F2 = 'Oslo')");
        EXPECT_EQ(t3->restriction, nullptr);
      }
      for (tableref *t : {t1, t2, t3}) {
        FreePredTree(t->restriction);
        t->restriction = nullptr;
      }
    }
  });
}

TEST(BlockPrepare, ABlockFedByAStatementIsLeftAsItIs) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0, STMT_LIST);
    tableref *t = open_table_ref(f, "CUST");
    t->access = ACCESS_SCAN;
    coldesc name{};
    name.loc = 1;
    name.tref = t;
    Curstmt->where = leaf(&name, CMP_EQ, "Ann");
    sqlstmt source{};
    Curstmt->source = &source;
    EXPECT_EQ(PrepareQueryBlocks(Curstmt), 0);
    EXPECT_EQ(t->restriction, nullptr);
    EXPECT_EQ(explained(Curstmt->where), "F1 = 'Ann'");
    Curstmt->source = nullptr;
  });
}
