// Sub-query comparisons: each row a sub-query delivers is folded into its
// block's comparison state (EXISTS seen, IN values collected into a search
// tree, the scalar value, the running extreme of a quantified greater or
// less comparison, or a row-by-row test), and the row loop is told when
// the outcome is decided so it can stop early.
#include <cstdio>
#include <cstring>
#include <string>

#include "column_text.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"

namespace {

using namespace velmora::query::cols;

constexpr int kStop = 1;
constexpr int kGoOn = 0;
constexpr int kFailed = -1;
// Significant digits of a numeric extreme.
constexpr int kExtremeDigits = 9;

bool is_mark(unsigned char c) {
  return c >= SVM;
}
bool is_null(STR s) {
  return s.length == 1 && s.data[0] == SQLNULL_BYTE;
}

// The elements of a value (split at every mark from 0xFC up).
std::vector<STR> elements(STR v) {
  std::vector<STR> out;
  int32_t start = 0;
  for (int32_t i = 0; i <= v.length; ++i) {
    if (i < v.length && !is_mark(v.data[i])) continue;
    out.push_back(STR{i - start, v.data + start});
    start = i + 1;
  }
  return out;
}

unsigned char *copy_bytes(STR s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(s.length > 0 ? s.length : 0)));
  if (s.length > 0) std::memcpy(p, s.data, static_cast<size_t>(s.length));
  return p;
}

void set_collected(subqstate *st, const std::string &v) {
  release(st->collected);
  st->collected = owned(v);
}

// The null mark appended to a held value: a value mark and the null byte.
std::string with_null_mark(const std::string &v) {
  std::string out = v;
  out += static_cast<char>(VM);
  out += static_cast<char>(SQLNULL_BYTE);
  return out;
}

// The row's extreme: the lowest or highest of its values, as a number
// rendered with nine significant digits when compared as numbers.
bool row_extreme(mvcompare_fn cmp, STR value, int justification, int which, std::string *out) {
  bool any = false;
  if (cmp == compare) {
    double best = 0;
    for (const STR e : elements(value)) {
      if (e.length <= 0 || is_null(e)) continue;
      unsigned char *stop = nullptr;
      const double d = stf(e, &stop);
      if (stop != nullptr) continue;
      if (!any || (which == SUBQ_MINIMUM ? d < best : d > best)) best = d;
      any = true;
    }
    if (any) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*g", kExtremeDigits, best);
      *out = buf;
    }
    return any;
  }
  STR best{0, nullptr};
  for (const STR e : elements(value)) {
    if (is_null(e)) continue;
    const int order = any ? cmp(e, best, justification) : 0;
    if (!any || (which == SUBQ_MINIMUM ? order < 0 : order > 0)) best = e;
    any = true;
  }
  if (any) *out = text(best);
  return any;
}

// Whether a value was seen before (SELECT DISTINCT in the sub-query).
bool seen_before(subqstate *st, STR v) {
  int dup = 0;
  InsRoot(st->cmp, v.length, copy_bytes(v), &st->seen, st->justification, &dup, 0, nullptr);
  return dup != 0;
}

int compare_rows(subqstate *st, STR row, int every) {
  prednode node{};
  node.compare = st->op;
  node.value_count = 'S';
  int unknown = 0;
  const int r = CompareCriterion(st->cmp, st->left, row, STR{0, nullptr}, &node, &unknown, st->justification, every);
  return r != 0 ? 1 : unknown != 0 ? 2 : 0;
}

int step_all(queryblock *block, subqstate *st, STR v) {
  if (st->no_shortcut) {
    const int r = compare_rows(st, v, 1);
    if (r == 0) {
      st->outcome = 1;
      return kStop;
    }
    if (r == 2) st->outcome = 2;
    return kGoOn;
  }
  switch (st->op) {
  case CMP_GT:
  case CMP_GE:
  case CMP_LT:
  case CMP_LE: {
    const int which = st->op == CMP_GT || st->op == CMP_GE ? SUBQ_MAXIMUM : SUBQ_MINIMUM;
    if (UpdateExtreme(st->cmp, st, v, st->justification, which) != 0) {
      release(st->collected);
      st->outcome = -1;
      return kStop;
    }
    // A row answered: the extreme is compared once the rows run out.
    st->outcome = 1;
    return kGoOn;
  }
  case CMP_EQ: {
    if (st->extreme == 0) {
      st->extreme = SUBQ_HELD;
      if (HasSqlNull(v.length, v.data)) {
        release(st->collected);
        st->collected = owned(Sqlnulstr);
        st->outcome = 2;
        return kStop;
      }
      set_collected(st, text(v));
      st->outcome = 1;
      return kGoOn;
    }
    prednode node{};
    node.compare = CMP_EQ;
    node.value_count = 'S';
    int unknown = 0;
    if (CompareCriterion(st->cmp, v, st->collected, STR{0, nullptr}, &node, &unknown, st->justification, 1) == 0) {
      st->outcome = -1;
      return kStop;
    }
    return kGoOn;
  }
  case CMP_NE:
    if (CollectTreeValues(st->cmp, v, st, st->justification) < 0) return kFailed;
    st->outcome = 1;
    return kGoOn;
  default: warning(KQMSG_SUBQUERY_OPERATOR, static_cast<int>(block->number)); return kFailed;
  }
}

int step_any(queryblock *block, subqstate *st, STR v) {
  if (st->no_shortcut) {
    const int r = compare_rows(st, v, 0);
    if (r == 1) {
      st->outcome = 1;
      return kStop;
    }
    if (r == 2) st->outcome = 2;
    return kGoOn;
  }
  switch (st->op) {
  case CMP_GT:
  case CMP_GE:
  case CMP_LT:
  case CMP_LE: {
    const int which = st->op == CMP_GT || st->op == CMP_GE ? SUBQ_MINIMUM : SUBQ_MAXIMUM;
    UpdateExtreme(st->cmp, st, v, st->justification, which);
    // A row answered; a null is kept with the extreme.
    st->outcome = 1;
    return kGoOn;
  }
  case CMP_EQ:
    if (CollectTreeValues(st->cmp, v, st, st->justification) < 0) return kFailed;
    st->outcome = 1;
    return kGoOn;
  case CMP_NE: {
    // The first value that is not null is kept; a null row marks the kept
    // value (a value mark and the null byte at its end). Two rows that
    // differ decide x <> ANY (-1).
    if (HasSqlNull(v.length, v.data)) {
      if (st->extreme != SUBQ_HELD_NULL) set_collected(st, with_null_mark(text(st->collected)));
      st->extreme = SUBQ_HELD_NULL;
      if (st->outcome != -1) st->outcome = 2;
      return kGoOn;
    }
    if (st->collected.length <= 0 || st->collected.data[0] == VM) {
      set_collected(st, text(v) + text(st->collected));
      if (st->outcome == 0) st->outcome = 1;
      return kGoOn;
    }
    STR first = st->collected;
    for (int32_t i = 0; i < first.length; ++i)
      if (first.data[i] == VM) first.length = i;
    prednode node{};
    node.compare = CMP_NE;
    node.value_count = 'S';
    int unknown = 0;
    if (CompareCriterion(st->cmp, v, first, STR{0, nullptr}, &node, &unknown, st->justification, 0) != 0)
      st->outcome = -1;
    return kGoOn;
  }
  default: warning(KQMSG_SUBQUERY_OPERATOR, static_cast<int>(block->number)); return kFailed;
  }
}

// Each element of a value through an output conversion, the marks kept.
std::string converted(STR value, STR code) {
  std::string out;
  int32_t start = 0;
  for (int32_t i = 0; i <= value.length; ++i) {
    if (i < value.length && !is_mark(value.data[i])) continue;
    const STR e{i - start, value.data + start};
    int32_t status = 0;
    const STR r = e.length > 0 && !is_null(e) ? oconv(e, code, &status) : e;
    out += text(r);
    if (i < value.length) out += static_cast<char>(value.data[i]);
    start = i + 1;
  }
  return out;
}

// A value of the block's first output column in the form the outer value
// has: a numeric column with a conversion gives its external form.
STR outer_form(const queryblock *block, STR v) {
  const outcol *c = block->outcols;
  const exprnode *e = c != nullptr ? c->expression : nullptr;
  if (e != nullptr && e->numeric && !e->needs_conv && e->sqltype != TYPE_INTEGER) {
    const int32_t n = ConvPrefixLength(e->conversion);
    if (n > 0) {
      const std::string out = converted(v, STR{n, e->conversion.data});
      release(v);
      v = owned(out);
    }
  }
  return v;
}

// The row's value: the first output column of the block.
STR first_output(queryblock *block) {
  const outcol *c = block->outcols;
  if (c == nullptr) return STR{0, nullptr};
  STR v{0, nullptr};
  if (c->expression != nullptr) v = EvalExpr(block, c->column, c->expression, 0, 0, 0);
  else if (c->column != nullptr) v = EvalColumn(block, c->column, nullptr, 0, 0);
  return outer_form(block, v);
}

} // namespace

extern "C" {

KQ_EXPORT int HasSqlNull(int32_t length, const unsigned char *bytes) {
  int32_t start = 0;
  for (int32_t i = 0; i <= length; ++i) {
    if (i < length && !is_mark(bytes[i])) continue;
    if (i - start == 1 && bytes[start] == SQLNULL_BYTE) return 1;
    start = i + 1;
  }
  return 0;
}

KQ_EXPORT int CollectTreeValues(mvcompare_fn cmp, STR value, subqstate *st, int justification) {
  const int mode = justification == 'L' ? 0 : justification == 'R' ? 1 : justification;
  int result = 0;
  for (const STR e : elements(value)) {
    if (is_null(e)) {
      st->tree.null_seen = 1;
      continue;
    }
    int dup = 0;
    result = InsRoot(cmp, e.length, copy_bytes(e), &st->tree.root, mode, &dup, 0, nullptr);
    if (result < 0) return result;
  }
  return result;
}

KQ_EXPORT int UpdateExtreme(mvcompare_fn cmp, subqstate *st, STR value, int justification, int which) {
  const bool row_null = HasSqlNull(value.length, value.data) != 0;
  const bool null_seen = row_null || st->extreme == SUBQ_HELD_NULL;
  // The extreme of the rows so far without its null mark: none while only
  // nulls came.
  std::string held = st->extreme != 0 ? text(st->collected) : std::string();
  bool have_held = st->extreme != 0;
  if (st->extreme == SUBQ_HELD_NULL) {
    const std::string mark = with_null_mark(std::string());
    if (held == text(Sqlnulstr)) {
      have_held = false;
      held.clear();
    } else if (held.size() >= mark.size() && held.compare(held.size() - mark.size(), mark.size(), mark) == 0) {
      held.resize(held.size() - mark.size());
    }
  }
  // A row's value that is not null goes on moving the extreme after a
  // null: the null only marks it, so that a comparison the extreme does
  // not decide is unknown.
  std::string extreme;
  if (row_extreme(cmp, value, justification, which, &extreme)) {
    const int order = have_held ? cmp(view(extreme), view(held), justification) : 0;
    if (!have_held || (which == SUBQ_MINIMUM ? order < 0 : order > 0)) held = extreme;
    have_held = true;
  }
  set_collected(st, !have_held ? text(Sqlnulstr) : null_seen ? with_null_mark(held) : held);
  st->extreme = null_seen ? SUBQ_HELD_NULL : SUBQ_HELD;
  return row_null ? 1 : 0;
}

KQ_EXPORT int SubqueryRowStep(queryblock *block, subqstate *st, const STR *given) {
  if (st->op == SUBQ_OP_EXISTS) {
    st->outcome = 1;
    return kStop;
  }
  STR v = given != nullptr ? owned(*given) : first_output(block);
  if (v.length <= 0) {
    release(v);
    v = owned(Sqlnulstr);
  }
  struct Release {
    STR *s;
    ~Release() { release(*s); }
  } keep{&v};
  if (st->distinct && seen_before(st, v)) return kGoOn;
  if (st->op == SUBQ_OP_IN) {
    if (CollectTreeValues(st->cmp, v, st, st->justification) < 0) return kFailed;
    st->outcome = 1;
    return kGoOn;
  }
  switch (st->quantifier) {
  case 0:
    if (st->extreme != 0) {
      warning(KQMSG_SUBQUERY_ROWS);
      return kFailed;
    }
    st->extreme = SUBQ_HELD;
    set_collected(st, text(v));
    st->outcome = 1;
    return kGoOn;
  case SUBQ_ALL: return step_all(block, st, v);
  case SUBQ_ANY: return step_any(block, st, v);
  default: warning(KQMSG_SUBQUERY_OPERATOR, static_cast<int>(block->number)); return kFailed;
  }
}

KQ_EXPORT int SubqueryResultRow(queryblock *block, STR record) {
  // The answer is the row's first field, the block's first output column.
  int32_t end = 0;
  while (end < record.length && record.data[end] != AM)
    ++end;
  STR v = outer_form(block, owned(STR{end, record.data}));
  struct Release {
    STR *s;
    ~Release() { release(*s); }
  } keep{&v};
  ++block->output_rows;
  return SubqueryRowStep(block, SubqueryState(block), &v);
}

KQ_EXPORT void FreeValueTree(valuetree *tree) {
  FreeRoot(&tree->root);
  tree->null_seen = 0;
}

KQ_EXPORT void FreeSubqueryState(subqstate *st) {
  release(st->left);
  release(st->collected);
  FreeValueTree(&st->tree);
  FreeRoot(&st->seen);
}

} // extern "C"
