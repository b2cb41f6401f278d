// The optimizer's planning half: predicate normalisation (NOT pushed in,
// OR distributed within OPTMEM, copies sharing their leaves), conjuncts in
// cost order, EXPLAIN text of predicates in both forms, table
// restrictions, the driver's access method, the EXPLAIN report of a block
// with join steps, and the GROUP BY and DISTINCT rewrites.
#include <cstdarg>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "query_account.h"
#include "velmora/errlayer.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"
#include "velmora/query_engine.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/service.h"

using namespace qtest;

namespace {

// Stand-in columns of two tables for query-language leaves.
tableref g_t1{}, g_t2{};
coldesc g_stored{}, g_other{}, g_computed{}, g_second{};

void init_columns() {
  g_stored.loc = 2;
  g_stored.tref = &g_t1;
  g_other.loc = 3;
  g_other.tref = &g_t1;
  g_computed.loc = LOC_COMPUTED;
  g_computed.tref = &g_t1;
  g_second.loc = 1;
  g_second.tref = &g_t2;
}

prednode *leaf(coldesc *col, int op, const std::string &value = "") {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->column = col;
  p->compare = static_cast<int16_t>(op);
  p->value = value.empty() ? STR{0, nullptr} : owned(value);
  return p;
}
prednode *node(prednode *l, int op, prednode *r) {
  return MakeLogicNode(l, op, r, ORIGIN_CLAUSE);
}
prednode *negation(prednode *child) {
  return MakeLogicNode(child, PRED_NOT, nullptr, ORIGIN_CLAUSE);
}

std::string explained(const prednode *p, int quote = 0) {
  STR buf{0, nullptr};
  ExplainPredicate(p, &buf, 0, quote);
  return take(buf);
}

// The tree's truth for a valuation of its comparison leaves.
bool truth(const prednode *p, const std::map<const prednode *, bool> &v) {
  if (p == nullptr) return true;
  if (p == &PredFalse) return false;
  if (p->op == PRED_AND) return truth(p->left, v) && truth(p->right, v);
  if (p->op == PRED_OR) return truth(p->left, v) || truth(p->right, v);
  if (p->op == PRED_NOT) return !truth(p->left, v);
  return v.at(p);
}

// No OR node has an AND below it (through OR and NOT nodes).
bool conjunctive(const prednode *p, bool under_or = false) {
  if (p == nullptr || p == &PredFalse || p->op == PRED_LEAF) return true;
  if (p->op == PRED_AND && under_or) return false;
  const bool or_here = under_or || p->op == PRED_OR;
  return conjunctive(p->left, or_here) && (p->op == PRED_NOT || conjunctive(p->right, or_here));
}

// An SQL column leaf of table t named column, and a literal.
exprnode *column(tableref *t, const std::string &name) {
  auto *ref = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  ref->name = owned(name);
  ref->table = t;
  auto *e = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  e->node_class = EXPR_CLASS_LEAF;
  e->kind = LEAF_COLUMN;
  e->ref = ref;
  return e;
}
exprnode *literal(const std::string &value, int type = TYPE_CHAR) {
  auto *e = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  e->node_class = EXPR_CLASS_LEAF;
  e->kind = type == TYPE_CHAR ? LEAF_LITERAL : LEAF_NUMBER;
  e->sqltype = static_cast<int16_t>(type);
  e->value = owned(value);
  return e;
}
prednode *sql_leaf(exprnode *a, int op, exprnode *b) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->compare = static_cast<int16_t>(op);
  p->operand1 = a;
  p->operand2 = b;
  return p;
}

struct SqlMode {
  SqlMode() { SQLmode = 1; }
  ~SqlMode() { SQLmode = 0; }
};


} // namespace

TEST(Optimizer, NegationsArePushedInAndOrIsDistributedOverAndWithSharedLeaves) {
  init_columns();
  in_account([](const QueryFixture &) {
    CompilingStatement stmt(0);
    stmthdr *h = Curstmt->header;
    // NOT NOT P is P; the two NOT nodes go.
    prednode *p = leaf(&g_stored, CMP_EQ, "A");
    EXPECT_EQ(NormalizePredicate(negation(negation(p))), p);
    FreePredTree(p);

    // NOT (P AND Q) becomes (NOT P) OR (NOT Q).
    prednode *t = NormalizePredicate(negation(node(leaf(&g_stored, CMP_EQ, "A"), PRED_AND, leaf(&g_other, CMP_LT, "5"))));
    EXPECT_EQ(explained(t), "( NOT F2 = 'A') OR ( NOT F3 < '5')");
    FreePredTree(t);
    // NOT (P OR NOT Q) becomes (NOT P) AND Q.
    t = NormalizePredicate(negation(node(leaf(&g_stored, CMP_EQ, "A"), PRED_OR, negation(leaf(&g_other, CMP_LT, "5")))));
    EXPECT_EQ(explained(t), "( NOT F2 = 'A') AND F3 < '5'");
    FreePredTree(t);
    // Two equal comparisons of one AND are one.
    t = NormalizePredicate(node(leaf(&g_stored, CMP_EQ, "A"), PRED_AND, leaf(&g_stored, CMP_EQ, "A")));
    EXPECT_EQ(explained(t), "F2 = 'A'");
    FreePredTree(t);

    // P OR (Q AND R) becomes (Q OR P) AND (R OR P): the two Ps are one
    // shared leaf, and only the new boolean node is counted.
    h->copied_pred_bytes = 0;
    prednode *P = leaf(&g_stored, CMP_EQ, "P"), *Q = leaf(&g_other, CMP_EQ, "Q"), *R = leaf(&g_other, CMP_EQ, "R");
    t = NormalizePredicate(node(P, PRED_OR, node(Q, PRED_AND, R)));
    EXPECT_EQ(explained(t), "(F3 = 'Q' OR F2 = 'P') AND (F3 = 'R' OR F2 = 'P')");
    ASSERT_EQ(t->op, PRED_AND);
    EXPECT_EQ(t->left->right, P);
    EXPECT_EQ(t->right->right, P);
    EXPECT_EQ(P->share_count, -1);
    EXPECT_EQ(h->shared_leaves, P);
    EXPECT_EQ(h->copied_pred_bytes, PRED_COPY_BYTES);
    // The second holder's release frees P itself: only the header's list
    // of shared leaves can be looked at now.
    FreePredTree(t);
    EXPECT_EQ(h->shared_leaves, nullptr);
    EXPECT_EQ(h->flags & HDR_NO_OPTIMIZE, 0u);
  });
}

TEST(Optimizer, DistributionStopsAtTheOptimizerMemoryAndTheTreeStillMeansTheSame) {
  init_columns();
  in_account([](const QueryFixture &) {
    // (a1 AND b1) OR ... OR (a4 AND b4): its conjunctive form needs far
    // more than the 8 nodes of a 1 KB OPTMEM.
    for (const uint32_t kb : {1u, 64u}) {
      velmora::ms_set_config_word(DBshmseg, KQC_OPTMEM, kb * 1024);
      CompilingStatement stmt(0);
      std::vector<prednode *> leaves;
      prednode *tree = nullptr;
      for (int i = 0; i < 4; ++i) {
        prednode *a = leaf(&g_stored, CMP_EQ, "a" + std::to_string(i)), *b = leaf(&g_other, CMP_EQ, "b" + std::to_string(i));
        leaves.push_back(a);
        leaves.push_back(b);
        prednode *pair = node(a, PRED_AND, b);
        tree = tree == nullptr ? pair : node(tree, PRED_OR, pair);
      }
      prednode *normal = NormalizePredicate(tree);
      const bool stopped = (Curstmt->header->flags & HDR_NO_OPTIMIZE) != 0;
      EXPECT_EQ(stopped, kb == 1) << kb;
      EXPECT_EQ(conjunctive(normal), kb != 1) << kb;
      if (kb == 1) {
        EXPECT_GE(Curstmt->header->copied_pred_bytes, 1024);
      }
      // Every valuation of the eight comparisons gives the original truth:
      // (a1 AND b1) OR ... computed directly.
      for (int bits = 0; bits < 256; ++bits) {
        std::map<const prednode *, bool> v;
        bool expect = false;
        for (int i = 0; i < 8; ++i)
          v[leaves[static_cast<size_t>(i)]] = ((bits >> i) & 1) != 0;
        for (int i = 0; i < 4; ++i)
          expect = expect || (((bits >> (2 * i)) & 1) && ((bits >> (2 * i + 1)) & 1));
        ASSERT_EQ(truth(normal, v), expect) << kb << " " << bits;
      }
      FreePredTree(normal);
    }
  });
}

TEST(Optimizer, ConjunctsAreOrderedByTheirCost) {
  init_columns();
  in_account([](const QueryFixture &) {
    CompilingStatement stmt(0);
    prednode *converted = leaf(&g_other, CMP_LT, "5");
    converted->conversion = owned("MD2");
    prednode *two_columns = leaf(&g_stored, CMP_EQ);
    two_columns->left = leaf(&g_second, CMP_EQ);
    prednode *correlated = leaf(&g_stored, CMP_EQ, "C");
    correlated->correlated = 1;
    struct Cost {
      prednode *p;
      int32_t cost;
    } costs[] = {
        {leaf(&g_stored, CMP_EQ, "A"), 3 + 25 + 2},   {converted, 3 + 125 + 2},
        {leaf(&g_computed, CMP_GT, "7"), 3 + 100 + 2}, {leaf(&g_stored, CMP_MATCH, "A..."), 6 + 25 + 2},
        {leaf(&g_stored, CMP_SAID, "SMITH"), 12 + 25 + 2}, {two_columns, 3 + 25 + 25},
        {correlated, 1000},
    };
    for (const Cost &c : costs)
      EXPECT_EQ(PredicateCost(c.p), c.cost) << explained(c.p);
    prednode *negated = negation(leaf(&g_stored, CMP_EQ, "A"));
    EXPECT_EQ(PredicateCost(negated), 31);
    FreePredTree(negated);
    // An AND over four conjuncts: a right-deep chain, cheapest first.
    prednode *t = node(node(costs[1].p, PRED_AND, costs[0].p), PRED_AND, node(costs[2].p, PRED_AND, costs[3].p));
    t = ReorderConjuncts(t);
    EXPECT_EQ(explained(t), "F2 = 'A' AND (F2 MATCHES 'A...' AND (F-1 > '7' AND F3 < '5'))");
    // The cheaper operand of an OR goes first.
    prednode *o = ReorderConjuncts(node(costs[5].p, PRED_OR, costs[4].p));
    EXPECT_EQ(explained(o), "F2 SAID 'SMITH' OR F2 = F1");
    FreePredTree(t);
    FreePredTree(o);
    FreePredTree(costs[6].p);
  });
}

TEST(Optimizer, PredicatesAreExplainedInBothForms) {
  init_columns();
  in_account([](const QueryFixture &) {
    CompilingStatement stmt(0);
    // Query-language form: field numbers and quoted literals; a range and
    // the boolean nodes below the top in parentheses.
    prednode *between = leaf(&g_other, CMP_BETWEEN, "1");
    between->value2 = owned("9");
    prednode *range = leaf(nullptr, CMP_RANGE);
    range->left = leaf(&g_other, CMP_GE, "10");
    range->right = leaf(&g_other, CMP_LT, "20");
    prednode *t = node(node(leaf(&g_stored, CMP_EQ, "Oslo"), PRED_AND, range), PRED_OR, between);
    EXPECT_EQ(explained(t), "(F2 = 'Oslo' AND (F3 >= '10' AND F3 < '20')) OR F3 BETWEEN '1' AND '9'");
    FreePredTree(t);
    EXPECT_EQ(explained(nullptr), "TRUE");
    EXPECT_EQ(explained(&PredFalse), "FALSE");

    SqlMode sql;
    static const std::string kT = "T", kU = "U";
    tableref t1{}, t2{};
    t1.name = str(kT);
    t2.name = str(kU);
    // Identifiers quoted with their double quotes doubled, literals with
    // their single quotes doubled; numbers bare.
    prednode *q = sql_leaf(column(&t1, "A\"B"), CMP_EQ, literal("it's"));
    EXPECT_EQ(explained(q, 1), "\"T\".\"A\"\"B\" = 'it''s'");
    EXPECT_EQ(explained(q, 0), "T.A\"B = 'it's'");
    prednode *n = sql_leaf(column(&t2, "N"), CMP_GT, literal("12", TYPE_INTEGER));
    EXPECT_EQ(explained(n, 1), "\"U\".\"N\" > 12");
    // NOT (P AND Q), normalised.
    prednode *x = NormalizePredicate(negation(node(q, PRED_AND, n)));
    EXPECT_EQ(explained(x, 1), "( NOT \"T\".\"A\"\"B\" = 'it''s') OR ( NOT \"U\".\"N\" > 12)");
    FreePredTree(x);
    prednode *in = sql_leaf(column(&t1, "C"), CMP_IN, nullptr);
    prednode *correlated = sql_leaf(column(&t1, "D"), CMP_EQ, literal("v"));
    correlated->correlated = 1;
    prednode *exists = sql_leaf(nullptr, CMP_EXISTS, nullptr);
    prednode *y = node(in, PRED_AND, node(correlated, PRED_OR, exists));
    EXPECT_EQ(explained(y), "T.C IN(list)  AND (T.D = CORRELATED(s) OR EXIST(s))");
    FreePredTree(y);
  });
}

TEST(Optimizer, TheConjunctsOfOneTableAreSplitOffAsItsRestriction) {
  init_columns();
  in_account([](const QueryFixture &) {
    CompilingStatement stmt(0);
    // T1 alone, T1 with T2, T1 alone again, and T2 alone last.
    prednode *join = leaf(&g_stored, CMP_EQ);
    join->left = leaf(&g_second, CMP_EQ);
    prednode *where = node(leaf(&g_stored, CMP_EQ, "A"),
                           PRED_AND, node(join, PRED_AND, node(leaf(&g_other, CMP_LT, "5"), PRED_AND,
                                                               leaf(&g_second, CMP_EQ, "Z"))));
    prednode *r1 = SplitTableRestrictions(&where, &g_t1);
    EXPECT_EQ(explained(r1), "F2 = 'A' AND F3 < '5'");
    EXPECT_EQ(explained(where), "F2 = F1 AND F1 = 'Z'");
    prednode *r2 = SplitTableRestrictions(&where, &g_t2);
    EXPECT_EQ(explained(r2), "F1 = 'Z'");
    EXPECT_EQ(explained(where), "F2 = F1");
    // Nothing of T2 is left; the last conjunct of T1 empties the tree.
    EXPECT_EQ(SplitTableRestrictions(&where, &g_t2), nullptr);
    EXPECT_EQ(TreeIsLocal(where, &g_t1), -1);
    FreePredTree(r1);
    FreePredTree(r2);
    FreePredTree(where);
  });
}

TEST(Optimizer, TheDriversAccessMethodAndTheRefusals) {
  in_account([](const QueryFixture &f) {
    {
      CompilingStatement stmt(0, STMT_LIST);
      tableref *t = open_table_ref(f, "CUST");
      // Explicit ids: method E, and EXPLAIN shows how many.
      t->keys = literal("1");
      t->keys->next_item = literal("2");
      OptBlock = Curstmt;
      // A line an earlier statement left unprinted is not this report's.
      ExplainAppend(nullptr, "Single-variable predicates processed in index:\nF9 = 'old'\n");
      std::vector<std::pair<int, std::string>> w;
      w = warned_texts([&] {
        ASSERT_EQ(QueryOptimize(Curstmt), 0);
        ExplainBlock(Curstmt, 1);
      });
      EXPECT_EQ(t->access, ACCESS_EXPLICIT);
      ASSERT_NE(Curstmt->plan, nullptr);
      EXPECT_EQ(Curstmt->plan->kind, STEP_DRIVER);
      EXPECT_EQ(Curstmt->plan->table, t);
      // The report of a statement-layer statement goes out as 950051.
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(w.back().first, KQMSG_EXPLAIN_REPORT);
      EXPECT_EQ(w.back().second, "Optimizing query block 0\n\nDriver source: CUST\nAccess method:  2 explicit IDs\n\n");
      EXPECT_EQ(ExplainText.length, 0);
    }
    {
      // A numbered select list; a file scan that feeds a select list.
      CompilingStatement stmt(0, STMT_SELECT);
      tableref *t = open_table_ref(f, "CUST");
      sellist list{};
      list.sl_state = SEL_READABLE;
      t->list = &list;
      AddDriverStep(Curstmt);
      EXPECT_EQ(t->access, ACCESS_SELECT_LIST);
      t->list = nullptr;
      t->access = 0;
      FreePlanList(Curstmt->plan);
      Curstmt->plan = nullptr;
      AddDriverStep(Curstmt);
      EXPECT_EQ(t->access, ACCESS_SCAN);
      EXPECT_EQ(t->scan_mode & TR_SCAN_ORDERED, TR_SCAN_ORDERED);
    }
    {
      // REQUIRE.INDEX with no index condition: 20506 and no run.
      CompilingStatement stmt(0, STMT_LIST);
      tableref *t = open_table_ref(f, "CUST");
      t->require_index = 1;
      Curstmt->where = leaf(&g_stored, CMP_EQ, "A");
      int r = 0;
      EXPECT_EQ(warned([&] { r = QueryOptimize(Curstmt); }), std::vector<int>{KQMSG_REQUIRE_INDEX_UNMET});
      EXPECT_EQ(r, -1);
      // ... and with NOOPTIMIZE the statement is planned as it stands.
      Curstmt->header->flags |= HDR_NO_OPTIMIZE;
      t->require_index = 0;
      EXPECT_EQ(QueryOptimize(Curstmt), 0);
      EXPECT_EQ(t->access, ACCESS_SCAN);
    }
    {
      // Only a statement's top block is optimized.
      CompilingStatement stmt(0, STMT_LIST);
      queryblock *sub = NewQueryBlock(Curstmt);
      int r = 0;
      EXPECT_EQ(warned([&] { r = QueryOptimize(sub); }), std::vector<int>{KQMSG_OPTIMIZE_NO_BLOCK});
      EXPECT_EQ(r, -1);
      EXPECT_EQ(warned([&] { r = QueryOptimize(nullptr); }), std::vector<int>{KQMSG_OPTIMIZE_NO_BLOCK});
    }
  });
}

TEST(Optimizer, TheReportNamesEachJoinStepAndGrowsPastItsFirstBuffer) {
  in_account([](const QueryFixture &) {
    SqlMode sql;
    CompilingStatement stmt(1);
    // A driver and eleven cartesian join steps in a chain, the tables
    // named T0 to T11 with long names for a report past 2048 bytes.
    std::vector<tableref> tables(12);
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i)
      names.push_back("T" + std::to_string(i) + std::string(150, 'x'));
    for (size_t i = 0; i < tables.size(); ++i) {
      tables[i].name = str(names[i]);
      tables[i].row_estimate = static_cast<int32_t>(10 * i);
      tables[i].access = ACCESS_SCAN;
      if (i + 1 < tables.size()) tables[i].next = &tables[i + 1];
    }
    // Each table the cartesian secondary of the one before.
    for (size_t i = 1; i < tables.size(); ++i) {
      joindata *j = TableJoinData(&tables[i - 1]);
      j->entries[j->count++] = joinentry{JOIN_CARTESIAN, &tables[i], nullptr, nullptr, nullptr};
      tables[i].join_parent = &tables[i - 1];
    }
    tables[2].outer = 1;
    tables[3].access = JOIN_HASHED;
    tables[4].join_cached = 1;
    tables[4].access = ACCESS_EXPLICIT;
    queryblock b{};
    b.tables = &tables[0];
    b.number = 3;
    BuildJoinPlan(&b, &tables[0]);
    for (tableref &t : tables)
      t.access = t.access == 0 ? ACCESS_SCAN : t.access;
    tables[3].access = JOIN_HASHED;
    tables[4].access = ACCESS_EXPLICIT;
    AddDriverStep(&b);
    tables[0].access = ACCESS_SCAN;
    int steps = 0;
    for (planstep *s = b.plan; s != nullptr; s = s->next)
      ++steps;
    EXPECT_EQ(steps, 12);
    std::vector<std::pair<int, std::string>> w = warned_texts([&] { ExplainBlock(&b, 1); });
    ASSERT_EQ(w.size(), 1u);
    const std::string &r = w[0].second;
    EXPECT_GT(r.size(), 2048u);
    EXPECT_EQ(r.rfind("Optimizing subquery block 3\n\nDriver source: T0", 0), 0u);
    for (const char *ord : {"\n1st join primary:   T0", "\n2nd join", "\n3rd join", "\n4th join", "\n11th join"})
      EXPECT_NE(r.find(ord), std::string::npos) << ord;
    EXPECT_EQ(r.find("\n12th"), std::string::npos);
    EXPECT_NE(r.find("secondary: " + names[1] + " est. cost:   10\n         type:       cartesian join using scan "
                                              "of secondary file\n"),
              std::string::npos);
    EXPECT_NE(r.find("type:      outer  cartesian join using scan of secondary file\n         on:        TRUE\n"),
              std::string::npos);
    EXPECT_NE(r.find("type:       hashed join (primary key)\n"), std::string::npos);
    EXPECT_NE(r.find("type:      (cached)cartesian join using explicit IDs from secondary(cached)\n"),
              std::string::npos);
    FreePlanList(b.plan);
    for (tableref &t : tables)
      FreeJoinData(&t);
  });
}

TEST(Optimizer, GroupByRewritesDropDistinctAndTheOrderBySort) {
  in_account([](const QueryFixture &) {
    SqlMode sql;
    CompilingStatement stmt(1);
    coldesc a{}, b{};
    a.loc = 1;
    b.loc = 2;
    const auto item = [](coldesc *c, const std::string &name) {
      auto *o = static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
      o->column = c;
      o->name = owned(name);
      return o;
    };
    queryblock *q = Curstmt;
    // SELECT DISTINCT A, B ... GROUP BY A, B: DISTINCT goes.
    q->outcols = item(&a, "A");
    q->outcols->next = item(&b, "B");
    q->groupby = item(&a, "A");
    q->groupby->next = item(&b, "B");
    q->distinct = 1;
    DropRedundantDistinct(q);
    EXPECT_EQ(q->distinct, 0);
    EXPECT_EQ(q->opt_notes, OPT_NOTE_DISTINCT_DROPPED);
    // ... but not when an output column is missing.
    q->distinct = 1;
    q->opt_notes = 0;
    q->outcols->next->column = nullptr;
    DropRedundantDistinct(q);
    EXPECT_EQ(q->distinct, 1);
    // GROUP BY A, B ORDER BY B DESC stays; ORDER BY B makes it B, A.
    q->sortkeys = item(&b, "B");
    q->sortkeys->descending = 1;
    ReorderGroupBy(q);
    EXPECT_NE(q->sortkeys, nullptr);
    EXPECT_EQ(q->groupby->column, &a);
    q->sortkeys->descending = 0;
    Curstmt->header->flags |= HDR_SORTED;
    ReorderGroupBy(q);
    EXPECT_EQ(q->sortkeys, nullptr);
    ASSERT_NE(q->groupby, nullptr);
    EXPECT_EQ(q->groupby->column, &b);
    EXPECT_EQ(q->groupby->next->column, &a);
    EXPECT_EQ(q->groupby->next->next, nullptr);
    EXPECT_EQ(Curstmt->header->flags & HDR_SORTED, 0u);
    EXPECT_EQ(q->opt_notes, OPT_NOTE_GROUP_REORDERED);
    std::vector<std::pair<int, std::string>> w = warned_texts([&] { ExplainBlock(q, 1); });
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].second.find("\nGrouped by: B, A\nRe-ordered GROUP-BY clause and removed ORDER-BY order\n"),
              std::string::npos);
  });
}
