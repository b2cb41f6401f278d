// The criteria walk: whether the current row meets a predicate tree under
// three-valued logic (AND, OR, NOT over true, false and unknown), with the
// verdict of a shared leaf kept for the row; each leaf's operands fetched,
// brought to a comparable form and handed to the criterion comparisons;
// and the IN test against a sub-query's value tree.
#include <array>
#include <string>

#include "column_text.h"
#include "criterion_direct.h"
#include "field_spans.h"
#include "row_criteria.h"
#include "row_internal.h"
#include "sql_row_test.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/query_columns.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"

namespace {

using namespace velmora::query::cols;
using velmora::query::FieldSpans;

// The verdicts a shared leaf keeps for the current row.
constexpr int16_t kVerdictNone = 0;
constexpr int16_t kVerdictFalse = 4;
constexpr int16_t kVerdictTrue = 5;
constexpr int16_t kVerdictUnknown = 6;

// The three truths, numbered as the direct test answers.
enum class Truth {
  False = velmora::query::kDirectFalse,
  True = velmora::query::kDirectTrue,
  Unknown = velmora::query::kDirectUnknown
};

Truth truth_of(int result, int unknown) {
  if (result != 0) return Truth::True;
  return unknown != 0 ? Truth::Unknown : Truth::False;
}
int answer(Truth t, int *unknown) {
  if (unknown != nullptr) *unknown = t == Truth::Unknown ? 1 : 0;
  return t == Truth::True ? 1 : 0;
}

bool is_mark(unsigned char c) {
  return c >= SVM;
}

// The position of evaluation.
struct Position {
  int field, value, subvalue;
  bool whole() const { return field == 1 && value == 0 && subvalue == 0; }
};

// The position of a criteria walk, and whether its query-language leaves
// may take the direct test (the whole row, outside SQL).
struct WalkPosition : Position {
  bool quick;
  bool sql_quick = false; // an SQL walk of the whole row whose leaves may take their prepared test
  WalkPosition(int f, int v, int s) : Position{f, v, s}, quick(!SQLmode && whole()) {}
};

// A value for one call: borrowed from a column cache, or owned here.
class Value {
public:
  Value() = default;
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;
  ~Value() { drop(); }
  void borrow(STR s) {
    drop();
    s_ = s;
    owned_ = false;
  }
  void own(STR s) {
    drop();
    s_ = s;
    owned_ = true;
  }
  void own(const std::string &s) { own(owned(s)); }
  // Owns a borrowed value, whose source may change before it is used.
  void keep() {
    if (!owned_ && s_.length > 0) own(owned(s_));
  }
  STR get() const { return s_; }
  bool empty_value() const { return s_.length <= 0; }

private:
  void drop() {
    if (owned_ && s_.data != nullptr) KQfree(s_.data);
    s_ = STR{0, nullptr};
    owned_ = false;
  }
  STR s_{0, nullptr};
  bool owned_ = false;
};

// Each element of a value passed through a conversion, the marks kept.
std::string each_element(STR value, const std::string &code, bool input) {
  std::string out;
  const STR c = view(code);
  int32_t start = 0;
  for (int32_t i = 0; i <= value.length; ++i) {
    if (i < value.length && !is_mark(value.data[i])) continue;
    const STR e{i - start, value.data + start};
    int32_t status = 0;
    const STR r = e.length > 0 ? (input ? kq_iconv(e, c, &status) : oconv(e, c, &status)) : e;
    out.append(reinterpret_cast<const char *>(r.data), r.length > 0 ? static_cast<size_t>(r.length) : 0);
    if (i < value.length) out += static_cast<char>(value.data[i]);
    start = i + 1;
  }
  return out;
}

bool is_subquery(const exprnode *e) {
  return e != nullptr && e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_SUBQUERY;
}
// Whether an operand compares as a number: a sub-query by its first
// output column.
bool numeric_operand(const exprnode *e) {
  if (e == nullptr) return false;
  if (!is_subquery(e)) return e->numeric != 0;
  const outcol *c = e->subquery != nullptr ? e->subquery->outcols : nullptr;
  return c != nullptr && c->expression != nullptr && c->expression->numeric != 0;
}

bool is_column_leaf(const exprnode *e) {
  return e != nullptr && e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN;
}

// A leaf whose value is its own text: a literal, a number, a marker's
// bound value and the like (not a column, a row's pseudo-column, a
// sub-query or a set function).
bool is_value_leaf(const exprnode *e) {
  return e->node_class == EXPR_CLASS_LEAF && e->set_function == 0 && e->kind != LEAF_COLUMN &&
         e->kind != LEAF_RUNTIME && e->kind != LEAF_SUBQUERY;
}

// A column's value for the current row: a plain field read in place from
// its record, any other through its descriptor.
STR column_value(queryblock *block, coldesc *c, FieldSpans &spans) {
  STR v{0, nullptr};
  if (velmora::query::field_in_place(c, spans, &v)) return v;
  return EvalColumn(block, c, nullptr, 0, 1);
}

// The operand's value for the current row.
void operand_value(queryblock *block, exprnode *e, int mode, FieldSpans &spans, Value *v) {
  if (e == nullptr) return;
  if (mode == 0 && is_column_leaf(e) && e->column != nullptr) {
    v->borrow(column_value(block, e->column, spans));
    return;
  }
  if (mode == 0 && is_value_leaf(e)) {
    v->borrow(e->value);
    return;
  }
  v->own(EvalExpr(block, e->column, e, 0, mode, 0));
}

// The operand's value as the comparison wants it.
void comparable(const exprnode *e, bool numbers, Value *v) {
  if (e == nullptr) return;
  if (numbers) {
    if (e->needs_conv) return;
    const int32_t n = ConvPrefixLength(e->conversion);
    if (n > 0 && e->sqltype != TYPE_INTEGER) {
      v->own(each_element(v->get(), std::string(reinterpret_cast<const char *>(e->conversion.data), n), false));
    } else if (e->sqltype == TYPE_NUMERIC && e->scale > 0) {
      v->own(each_element(v->get(), "MD" + std::to_string(e->scale), false));
    }
  } else if (e->needs_conv && !empty(e->conversion)) {
    v->own(each_element(v->get(), text(e->conversion), true));
  }
}

// The element at the position, unless the evaluation is whole or the
// operand is single-valued; an empty value is 0 for a number comparison.
void at_position(const Position &at, bool single, bool numbers, Value *v) {
  if (!at.whole() && !single) {
    const STR e = dyn_xtract(v->get(), at.field, at.value, at.subvalue);
    v->own(owned(e));
  }
  if (numbers && v->empty_value()) v->own(std::string("0"));
}

// The query-language leaf: one field against the sentence's value or a
// second field, compared as strings.
int field_leaf(queryblock *block, prednode *leaf, const Position &at, FieldSpans &spans, int *unknown) {
  if (leaf->left == nullptr && at.whole()) {
    // One field, whole, against the sentence's values: nothing to take
    // apart or keep.
    const STR v = leaf->column != nullptr ? column_value(block, leaf->column, spans) : STR{0, nullptr};
    int result = 0;
    if (velmora::query::direct_criterion(leaf, v, &result, unknown)) return result;
    const int justification = leaf->right_just ? 1 : 0;
    if (!leaf->single_pair)
      return CompareCriterion(comp, v, leaf->value, leaf->value2, leaf, unknown, justification, 0);
    return CompareSingleCriterion(comp, v, leaf->value, leaf->value2, leaf, unknown, justification);
  }
  Value left, right, third;
  if (leaf->column != nullptr) left.borrow(column_value(block, leaf->column, spans));
  at_position(at, leaf->value_count == 'S', false, &left);
  int justification = leaf->right_just ? 1 : 0;
  const prednode *second = leaf->left;
  if (second == nullptr) {
    right.borrow(leaf->value);
    third.borrow(leaf->value2);
  } else {
    if (second->column != nullptr) right.borrow(column_value(block, second->column, spans));
    at_position(at, second->value_count == 'S', false, &right);
    justification = leaf->right_just && second->right_just ? 1 : 0;
  }
  if (!leaf->single_pair && at.whole())
    return CompareCriterion(comp, left.get(), right.get(), third.get(), leaf, unknown, justification, 0);
  return CompareSingleCriterion(comp, left.get(), right.get(), third.get(), leaf, unknown, justification);
}

// A number of type N met by an INTEGER column is compared rounded to an
// integer: a column's value or bound marker without a pending conversion,
// or a literal as written.
bool rounds_to_integer(const exprnode *l, const exprnode *e) {
  return l != nullptr && e != nullptr && l->sqltype == TYPE_INTEGER && e->sqltype == TYPE_NUMERIC &&
         (!e->needs_conv || is_value_leaf(e));
}

// Whether comparable() leaves the operand's value as it stands.
bool compares_as_is(const exprnode *e, bool numbers) {
  if (numbers) {
    if (e->needs_conv) return true;
    if (e->sqltype != TYPE_INTEGER && ConvPrefixLength(e->conversion) > 0) return false;
    return !(e->sqltype == TYPE_NUMERIC && e->scale > 0);
  }
  return !e->needs_conv || empty(e->conversion);
}

// The common leaf: a column against a value of its own text (a literal or
// a marker's bound value), the whole row, neither side converted. Both
// operands are compared where they lie, with nothing copied or owned.
bool plain_leaf(const prednode *leaf, const exprnode *l, const exprnode *r, const Position &at, int mode,
                bool numbers) {
  if (mode != 0 || !at.whole() || leaf->operand3 != nullptr) return false;
  if (leaf->compare == CMP_IN_TREE || leaf->compare == CMP_IN) return false;
  if (!is_column_leaf(l) || l->column == nullptr || r == nullptr || !is_value_leaf(r)) return false;
  if (!compares_as_is(l, numbers) || !compares_as_is(r, numbers)) return false;
  return !(numbers && rounds_to_integer(l, r));
}

int compare_plain_leaf(queryblock *block, prednode *leaf, FieldSpans &spans, int *unknown, bool numbers) {
  const exprnode *l = leaf->operand1, *r = leaf->operand2;
  const mvcompare_fn cmp = numbers ? compare : comp;
  const int justification = numbers ? 0 : (l->column->just == 'R' ? 1 : 0);
  // An empty value is 0 to a number comparison.
  unsigned char zero[2] = {'0', '\0'};
  STR left = column_value(block, l->column, spans);
  STR right = r->value;
  if (numbers && left.length <= 0) left = STR{1, zero};
  if (numbers && right.length <= 0) right = STR{1, zero};
  const STR none{0, nullptr};
  if (!leaf->single_pair)
    return leaf->same_assoc ? CompareCriterionList(cmp, left, right, leaf, unknown, justification)
                            : CompareCriterion(cmp, left, right, none, leaf, unknown, justification, 0);
  return CompareSingleCriterion(cmp, left, right, none, leaf, unknown, justification);
}

// The SQL leaf: operands of any kind, compared as numbers when one of them
// is numeric.
int sql_leaf(queryblock *block, prednode *leaf, const Position &at, FieldSpans &spans, int *unknown, int mode) {
  switch (leaf->compare) {
  case CMP_TRUE: return answer(Truth::True, unknown);
  case CMP_FALSE: return answer(Truth::False, unknown);
  case CMP_UNKNOWN: return answer(Truth::Unknown, unknown);
  default: break;
  }
  if (leaf == &PredFalse) return answer(Truth::False, unknown);
  exprnode *l = leaf->operand1, *r = leaf->operand2, *h = leaf->operand3;
  if (leaf->compare == CMP_EXISTS) return EvalSubqueryLeaf(block, leaf, STR{0, nullptr}, comp, 0, unknown, nullptr);
  if (mode == 0 && at.whole() && r != nullptr) {
    // A column against its constant: how they compare is decided once.
    if (!velmora::query::sql_direct_prepared(leaf, r->value)) {
      const bool numbers = numeric_operand(l) || numeric_operand(r);
      const bool eligible = plain_leaf(leaf, l, r, at, mode, numbers);
      const int justification = eligible && !numbers && l->column->just == 'R' ? 1 : 0;
      const bool direct = velmora::query::prepare_sql_criterion(leaf, r->value, eligible, numbers, justification);
      // A column that is a plain field is read at its place in each row.
      leaf->direct_column = direct && velmora::query::plain_field(l->column) ? l->column : nullptr;
    }
    if (velmora::query::sql_direct_usable(leaf))
      return velmora::query::sql_direct_criterion(leaf, r->value, column_value(block, l->column, spans), unknown);
  }
  const bool numbers = numeric_operand(l) || numeric_operand(r);
  if (plain_leaf(leaf, l, r, at, mode, numbers)) return compare_plain_leaf(block, leaf, spans, unknown, numbers);
  const mvcompare_fn cmp = numbers ? compare : comp;
  const int justification = numbers ? 0 : (l != nullptr && l->column != nullptr && l->column->just == 'R' ? 1 : 0);
  Value left, right, third;
  operand_value(block, l, mode, spans, &left);
  comparable(l, numbers, &left);
  const bool left_single = l == nullptr || l->single_valued;
  at_position(at, left_single, numbers, &left);
  if (leaf->compare == CMP_IN_TREE) {
    const int result = SearchValueTree(cmp, left.get(), leaf, justification, unknown);
    return result;
  }
  if (is_subquery(r)) {
    // The sub-query runs for this row; a scalar one hands its value to
    // the comparison below.
    left.keep();
    STR scalar{0, nullptr};
    const int got = EvalSubqueryLeaf(block, leaf, left.get(), cmp, justification, unknown, &scalar);
    if (got != -2) return got;
    right.own(scalar);
    if (numbers && right.empty_value()) right.own(std::string("0"));
    r = nullptr;
  }
  for (auto [e, v] : {std::pair{r, &right}, std::pair{h, &third}}) {
    if (e == nullptr || leaf->compare == CMP_IN) continue;
    operand_value(block, e, mode, spans, v);
    comparable(e, numbers, v);
    if (numbers && rounds_to_integer(l, e)) v->own(each_element(v->get(), "MD0", true));
    at_position(at, e->single_valued, numbers, v);
  }
  int result;
  if (!leaf->single_pair && at.whole()) {
    result = leaf->same_assoc
                 ? CompareCriterionList(cmp, left.get(), right.get(), leaf, unknown, justification)
                 : CompareCriterion(cmp, left.get(), right.get(), third.get(), leaf, unknown, justification, 0);
  } else {
    result = CompareSingleCriterion(cmp, left.get(), right.get(), third.get(), leaf, unknown, justification);
  }
  return result;
}

// One leaf under the position; *unknown as EvalPredicate gives it.
int predicate(velmora::query::CompileContext &cx, queryblock *block, prednode *leaf, const Position &at,
              FieldSpans &spans, int *unknown, int mode) {
  int u = 0;
  const int result =
      cx.sql_mode ? sql_leaf(block, leaf, at, spans, &u, mode) : field_leaf(block, leaf, at, spans, &u);
  if (unknown != nullptr) *unknown = result != 0 ? 0 : u;
  return result;
}

Truth eval(velmora::query::CompileContext &cx, queryblock *block, prednode *node, const WalkPosition &at,
           FieldSpans &spans, int mode);

Truth leaf_truth(velmora::query::CompileContext &cx, queryblock *block, prednode *leaf, const Position &at,
                 FieldSpans &spans, int mode) {
  if (leaf->in_use != kVerdictNone) {
    if (leaf->in_use == kVerdictTrue) return Truth::True;
    return leaf->in_use == kVerdictUnknown ? Truth::Unknown : Truth::False;
  }
  int unknown = 0;
  const int result = predicate(cx, block, leaf, at, spans, &unknown, mode);
  const Truth t = truth_of(result, unknown);
  if (leaf->share_count < 0)
    leaf->in_use = t == Truth::True ? kVerdictTrue : t == Truth::Unknown ? kVerdictUnknown : kVerdictFalse;
  return t;
}

// Decides once for the leaf's present column and constant whether the
// walk answers it itself: a whole plain field against one constant with a
// direct test.
void plan_quick_leaf(prednode *leaf) {
  if (!velmora::query::direct_prepared(leaf)) velmora::query::prepare_direct(leaf);
  coldesc *c = leaf->column;
  const int16_t kind = leaf->direct_kind;
  const bool direct = kind == velmora::query::kDirectText || kind == velmora::query::kDirectOrder ||
                      kind == velmora::query::kDirectInteger;
  const bool quick = leaf->left == nullptr && c != nullptr && direct && !velmora::query::direct_splits(leaf) &&
                     velmora::query::plain_field(c);
  leaf->walk_column = c;
  leaf->walk_from = leaf->value.data;
  // 0: the general path; else 1 more than the justification flag the
  // column's evaluation leaves in Evaljust.
  leaf->walk_quick = static_cast<int16_t>(quick ? 1 + ((c->just == 'L' || c->just == 'U') ? 1 : 0) : 0);
}

// A query-language leaf over a whole field read in place, against one
// constant with a direct test: the field found and compared with none of
// the general leaf's steps. False, *t untouched, for any other leaf, which
// the general path answers.
[[gnu::always_inline]] inline bool quick_leaf(prednode *leaf, FieldSpans &spans, Truth *t) {
  coldesc *c = leaf->column;
  const unsigned char *constant = leaf->value.data;
  if (leaf->walk_column != c || leaf->walk_from != constant || leaf->direct_from != constant) plan_quick_leaf(leaf);
  if (leaf->walk_quick == 0) return false;
  STR v{0, nullptr};
  if (!velmora::query::plain_field_in_place(c, leaf->walk_quick - 1, spans, &v)) return false;
  *t = static_cast<Truth>(velmora::query::direct_test(leaf, v));
  return true;
}

// The dictionary of a table reference, as TableDict gives it, without the
// call once the dictionary is open.
fdesc *dict_of(tableref *t) {
  if (t->dict != nullptr) return t->dict;
  const fileref *f = t->file;
  if (f == nullptr || f->dict_path.length <= 0) return nullptr;
  return f->dict_fd != nullptr ? f->dict_fd : TableDict(t);
}

// Whether an SQL leaf is prepared with a direct test whose column is a
// plain field of its record (the column kept in the leaf when it was
// prepared), so that a row answers it from the field read in place.
[[gnu::always_inline]] inline bool sql_in_place(const prednode *leaf) {
  const coldesc *c = leaf->direct_column;
  const exprnode *r = leaf->operand2;
  return c != nullptr && r != nullptr && leaf->operand1->column == c &&
         velmora::query::sql_direct_prepared(leaf, r->value) && !c->explode && c->assocslot == 0;
}

// Such a leaf's answer for its field's value v in the current row of
// table, leaving behind what evaluating the column leaves for the
// comparisons and the file translations.
[[gnu::always_inline]] inline Truth sql_in_place_answer(const prednode *leaf, tableref *table, STR v) {
  const coldesc *c = leaf->direct_column;
  Evaljust = c->just == 'L' || c->just == 'U' ? 1 : 0;
  Querydict = dict_of(table);
  int result = 0;
  if (velmora::query::sql_direct_integer(leaf, v, &result)) return result != 0 ? Truth::True : Truth::False;
  int unknown = 0;
  result = velmora::query::sql_direct_criterion(leaf, leaf->operand2->value, v, &unknown);
  return truth_of(result, unknown);
}

// An SQL leaf answered in place: the field read at its place in the
// current row (through spans, or found alone when the leaf is the whole
// tree) and compared where it lies, with none of the general leaf's steps.
// False, *t untouched, for any other leaf, or a row whose column holds a
// value of its own, which the general path answers (and prepares).
[[gnu::always_inline]] inline bool sql_quick_leaf(prednode *leaf, FieldSpans *spans, Truth *t) {
  if (!sql_in_place(leaf)) return false;
  coldesc *c = leaf->direct_column;
  if (c->cached) return false;
  tableref *table = c->tref;
  if (table->outer != 0 && table->row_state == TR_NO_ROW) return false;
  const STR v = spans != nullptr ? spans->field(table, table->row_record, c->loc)
                                 : velmora::query::record_field(table->row_record, c->loc);
  *t = sql_in_place_answer(leaf, table, v);
  return true;
}

// A leaf of a walk of the whole row outside SQL: its verdict for the row
// when shared, its direct test, or the general leaf.
[[gnu::always_inline]] inline Truth quick_walk_leaf(velmora::query::CompileContext &cx, queryblock *block,
                                                    prednode *leaf, const WalkPosition &at, FieldSpans &spans,
                                                    int mode) {
  Truth t;
  if (leaf->in_use == kVerdictNone && quick_leaf(leaf, spans, &t)) {
    if (leaf->share_count < 0)
      leaf->in_use = t == Truth::True ? kVerdictTrue : t == Truth::Unknown ? kVerdictUnknown : kVerdictFalse;
    return t;
  }
  return leaf_truth(cx, block, leaf, at, spans, mode);
}

// Connectives a walk without recursion keeps pending at most; a deeper
// subtree is walked by eval.
constexpr int kWalkDepth = 48;

// Whether the walk takes the node as a leaf.
inline bool walk_leaf(const prednode *node) {
  return node != nullptr && node != &PredFalse && node->compare != CMP_RANGE && node->op != PRED_AND &&
         node->op != PRED_OR && node->op != PRED_NOT;
}

// An AND or OR over two leaves, answered as the walk answers it (the left
// leaf first, the right one only when the left does not decide) with
// nothing kept pending.
[[gnu::always_inline]] inline Truth leaf_pair(velmora::query::CompileContext &cx, queryblock *block,
                                              prednode *node, bool is_and, const WalkPosition &at,
                                              FieldSpans &spans, int mode) {
  const Truth a = quick_walk_leaf(cx, block, node->left, at, spans, mode);
  if (a == (is_and ? Truth::False : Truth::True)) return a;
  const Truth b = quick_walk_leaf(cx, block, node->right, at, spans, mode);
  if (is_and) return b == Truth::False || a == Truth::True ? b : Truth::Unknown;
  return b == Truth::False && a == Truth::Unknown ? Truth::Unknown : b;
}

// A walk of the whole row outside SQL, as eval walks it (the same order,
// the same short cuts, the same three-valued answers), with the pending
// connectives on a stack of its own instead of the call stack: down each
// left side to a leaf, then up through the connectives, each taking the
// answer and either deciding or going down its right side.
[[gnu::always_inline]] inline Truth quick_walk(velmora::query::CompileContext &cx, queryblock *block,
                                               prednode *root, const WalkPosition &at, FieldSpans &spans,
                                               int mode) {
  struct Pending {
    prednode *node;
    int16_t connective;
    bool right; // its left side answered
    Truth left;
  };
  std::array<Pending, kWalkDepth> stack;
  int depth = 0;
  prednode *node = root;
  for (;;) {
    Truth t;
    for (;;) {
      if (node == nullptr) {
        t = Truth::True;
        break;
      }
      if (node == &PredFalse) {
        t = Truth::False;
        break;
      }
      const int connective = node->compare == CMP_RANGE ? PRED_AND : node->op;
      if (connective != PRED_AND && connective != PRED_OR && connective != PRED_NOT) {
        t = quick_walk_leaf(cx, block, node, at, spans, mode);
        break;
      }
      if (connective != PRED_NOT && walk_leaf(node->left) && walk_leaf(node->right)) {
        t = leaf_pair(cx, block, node, connective == PRED_AND, at, spans, mode);
        break;
      }
      if (depth == kWalkDepth) {
        t = eval(cx, block, node, at, spans, mode);
        break;
      }
      stack[static_cast<size_t>(depth++)] = Pending{node, static_cast<int16_t>(connective), false, Truth::False};
      node = node->left;
    }
    for (;;) {
      if (depth == 0) return t;
      Pending &p = stack[static_cast<size_t>(depth - 1)];
      if (p.connective == PRED_NOT) {
        if (t != Truth::Unknown) t = t == Truth::True ? Truth::False : Truth::True;
      } else if (!p.right) {
        // The left side decides an AND that is false and an OR that is true.
        if (t != (p.connective == PRED_AND ? Truth::False : Truth::True)) {
          p.left = t;
          p.right = true;
          node = p.node->right;
          break;
        }
      } else if (p.connective == PRED_AND) {
        if (t != Truth::False && p.left != Truth::True) t = Truth::Unknown;
      } else if (t == Truth::False && p.left == Truth::Unknown) {
        t = Truth::Unknown;
      }
      --depth;
    }
  }
}

Truth eval(velmora::query::CompileContext &cx, queryblock *block, prednode *node, const WalkPosition &at,
           FieldSpans &spans, int mode) {
  if (node == nullptr) return Truth::True;
  if (node == &PredFalse) return Truth::False;
  const int connective = node->compare == CMP_RANGE ? PRED_AND : node->op;
  switch (connective) {
  case PRED_OR: {
    const Truth a = eval(cx, block, node->left, at, spans, mode);
    if (a == Truth::True) return a;
    const Truth b = eval(cx, block, node->right, at, spans, mode);
    if (b == Truth::False && a == Truth::Unknown) return Truth::Unknown;
    return b;
  }
  case PRED_AND: {
    const Truth a = eval(cx, block, node->left, at, spans, mode);
    if (a == Truth::False) return a;
    const Truth b = eval(cx, block, node->right, at, spans, mode);
    if (b == Truth::False) return b;
    return a == Truth::True ? b : Truth::Unknown;
  }
  case PRED_NOT: {
    const Truth a = eval(cx, block, node->left, at, spans, mode);
    return a == Truth::Unknown ? a : (a == Truth::True ? Truth::False : Truth::True);
  }
  default: {
    Truth t;
    if (at.quick) return quick_walk_leaf(cx, block, node, at, spans, mode);
    if (at.sql_quick && node->in_use == kVerdictNone && sql_quick_leaf(node, &spans, &t)) {
      if (node->share_count < 0)
        node->in_use = t == Truth::True ? kVerdictTrue : t == Truth::Unknown ? kVerdictUnknown : kVerdictFalse;
      return t;
    }
    return leaf_truth(cx, block, node, at, spans, mode);
  }
  }
}

// The walk of the whole tree, with the fields of the row found once for
// all its leaves.
[[gnu::noinline]] int walk_criteria(velmora::query::CompileContext &cx, queryblock *block, prednode *tree,
                                    int field, int value, int subvalue, int *unknown, int mode) {
  FieldSpans spans;
  WalkPosition at(field, value, subvalue);
  if (at.quick) {
    const Truth t = quick_walk(cx, block, tree, at, spans, mode);
    if (unknown != nullptr) *unknown = t == Truth::Unknown ? 1 : 0;
    return t == Truth::True ? 1 : 0;
  }
  at.sql_quick = cx.sql_mode && mode == 0 && at.whole();
  return answer(eval(cx, block, tree, at, spans, mode), unknown);
}

// Forgets the verdicts the statement's shared leaves kept for the last row.
void forget_shared_verdicts(velmora::query::CompileContext &cx) {
  if (cx.stmt != nullptr && cx.stmt->header != nullptr)
    for (prednode *p = cx.stmt->header->shared_leaves; p != nullptr; p = p->next_shared)
      p->in_use = kVerdictNone;
}

} // namespace

namespace velmora::query {
namespace {

// Whether a plan's leaf step is still answered by its direct test over a
// whole plain field of t read in place, as quick_leaf answers it.
bool leaf_step_holds(const rowstep &s, const tableref *t) {
  const prednode *leaf = s.leaf;
  const coldesc *c = leaf->column;
  return c != nullptr && leaf->walk_column == c && leaf->walk_from == leaf->value.data &&
         leaf->direct_from == leaf->value.data && leaf->walk_quick == s.just + 1 && leaf->in_use == kVerdictNone &&
         leaf->share_count >= 0 && c->tref == t && c->loc == s.field && !c->explode && c->assocslot == 0 &&
         plain_field(c);
}

// Adds the steps of the subtree at node to the plan; false when a node
// has no step (a leaf the walk does not answer itself, or too many steps).
bool add_steps(rowplan &plan, prednode *node, const tableref *t) {
  if (plan.steps_used == ROWPLAN_STEPS) return false;
  const int at = plan.steps_used++;
  rowstep &s = plan.steps[at];
  s = rowstep{nullptr, 0, 0, 0, 0};
  if (node == nullptr || node == &PredFalse) {
    s.kind = static_cast<int16_t>(node == nullptr ? RowStep::True : RowStep::False);
  } else {
    const int connective = node->compare == CMP_RANGE ? PRED_AND : node->op;
    if (connective == PRED_AND || connective == PRED_OR) {
      s.kind = static_cast<int16_t>(connective == PRED_AND ? RowStep::And : RowStep::Or);
      if (connective == PRED_OR) plan.conjunction = 0;
      if (!add_steps(plan, node->left, t) || !add_steps(plan, node->right, t)) return false;
    } else if (connective == PRED_NOT) {
      s.kind = static_cast<int16_t>(RowStep::Not);
      plan.conjunction = 0;
      if (!add_steps(plan, node->left, t)) return false;
    } else {
      plan_quick_leaf(node);
      if (node->walk_quick == 0 || node->column == nullptr || node->column->loc > kPlanMostFields) return false;
      s.kind = static_cast<int16_t>(RowStep::Leaf);
      s.leaf = node;
      s.field = node->column->loc;
      s.just = static_cast<int16_t>(node->walk_quick - 1);
      if (!leaf_step_holds(s, t)) return false;
      if (s.field > plan.last_field) plan.last_field = static_cast<int16_t>(s.field);
    }
  }
  plan.steps[at].next = static_cast<int16_t>(plan.steps_used);
  return true;
}

// Makes the block's plan for its criteria and t; false when they have none.
// A plan whose connectives are all AND keeps only its other steps, in order.
bool make_row_plan(queryblock *block, const tableref *t) {
  rowplan &plan = block->row_plan;
  plan.tree = block->where;
  plan.table = t;
  plan.steps_used = 0;
  plan.last_field = 1;
  plan.conjunction = 1;
  if (block->where == nullptr || !add_steps(plan, block->where, t)) {
    plan.steps_used = 0;
    return false;
  }
  if (plan.conjunction != 0) {
    int16_t kept = 0;
    for (int i = 0; i < plan.steps_used; ++i)
      if (plan.steps[i].kind != static_cast<int16_t>(RowStep::And)) plan.steps[kept++] = plan.steps[i];
    plan.steps_used = kept;
  }
  return true;
}

// Whether a leaf is still prepared as its plan was made: its column and
// constant unchanged since, and no verdict kept for the row.
bool leaf_unchanged(const prednode *leaf) {
  return leaf->walk_column == leaf->column && leaf->walk_from == leaf->value.data &&
         leaf->direct_from == leaf->value.data && leaf->in_use == kVerdictNone;
}

} // namespace

bool row_plan_ready(queryblock *block, const tableref *t, bool fresh) {
  auto &cx = compile_context();
  // A statement with shared leaves forgets their verdicts at each row, a
  // step the walk keeps.
  if (cx.sql_mode || t->outer != 0 || t->pad_assoc != 0 ||
      (cx.stmt != nullptr && cx.stmt->header != nullptr && cx.stmt->header->shared_leaves != nullptr))
    return false;
  rowplan &plan = block->row_plan;
  if (fresh || plan.tree != block->where || plan.table != t) return make_row_plan(block, t);
  if (plan.steps_used == 0) return false;
  for (int i = 0; i < plan.steps_used; ++i)
    if (plan.steps[i].leaf != nullptr && !leaf_unchanged(plan.steps[i].leaf)) return make_row_plan(block, t);
  return true;
}

int row_criteria(queryblock *block, prednode *tree) {
  auto &cx = compile_context();
  if (cx.sql_mode) {
    int unknown = 0;
    return EvalCriteria(block, tree, 1, 0, 0, &unknown, 0, 1);
  }
  forget_shared_verdicts(cx);
  FieldSpans spans;
  const WalkPosition at(1, 0, 0);
  return quick_walk(cx, block, tree, at, spans, 0) == Truth::True ? 1 : 0;
}

bool sql_row_test_for(const tableref *t, SqlRowTest *test) {
  auto &cx = compile_context();
  test->leaf = nullptr;
  prednode *leaf = t->restriction;
  // A lone leaf that keeps no verdict for others, in a statement that
  // shares none: its answer is all that the criteria leave for the row.
  if (leaf == nullptr || leaf == &PredFalse || leaf->op != 0 || leaf->compare == CMP_RANGE ||
      leaf->share_count < 0 || leaf->in_use != kVerdictNone)
    return false;
  if (cx.stmt != nullptr && cx.stmt->header != nullptr && cx.stmt->header->shared_leaves != nullptr)
    return false;
  if (t->outer != 0 || !sql_in_place(leaf) || leaf->direct_column->tref != t) return false;
  const coldesc *c = leaf->direct_column;
  test->leaf = leaf;
  test->column = c;
  test->field = c->loc;
  test->just = c->just == 'L' || c->just == 'U' ? 1 : 0;
  // The integers alone decide where sql_direct_integer would answer.
  test->integer =
      (leaf->direct_kind == kSqlNumberInteger || leaf->direct_kind == kSqlOrderInteger) && !direct_splits(leaf);
  test->number = leaf->direct_number;
  // The orders the operator holds for, as direct_relation looks them up.
  const unsigned code = static_cast<unsigned>(leaf->compare);
  test->orders = kRelationOrders[code < sizeof kRelationOrders ? code : 0];
  return true;
}

int sql_row_test_value(const SqlRowTest &test, tableref *t, STR v) {
  return sql_in_place_answer(test.leaf, t, v) == Truth::True ? 1 : 0;
}

} // namespace velmora::query

extern "C" {

KQ_EXPORT int EvalCriteria(queryblock *block, prednode *tree, int field, int value, int subvalue, int *unknown,
                           int mode, int reset) {
  auto &cx = velmora::query::compile_context();
  if ((reset & 1) != 0) forget_shared_verdicts(cx);
  if (cx.sql_mode && mode == 0 && field == 1 && value == 0 && subvalue == 0 && tree != nullptr &&
      tree != &PredFalse && tree->op == 0 && tree->compare != CMP_RANGE && tree->in_use == kVerdictNone) {
    // A lone leaf: its field is found by itself, without the walk.
    Truth t;
    if (sql_quick_leaf(tree, nullptr, &t)) {
      if (tree->share_count < 0)
        tree->in_use = t == Truth::True ? kVerdictTrue : t == Truth::Unknown ? kVerdictUnknown : kVerdictFalse;
      return answer(t, unknown);
    }
  }
  return walk_criteria(cx, block, tree, field, value, subvalue, unknown, mode);
}

KQ_EXPORT int EvalPredicate(queryblock *block, prednode *leaf, int field, int value, int subvalue, int *unknown,
                            int mode) {
  auto &cx = velmora::query::compile_context();
  FieldSpans spans;
  return predicate(cx, block, leaf, Position{field, value, subvalue}, spans, unknown, mode);
}

KQ_EXPORT int SearchValueTree(mvcompare_fn cmp, STR value, prednode *leaf, int justification, int *unknown) {
  auto *tree = static_cast<valuetree *>(leaf->value_tree);
  const bool every = leaf->every != 0;
  bool found = false;
  int32_t start = 0;
  for (int32_t i = 0; i <= value.length; ++i) {
    if (i < value.length && !is_mark(value.data[i])) continue;
    const STR e{i - start, value.data + start};
    start = i + 1;
    if (e.length == 1 && e.data[0] == SQLNULL_BYTE) return answer(Truth::Unknown, unknown);
    found = tree != nullptr && SrchRoot(reinterpret_cast<BTcompare>(cmp), e.length, e.data, &tree->root,
                                        justification, nullptr, nullptr) != 0;
    if (found != every) break;
  }
  if (!found && tree != nullptr && tree->null_seen) return answer(Truth::Unknown, unknown);
  return answer(found ? Truth::True : Truth::False, unknown);
}

} // extern "C"
