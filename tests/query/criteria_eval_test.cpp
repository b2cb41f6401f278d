// The evaluation of criteria: criterion comparisons under the four
// any/every modes and SQL's null rules, three-valued AND, OR and NOT over
// verdict and comparison leaves, the IN test against a value tree, the
// sub-query comparison states, set functions over rows and the leading
// code of a conversion.
#include <cstdarg>
#include <vector>

#include "query_account.h"
#include "velmora/dynarray.h"
#include "velmora/errlayer.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sortcmp.h"

using namespace qtest;

namespace {

// Sets SQL mode for a scope.
struct Sql {
  // The old mode is saved before the body overwrites it, so nested scopes unwind in turn to the
  // mode they found, also when a test returns early.
  explicit Sql(int on) : saved(SQLmode) { SQLmode = on; }
  ~Sql() { SQLmode = saved; }
  int saved;
};

// The answer of a comparison: "T", "F" or "U".
std::string verdict(int result, int unknown) {
  // T? marks a true result that also raised the unknown flag. No table expects it, so such a
  // contradictory answer fails the test instead of passing as T.
  return result ? (unknown ? "T?" : "T") : unknown ? "U" : "F";
}

// The two mode flags travel by different routes: per_group is stored in the node's every field,
// while every goes in as the last argument of CompareCriterion. Swapping them would exchange the
// two mixed modes.
std::string criterion(const std::string &record, const std::string &values, int op, int per_group, int every,
                      const std::string &high = "", mvcompare_fn cmp = compare) {
  prednode n{};
  n.compare = static_cast<int16_t>(op);
  n.value_count = 'S';
  n.every = static_cast<int16_t>(per_group);
  int unknown = 0;
  const int r = CompareCriterion(cmp, str(record), str(values), str(high), &n, &unknown, 0, every);
  return verdict(r, unknown);
}

} // namespace

// The flags settle which side must hold throughout. 10 > {3, 7, 12} is true through 3 with both
// flags off, but with every set 12 makes it false. With per_group set the record's own values must
// all pass: {3, 7, 12} > 10 fails on 3, although 12 alone satisfies it when the flag is off.
TEST(CriterionCompare, ModesCombineValuesAndGroups) {
  const std::string v3_7_12 = "3" + kVM + "7" + kVM + "12";
  struct Case {
    std::string record, values;
    int op, per_group, every;
    const char *want;
  } cases[] = {
      // 10 against the comparison values 3, 7 and 12.
      {"10", v3_7_12, CMP_GT, 0, 0, "T"},
      {"10", v3_7_12, CMP_GT, 0, 1, "F"},
      {"10", v3_7_12, CMP_GT, 1, 0, "T"},
      {"10", v3_7_12, CMP_GT, 1, 1, "F"},
      {"10", v3_7_12, CMP_LT, 0, 0, "T"},
      {"10", v3_7_12, CMP_EQ, 0, 0, "F"},
      // A record holding 3, 7 and 12 against greater than 10.
      {v3_7_12, "10", CMP_GT, 0, 0, "T"},
      {v3_7_12, "10", CMP_GT, 1, 0, "F"},
      {v3_7_12, "2", CMP_GT, 1, 0, "T"},
      {v3_7_12, "2", CMP_GT, 1, 1, "T"},
  };
  // The mode printed on failure packs both flags into 0 to 3: per_group 1 with every 0 shows as
  // mode 2.
  for (const Case &c : cases)
    EXPECT_EQ(criterion(c.record, c.values, c.op, c.per_group, c.every), c.want)
        << text(str(c.record)) << " op " << c.op << " mode " << 2 * c.per_group + c.every;
}

// Null propagates only where it can change the answer. 1 BETWEEN 3 AND null is already false at
// the lower bound, whereas 4 passes 3 and is left to the null upper bound. In the same way 5 <
// {null, 9} under every stays unknown, but 5 < {null, 1} is false because 1 settles it.
TEST(CriterionCompare, SqlNullsMakeComparisonsUnknown) {
  Sql sql(1);
  struct Case {
    std::string record, values, high;
    int op, per_group, every;
    const char *want;
  } cases[] = {
      {kNull, "5", "", CMP_EQ, 0, 0, "U"},
      {kNull, "", "", CMP_NULL, 0, 0, "T"},
      {kNull, "", "", CMP_NOT_NULL, 0, 0, "F"},
      {"5", "", "", CMP_NULL, 0, 0, "F"},
      {"5", kNull, "", CMP_GT, 0, 0, "U"},
      // BETWEEN with a null bound: unknown only when the bound decides.
      {"1", "3", kNull, CMP_BETWEEN, 0, 0, "F"},
      {"4", "3", kNull, CMP_BETWEEN, 0, 0, "U"},
      {"4", kNull, kNull, CMP_BETWEEN, 0, 0, "U"},
      {"1", "3", kNull, CMP_NOT_BETWEEN, 0, 0, "T"},
      {"4", "3", "9", CMP_BETWEEN, 0, 0, "T"},
      {"4", "3", "9", CMP_NOT_BETWEEN, 0, 0, "F"},
      // Every test: a definite false wins over an unknown one.
      {"5", kNull + kVM + "9", "", CMP_LT, 1, 1, "U"},
      {"5", kNull + kVM + "1", "", CMP_LT, 1, 1, "F"},
      // An empty value compares as 0 in SQL.
      {"", "-1", "", CMP_GT, 0, 0, "T"},
  };
  // The case holds high third, but criterion takes it after the mode flags, so the arguments are
  // not in the order of the fields.
  for (const Case &c : cases)
    EXPECT_EQ(criterion(c.record, c.values, c.op, c.per_group, c.every, c.high), c.want)
        << "op " << c.op << " record " << c.record;
}

// One node serves all the blocks, which change only the fields they need; value_count stays S
// throughout, and list must be null again before the column comparison at the end.
TEST(CriterionCompare, PatternsSoundAlikesAndLists) {
  prednode n{};
  n.value_count = 'S';
  int unknown = 0;
  n.compare = CMP_MATCH;
  // The pattern asks for one letter and then exactly four characters of any kind: Leeds has five
  // characters and fits, Lyon has four and does not.
  EXPECT_EQ(CompareValue(comp, str("Leeds"), str("1A4X"), str(""), &n, &unknown, 0), 1);
  EXPECT_EQ(CompareValue(comp, str("Lyon"), str("1A4X"), str(""), &n, &unknown, 0), 0);
  n.compare = CMP_SAID;
  // The comparison value is already a Soundex code, and only the record side is encoded. Robert
  // and Rupert both give R163, while Rubin gives R150.
  EXPECT_EQ(CompareValue(comp, str("Robert"), str("R163"), str(""), &n, &unknown, 0), 1);
  EXPECT_EQ(CompareValue(comp, str("Rupert"), str("R163"), str(""), &n, &unknown, 0), 1);
  EXPECT_EQ(CompareValue(comp, str("Rubin"), str("R163"), str(""), &n, &unknown, 0), 0);
  // IN and NOT IN against a list of literal nodes.
  exprnode a{}, b{};
  const std::string oslo = "Oslo", lyon = "Lyon";
  a.value = str(oslo);
  b.value = str(lyon);
  // The list is chained through right, so finding Lyon proves that the walk goes past the first
  // node.
  a.right = &b;
  n.list = &a;
  n.compare = CMP_IN;
  EXPECT_EQ(CompareValue(comp, str("Lyon"), str(""), str(""), &n, &unknown, 0), 1);
  EXPECT_EQ(CompareValue(comp, str("Leeds"), str(""), str(""), &n, &unknown, 0), 0);
  // The code following CMP_IN is the negated test, so Leeds, absent from the list, now answers 1.
  n.compare = CMP_IN + 1;
  EXPECT_EQ(CompareValue(comp, str("Leeds"), str(""), str(""), &n, &unknown, 0), 1);
  // Two columns of one association compare position by position.
  n.list = nullptr;
  // The pairs are 5 > 9, false, and 1 > 0, true. One true pair is enough while every is 0; setting
  // it below requires both and turns the answer to 0. Comparing across positions would differ,
  // since 5 > 0 also holds.
  n.compare = CMP_GT;
  EXPECT_EQ(CompareCriterionList(compare, str("5" + kVM + "1"), str("9" + kVM + "0"), &n, &unknown, 0), 1);
  n.every = 1;
  EXPECT_EQ(CompareCriterionList(compare, str("5" + kVM + "1"), str("9" + kVM + "0"), &n, &unknown, 0), 0);
}

namespace {

// Literal operands for SQL leaves.
exprnode *literal(const std::string &v, bool numeric = true) {
  // Nodes come zeroed from the heap because eval hands the finished tree to FreePredTree; a node
  // on the stack could not be used here. Fields not set below stay zero.
  auto *e = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  e->node_class = EXPR_CLASS_LEAF;
  e->kind = LEAF_LITERAL;
  e->value = owned(v);
  e->numeric = numeric;
  e->single_valued = 1;
  e->sqltype = numeric ? TYPE_INTEGER : TYPE_CHAR;
  e->needs_conv = 1;
  return e;
}
// The operands may be left null, which lets of() build constant verdict leaves with the same
// helper.
prednode *sql_leaf(int op, exprnode *l = nullptr, exprnode *r = nullptr) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->compare = static_cast<int16_t>(op);
  p->operand1 = l;
  p->operand2 = r;
  p->single_pair = 1;
  return p;
}
// For PRED_NOT only the left side is used, and callers pass a null right.
prednode *logic(prednode *l, int op, prednode *r) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->op = static_cast<int16_t>(op);
  p->left = l;
  p->right = r;
  return p;
}
// Any letter other than T and F yields the unknown leaf.
prednode *of(char v) {
  return sql_leaf(v == 'T' ? CMP_TRUE : v == 'F' ? CMP_FALSE : CMP_UNKNOWN);
}
// This consumes the tree, so a caller must build a new one for each evaluation. The result and the
// flag are locals and remain readable after the free. A null tree is accepted too.
std::string eval(prednode *tree) {
  int unknown = 0;
  const int r = EvalCriteria(nullptr, tree, 1, 0, 0, &unknown, 0, 0);
  FreePredTree(tree);
  return verdict(r, unknown);
}

} // namespace

// SQL mode is on for the whole test. A false side decides AND and a true side decides OR, even
// beside an unknown: U AND F is F, U OR T is T. Otherwise an unknown side leaves the result
// unknown.
TEST(CriteriaEval, ThreeValuedLogic) {
  Sql sql(1);
  const char values[] = {'T', 'F', 'U'};
  // Rows: left T, F, U; columns: right T, F, U.
  const char *and_table[3][3] = {{"T", "F", "U"}, {"F", "F", "F"}, {"U", "F", "U"}};
  const char *or_table[3][3] = {{"T", "T", "T"}, {"T", "F", "U"}, {"T", "U", "U"}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The leaves are rebuilt for both operators because eval frees them along with the logic
      // node.
      EXPECT_EQ(eval(logic(of(values[i]), PRED_AND, of(values[j]))), and_table[i][j]) << values[i] << values[j];
      EXPECT_EQ(eval(logic(of(values[i]), PRED_OR, of(values[j]))), or_table[i][j]) << values[i] << values[j];
    }
  }
  EXPECT_EQ(eval(logic(of('T'), PRED_NOT, nullptr)), "F");
  EXPECT_EQ(eval(logic(of('F'), PRED_NOT, nullptr)), "T");
  EXPECT_EQ(eval(logic(of('U'), PRED_NOT, nullptr)), "U");
  // A null tree selects every row.
  EXPECT_EQ(eval(nullptr), "T");
  // Comparison leaves of literals: a null operand is unknown, NOT keeps it so.
  EXPECT_EQ(eval(sql_leaf(CMP_EQ, literal(kNull), literal("5"))), "U");
  EXPECT_EQ(eval(logic(sql_leaf(CMP_EQ, literal(kNull), literal("5")), PRED_NOT, nullptr)), "U");
  EXPECT_EQ(eval(sql_leaf(CMP_NULL, literal(kNull), nullptr)), "T");
  // The numeric flag picks the ordering: as numbers 12 > 9 holds, but as text in the next check 12
  // sorts before 9, since 1 precedes 9.
  EXPECT_EQ(eval(sql_leaf(CMP_GT, literal("12"), literal("9"))), "T");
  EXPECT_EQ(eval(sql_leaf(CMP_GT, literal("12", false), literal("9", false))), "F");
  EXPECT_EQ(eval(logic(sql_leaf(CMP_EQ, literal(kNull), literal("5")), PRED_OR, sql_leaf(CMP_LT, literal("1"),
                                                                                           literal("2")))),
            "T");
}

// A shared leaf stores its verdict in in_use, 5 after true and 4 after false, and a nonzero value
// is answered from there without comparing again. Whoever moves to a new row must therefore clear
// the field first.
TEST(CriteriaEval, SharedLeafIsEvaluatedOncePerRow) {
  Sql sql(1);
  prednode *l = sql_leaf(CMP_GT, literal("3"), literal("1"));
  l->share_count = -1;
  int unknown = 0;
  EXPECT_EQ(EvalCriteria(nullptr, l, 1, 0, 0, &unknown, 0, 0), 1);
  EXPECT_EQ(l->in_use, 5);
  // A changed operand is not looked at again until the verdicts are reset.
  l->operand2->value.data[0] = '7';
  // The right operand is now 7, so a real comparison of 3 > 7 would give 0; the answer 1 can only
  // come from the stored verdict.
  EXPECT_EQ(EvalCriteria(nullptr, l, 1, 0, 0, &unknown, 0, 0), 1);
  l->in_use = 0;
  EXPECT_EQ(EvalCriteria(nullptr, l, 1, 0, 0, &unknown, 0, 0), 0);
  EXPECT_EQ(l->in_use, 4);
  // The leaf has two holders, so it takes two calls. The first must only give up a share, or the
  // second would be handed freed memory.
  FreePredTree(l); // the sharing holder
  FreePredTree(l); // its owner
}

// The leaf borrows the tree inside st, so st is freed only after the last search.
TEST(CriteriaEval, InAValueTreeIsUnknownForANullElement) {
  subqstate st{};
  st.cmp = comp;
  CollectTreeValues(comp, str("A" + kVM + "B" + kVM + kNull), &st, 'L');
  EXPECT_EQ(st.tree.null_seen, 1);
  prednode leaf{};
  leaf.value_tree = &st.tree;
  int unknown = 0;
  // A match is certain whatever else the tree holds, so the null collected with A and B does not
  // make B unknown.
  EXPECT_EQ(SearchValueTree(comp, str("B"), &leaf, 0, &unknown), 1);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(SearchValueTree(comp, str(kNull), &leaf, 0, &unknown), 0);
  EXPECT_EQ(unknown, 1);
  // Not found, and the sub-query yielded a null: unknown.
  EXPECT_EQ(SearchValueTree(comp, str("C"), &leaf, 0, &unknown), 0);
  EXPECT_EQ(unknown, 1);
  // With every set, all values of the record must be in the tree; A and B both are, so the answer
  // is 1.
  leaf.every = 1;
  EXPECT_EQ(SearchValueTree(comp, str("A" + kVM + "B"), &leaf, 0, &unknown), 1);
  FreeSubqueryState(&st);
}

namespace {

std::string collected(const subqstate &st) {
  return text(st.collected);
}
// Feeds one sub-query row. The block is new for each call, so whatever has to last between rows
// lives in st. The tests below see 0 while more rows are wanted, 1 once a row settles the
// comparison and -1 on an error.
int step(subqstate *st, const std::string &v) {
  queryblock block{};
  block.number = 3;
  const STR s = str(v);
  return SubqueryRowStep(&block, st, &s);
}

} // namespace

// One extreme can stand for the whole set: x > ALL needs only the largest value and x > ANY only
// the smallest. Fed 3, 9, 5, ALL replaces 3 by 9 and ignores 5, while ANY keeps 3 from the start.
TEST(SubqueryCompare, QuantifiedComparisonsKeepTheirExtremes) {
  struct Case {
    int quantifier;
    const char *want;
  } cases[] = {{SUBQ_ALL, "9"}, {SUBQ_ANY, "3"}};
  for (const Case &c : cases) {
    subqstate st{};
    st.op = CMP_GT;
    st.quantifier = static_cast<int16_t>(c.quantifier);
    st.cmp = compare;
    for (const char *v : {"3", "9", "5"}) EXPECT_EQ(step(&st, v), 0);
    EXPECT_EQ(collected(st), c.want);
    EXPECT_EQ(st.extreme, SUBQ_HELD);
    FreeSubqueryState(&st);
  }
  // A null among the values of x > ALL decides the comparison otherwise.
  subqstate st{};
  st.op = CMP_GT;
  st.quantifier = SUBQ_ALL;
  st.cmp = compare;
  EXPECT_EQ(step(&st, "3"), 0);
  // The null ends the scan at once: x > ALL can no longer be true, whatever rows follow.
  EXPECT_EQ(step(&st, kNull), 1);
  EXPECT_EQ(st.outcome, -1);
  FreeSubqueryState(&st);
  // UpdateExtreme records a null with the extreme (state 2).
  subqstate u{};
  // The null is kept behind the extreme as a second value, so the later comparison can still tell
  // that one was present.
  EXPECT_EQ(UpdateExtreme(compare, &u, str("4" + kVM + kNull), 0, SUBQ_MAXIMUM), 1);
  EXPECT_EQ(u.extreme, SUBQ_HELD_NULL);
  EXPECT_EQ(collected(u), "4" + kVM + kNull);
  FreeSubqueryState(&u);
}

// A row that answers is recorded, so the fold compares with the value
// instead of reading "no rows"; x <> ANY keeps a null met first.
TEST(SubqueryCompare, RowsThatAnswerSetTheOutcome) {
  struct Case {
    int op, quantifier;
  } cases[] = {{CMP_EQ, 0}, {CMP_GT, SUBQ_ALL}, {CMP_LT, SUBQ_ANY}, {CMP_EQ, SUBQ_ALL}};
  for (const Case &c : cases) {
    subqstate st{};
    st.op = static_cast<int16_t>(c.op);
    st.quantifier = static_cast<int16_t>(c.quantifier);
    st.cmp = compare;
    // Recording an outcome does not stop the scan: the step returns 0 although outcome becomes 1.
    EXPECT_EQ(step(&st, "7"), 0);
    EXPECT_EQ(st.outcome, 1) << c.op << " " << c.quantifier;
    EXPECT_EQ(collected(st), "7");
    FreeSubqueryState(&st);
  }
  // x <> ANY needs at most one distinct value. The null gives outcome 2, 4 is then placed before
  // it, and a repeated 4 changes nothing. With 5 there are two different values, and since no x
  // equals both, the outcome becomes -1.
  subqstate ne{};
  ne.op = CMP_NE;
  ne.quantifier = SUBQ_ANY;
  ne.cmp = compare;
  EXPECT_EQ(step(&ne, kNull), 0);
  EXPECT_EQ(ne.outcome, 2);
  EXPECT_EQ(step(&ne, "4"), 0);
  EXPECT_EQ(collected(ne), "4" + kVM + kNull);
  EXPECT_EQ(step(&ne, "4"), 0);
  EXPECT_EQ(ne.outcome, 2);
  EXPECT_EQ(step(&ne, "5"), 0);
  EXPECT_EQ(ne.outcome, -1);
  FreeSubqueryState(&ne);
}

// A scalar sub-query may yield one row. The second is an error with a warning, and the value
// collected first, 41, is left untouched.
TEST(SubqueryCompare, ScalarExistsAndEquality) {
  subqstate scalar{};
  scalar.cmp = compare;
  int second = 0;
  const std::vector<int> w = warned([&] {
    EXPECT_EQ(step(&scalar, "41"), 0);
    second = step(&scalar, "42");
  });
  EXPECT_EQ(second, -1);
  EXPECT_EQ(w, std::vector<int>{950024});
  EXPECT_EQ(collected(scalar), "41");
  FreeSubqueryState(&scalar);

  // EXISTS is settled by the first row whatever its value, so no comparison function is set.
  subqstate exists{};
  exists.op = SUBQ_OP_EXISTS;
  EXPECT_EQ(step(&exists, "x"), 1);
  EXPECT_EQ(exists.outcome, 1);

  // = ALL: rows that differ decide.
  subqstate eq{};
  // 5 and 5.0 are equal as numbers, so the scan goes on. With 6 no x can equal all the rows, and
  // the step returns 1 to end it.
  eq.op = CMP_EQ;
  eq.quantifier = SUBQ_ALL;
  eq.cmp = compare;
  EXPECT_EQ(step(&eq, "5"), 0);
  EXPECT_EQ(step(&eq, "5.0"), 0);
  EXPECT_EQ(step(&eq, "6"), 1);
  EXPECT_EQ(eq.outcome, -1);
  FreeSubqueryState(&eq);

  // An unrecognised quantifier is reported with its own warning and returns -1, so it cannot pass
  // for an answer.
  subqstate bad{};
  bad.op = CMP_GT;
  bad.quantifier = 99;
  bad.cmp = compare;
  int r = 0;
  EXPECT_EQ(warned([&] { r = step(&bad, "1"); }), std::vector<int>{950025});
  EXPECT_EQ(r, -1);
}

namespace {

// One flag sets numeric, approx and the SQL type together, so they cannot disagree within a node.
exprnode set_fn(int fn, bool numeric = true) {
  exprnode n{};
  n.node_class = EXPR_CLASS_LEAF;
  n.kind = LEAF_LITERAL;
  n.set_function = static_cast<int16_t>(fn);
  n.numeric = numeric;
  n.approx = numeric;
  n.sqltype = numeric ? TYPE_APPROX : TYPE_CHAR;
  return n;
}
// The last argument selects the phase: 2 starts afresh, 0 adds a row and 1 gives the result. The
// start call matters because the table runs the same node several times; without it the sum of one
// case would carry into the next.
std::string feed(exprnode *n, std::initializer_list<std::string> rows) {
  AccumulateSetFunction(n, STR{0, nullptr}, 2);
  for (const std::string &r : rows) take(AccumulateSetFunction(n, str(r), 0));
  return take(AccumulateSetFunction(n, STR{0, nullptr}, 1));
}

} // namespace

TEST(SetFunctions, AccumulateAcrossRows) {
  // The two counters differ on nulls: rows counts 1, null, 3 as three rows, while count skips the
  // null but takes both values of the row 3, 4 and also reaches 3. Without input both give 0 and
  // the other functions give null.
  exprnode count = set_fn(378), sum = set_fn(377), ave = set_fn(507), mn = set_fn(518), mx = set_fn(519, false);
  exprnode rows = set_fn(522);
  struct Case {
    exprnode *node;
    std::initializer_list<std::string> values;
    std::string want;
  } cases[] = {
      {&count, {}, "0"},
      {&rows, {}, "0"},
      {&sum, {}, kNull},
      {&ave, {}, kNull},
      {&mn, {}, kNull},
      {&count, {"1", kNull, "3" + kVM + "4"}, "3"},
      {&rows, {"1", kNull, "3"}, "3"},
      {&sum, {"1.5", "2", kNull}, "3.5"},
      {&sum, {"-7", "007", "12"}, "12"},
      {&sum, {"999999999", "1", "-0"}, "1000000000"},
      {&sum, {"+5", "5" + kVM + "5", "1000000000", "-1"}, "1000000014"},
      {&ave, {"7"}, "7"},
      {&ave, {"1", "2"}, "1.5"},
      {&mn, {"8", "3", "5"}, "3"},
      {&mx, {"Lyon", "Oslo", "Leeds"}, "Oslo"},
  };
  for (const Case &c : cases) EXPECT_EQ(feed(c.node, c.values), c.want) << c.node->set_function;
  // COUNT(DISTINCT x) counts each non-null value once.
  count.distinct = 1;
  // Set only after the table, whose count cases expect duplicates to be counted. Here a, b and c
  // remain: the second a and b are known already and the null is skipped.
  EXPECT_EQ(feed(&count, {"a", "b", "a", kNull, "b" + kVM + "c"}), "3");
  // A node held by one more output column counts each row once.
  exprnode shared = set_fn(522);
  // Two holders mean that the node is fed twice for the same row, so x, x, y, y stands for two
  // rows.
  shared.refcount = 1;
  EXPECT_EQ(feed(&shared, {"x", "x", "y", "y"}), "2");
  // The nodes live on the stack, so only the state they gathered is released, not the nodes
  // themselves.
  for (exprnode *n : {&count, &sum, &ave, &mn, &mx, &rows, &shared}) {
    AccumulateSetFunction(n, STR{0, nullptr}, 2);
    FreeSetFunctionState(n);
  }
}

// The tree remembers values from one call to the next, so a call returns only what earlier ones
// did not contain; any tells whether something new was found.
TEST(SetFunctions, DistinctValuesKeepTheirDelimiters) {
  BTroot tree{};
  int any = 0;
  EXPECT_EQ(take(DistinctValues(comp, str("a" + kVM + "b"), &tree, 0, &any)), "a" + kVM + "b");
  EXPECT_EQ(any, 1);
  // b and a are known, leaving c and d. The delimiter in front of a kept value survives unless
  // that value comes first, so the FC byte goes with b. The literal is split because c is a hex
  // digit and would otherwise extend the escape.
  EXPECT_EQ(take(DistinctValues(comp, str("b\xFC" "c" + kVM + "a" + kVM + "d"), &tree, 0, &any)),
            "c" + kVM + "d");
  EXPECT_EQ(take(DistinctValues(comp, str("a" + kVM + kNull), &tree, 0, &any)), "");
  EXPECT_EQ(any, 0);
  FreeRoot(&tree);
}

// The result is a length from the start of the string, 0 when it is empty. A comma is left out, so
// MD2, gives 3, but the slash in D2/ is counted. Long input is cut short: QX1234 gives 4 and
// QXABCD gives 5.
TEST(Expressions, LeadingCodeOfAConversion) {
  struct Case {
    const char *conv;
    int want;
  } cases[] = {{"MD22", 4}, {"MD2,", 3}, {"MR", 2}, {"MD", 2}, {"QX1234", 4}, {"QXABCD", 5},
               {"D2/", 3},  {"M", 1},    {"MT", 2}, {"", 0}};
  for (const Case &c : cases) EXPECT_EQ(ConvPrefixLength(str(c.conv)), c.want) << c.conv;
}
