// CALCULATE'd columns (CALC): the column's I-descriptor runs with the TOTAL
// accumulator table pointing at the column's own accumulators, one array
// per TOTAL() of its code, indexed like the column totals. At a detail row
// (totals register 1) each TOTAL() leaves its row's value in element 0,
// which the report writer's rolls carry into the break levels with the
// column totals; at a break of level L (register L) each TOTAL() reads the
// total of its level, so an expression of totals (a ratio, a difference)
// is computed from the group's sums.
#include "report_internal.h"

#include "velmora/basic.h"
#include "velmora/query_columns.h"

namespace velmora::report {

namespace {

constexpr int kDetailRow = 1;

coldesc *calc_column(const Column &c) {
  if (c.oc->column != nullptr) return c.oc->column;
  return c.oc->ref != nullptr ? c.oc->ref->column : nullptr;
}

// The table is set for the evaluation and taken away after it, however it
// ends.
class AccumulatorTable {
public:
  explicit AccumulatorTable(Column &c) {
    std::vector<double *> &rows = c.calc_rows;
    rows.clear();
    for (std::vector<double> &a : c.calc_totals)
      rows.push_back(a.data());
    set_total_accumulators(rows.empty() ? nullptr : rows.data(), static_cast<int32_t>(rows.size()),
                           static_cast<int32_t>(c.totals.size()));
  }
  ~AccumulatorTable() { set_total_accumulators(nullptr, 0, 0); }
  AccumulatorTable(const AccumulatorTable &) = delete;
  AccumulatorTable &operator=(const AccumulatorTable &) = delete;
};

} // namespace

bool IsCalcColumn(const Column &c) {
  const coldesc *col = calc_column(c);
  return (c.aggs & Agg::Calc) && col != nullptr && col->icode != nullptr;
}

std::string EvalCalc(queryblock *block, Column &c, int level) {
  coldesc *col = calc_column(c);
  if (c.calc_totals.empty())
    c.calc_totals.assign(static_cast<size_t>(total_accumulators(col->icode)), std::vector<double>(c.totals.size()));
  STR v{0, nullptr};
  {
    AccumulatorTable table(c);
    ClearColumnValue(col);
    v = EvalColumn(block, col, c.oc->expression, level, 1);
  }
  std::string out = v.data != nullptr && v.length > 0 ? std::string(reinterpret_cast<const char *>(v.data), v.length)
                                                      : std::string();
  // A break's value is not the row's: the next reader evaluates again.
  if (level != kDetailRow) ClearColumnValue(col);
  return out;
}

void MoveCalcTotals(Column &c, int from, int to) {
  for (std::vector<double> &a : c.calc_totals) {
    if (from < 0 || to < 0 || static_cast<size_t>(std::max(from, to)) >= a.size()) continue;
    a[static_cast<size_t>(to)] += a[static_cast<size_t>(from)];
    a[static_cast<size_t>(from)] = 0;
  }
}

} // namespace velmora::report
