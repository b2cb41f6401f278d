// Fetch: one row of an executed statement per call, from its cursor, its
// collected rows or, for a UNION node, its operands; the row the engine
// hands over (StmtDeliverRow, StmtStoreRow) and its client form with the
// column map (StmtFormatRow), in the client's character set under NLS.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "column_text.h"
#include "exec/field_spans.h"
#include "query_internal.h"
#include "exec/row_internal.h"
#include "sql_call.h"
#include "sql_exec_internal.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/sql_execute.h"
#include "exec/sql_grouping.h"

// The collected row texts of a statement.
struct sqlrowstore {
  std::deque<std::string> rows;
  size_t next = 0;
};

namespace velmora::query {
namespace exec {

void store_row(sqlstmt *stmt, const unsigned char *bytes, int32_t length) {
  if (stmt->row_store == nullptr) stmt->row_store = new sqlrowstore;
  stmt->row_store->rows.emplace_back(reinterpret_cast<const char *>(bytes), length > 0 ? static_cast<size_t>(length) : 0);
}

bool stored_rows_at_end(const sqlstmt *stmt) {
  return stmt->row_store == nullptr || stmt->row_store->next >= stmt->row_store->rows.size();
}

bool next_stored_row(sqlstmt *stmt, STR *row) {
  if (stored_rows_at_end(stmt)) return false;
  const std::string &r = stmt->row_store->rows[stmt->row_store->next++];
  *row = STR{static_cast<int32_t>(r.size()), static_cast<unsigned char *>(KQmalloc(r.size() + 1))};
  if (!r.empty()) std::memcpy(row->data, r.data(), r.size());
  return true;
}

} // namespace exec

namespace {

using namespace exec;
using namespace cols;

// The row loop's next row of a cursor.
constexpr int kCursorNext = 0;
// Set-function codes whose results are never converted.
constexpr int kAvg = 507, kCount = 378, kCountStar = 522;
constexpr unsigned char kFieldMark = AM;
constexpr unsigned char kValueMark = VM;

void free_row(sqlstmt *stmt) {
  KQfree(stmt->row.data);
  stmt->row = STR{0, nullptr};
}

// The block of the row a fetch replaces, kept aside while the fetch runs
// so that the new row's text is built in it instead of a new block; what
// the fetch did not take is freed when it returns.
class RowSpare {
public:
  explicit RowSpare(sqlstmt *stmt) : stmt_(stmt) {
    KQfree(stmt->row_spare.data);
    const size_t room = block_capacity(stmt->row.data);
    if (room > 0 && room <= static_cast<size_t>(INT32_MAX)) {
      stmt->row_spare = STR{static_cast<int32_t>(room), stmt->row.data};
    } else {
      KQfree(stmt->row.data);
      stmt->row_spare = STR{0, nullptr};
    }
    stmt->row = STR{0, nullptr};
  }
  ~RowSpare() {
    KQfree(stmt_->row_spare.data);
    stmt_->row_spare = STR{0, nullptr};
  }
  RowSpare(const RowSpare &) = delete;
  RowSpare &operator=(const RowSpare &) = delete;

private:
  sqlstmt *stmt_;
};

// The kept block, handed to the new row's text (null when there is none).
STR take_spare(sqlstmt *stmt) {
  const STR block = stmt->row_spare;
  stmt->row_spare = STR{0, nullptr};
  return block;
}

// The leading code of a column's output conversion, as a view of the
// column's own text; empty when the column's value is given as it is.
STR conversion_of(const sqlstmt *stmt, const outcol *o) {
  const exprnode *e = o->expression;
  if (e != nullptr) {
    if (e->needs_conv) return STR{0, nullptr};
    if (e->sqltype == 'D' || e->sqltype == 'B' || e->sqltype == 'T') return STR{0, nullptr};
    if (e->set_function == kCount || e->set_function == kCountStar) return STR{0, nullptr};
    if (e->set_function == kAvg && e->sqltype == 'I') return STR{0, nullptr};
  }
  if (stmt->compiled->source != nullptr && (stmt->flags & (kLayer | kView))) return STR{0, nullptr};
  // A view's rows stay in their internal form: the view's dictionary
  // gives its columns the base columns' conversions, applied as the
  // reading statement shows them.
  if (stmt->flags & kView) return STR{0, nullptr};
  if (stmt->flags & kReportRows) return STR{0, nullptr};
  STR conv = e != nullptr ? e->conversion : STR{0, nullptr};
  if (empty(conv)) conv = o->conversion;
  if (empty(conv)) return STR{0, nullptr};
  if (const void *vm = std::memchr(conv.data, kValueMark, static_cast<size_t>(conv.length)))
    conv.length = static_cast<int32_t>(static_cast<const unsigned char *>(vm) - conv.data);
  return conv;
}

// True when client texts go through the connection's output map.
bool maps_client_text() {
  return NLSon != 0 && NLSsrv_opmap != nullptr;
}

// A text of the client row in the client's character set: through the
// connection's output map when NLS is on and one is set, else as it is.
std::string client_text(std::string value) {
  if (!maps_client_text() || value.empty()) return value;
  int error = 0;
  STR m = NLSSTRmap(static_cast<int>(value.size()), reinterpret_cast<const unsigned char *>(value.data()),
                    NLSsrv_opmap, &error, NLS_MAP_ALL);
  std::string out(reinterpret_cast<const char *>(m.data), static_cast<size_t>(m.length));
  KQfree(m.data);
  return out;
}

std::string output_value(const std::string &value, const std::string &code) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t vm = value.find(static_cast<char>(kValueMark), start);
    const std::string v = value.substr(start, vm == std::string::npos ? std::string::npos : vm - start);
    int32_t status = 0;
    // The result lies in the conversions' scratch buffers or in the value
    // itself (a group extraction gives a piece of it): copied, never freed.
    const STR r = oconv(view(v), view(code), &status);
    out += text(r);
    if (vm == std::string::npos) break;
    out += static_cast<char>(kValueMark);
    start = vm + 1;
  }
  return out;
}

// Bit strings are held as hexadecimal digits ending in a comma: the row
// carries the bytes they stand for.
std::string bits_to_bytes(const std::string &v) {
  std::string out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  size_t n = v.size();
  if (n > 0 && v[n - 1] == ',') --n;
  for (size_t i = 0; i < n; i += 2) {
    int b = digit(v[i]) << 4;
    if (i + 1 < n) b |= digit(v[i + 1]);
    out += static_cast<char>(b);
  }
  return out;
}

// A row text built in a block of the engine's heap, grown as columns are
// appended; the block is freed unless released to its owner.
class RowText {
public:
  RowText() = default;
  // Starts in a block the caller hands over, which holds capacity bytes.
  explicit RowText(STR block)
      : data_(block.data), capacity_(block.data != nullptr && block.length > 0 ? static_cast<size_t>(block.length) : 0) {}
  RowText(const RowText &) = delete;
  RowText &operator=(const RowText &) = delete;
  ~RowText() { KQfree(data_); }
  void append(const unsigned char *bytes, size_t n) {
    if (size_ + n + 1 > capacity_) grow(size_ + n + 1);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  // The text as an owned counted string (one byte more is allocated).
  STR release() {
    if (data_ == nullptr) grow(1);
    const STR out{static_cast<int32_t>(size_), data_};
    data_ = nullptr;
    return out;
  }

private:
  static constexpr size_t kFirstCapacity = 128;
  void grow(size_t need) {
    size_t capacity = capacity_ > 0 ? capacity_ * 2 : kFirstCapacity;
    while (capacity < need)
      capacity *= 2;
    auto *p = static_cast<unsigned char *>(KQrealloc(data_, capacity));
    if (p == nullptr) fatal(KQMSG_NO_MEMORY);
    data_ = p;
    capacity_ = capacity;
  }
  unsigned char *data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// An output column that names a plain field of the current row: its value
// read in place from the record (through spans), as evaluating the column
// would give it, without copying it into the column's descriptors. False
// for any other column, which is evaluated as usual.
bool field_of_record(const queryblock *c, const outcol *o, FieldSpans &spans, STR *out) {
  const exprnode *e = o->expression;
  if (e == nullptr || e->node_class != EXPR_CLASS_LEAF || e->kind != LEAF_COLUMN || e->set_function != 0 ||
      e->column == nullptr || e->sqltype == 'B')
    return false;
  if (c->grouping || c->result_list) return false;
  const coldesc *col = o->column;
  if (col->explode || col->assocslot != 0) return false;
  if (col->tref != nullptr && col->tref->outer != 0 && col->tref->row_state == TR_NO_ROW) return false;
  return field_in_place(e->column, spans, out);
}

bool read_collected(sqlstmt *stmt) {
  queryblock *c = stmt->compiled;
  if (stmt->flags & kRawRows) {
    STR row{0, nullptr};
    if (!next_stored_row(stmt, &row)) return false;
    stmt->row = row;
    return true;
  }
  sellist *l = stmt->result_list;
  if (l == nullptr) return false;
  for (;;) {
    for (queryblock *b = c; b != nullptr; b = b->next) {
      for (tableref *t = b->tables; t != nullptr; t = t->next)
        ClearColumnValues(static_cast<coldesc *>(t->columns));
      ClearColumnValues(static_cast<coldesc *>(b->columns));
    }
    if (l->sl_flags & SEL_FLAG_RECORDS) {
      if ((l->sl_rflags & 0x2) != 0) return false;
      int missing = 0;
      ReadListRow(c, 0, l, &missing);
      if (l->sl_rflags & 0x10) return false;
      if (missing) continue;
    } else {
      int32_t field = 0, value = 0, subvalue = 0, status = 0;
      STR id = readnext(l, &field, &value, &subvalue, &status, nullptr, nullptr);
      if (status != 0) {
        KQfree(id.data);
        return false;
      }
      tableref *t = c->tables;
      if (t == nullptr) {
        KQfree(id.data);
        return false;
      }
      KQfree(t->key_buf.data);
      KQfree(t->record_buf.data);
      t->key_buf = id;
      t->row_key = id;
      int rs = 0;
      t->record_buf = DMLReadRow(t, id, &rs, 0);
      t->row_record = t->record_buf;
      t->needs[0] = 1;
      if (rs & 1) continue;
    }
    StmtStoreRow(stmt, STR{0, nullptr});
    if (stmt->view_block != nullptr) stmt->view_row_state = kViewRowBuilt;
    return true;
  }
}

int fetch_union_all(sqlstmt *stmt) {
  for (sqlstmt *s : stmt->sub) {
    if (s->flags & kEndOfData) continue;
    int r;
    do
      r = StmtFetch(s); // an operand's group end is no row of the node
    while (r == -8);
    if (r == -1) continue;
    if (r != 0) return r;
    free_row(stmt);
    stmt->row = s->row;
    s->row = STR{0, nullptr};
    if (stmt->view_block != nullptr) stmt->view_row_state = kViewRowBuilt;
    return 0;
  }
  stmt->flags |= kEndOfData;
  return -1;
}

int fetch_union(sqlstmt *stmt) {
  if (stmt->flags & (kEndOfData | kNoRows)) return -1;
  if (!(stmt->flags & kRowsDelivered)) {
    stmt->flags |= kRowsDelivered;
    UnionStartSort(stmt->sub[0]->compiled);
    UnionSortPush(stmt);
    int result = 0;
    for (sqlstmt *s : stmt->sub) {
      for (;;) {
        const int r = StmtFetch(s);
        if (r == -8) continue;
        if (r == -1) break;
        if (r != 0) {
          result = r;
          break;
        }
        UnionAddRow(s->row);
        free_row(s);
      }
      if (result != 0) break;
    }
    UnionSortPop(stmt);
    const int any = UnionFinishSort(stmt);
    if (result != 0) return result;
    if (!any) {
      stmt->flags |= kEndOfData;
      return -1;
    }
  }
  if (!UnionNextRow(stmt)) {
    stmt->flags |= kEndOfData;
    return -1;
  }
  return 0;
}

// The row loop of a simple statement: 0 a row, -1 the end, else the result
// to give back.
int fetch_one(sqlstmt *stmt) {
  queryblock *c = stmt->compiled;
  for (;;) {
    if (stmt->flags & kCollected) {
      if (!read_collected(stmt)) {
        stmt->flags |= kEndOfData;
        return -1;
      }
    } else {
      stmt->flags &= ~kRowBuilt;
      const int r = cursor_qengine(c, kCursorNext);
      if (r == -8) return -8;
      if (r == -1) {
        stmt->flags |= kEndOfData;
        return -1;
      }
      if (r != 0) {
        if (r == KQMSG_ENGINE_FAILURE_FIRST) {
          if (!(stmt->flags & kView)) warning(KQMSG_ENGINE_FAILURE_FIRST);
        } else {
          warning(KQMSG_CURSOR_FAILED, r);
        }
        return r;
      }
      if (!(stmt->flags & kRowBuilt)) continue;
    }
    // DISTINCT: a repeated row is read past.
    if (c->distinct && !BuildSortKey(c, &stmt->row)) {
      free_row(stmt);
      continue;
    }
    return 0;
  }
}

// The number of values in a column's text.
int32_t values_in(STR f) {
  int32_t values = 1;
  for (int32_t k = 0; k < f.length; ++k)
    if (f.data[k] == kValueMark) ++values;
  return values;
}

// Where the first byte at or above the value mark (a value mark, a field
// mark or 0xFF) stands from k on, or length when none does: eight bytes a
// test. In each byte of a word, bit 7 of (its low 7 bits + 3) is set when
// those bits are 0x7D or more, and with its own bit 7 when the byte is
// 0xFD or more; no sum carries into the next byte.
size_t next_mark_byte(const unsigned char *p, size_t k, size_t length) {
  static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kThree = 0x0303030303030303ull, kHigh = 0x8080808080808080ull;
  if (k >= length) return length;
  for (; length - k >= sizeof(uint64_t); k += sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, p + k, sizeof w);
    const uint64_t marks = ((w & kLow7) + kThree) & w & kHigh;
    if (marks != 0) return k + static_cast<size_t>(std::countr_zero(marks)) / 8;
  }
  for (; k < length; ++k)
    if (p[k] >= kValueMark) return k;
  return length;
}

// True when no result column has an output conversion: decided at an
// execution's first row, since the columns and the statement's flags stay
// as they are while its rows are fetched.
bool plain_columns(sqlstmt *stmt) {
  constexpr int32_t kUndecided = 0, kPlain = 1, kConverted = 2;
  if (stmt->rows_fetched == 0 || stmt->plain_row == kUndecided) {
    stmt->plain_row = kPlain;
    for (const outcol *o = stmt->compiled->outcols; o != nullptr; o = o->next)
      if (!empty(conversion_of(stmt, o))) {
        stmt->plain_row = kConverted;
        break;
      }
  }
  return stmt->plain_row == kPlain;
}

// The client row when every column is given as it is: the row's own
// fields, one per output column, up to the last column's. The row is cut
// where that field ends and the column map points into it. False, and the
// row left as it was, when a column is converted or mapped to the client's
// character set, or the row has fewer fields than the statement columns.
bool format_in_place(sqlstmt *stmt, bool mapped) {
  if (maps_client_text() || stmt->row.data == nullptr || !plain_columns(stmt)) return false;
  const unsigned char *raw = stmt->row.data;
  const size_t length = raw != nullptr && stmt->row.length > 0 ? static_cast<size_t>(stmt->row.length) : 0;
  // One pass over the row: each column's field found and its values
  // counted together. A map written before a refusal is written again
  // whole by the caller.
  size_t start = 0;
  bool exhausted = false;
  size_t end = 0;
  int32_t i = 0;
  static_assert(kValueMark < kFieldMark && kFieldMark == 0xFE, "the marks are the two bytes below 0xFF");
  for (const outcol *o = stmt->compiled->outcols; o != nullptr; o = o->next, ++i) {
    if (exhausted) return false;
    int32_t values = 1;
    size_t k = start;
    for (; (k = next_mark_byte(raw, k, length)) < length; ++k) {
      if (raw[k] == kFieldMark) break;
      if (raw[k] == kValueMark) ++values;
    }
    end = k;
    exhausted = k >= length;
    if (mapped) {
      stmt->column_map[3 * i] = static_cast<int32_t>(start);
      stmt->column_map[3 * i + 1] = static_cast<int32_t>(end - start);
      stmt->column_map[3 * i + 2] = values;
    }
    start = end + 1;
  }
  if (end < length) {
    stmt->row.length = static_cast<int32_t>(end);
    stmt->row.data[end] = '\0';
  }
  return true;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;
using namespace velmora::query::exec;

extern "C" {

KQ_EXPORT void FreeStoredRows(sqlstmt *stmt) {
  delete stmt->row_store;
  stmt->row_store = nullptr;
}

KQ_EXPORT int StmtFetch(sqlstmt *stmt) {
  if (stmt == nullptr) return -1;
  if (is_union_node(stmt)) return (stmt->flags & kUnionAll) ? fetch_union_all(stmt) : fetch_union(stmt);
  if (stmt->flags & (kEndOfData | kNoRows)) return -1;
  if (stmt->state != SQLSTMT_STATE_OPEN) {
    warning(KQMSG_STATEMENT_STATE);
    return -2;
  }
  if (stmt->flags & kCall) {
    free_row(stmt);
    return fetch_call_row(stmt);
  }
  const RowSpare spare(stmt);
  int r = 0;
  {
    StatementScope scope(stmt);
    r = fetch_one(stmt);
    if (r == 0) {
      if (stmt->view_block == nullptr || stmt->view_row_state == kViewRowBuilt) StmtFormatRow(stmt);
      ++stmt->rows_fetched;
      const queryblock *c = stmt->compiled;
      if (c->row_limit != 0 && stmt->rows_fetched >= c->row_limit) stmt->flags |= kEndOfData;
    }
  }
  return r;
}

KQ_EXPORT int StmtDeliverRow(queryblock *compiled, STR row) {
  sqlstmt *stmt = compiled != nullptr ? compiled->stmt : nullptr;
  if (stmt == nullptr) return 0;
  if (stmt->flags & kOwnTx) {
    StmtStoreRow(stmt, row);
    if (stmt->view_block != nullptr) stmt->view_row_state = kViewRowBuilt;
    store_row(stmt, stmt->row.data, stmt->row.length);
    stmt->flags |= kRowsDelivered;
  } else if (stmt->flags & kCollected) {
    if (row.data == nullptr) {
      StmtStoreRow(stmt, row);
      store_row(stmt, stmt->row.data, stmt->row.length);
    } else {
      store_row(stmt, row.data, row.length);
    }
    stmt->flags |= kRowsDelivered;
  } else {
    StmtStoreRow(stmt, row);
    if (stmt->view_block != nullptr) stmt->view_row_state = kViewRowBuilt;
  }
  return 0;
}

KQ_EXPORT void StmtStoreRow(sqlstmt *stmt, STR row) {
  KQfree(stmt->row.data);
  stmt->row = STR{0, nullptr};
  if (row.data != nullptr) {
    RowText out(take_spare(stmt));
    if (row.length > 0) out.append(row.data, static_cast<size_t>(row.length));
    stmt->row = out.release();
  } else {
    RowText out(take_spare(stmt));
    queryblock *c = stmt->compiled;
    FieldSpans spans;
    for (outcol *o = c->outcols; o != nullptr; o = o->next) {
      STR in_place{0, nullptr};
      if (o->column != nullptr && field_of_record(c, o, spans, &in_place)) {
        if (!empty(in_place)) out.append(in_place.data, static_cast<size_t>(in_place.length));
      } else if (o->column != nullptr) {
        ClearColumnValue(o->column);
        const STR v = EvalColumn(c, o->column, o->expression, 0, 1);
        if (o->expression != nullptr && o->expression->sqltype == 'B') {
          const std::string bytes = bits_to_bytes(text(v));
          out.append(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        } else if (!empty(v)) {
          out.append(v.data, static_cast<size_t>(v.length));
        }
      }
      out.append(&kFieldMark, 1);
    }
    stmt->row = out.release();
  }
  stmt->flags |= kRowBuilt;
}

KQ_EXPORT void StmtFormatRow(sqlstmt *stmt) {
  if (stmt->flags & kCall) {
    const std::string raw = text(stmt->row);
    // A printed line: the whole row in the client's character set.
    const std::string line = client_text(raw);
    if (line != raw) {
      KQfree(stmt->row.data);
      stmt->row = STR{static_cast<int32_t>(line.size()), static_cast<unsigned char *>(KQmalloc(line.size() + 1))};
      std::memcpy(stmt->row.data, line.data(), line.size());
      stmt->row.data[line.size()] = '\0';
    }
    KQfree(stmt->column_map);
    stmt->column_map = static_cast<int32_t *>(KQmalloc(3 * sizeof(int32_t)));
    stmt->column_map[0] = 0;
    stmt->column_map[1] = static_cast<int32_t>(line.size());
    stmt->column_map[2] = 1;
    stmt->column_map_count = 1;
    return;
  }
  const queryblock *c = stmt->compiled;
  int32_t columns = 0;
  for (const outcol *o = c->outcols; o != nullptr; o = o->next)
    ++columns;
  const bool mapped = (stmt->flags & kLayer) && !(stmt->flags & kView);
  if (mapped && stmt->column_map_count != columns) {
    KQfree(stmt->column_map);
    stmt->column_map = static_cast<int32_t *>(KQmalloc(static_cast<size_t>(columns > 0 ? columns : 1) * 3 * sizeof(int32_t)));
    stmt->column_map_count = columns;
  }
  if (columns == 0) return;
  if (format_in_place(stmt, mapped)) return;
  const std::string raw = text(stmt->row);
  std::string out;
  out.reserve(raw.size() * 2);
  int32_t i = 0;
  for (const outcol *o = c->outcols; o != nullptr; o = o->next, ++i) {
    const std::string f = field(raw, i + 1);
    const STR code = conversion_of(stmt, o);
    const std::string v = client_text(empty(code) ? f : output_value(f, text(code)));
    if (mapped) {
      stmt->column_map[3 * i] = static_cast<int32_t>(out.size());
      stmt->column_map[3 * i + 1] = static_cast<int32_t>(v.size());
      stmt->column_map[3 * i + 2] = values_in(view(f));
    }
    out += v;
    out += static_cast<char>(kFieldMark);
  }
  out.pop_back();
  KQfree(stmt->row.data);
  stmt->row = STR{static_cast<int32_t>(out.size()), static_cast<unsigned char *>(KQmalloc(out.size() + 1))};
  std::memcpy(stmt->row.data, out.data(), out.size());
}

} // extern "C"
