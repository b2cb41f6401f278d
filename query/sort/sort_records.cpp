// The sort records of dispatched rows: BuildSortRecord builds one record
// per row (one per selected value or subvalue position when keys explode,
// BY.EXP) and hands each to the sort with qinsert; QueueSortItem, the
// dispatcher's call, builds them over the block's sort keys.
//
// A record: each key's value (for an exploding key its element at the
// position) followed by a field mark; a segment mark; the payload:
//   - SQL (kinds other than SELECT and SSELECT): the row signature, two
//     newlines and its length + 2 in four little-endian bytes;
//   - SELECT or SSELECT with output columns: a segment mark and the value
//     of each column (Pick syntax: each value and subvalue, or the element
//     and the position suffix), then a newline;
//   - a listing of one table whose rows are not exploded, when the report
//     needs the record and its sentence's ending reports the sorted rows
//     (ROWS_CARRIABLE): the row itself, so that no
//     record is read again after the sort: the id's length (four bytes,
//     big-endian) and the id, a byte saying whether the record follows,
//     and then its length and the record; the payload's length in four
//     little-endian bytes ends the item;
//   - any other sentence: a segment mark, the first table's record id and,
//     with exploding keys, the position suffix, then a newline.
// The position suffix: a value mark, the value position, a subvalue mark,
// the exploded field number, a value mark and the subvalue position when
// the value has two or more subvalues, else "0".
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "column_text.h"
#include "exec/row_internal.h"
#include "query_internal.h"
#include "sorted_items.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/report_layout.h"
#include "velmora/select.h"

namespace velmora::query {
namespace {

using namespace cols;

constexpr char kFieldMark = static_cast<char>(AM);
constexpr char kSegmentMark = static_cast<char>(SM);
constexpr char kValueMark = static_cast<char>(VM);
constexpr char kSubvalueMark = static_cast<char>(SVM);
constexpr char kNewline = '\n';
// The record buffer starts at this size and grows by what is needed and
// this much again.
constexpr size_t kBufferStep = 128;

// The elements of a value: its values (split at value marks) and each
// value's subvalues.
std::vector<std::string> values_of(const std::string &v) {
  return split(field(v, 1), VM);
}

std::vector<std::string> subvalues_of(const std::string &v, int vpos) {
  const std::vector<std::string> vals = values_of(v);
  if (vpos < 1 || static_cast<size_t>(vpos) > vals.size()) return {std::string()};
  return split(vals[static_cast<size_t>(vpos - 1)], SVM);
}

// The element at (1, vpos, spos).
std::string element(const std::string &v, int vpos, int spos) {
  const std::vector<std::string> subs = subvalues_of(v, vpos);
  if (spos < 1 || static_cast<size_t>(spos) > subs.size()) return std::string();
  return subs[static_cast<size_t>(spos - 1)];
}

int subvalue_count(const std::string &v, int vpos) {
  return std::max<int>(1, static_cast<int>(subvalues_of(v, vpos).size()));
}

std::string value_of(queryblock *block, outcol *k) {
  if (k->column == nullptr) return std::string();
  // A key given by its position in the select list whose output column is
  // an operator's is that expression: the block's column of an expression
  // holds no value of its own.
  exprnode *e = k->expression;
  if (e == nullptr && k->output != nullptr && k->output->expression != nullptr &&
      k->output->expression->node_class == EXPR_CLASS_OPERATOR)
    e = k->output->expression;
  return text(EvalColumn(block, k->column, e, 0, 1));
}

// Hands one record to the sort; the record buffer is the sort's from now.
void insert(const std::string &record, size_t &capacity) {
  capacity = std::max(capacity, record.size());
  auto *buf = static_cast<unsigned char *>(KQmalloc(capacity + 1));
  if (buf == nullptr) fatal(KQMSG_NO_MEMORY);
  std::memcpy(buf, record.data(), record.size());
  qinsert(static_cast<int32_t>(record.size()), buf);
}

// The sorted rows of a join come out as record-list rows: the output list
// gets the header of the block's tables (the sort then copies each row
// whole, and the report reads the rows back by that header), and it is the
// record list the sorted output reports.
void sorted_rows_list(CompileContext &cx, const queryblock *block) {
  sellist *out = Outselptr;
  if (out == nullptr) return;
  if (out->sl_hdr == nullptr) {
    const std::string header = record_list_header(block);
    out->sl_hdr = static_cast<unsigned char *>(KQmalloc(header.size()));
    std::memcpy(out->sl_hdr, header.data(), header.size());
    out->sl_hdrlen = static_cast<int32_t>(header.size());
    out->sl_flags |= SEL_FLAG_RECORDS;
  }
  stmthdr *h = cx.stmt->header;
  h->record_list = h->output_list != nullptr ? h->output_list : out;
}

bool reads_record_for_output(const tableref *t) {
  return t != nullptr && t->needs[0] == 0 && (t->column_record || t->needs[1] || t->needs[2]);
}

// Whether the sorted rows of a listing carry themselves through the sort:
// one table, rows not exploded, a report that reads each row's record
// (which the sorted pass would otherwise read again by key). Rows of a
// REFORMAT, a T.DUMP or an item listing, of a unique sort and of
// association rows go by id, as before.
bool carries_rows(CompileContext &cx, const queryblock *block, const stmthdr *h, bool exploding) {
  const tableref *t = block->tables;
  const bool listing = h->kind == STMT_LIST || h->kind == STMT_SORT || h->kind == STMT_SUM_STAT;
  return listing && !exploding && h->rows_carried != ROWS_NOT_CARRIED && (h->flags & HDR_SORTED) &&
         t != nullptr && t->next == nullptr && t->fd != nullptr && block->union_tree == nullptr &&
         block->grouping == 0 && block->assoc_count == 0 && sortunique == 0 && cx.parse.ItemList == 0 &&
         (t->reread_sorted || t->column_record || t->whole_item);
}

void put_be32(std::string &out, std::size_t n) {
  unsigned char b[4];
  velmora::store_be32(b, static_cast<uint32_t>(n));
  out.append(reinterpret_cast<const char *>(b), sizeof b);
}

// The carried row of t: its id and, when its record was read whole for
// the row (outside a transaction, whose reads go through its own cache),
// the record.
void put_carried_row(const tableref *t, std::string &record) {
  const std::size_t start = record.size();
  const int32_t k = t->row_key.length > 0 ? t->row_key.length : 0;
  put_be32(record, static_cast<std::size_t>(k));
  if (k > 0) record.append(reinterpret_cast<const char *>(t->row_key.data), static_cast<std::size_t>(k));
  const bool whole = TX_active == nullptr && t->needs[0] != 0 && t->row_record.data != nullptr &&
                     t->fd->fd_type != FT_PARTITIONED && t->fd->fd_type != FT_TYPE41;
  record += whole ? '\1' : '\0';
  if (whole) {
    const int32_t n = t->row_record.length > 0 ? t->row_record.length : 0;
    put_be32(record, static_cast<std::size_t>(n));
    if (n > 0) record.append(reinterpret_cast<const char *>(t->row_record.data), static_cast<std::size_t>(n));
  }
  unsigned char len[4];
  velmora::store_le32(len, static_cast<uint32_t>(record.size() - start));
  record.append(reinterpret_cast<const char *>(len), sizeof len);
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT int BuildSortRecord(queryblock *block, outcol *keys) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  const stmthdr *h = cx.stmt->header;
  const bool list_kind = h->kind == STMT_SSELECT || h->kind == STMT_SELECT;
  tableref *first = block->tables;
  if (list_kind && block->outcols != nullptr && reads_record_for_output(first)) {
    int status = 0;
    KQfree(first->record_buf.data);
    first->record_buf = DBread(first->fd, first->row_key, &status);
    first->row_record = first->record_buf;
    first->needs[0] = 1;
  }
  const bool pick = cx.lex.LexPickSyntax != 0;
  // The exploding keys' values, evaluated once for the row.
  std::vector<std::string> slots;
  int n = 1, m = 1, field_number = 0;
  bool exploding = false;
  std::string first_exploding;
  if (!cx.sql_mode) {
    for (outcol *k = keys; k != nullptr; k = k->next) {
      if (!k->explode) continue;
      std::string v = value_of(block, k);
      if (!exploding) {
        exploding = true;
        first_exploding = v;
        const coldesc *c = k->column;
        field_number = c != nullptr ? c->loc : 0;
        if (field_number == 0 && c != nullptr && !empty(c->correl)) field_number = -1;
      }
      n = std::max<int>(n, static_cast<int>(values_of(v).size()));
      slots.push_back(std::move(v));
    }
    if (exploding && n == 1) m = subvalue_count(first_exploding, 1);
  }
  size_t capacity = kBufferStep;
  int vpos = 0, spos = 0;
  int limit_m = exploding ? 0 : 1;
  for (;;) {
    if (!exploding) {
      vpos = 1;
    } else if (spos >= limit_m) {
      ++vpos;
      spos = 0;
      limit_m = subvalue_count(first_exploding, vpos);
      if (n == 1) limit_m = m;
    }
    ++spos;
    const bool last = vpos >= n && spos >= limit_m;
    if (exploding && block->when != nullptr) {
      int unknown = 0;
      if (EvalCriteria(block, block->when, 1, vpos, spos, &unknown, 0, 1) == 0) {
        if (last) return 0;
        continue;
      }
    }
    std::string record;
    record.reserve(capacity);
    size_t slot = 0;
    for (outcol *k = keys; k != nullptr; k = k->next) {
      if (k->explode && exploding)
        record += element(slots[slot++], vpos, spos);
      else
        record += value_of(block, k);
      record += kFieldMark;
    }
    record += kSegmentMark;
    std::string suffix;
    if (exploding) {
      suffix += kValueMark;
      suffix += std::to_string(vpos);
      suffix += kSubvalueMark;
      suffix += std::to_string(field_number);
      suffix += kValueMark;
      suffix += subvalue_count(first_exploding, vpos) >= 2 ? std::to_string(spos) : std::string("0");
    }
    // The rows of a join are kept whole (a record-list row of every
    // table's key), as are a view's (its row travels with its key); one
    // table's row is its record id, as in a sentence.
    const bool view_rows = first != nullptr && first->fd != nullptr && first->fd->fd_type == FT_TYPE41;
    if (cx.sql_mode && !list_kind && first != nullptr && (first->next != nullptr || view_rows)) {
      std::string row;
      if (!record_list_row(block, row)) return KQMSG_ID_TOO_LONG;
      sorted_rows_list(cx, block);
      ++StmtRecordCount;
      record += row;
      record += "\n\n";
      unsigned char len[4];
      velmora::store_le32(len, static_cast<uint32_t>(row.size() + 2));
      record.append(reinterpret_cast<const char *>(len), 4);
      insert(record, capacity);
      return 0;
    }
    bool dropped = false;
    if (list_kind && block->outcols != nullptr) {
      for (outcol *c = block->outcols; c != nullptr && !dropped; c = c->next) {
        const std::string v = c->column != nullptr ? text(EvalColumn(block, c->column, c->expression, 0, 1)) : "";
        const bool skip_empty = c->nonulls != 0;
        if (skip_empty && v.empty()) {
          dropped = true;
          break;
        }
        if (!pick) {
          const std::string e = exploding ? element(v, vpos, spos) : field(v, 1);
          if (skip_empty && e.empty()) {
            dropped = true;
            break;
          }
          record += kSegmentMark;
          record += e;
        } else if (!exploding) {
          int appended = 0;
          for (const std::string &val : values_of(v))
            for (const std::string &sub : split(val, SVM)) {
              if (skip_empty && sub.empty()) continue;
              record += kSegmentMark;
              record += sub;
              ++appended;
            }
          if (appended > 0) StmtRecordCount += appended - 1;
        } else {
          record += kSegmentMark;
          record += element(v, vpos, spos);
          record += suffix;
        }
        ++StmtRecordCount;
      }
      record += kNewline;
    } else if (carries_rows(cx, block, h, exploding)) {
      record += kSegmentMark;
      put_carried_row(first, record);
      cx.stmt->header->rows_carried = ROWS_CARRIED;
      ++StmtRecordCount;
    } else {
      record += kSegmentMark;
      record += text(first != nullptr ? first->row_key : STR{0, nullptr});
      record += suffix;
      record += kNewline;
      ++StmtRecordCount;
    }
    if (!dropped) insert(record, capacity);
    if (last) return 0;
    capacity = std::max(capacity, record.size() + kBufferStep);
  }
}

KQ_EXPORT int QueueSortItem(queryblock *block) {
  return BuildSortRecord(block, block->sortkeys);
}

} // extern "C"

namespace velmora::query {

bool carried_row(STR item, CarriedRow &row) {
  if (item.length < 4 || item.data == nullptr) return false;
  const unsigned char *end = item.data + item.length - 4;
  const std::size_t n = load_le32(end);
  if (n > static_cast<std::size_t>(end - item.data) || n < 5) return false;
  const unsigned char *p = end - n;
  const std::size_t k = load_be32(p);
  p += 4;
  if (k + 1 > static_cast<std::size_t>(end - p)) return false;
  row.id = STR{static_cast<int32_t>(k), const_cast<unsigned char *>(p)};
  p += k;
  row.has_record = *p++ != 0;
  row.record = STR{0, nullptr};
  if (!row.has_record) return p == end;
  if (end - p < 4) return false;
  const std::size_t r = load_be32(p);
  p += 4;
  if (r != static_cast<std::size_t>(end - p)) return false;
  row.record = STR{static_cast<int32_t>(r), const_cast<unsigned char *>(p)};
  return true;
}

} // namespace velmora::query
