// Predicate trees: negation, re-association, range folding and
// simplification by table; comparison predicates with their type checks,
// conversions and BETWEEN bounds; query-language wildcards as patterns;
// shared leaves released once per holder.
#include <cstdarg>
#include <vector>

#include "query_account.h"
#include "velmora/errlayer.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/strtext.h"

using namespace qtest;

namespace {

// Two stand-in columns the leaves compare.
coldesc g_x{}, g_y{};

prednode *leaf(coldesc *col, int op, const std::string &value = "") {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->column = col;
  p->compare = static_cast<int16_t>(op);
  // An empty value has no bytes, as in the records the parser makes.
  p->value = value.empty() ? STR{0, nullptr} : owned(value);
  return p;
}
prednode *node(prednode *l, int op, prednode *r, int origin = ORIGIN_CLAUSE) {
  return MakeLogicNode(l, op, r, origin);
}

// The tree written out: X>1 for a leaf, (a AND b), (a OR b), RANGE(a,b).
std::string shape(const prednode *p) {
  if (p == nullptr) return "TRUE";
  if (p == &PredFalse) return "FALSE";
  static const char *ops[] = {"?", ">", "=", ">=", "<", "#", "<="};
  if (p->op == PRED_LEAF && p->compare == CMP_RANGE) return "RANGE(" + shape(p->left) + "," + shape(p->right) + ")";
  if (p->op == PRED_LEAF) {
    const std::string col = p->column == &g_x ? "X" : p->column == &g_y ? "Y" : "?";
    if (p->compare == CMP_TRUE || p->compare == CMP_FALSE) return p->compare == CMP_TRUE ? "T" : "F";
    return col + (p->compare <= 6 ? ops[p->compare] : "~" + std::to_string(p->compare)) + text(p->value);
  }
  return "(" + shape(p->left) + (p->op == PRED_AND ? " AND " : " OR ") + shape(p->right) + ")";
}

} // namespace

TEST(PredTrees, NegateReassociateFoldSimplify) {
  // Negation: an empty tree and FALSE turn into each other; AND and OR swap
  // and each comparison takes its opposite.
  EXPECT_EQ(NegatePredicate(nullptr), &PredFalse);
  EXPECT_EQ(NegatePredicate(&PredFalse), nullptr);
  prednode *n = NegatePredicate(node(leaf(&g_x, CMP_GT, "1"), PRED_AND, leaf(&g_y, CMP_EQ, "2")));
  EXPECT_EQ(shape(n), "(X<=1 OR Y#2)");
  FreePredTree(n);

  // (A = 1 OR B = 2) AND C = 3, one origin, becomes A = 1 OR (C = 3 AND B
  // = 2); with different origins it stays.
  prednode *r = ReassociatePredicate(
      node(node(leaf(&g_x, CMP_EQ, "1"), PRED_OR, leaf(&g_y, CMP_EQ, "2")), PRED_AND, leaf(&g_x, CMP_EQ, "3")));
  EXPECT_EQ(shape(r), "(X=1 OR (X=3 AND Y=2))");
  FreePredTree(r);
  r = ReassociatePredicate(node(node(leaf(&g_x, CMP_EQ, "1"), PRED_OR, leaf(&g_y, CMP_EQ, "2"), ORIGIN_PARENTHESES),
                                PRED_AND, leaf(&g_x, CMP_EQ, "3")));
  EXPECT_EQ(shape(r), "((X=1 OR Y=2) AND X=3)");
  FreePredTree(r);

  struct FoldCase {
    prednode *tree;
    const char *folded;
  } folds[] = {
      {node(leaf(&g_x, CMP_GT, "1"), PRED_AND, leaf(&g_x, CMP_LT, "9")), "RANGE(X>1,X<9)"},
      // The lower bound goes left whichever came first.
      {node(leaf(&g_x, CMP_LE, "9"), PRED_AND, leaf(&g_x, CMP_GE, "1")), "RANGE(X>=1,X<=9)"},
      {node(leaf(&g_x, CMP_GT, "1"), PRED_AND, leaf(&g_x, CMP_EQ, "5")), "(X>1 AND X=5)"},
      {node(leaf(&g_x, CMP_GT, "1"), PRED_AND, leaf(&g_y, CMP_LT, "9")), "(X>1 AND Y<9)"},
      // The two bounds of X brought together one level down.
      {node(node(leaf(&g_x, CMP_GT, "1"), PRED_AND, leaf(&g_y, CMP_EQ, "2")), PRED_AND, leaf(&g_x, CMP_LT, "9")),
       "(RANGE(X>1,X<9) AND Y=2)"},
  };
  for (FoldCase &c : folds) {
    prednode *t = FoldRanges(c.tree);
    EXPECT_EQ(shape(t), c.folded);
    // Unfolding gives an AND of the two bounds back.
    t = UnfoldRanges(t);
    EXPECT_EQ(shape(t).find("RANGE"), std::string::npos) << c.folded;
    FreePredTree(t);
  }

  struct SimplifyCase {
    prednode *tree;
    const char *simplified;
  } simplifications[] = {
      {node(leaf(nullptr, CMP_FALSE), PRED_OR, leaf(&g_x, CMP_GT, "1")), "X>1"},
      {node(nullptr, PRED_AND, leaf(&g_x, CMP_GT, "1")), "X>1"}, // FALSE OR x, made without a left
      {node(leaf(&g_x, CMP_GT, "1"), PRED_AND, leaf(nullptr, CMP_FALSE)), "FALSE"},
      {node(leaf(&g_x, CMP_GT, "1"), PRED_OR, leaf(nullptr, CMP_TRUE)), "TRUE"},
      {node(leaf(nullptr, CMP_TRUE), PRED_AND, leaf(&g_y, CMP_EQ, "2")), "Y=2"},
      {node(node(leaf(nullptr, CMP_FALSE), PRED_OR, leaf(&g_x, CMP_EQ, "1")), PRED_AND, leaf(&g_y, CMP_EQ, "2")),
       "(X=1 AND Y=2)"},
  };
  for (SimplifyCase &c : simplifications) {
    prednode *t = SimplifyPredicate(c.tree);
    EXPECT_EQ(shape(t), c.simplified);
    FreePredTree(t);
  }
  FreePredTree(&PredFalse); // never released
}

TEST(PredTrees, SharedLeavesAndCopiesAreReleasedPerHolder) {
  in_account([](const QueryFixture &) {
    CompilingStatement stmt(0);
    stmthdr *h = Curstmt->header;
    prednode *shared = leaf(&g_x, CMP_EQ, "1");
    shared->share_count = -2; // the owner and two copies' holders
    shared->in_use = 5;
    h->shared_leaves = shared;
    // Two optimizer copies of an AND over the shared leaf.
    for (int i = 0; i < 2; ++i) {
      prednode *copy = node(shared, PRED_AND, nullptr, ORIGIN_OPTIMIZER);
      copy->share_count = 1;
      h->copied_pred_bytes += PRED_COPY_BYTES;
      FreePredTree(copy);
    }
    EXPECT_EQ(h->copied_pred_bytes, 0);
    EXPECT_EQ(shared->share_count, 0);
    EXPECT_EQ(shared->in_use, 0);
    EXPECT_EQ(h->shared_leaves, nullptr);
    FreePredTree(shared); // its owner
  });
}

TEST(PredTrees, ComparisonsCheckAndConvertTheirOperands) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "ORDERS");
    auto column = [&](const std::string &name) {
      colref *ref = MakeItemRef(str(name), str(dict_item(t, name)), t, Curstmt, 0, 1);
      exprnode *n = MakeLiteralNode(ref, STR{0, nullptr}, LEAF_COLUMN, 0);
      FreeColumnRef(ref);
      return n;
    };
    auto lit = [](const std::string &s, int kind = LEAF_NUMBER) { return MakeLiteralNode(nullptr, str(s), kind, 0); };
    // An INTEGER column against a character literal is refused with 950043
    // and LIKE on it with 950044; the operands stay with the caller.
    exprnode *custno = column("CUSTNO");
    exprnode *abc = lit("abc", LEAF_LITERAL);
    EXPECT_EQ(warned([&] { EXPECT_EQ(MakePredicate(custno, abc, nullptr, CMP_EQ, 0, nullptr), nullptr); }),
              std::vector<int>{KQMSG_COMPARE_TYPES});
    EXPECT_EQ(warned([&] { EXPECT_EQ(MakePredicate(custno, abc, nullptr, CMP_MATCH, 0, nullptr), nullptr); }),
              std::vector<int>{KQMSG_PATTERN_NOT_CHARACTER});
    FreeExprTree(abc);
    // BETWEEN 10 AND 5 on constant bounds: 950052; BETWEEN 5 AND 10 holds.
    exprnode *ten = lit("10"), *five = lit("5");
    EXPECT_EQ(warned([&] { EXPECT_EQ(MakePredicate(custno, ten, five, CMP_BETWEEN, 0, nullptr), nullptr); }),
              std::vector<int>{KQMSG_BETWEEN_BOUNDS});
    prednode *between = MakePredicate(custno, five, ten, CMP_BETWEEN, 0, nullptr); // takes the three
    ASSERT_NE(between, nullptr);
    EXPECT_EQ(between->compare, CMP_BETWEEN);
    EXPECT_EQ(between->value_count, 'S');
    EXPECT_EQ(between->single_pair, 1);
    FreePredTree(between);
    // A character column against a date literal: the literal's text comes
    // back and no type warning is given.
    exprnode *clerk = column("CLERK"), *day = lit("01 JAN 2000", LEAF_LITERAL);
    EXPECT_EQ(day->sqltype, TYPE_DATE);
    prednode *p = nullptr;
    EXPECT_EQ(warned([&] { p = MakePredicate(clerk, day, nullptr, CMP_EQ, 0, nullptr); }), std::vector<int>{});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(text(day->value), "01 JAN 2000");
    EXPECT_EQ(day->sqltype, TYPE_CHAR);
    FreePredTree(p);
    // An IN list whose second element is a date against an integer column:
    // 950043, then 950048 naming it.
    exprnode *list = MakeLiteralNode(nullptr, str("1"), LEAF_ELEMENT, 0);
    list->right = MakeLiteralNode(nullptr, str("01 JAN 2000"), LEAF_ELEMENT, 0);
    exprnode *custno2 = column("CUSTNO");
    EXPECT_EQ(warned([&] { EXPECT_EQ(MakePredicate(custno2, nullptr, nullptr, CMP_IN, 0, list), nullptr); }),
              (std::vector<int>{KQMSG_COMPARE_TYPES, KQMSG_IN_LIST_ELEMENT}));
    FreeExprTree(list);
    FreeExprTree(custno2);
    // IS NULL keeps the column.
    exprnode *custno3 = column("CUSTNO");
    prednode *isnull = MakePredicate(custno3, lit(kNull, LEAF_LITERAL), nullptr, CMP_NULL, 0, nullptr);
    ASSERT_NE(isnull, nullptr);
    EXPECT_EQ(isnull->column, custno3->column);
    FreePredTree(isnull);
    // Two multivalued columns of one association in one table: the same
    // association, not a single pair.
    prednode *pair = MakePredicate(column("ITEM"), column("ITEM"), nullptr, CMP_EQ, 0, nullptr);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->same_assoc, 1);
    EXPECT_EQ(pair->single_pair, 0);
    EXPECT_EQ(pair->value_count, 'M');
    FreePredTree(pair);
  });
}

TEST(PredTrees, WildcardsBecomePatterns) {
  struct Case {
    const char *text, *pattern;
  } cases[] = {{"ABC]", "'ABC'..."}, {"[ABC", "...'ABC'"}, {"A^C", "'A'1X'C'"},
               {"[SMITH", "...'SMITH'"}, {"PLAIN", "PLAIN"}, {"[\"A]B\"]", "...\"A]B\"..."}};
  for (const Case &c : cases)
    EXPECT_EQ(take(QuotePattern(str(c.text))), c.pattern) << c.text;
  const std::string code = text(STRsoundex(str("ROBERT"))); // the run-time's buffer, copied
  EXPECT_EQ(SaidMatch(str("RUPERT"), str(code)), 1);
  EXPECT_EQ(SaidMatch(str("SMITH"), str(code)), 0);
}
