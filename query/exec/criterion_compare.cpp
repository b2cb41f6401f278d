// The comparisons of a criterion leaf: one operator table shared by the
// single-pair, multi-value and list forms, SQL's null rules, and the
// any/every combination of a leaf's comparison values with the values of
// the record; and the direct test of a query-language field against one
// constant, its kind of comparison decided once for the leaf. Nothing here
// allocates on the relational path: values are walked in place.
#include <string_view>

#include "criterion_direct.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/strtext.h"

namespace {

// The outcome of one test.
enum class Truth { False, True, Unknown };

bool is_mark(unsigned char c) {
  return c >= SVM;
}
bool is_null(STR s) {
  return s.length == 1 && s.data[0] == SQLNULL_BYTE;
}
STR slice(const unsigned char *p, int32_t n) {
  return STR{n, const_cast<unsigned char *>(p)};
}

// Walks the elements of a value (split at every mark from 0xFC up).
class Elements {
public:
  explicit Elements(STR s) : p_(s.data), end_(s.data + (s.length > 0 ? s.length : 0)), done_(false) {}
  bool next(STR *out) {
    if (done_) return false;
    const unsigned char *q = p_;
    while (q < end_ && !is_mark(*q)) ++q;
    *out = slice(p_, static_cast<int32_t>(q - p_));
    if (q >= end_) {
      done_ = true;
    } else {
      p_ = q + 1;
    }
    return true;
  }

private:
  const unsigned char *p_, *end_;
  bool done_;
};

const unsigned char kZero[] = {'0'};
// NOT IN a list: the comparison code after IN.
constexpr int kNotIn = CMP_IN + 1;

// The converted copy of a value for the pattern and sound-alike tests
// (a scratch result of the conversion; never freed).
STR converted(STR value, STR conversion) {
  if (conversion.length <= 0 || conversion.data == nullptr) return value;
  int32_t status = 0;
  return oconv(value, conversion, &status);
}

// The comparison value as the pattern tests see it: converted through the
// comparison operand's conversion in the query language.
STR pattern_value(velmora::query::CompileContext &cx, STR value, const prednode *node) {
  if (cx.sql_mode || node->operand2 == nullptr || node->operand2->needs_conv) return value;
  return converted(value, node->operand2->conversion);
}

Truth truth(bool b) {
  return b ? Truth::True : Truth::False;
}
Truth negate(Truth t) {
  return t == Truth::Unknown ? t : truth(t == Truth::False);
}

Truth relational(int op, int order) {
  switch (op) {
  case CMP_GT: return truth(order > 0);
  case CMP_EQ: return truth(order == 0);
  case CMP_GE: return truth(order >= 0);
  case CMP_LT: return truth(order < 0);
  case CMP_NE: return truth(order != 0);
  default: return truth(order <= 0);
  }
}

struct Operands {
  mvcompare_fn cmp;
  int justification;
  const prednode *node;
};

int order_of(const Operands &o, STR record, STR value) {
  return o.cmp(record, value, o.justification);
}

Truth between(const Operands &o, STR record, STR low, STR high) {
  const bool low_null = is_null(low), high_null = is_null(high);
  if (low_null && high_null) return Truth::Unknown;
  if (low_null) return order_of(o, record, high) <= 0 ? Truth::Unknown : Truth::False;
  if (high_null) return order_of(o, record, low) >= 0 ? Truth::Unknown : Truth::False;
  return truth(order_of(o, record, low) >= 0 && order_of(o, record, high) <= 0);
}

Truth in_list(const Operands &o, STR record) {
  for (const exprnode *e = o.node->list; e != nullptr; e = e->right)
    if (order_of(o, record, e->value) == 0) return Truth::True;
  return Truth::False;
}

// One operator applied to one record value and one comparison value.
Truth test(velmora::query::CompileContext &cx, const Operands &o, STR record, STR value, STR high) {
  const int op = o.node->compare;
  if (op == CMP_NULL) return truth(is_null(record));
  if (op == CMP_NOT_NULL) return truth(!is_null(record));
  if (is_null(record)) return Truth::Unknown;
  if (cx.sql_mode && record.length <= 0 && o.cmp == compare) record = slice(kZero, 1);
  switch (op) {
  case CMP_GT:
  case CMP_EQ:
  case CMP_GE:
  case CMP_LT:
  case CMP_NE:
  case CMP_LE:
    if (is_null(value)) return Truth::Unknown;
    return relational(op, order_of(o, record, value));
  case CMP_MATCH:
  case CMP_NOT_MATCH: {
    const STR r = converted(record, o.node->conversion);
    const Truth t = truth(STRmatches(r, pattern_value(cx, value, o.node)) != 0);
    return op == CMP_MATCH ? t : negate(t);
  }
  case CMP_SAID:
  case CMP_NOT_SAID: {
    const STR r = converted(record, o.node->conversion);
    const Truth t = truth(SaidMatch(r, pattern_value(cx, value, o.node)) != 0);
    return op == CMP_SAID ? t : negate(t);
  }
  case CMP_IN: return in_list(o, record);
  case kNotIn: return negate(in_list(o, record));
  case CMP_BETWEEN: return between(o, record, value, high);
  case CMP_NOT_BETWEEN: return negate(between(o, record, value, high));
  default: return Truth::False;
  }
}

int answer(Truth t, int *unknown) {
  if (unknown != nullptr) *unknown = t == Truth::Unknown ? 1 : 0;
  return t == Truth::True ? 1 : 0;
}

// How the tests of one group combine: any comparison value, or every one.
struct Group {
  bool any_true = false;
  bool definite_false = false;
  bool unknown = false;
  void add(Truth t) {
    if (t == Truth::True) {
      any_true = true;
    } else if (t == Truth::Unknown) {
      unknown = true;
    } else {
      definite_false = true;
    }
  }
};

enum class Mode { Any = 0, EveryValue = 1, EveryGroup = 2, EveryTest = 3 };

// The tests of one record group against every comparison value. Returns
// the deciding answer when the group decides the whole criterion.
bool walk_group(velmora::query::CompileContext &cx, const Operands &o, Mode mode, STR group, STR values,
                STR high, Group *g, Truth *decided) {
  Elements vs(values);
  STR v;
  while (vs.next(&v)) {
    const Truth t = test(cx, o, group, v, high);
    g->add(t);
    if (mode == Mode::Any && t == Truth::True) {
      *decided = Truth::True;
      return true;
    }
    if (mode == Mode::EveryTest && t == Truth::False) {
      *decided = Truth::False;
      return true;
    }
  }
  switch (mode) {
  case Mode::EveryValue:
    if (!g->definite_false && !g->unknown) {
      *decided = Truth::True;
      return true;
    }
    return false;
  case Mode::EveryGroup:
    if (!g->any_true && !g->unknown) {
      *decided = Truth::False;
      return true;
    }
    return false;
  default: return false;
  }
}

// The SQL leaf's kinds (a column against one constant of its own text).
using velmora::query::kSqlNone;
using velmora::query::kSqlNumber;
using velmora::query::kSqlNumberInteger;
using velmora::query::kSqlOrder;
using velmora::query::kSqlOrderInteger;
using velmora::query::kSqlText;

// Raised whenever a marker's value or type changes: an SQL leaf prepared
// under an older stamp prepares again.
uint32_t g_sql_constant_stamp = 1;

bool holds_mark(STR s) {
  for (int32_t i = 0; i < s.length; ++i)
    if (is_mark(s.data[i])) return true;
  return false;
}

// One record value against a prepared leaf's constant, as a truth.
Truth direct_truth(const prednode *leaf, STR record) {
  const int r = velmora::query::direct_test(leaf, record);
  return r == velmora::query::kDirectUnknown ? Truth::Unknown : truth(r == velmora::query::kDirectTrue);
}

// The leaf's answer for the record's whole value under a direct test of
// one value (`test`).
template <typename Test> int direct_answer(const prednode *leaf, STR record, Test &&test, int *unknown) {
  if (!velmora::query::direct_splits(leaf)) return answer(test(record), unknown);
  // Each value of the record is a group of its own, tested against the one
  // constant: any group true, or (every) no group false; an unknown group
  // leaves the answer unknown when nothing else decides it.
  const bool every = leaf->every != 0;
  bool unknown_seen = false;
  Elements groups(record);
  STR group;
  while (groups.next(&group)) {
    const Truth t = test(group);
    if (t == Truth::Unknown) {
      unknown_seen = true;
    } else if ((t == Truth::True) != every) {
      return answer(t, unknown);
    }
  }
  return answer(unknown_seen ? Truth::Unknown : every ? Truth::True : Truth::False, unknown);
}

// Decides an SQL leaf's direct test from its constant and how it compares.
void prepare_sql_direct(prednode *leaf, STR constant, bool eligible, bool numbers, int justification) {
  leaf->direct_from = constant.data;
  leaf->direct_stamp = g_sql_constant_stamp;
  leaf->direct_number = 0;
  const bool relational_op = leaf->compare >= CMP_GT && leaf->compare <= CMP_LE;
  // An empty constant stands for 0 to a number comparison: the general
  // comparison makes it.
  if (!eligible || !relational_op || leaf->same_assoc || is_null(constant) || holds_mark(constant) ||
      (numbers && constant.length <= 0)) {
    leaf->direct_kind = kSqlNone;
    return;
  }
  int32_t n = 0;
  const bool integer = velmora::query::direct_digits(constant, &n);
  leaf->direct_number = integer ? n : 0;
  if (numbers) {
    leaf->direct_kind = integer ? kSqlNumberInteger : kSqlNumber;
  } else if (justification == 0) {
    leaf->direct_kind = kSqlText;
  } else {
    leaf->direct_kind = integer ? kSqlOrderInteger : kSqlOrder;
  }
}

// One value of the column against the SQL leaf's constant, as the general
// comparison tests it: a null value unknown; as numbers, an empty value 0.
Truth sql_direct_test(const prednode *leaf, STR constant, STR record) {
  if (is_null(record)) return Truth::Unknown;
  if (record.length < 0) record.length = 0;
  int order = 0;
  int32_t n = 0;
  switch (leaf->direct_kind) {
  case kSqlText: order = STRcmp(record, constant); break;
  case kSqlNumberInteger:
  case kSqlOrderInteger:
    if (velmora::query::direct_digits(record, &n)) {
      order = n < leaf->direct_number ? -1 : n > leaf->direct_number ? 1 : 0;
      break;
    }
    [[fallthrough]];
  default:
    if (leaf->direct_kind == kSqlOrder || leaf->direct_kind == kSqlOrderInteger) {
      order = comp(record, constant, 1);
    } else {
      order = compare(record.length > 0 ? record : slice(kZero, 1), constant, 0);
    }
    break;
  }
  return relational(leaf->compare, order);
}

} // namespace

namespace velmora::query {

void prepare_direct(prednode *leaf) {
  leaf->direct_from = leaf->value.data;
  leaf->direct_number = 0;
  const bool relational_op = leaf->compare >= CMP_GT && leaf->compare <= CMP_LE;
  if (leaf->left != nullptr || !relational_op || is_null(leaf->value) || holds_mark(leaf->value)) {
    leaf->direct_kind = kDirectNone;
    return;
  }
  if (!leaf->right_just) {
    leaf->direct_kind = kDirectText;
    return;
  }
  int32_t n = 0;
  if (direct_digits(leaf->value, &n)) {
    leaf->direct_kind = kDirectInteger;
    leaf->direct_number = n;
  } else {
    leaf->direct_kind = kDirectOrder;
  }
}

bool direct_criterion(prednode *leaf, STR record, int *result, int *unknown) {
  if (!direct_prepared(leaf)) prepare_direct(leaf);
  if (leaf->direct_kind == kDirectNone) return false;
  *result = direct_answer(leaf, record, [leaf](STR v) { return direct_truth(leaf, v); }, unknown);
  return true;
}

bool sql_direct_prepared(const prednode *leaf, STR constant) {
  return leaf->direct_kind >= kSqlNone && leaf->direct_from == constant.data &&
         leaf->direct_stamp == g_sql_constant_stamp;
}

bool prepare_sql_criterion(prednode *leaf, STR constant, bool eligible, bool numbers, int justification) {
  prepare_sql_direct(leaf, constant, eligible, numbers, justification);
  return leaf->direct_kind != kSqlNone;
}

bool sql_direct_usable(const prednode *leaf) {
  return leaf->direct_kind != kSqlNone;
}

int sql_direct_criterion(const prednode *leaf, STR constant, STR record, int *unknown) {
  return direct_answer(leaf, record, [leaf, constant](STR v) { return sql_direct_test(leaf, constant, v); },
                       unknown);
}

void sql_constants_changed() {
  ++g_sql_constant_stamp;
}

} // namespace velmora::query

extern "C" {

KQ_EXPORT int CompareValue(mvcompare_fn cmp, STR record, STR value, STR high, prednode *node, int *unknown,
                           int justification) {
  auto &cx = velmora::query::compile_context();
  const Operands o{cmp, justification, node};
  return answer(test(cx, o, record, value, high), unknown);
}

KQ_EXPORT int CompareSingleCriterion(mvcompare_fn cmp, STR record, STR value, STR high, prednode *node,
                                     int *unknown, int justification) {
  auto &cx = velmora::query::compile_context();
  const Operands o{cmp, justification, node};
  return answer(test(cx, o, record, value, high), unknown);
}

KQ_EXPORT int CompareCriterion(mvcompare_fn cmp, STR record, STR values, STR high, prednode *node, int *unknown,
                               int justification, int every) {
  auto &cx = velmora::query::compile_context();
  const Operands o{cmp, justification, node};
  const Mode mode = static_cast<Mode>(2 * (node->every != 0 ? 1 : 0) + (every != 0 ? 1 : 0));
  // IS NULL and the list tests have no comparison values of their own.
  const bool no_values = node->compare == CMP_NULL || node->compare == CMP_NOT_NULL || node->compare == CMP_IN ||
                         node->compare == kNotIn;
  if (no_values) values = STR{0, nullptr};
  bool unknown_seen = false;
  // A multivalued record value: each value is a group of its own.
  const bool split = node->value_count == 'S' || node->value_count == 'M';
  Elements groups(split ? record : STR{0, nullptr});
  STR group = record;
  bool more = split ? groups.next(&group) : true;
  while (more) {
    Group g;
    Truth decided = Truth::False;
    if (walk_group(cx, o, mode, group, values, high, &g, &decided)) return answer(decided, unknown);
    if (g.unknown && !g.any_true) unknown_seen = true;
    if (mode == Mode::EveryValue && g.unknown && !g.definite_false) unknown_seen = true;
    if (mode == Mode::EveryTest && g.unknown) unknown_seen = true;
    more = split && groups.next(&group);
  }
  switch (mode) {
  case Mode::EveryGroup:
  case Mode::EveryTest: return answer(unknown_seen ? Truth::Unknown : Truth::True, unknown);
  default: return answer(unknown_seen ? Truth::Unknown : Truth::False, unknown);
  }
}

KQ_EXPORT int CompareCriterionList(mvcompare_fn cmp, STR record, STR list, prednode *node, int *unknown,
                                   int justification) {
  auto &cx = velmora::query::compile_context();
  const Operands o{cmp, justification, node};
  const bool every = node->every != 0;
  bool unknown_seen = false;
  Elements rs(record), ls(list);
  STR r, l;
  // The two operands are of one association: element n meets element n.
  while (rs.next(&r)) {
    if (!ls.next(&l)) l = STR{0, nullptr};
    const Truth t = test(cx, o, r, l, STR{0, nullptr});
    if (t == Truth::True && !every) return answer(t, unknown);
    if (t == Truth::False && every) return answer(t, unknown);
    if (t == Truth::Unknown) unknown_seen = true;
  }
  if (unknown_seen) return answer(Truth::Unknown, unknown);
  return answer(every ? Truth::True : Truth::False, unknown);
}

} // extern "C"
