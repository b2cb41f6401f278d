// The row loop's test of a block's criteria for its current row.
#pragma once

#include <bit>
#include <cstdint>

#include "criterion_direct.h"
#include "velmora/query_block.h"
#include "velmora/query_eval.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::query {

// Whether the current row meets the criteria tree (1) or not (0), as
// EvalCriteria(block, tree, 1, 0, 0, &unknown, 0, 1) answers it: the
// verdicts shared leaves kept for the last row forgotten, then the whole
// row tested. Outside SQL the walk starts here, without the general entry's
// steps.
int row_criteria(queryblock *block, prednode *tree);

// The kinds of a row plan's step.
enum class RowStep : int16_t { Leaf = 1, And, Or, Not, True, False };

// Whether the block's criteria have a flat plan for the rows of t that a
// scan outside SQL fetches now: every leaf a whole plain field of t against
// one constant with a direct test, joined by AND, OR and NOT, and no leaf
// keeping a verdict for others. The plan is made again when `fresh` (a scan
// starting) or when it was made for another tree or table; its leaves are
// checked at each call. A row the plan answers is answered as the criteria
// walk answers it (the same leaves in the same order, leaving the same
// justification flag behind).
bool row_plan_ready(queryblock *block, const tableref *t, bool fresh);

// The last field a row plan may read.
constexpr int kPlanMostFields = 32;

// The bounds of a record's first fields, found in one pass that stops at
// the last field a plan reads.
class PlanFields {
public:
  // Notes fields 1 to last (at most kPlanMostFields) of rec.
  [[gnu::always_inline]] void read(STR rec, int last) {
    data_ = rec.data;
    const int32_t length = rec.data != nullptr && rec.length > 0 ? rec.length : 0;
    int found = 0; // the field marks noted: ends_[1] to ends_[found]
    int32_t at = 0;
#if defined(__SSE2__)
    const __m128i marks = _mm_set1_epi8(static_cast<char>(AM));
    auto marks16 = [&](const unsigned char *p) {
      return static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), marks)));
    };
    for (; length - at >= 16; at += 16)
      for (unsigned m = marks16(data_ + at); m != 0; m &= m - 1) {
        ends_[++found] = at + std::countr_zero(m);
        if (found == last) return done(found);
      }
    if (at < length && length >= 16) {
      // The bytes left, read in the 16 that end the record.
      for (unsigned m = marks16(data_ + length - 16) >> (at - (length - 16)); m != 0; m &= m - 1) {
        ends_[++found] = at + std::countr_zero(m);
        if (found == last) return done(found);
      }
      at = length;
    }
#endif
    for (; at < length; ++at)
      if (data_[at] == AM) {
        ends_[++found] = at;
        if (found == last) return done(found);
      }
    // The record's end closes the field after the last mark.
    ends_[found + 1] = length;
    done(found + 1);
  }
  // Field n (1 to the last read) in place; empty (no bytes) when the record
  // has fewer fields or the field is empty.
  [[gnu::always_inline]] STR field(int n) const {
    if (n > fields_) return STR{0, nullptr};
    const int32_t from = n == 1 ? 0 : ends_[n - 1] + 1;
    const int32_t len = ends_[n] - from;
    return len > 0 ? STR{len, const_cast<unsigned char *>(data_) + from} : STR{0, nullptr};
  }

private:
  void done(int fields) { fields_ = fields; }
  const unsigned char *data_ = nullptr;
  int fields_ = 0;
  int32_t ends_[kPlanMostFields + 2];
};

namespace plan_detail {

// A plan's leaf against a field's value v, as direct_test answers it: an
// equality of texts in byte order decided by the lengths and then the
// bytes, any other test by direct_test.
[[gnu::always_inline]] inline int leaf_answer(const prednode *leaf, STR v) {
  if (leaf->direct_kind != kDirectText || leaf->compare != CMP_EQ || direct_collates()) return direct_test(leaf, v);
  if (v.length == 1 && v.data[0] == SQLNULL_BYTE) return kDirectUnknown;
  const int32_t n = leaf->value.length > 0 ? leaf->value.length : 0;
  if ((v.length > 0 ? v.length : 0) != n) return kDirectFalse;
  for (int32_t i = 0; i < n; ++i)
    if (v.data[i] != leaf->value.data[i]) return kDirectFalse;
  return kDirectTrue;
}

// The truth of the subtree at step i, as the criteria walk gives it
// (numbered as the direct test answers).
inline int step_truth(const rowplan &plan, int i, const PlanFields &fields) {
  const rowstep &s = plan.steps[i];
  switch (static_cast<RowStep>(s.kind)) {
  case RowStep::Leaf:
    Evaljust = s.just;
    return leaf_answer(s.leaf, fields.field(s.field));
  case RowStep::True: return kDirectTrue;
  case RowStep::False: return kDirectFalse;
  case RowStep::Not: {
    const int a = step_truth(plan, i + 1, fields);
    return a == kDirectUnknown ? a : a == kDirectTrue ? kDirectFalse : kDirectTrue;
  }
  case RowStep::And: {
    const int a = step_truth(plan, i + 1, fields);
    if (a == kDirectFalse) return a;
    const int b = step_truth(plan, plan.steps[i + 1].next, fields);
    if (b == kDirectFalse) return b;
    return a == kDirectTrue ? b : kDirectUnknown;
  }
  case RowStep::Or: {
    const int a = step_truth(plan, i + 1, fields);
    if (a == kDirectTrue) return a;
    const int b = step_truth(plan, plan.steps[i + 1].next, fields);
    return b == kDirectFalse && a == kDirectUnknown ? kDirectUnknown : b;
  }
  }
  return kDirectFalse;
}

} // namespace plan_detail

// Whether the record passes the block's ready plan.
[[gnu::always_inline]] inline bool row_plan_passes(const rowplan &plan, STR record, PlanFields &fields) {
  fields.read(record, plan.last_field);
  if (plan.conjunction == 0) return plan_detail::step_truth(plan, 0, fields) == kDirectTrue;
  // Every connective an AND (the plan keeps only the other steps): the
  // leaves in order up to the first false one.
  bool all_true = true;
  for (int i = 0; i < plan.steps_used; ++i) {
    const rowstep &s = plan.steps[i];
    if (s.kind != static_cast<int16_t>(RowStep::Leaf)) {
      if (s.kind == static_cast<int16_t>(RowStep::False)) return false;
      continue;
    }
    Evaljust = s.just;
    const int t = plan_detail::leaf_answer(s.leaf, fields.field(s.field));
    if (t == kDirectFalse) return false;
    all_true = all_true && t == kDirectTrue;
  }
  return all_true;
}

} // namespace velmora::query
