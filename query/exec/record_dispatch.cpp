// The per-record dispatcher: each candidate row of a block passes its
// criteria and the sampling count, and then goes where the statement kind
// sends it (counted, added to the output list, totalled, searched,
// checksummed, dumped, queued for sorting, reported). Beside it the small
// accumulating actions: column totals, SEARCH's string search, the WHEN
// flags of SQL blocks and CHECK.SUM's checksum.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "query_internal.h"
#include "row_criteria.h"
#include "row_internal.h"
#include "sql_grouping.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_eval.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/query_tape.h"
#include "velmora/vdesc.h"

// The statement layer's row actions of INSERT ... SELECT, DELETE and
// UPDATE (weak: null until the layer is linked) and the grouping step.
extern "C" int DMLRowAction(queryblock *block, int kind) __attribute__((weak));

namespace velmora::query {
namespace {

std::string text(STR s) {
  return s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                                           : std::string();
}

// Reads the current record of the block's first table when it has not been
// read and the given need asks for it; false when it is missing.
bool read_when_needed(queryblock *block, int need) {
  tableref *t = block->tables;
  if (t == nullptr) return true;
  if (t->needs[0] != 0 || t->needs[need] == 0) return true;
  KQfree(t->record_buf.data);
  t->record_buf = STR{0, nullptr};
  int status = 0;
  t->record_buf = DBread(t->fd, t->row_key, &status);
  t->row_record = t->record_buf;
  if (status & 1) return false;
  t->needs[0] = 1;
  return true;
}

// A copy of s in the variable, as str_store makes it; the block the
// variable already owns is reused when it can hold s (known without a size
// query when it holds a text as long).
void store_text(STR s, vdesc *v) {
  const int32_t len = s.length > 0 ? s.length : 0;
  if (v->type == VD_STRING && v->owns && v->w1.data != nullptr && len > 0 &&
      (len <= v->w0.len || velmora::block_capacity(v->w1.data) >= static_cast<size_t>(len))) {
    std::memmove(v->w1.data, s.data, static_cast<size_t>(len));
    str_store(STR{len, v->w1.data}, v, 1); // the block it owns, adopted again
    return;
  }
  rel_var(v);
  str_store(s, v, 0);
}

void set_id_and_record(const tableref *t) {
  store_text(t->row_key, &ATvar[AT_ID]);
  store_text(t->row_record, &ATvar[AT_RECORD]);
}

// Adds an output value to the list, each subvalue apart when exploding.
void add_value(sellist *list, STR v) {
  SELadd(list, v.length, v.data);
  ++StmtRecordCount;
}

// The selection step of SELECT and SSELECT.
int select_row(CompileContext &cx, queryblock *block, sellist *list, tableref *t) {
  stmthdr *h = cx.stmt->header;
  if (h->search_flags & SEARCH_ON) {
    if (SearchRecord(t->row_key, t->row_record, list) != 1) return 0;
  }
  if (block->outcols == nullptr) {
    SELadd(list, t->row_key.length, t->row_key.data);
    return 0;
  }
  t->needs[1] = 1;
  read_when_needed(block, 1);
  --StmtRecordCount;
  std::string joined;
  int n = 0;
  for (outcol *c = block->outcols; c != nullptr; c = c->next, ++n) {
    coldesc *col = c->ref != nullptr ? c->ref->column : nullptr;
    if (col == nullptr) continue;
    STR v = EvalColumn(block, col, nullptr, 0, 1);
    if (!cx.sql_mode || block->outcols->next == nullptr) {
      add_value(list, v);
    } else {
      if (n > 0) joined += static_cast<char>(TM);
      joined += text(v);
    }
  }
  if (cx.sql_mode && block->outcols->next != nullptr)
    add_value(list, STR{static_cast<int32_t>(joined.size()), reinterpret_cast<unsigned char *>(joined.data())});
  return 0;
}

// Every other kind: the record's action.
int record_action(CompileContext &cx, queryblock *block, tableref *t) {
  const int kind = cx.stmt->header->kind;
  t->needs[1] = 1;
  if (!read_when_needed(block, 1)) return 0;
  set_id_and_record(t);
  switch (kind) {
  case STMT_TDUMP:
    DumpRecord(block, t->row_key, t->row_record);
    return 0;
  case STMT_INSERT_SELECT:
  case STMT_DELETE:
  case STMT_UPDATE:
    if (DMLRowAction != nullptr && DMLRowAction(block, kind) != 0) return -1;
    return 0;
  case STMT_CHECKSUM:
    RecordChecksum(block);
    return 0;
  default:
    // A statement of the statement layer takes its rows itself.
    if (cx.sql_mode && cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & SQLSTMT_LAYER))
      return StmtDeliverRow(cx.stmt, STR{0, nullptr});
    ReportRow(block, STR{0, nullptr});
    return 0;
  }
}

int count_of(const std::string &record, const std::string &s) {
  return !s.empty() && record.find(s) != std::string::npos ? 1 : 0;
}

int dispatch_selected_row(velmora::query::CompileContext &cx, queryblock *block, sellist *list);

} // namespace
} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" {

KQ_EXPORT int RecordDispatch(queryblock *block, sellist *list) {
  auto &cx = velmora::query::compile_context();
  // A correlated sub-query runs again for this row.
  if (cx.sql_mode) ResetSubqueryMarks(block->where);
  // A row the fetch found to pass the block's plan of these criteria is
  // not tested again.
  const bool passed = block->row_plan.passed != 0 && block->row_plan.tree == block->where;
  block->row_plan.passed = 0;
  if (block->where != nullptr && !passed && row_criteria(block, block->where) == 0) return 0;
  return dispatch_selected_row(cx, block, list);
}

} // extern "C"

namespace velmora::query {
namespace {

// A row the criteria kept: sampled, then taken by the statement's kind. Kept
// out of line so that a row the criteria reject costs only their test.
[[gnu::noinline]] int dispatch_selected_row(CompileContext &cx, queryblock *block, sellist *list) {
  tableref *t = block->tables;
  const int32_t period = block->sample_interval > 0 ? block->sample_interval : 1;
  if (++block->sample_counter >= period) block->sample_counter = 0;
  if (block->sample_counter != 0) return 0;
  if (cx.sql_mode) {
    if (DMLRowIsolationLock(block, 1) != 0) {
      // A lock conflict met without waiting abandons the run with 950251.
      if (lock_aborted()) {
        set_lock_aborted(false);
        return KQMSG_ENGINE_FAILURE_FIRST;
      }
      fatal(KQMSG_LOCK_REFUSED);
    }
    if (block->grouping == 0) ComputeWhenFlags(block);
    else block->when_state = 2;
  }
  // A sub-query's row goes to its comparison: 1 when the answer is
  // decided and the sub-query can stop.
  if (block->subq != nullptr && block->parent != nullptr && block->grouping == 0 &&
      !(block->result_list & GROUP_HAS_GROUP_BY)) {
    if (t != nullptr) t->needs[1] = 1;
    if (!read_when_needed(block, 1)) return 0;
    ++block->output_rows;
    return SubqueryRowStep(block, block->subq, nullptr);
  }
  const stmthdr *h = cx.stmt->header;
  const int kind = h->kind;
  int result = 0;
  if (block->grouping != 0 || (block->result_list & GROUP_HAS_GROUP_BY)) {
    // A grouped block's row goes to its group (or the group sort).
    if (t != nullptr) t->needs[2] = 1;
    if (!read_when_needed(block, 2)) return 0;
    if (GroupDispatchRow(block) != 0) return -1;
  } else if (!(h->flags & HDR_SORTED)) {
    if (kind == STMT_COUNT) {
      ++StmtRecordCount;
      ++block->output_rows;
      return 0;
    }
    ++StmtRecordCount;
    if (t == nullptr) return 0;
    if (h->flags & HDR_PERCENT) {
      // The rows are collected first: the report lists them from the list
      // once the totals the percentages are taken of are known.
      SELadd(list, t->row_key.length, t->row_key.data);
      if (read_when_needed(block, 1)) AccumulateTotals(block);
      ++block->output_rows;
      return 0;
    }
    if (kind == STMT_SELECT || kind == STMT_SSELECT) {
      if (list != nullptr) select_row(cx, block, list, t);
    } else {
      result = record_action(cx, block, t);
      if (result != 0) return result;
    }
  } else {
    if (t != nullptr) t->needs[2] = 1;
    if (read_when_needed(block, 2)) {
      QueueSortItem(block);
      if (h->flags & HDR_PERCENT) AccumulateTotals(block);
    }
  }
  ++block->output_rows;
  return 0;
}

} // namespace
} // namespace velmora::query

extern "C" {

KQ_EXPORT void AccumulateTotals(queryblock *block) {
  for (outcol *c = block->outcols; c != nullptr; c = c->next) {
    coldesc *column = c->column != nullptr ? c->column : c->ref != nullptr ? c->ref->column : nullptr;
    if (!(c->total || c->percent) || column == nullptr) continue;
    const std::string v = text(EvalColumn(block, column, nullptr, 0, 1));
    size_t start = 0;
    while (start <= v.size()) {
      size_t end = start;
      while (end < v.size() && static_cast<unsigned char>(v[end]) < 0xFB)
        ++end;
      const std::string piece = v.substr(start, end - start);
      if (!piece.empty()) {
        char *stop = nullptr;
        const double d = std::strtod(piece.c_str(), &stop);
        if (stop != nullptr && *stop == '\0') c->running += d;
      }
      start = end + 1;
    }
  }
}

KQ_EXPORT int SearchRecord(STR id, STR record, sellist *list) {
  auto &cx = velmora::query::compile_context();
  stmthdr *h = cx.stmt->header;
  const std::string rec = text(record);
  const std::string key = text(id);
  std::string all = text(h->search_strings);
  std::string strings_text = all;
  std::vector<std::string> strings;
  for (size_t s = 0;;) {
    const size_t e = strings_text.find(static_cast<char>(AM), s);
    strings.push_back(strings_text.substr(s, e == std::string::npos ? std::string::npos : e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  if (!(h->search_flags & SEARCH_POSITIONS)) {
    int count = 0;
    for (const std::string &s : strings)
      count += count_of(rec, s);
    if ((h->search_flags & SEARCH_ALL) && count < static_cast<int>(strings.size())) count = 0;
    const bool keep = (h->search_flags & SEARCH_NO) ? count == 0 : count > 0;
    if (!keep) {
      --StmtRecordCount;
      return 0;
    }
    if (h->search_flags & SEARCH_PRINT) std::printf("%s\n", key.c_str());
    return (h->search_flags & SEARCH_NO_LIST) ? 0 : 1;
  }
  --StmtRecordCount;
  std::string entries;
  int entry_count = 0;
  int field = 1, value = 1;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < rec.size() && static_cast<unsigned char>(rec[end]) != AM && static_cast<unsigned char>(rec[end]) != VM)
      ++end;
    const std::string v = rec.substr(start, end - start);
    for (const std::string &s : strings) {
      if (count_of(v, s) == 0) continue;
      entries += key;
      entries += static_cast<char>(VM);
      entries += std::to_string(value);
      entries += static_cast<char>(SM);
      entries += std::to_string(field);
      entries += static_cast<char>(VM);
      entries += "0\n";
      ++entry_count;
    }
    if (end >= rec.size()) break;
    if (static_cast<unsigned char>(rec[end]) == AM) {
      ++field;
      value = 1;
    } else {
      ++value;
    }
    start = end + 1;
  }
  if (entry_count == 0) return 0;
  if (!(h->search_flags & SEARCH_NO_LIST) && list != nullptr) {
    entries.pop_back();
    size_t s = 0;
    while (s <= entries.size()) {
      const size_t e = entries.find('\n', s);
      const std::string line = entries.substr(s, e == std::string::npos ? std::string::npos : e - s);
      SELadd(list, static_cast<int32_t>(line.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(line.data())));
      if (e == std::string::npos) break;
      s = e + 1;
    }
    StmtRecordCount += entry_count;
  }
  if (h->search_flags & SEARCH_PRINT) std::printf("%s\n", key.c_str());
  return 0;
}

} // extern "C"

namespace {

// The rows of an association slot's association in the current record:
// the most values any of its columns (the block's or its table's) holds.
int32_t association_rows(queryblock *block, const assocslot &a, int slot) {
  int32_t rows = 0;
  for (void *list : {block->columns, a.table != nullptr ? a.table->columns : nullptr}) {
    for (coldesc *c = static_cast<coldesc *>(list); c != nullptr; c = c->next) {
      const bool named = c->assoc.length == a.name.length && a.name.length > 0 &&
                         std::memcmp(c->assoc.data, a.name.data, static_cast<size_t>(a.name.length)) == 0;
      if (c->mv != 'M' || (c->assocslot != slot && !named)) continue;
      const STR v = EvalColumn(block, c, nullptr, 0, 1);
      int32_t values = v.length > 0 ? 1 : 0;
      for (int32_t k = 0; k < v.length; ++k)
        if (v.data[k] == VM) ++values;
      if (values > rows) rows = values;
    }
  }
  return rows;
}

} // namespace

extern "C" {

KQ_EXPORT int ComputeWhenFlags(queryblock *block) {
  block->when_state = 2;
  for (int i = 0; i < block->assoc_count && i < QB_ASSOC_MAX; ++i) {
    assocslot &a = block->assocs[i];
    if (a.predicate == nullptr) continue;
    a.row_count = association_rows(block, a, i + 1);
    const int32_t n = a.row_count > 0 ? a.row_count : 1;
    std::string flags;
    for (int32_t v = 1; v <= n; ++v) {
      int unknown = 0;
      const bool hit = EvalCriteria(block, static_cast<prednode *>(a.predicate), 1, v, 0, &unknown, 0, 1) != 0;
      if (v > 1) flags += static_cast<char>(VM);
      flags += hit ? '1' : '0';
      if (hit && i == 0) ++block->when_hits;
    }
    KQfree(a.row_flags.data);
    a.row_flags = STR{static_cast<int32_t>(flags.size()), static_cast<unsigned char *>(KQmalloc(flags.size()))};
    std::memcpy(a.row_flags.data, flags.data(), flags.size());
  }
  block->when_state = 1;
  return 0;
}

KQ_EXPORT int32_t ChecksumString(int32_t length, const unsigned char *bytes, int32_t *bits) {
  int32_t sum = 0;
  int32_t ones = 0;
  for (int32_t i = 0; i < length; ++i) {
    sum += static_cast<int32_t>(bytes[i]) * (i + 1);
    ones += std::popcount(static_cast<unsigned>(bytes[i]));
  }
  sum += 254 * (length + 1);
  if (bits != nullptr) *bits = ones + 7;
  return sum;
}

KQ_EXPORT int RecordChecksum(queryblock *block) {
  const tableref *t = block->tables;
  std::string data;
  const outcol *c = block->outcols;
  if (c != nullptr && c->ref != nullptr && c->ref->column != nullptr) {
    data = text(EvalColumn(block, c->ref->column, nullptr, 0, 1));
  } else if (t != nullptr) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(t->row_key.length + t->row_record.length + 7));
    std::string d = digits;
    data = d.substr(d.size() - 4) + text(t->row_key) + static_cast<char>(AM) + text(t->row_record);
  }
  int32_t bits = 0;
  const int32_t sum = ChecksumString(static_cast<int32_t>(data.size()),
                                     reinterpret_cast<const unsigned char *>(data.data()), &bits);
  block->checksum[0] += static_cast<int64_t>(data.size()) + 1;
  block->checksum[1] += sum;
  block->checksum[2] += bits;
  return bits;
}

} // extern "C"
