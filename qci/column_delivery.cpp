// Result columns: their bindings (plain, multivalue, sub-value), SQLFetch,
// SQLGetData and the column delivery `qci_put_column`.
//
// A column's value in a row is a dynamic array. A plain binding receives
// one value at a time: the first at SQLFetch (with IM981 when more
// follow), the next ones at each SQLGetData, then 100; a character value
// larger than the buffer comes in pieces (01004). A multivalue or sub-value
// binding receives the whole value as an array the library allocates at
// every fetch and the caller frees.
#include <algorithm>
#include <cstring>

#include "qci_internal.h"
#include "velmora/sq_calls.h"

using namespace velmora::qci;

namespace {

// The server's native number for a cursor opened under an earlier session.
constexpr int32_t kSessionChanged = 930149;
// Turns a rank from worse() back into a return code: rank 0 is 0, rank 1 is 1 and rank 2 is -1.
constexpr int kWorst[] = {0, 1, -1};

// Orders the codes as 0, then 1, then -1, which a plain maximum would not do: worse(1, -1) is -1.
// A code other than 1 or -1 counts as 0.
int worse(int a, int b) {
  auto rank = [](int r) { return r == -1 ? 2 : r == 1 ? 1 : 0; };
  return kWorst[std::max(rank(a), rank(b))];
}

int32_t value_count(std::string_view text, unsigned char vm) {
  return qci_dcount(static_cast<int32_t>(text.size()), reinterpret_cast<const unsigned char *>(text.data()),
                    vm);
}

// The length pointer is optional in SQLBindCol, so lengths are stored through this helper.
void set_length(Binding &b, int64_t n) {
  if (b.length) *b.length = n;
}

// The zero of a C type for an empty value; its length.
int64_t store_zero(Binding &b) {
  // The result is the length to report, which is not always the number of bytes written: a date or
  // time clears 6 bytes but returns -2. Without a buffer nothing is written and the length is
  // still returned. QCI_C_CHAR_NOTERM has no case of its own, so its buffer is left alone and the
  // length is 0.
  switch (b.ctype) {
  case QCI_C_UTINYINT:
  case QCI_C_STINYINT:
  case QCI_C_TINYINT:
    if (b.buffer) *static_cast<uint8_t *>(b.buffer) = 0;
    return 1;
  case QCI_C_ULONG:
  case QCI_C_SLONG:
  case QCI_C_LONG:
    if (b.buffer) std::memset(b.buffer, 0, 4);
    return 4;
  case QCI_C_USHORT:
  case QCI_C_SSHORT:
  case QCI_C_SHORT:
    if (b.buffer) std::memset(b.buffer, 0, 2);
    return 2;
  case QCI_C_FLOAT:
    if (b.buffer) *static_cast<float *>(b.buffer) = 0.0f;
    return 4;
  case QCI_C_DOUBLE:
    if (b.buffer) *static_cast<double *>(b.buffer) = 0.0;
    return 8;
  case QCI_C_DATE:
  case QCI_C_TIME:
    if (b.buffer) std::memset(b.buffer, 0, 6);
    return -2;
  case QCI_C_CHAR:
  case QCI_C_BINARY:
    if (b.buffer && b.size > 0) *static_cast<char *>(b.buffer) = 0;
    return 0;
  default:
    return 0;
  }
}

// Stores a converted fixed-size value.
int64_t store_fixed(Binding &b, const qci_cell &cell) {
  // The buffer must not be null; deliver_plain returns before this call when it is. A type not
  // listed copies nothing and gives 0. Copying with memcpy puts no alignment demand on the
  // caller's buffer.
  int64_t n = 0;
  switch (b.ctype) {
  case QCI_C_UTINYINT:
  case QCI_C_STINYINT:
  case QCI_C_TINYINT:
    n = 1;
    break;
  case QCI_C_ULONG:
  case QCI_C_SLONG:
  case QCI_C_LONG:
  case QCI_C_FLOAT:
    n = 4;
    break;
  case QCI_C_USHORT:
  case QCI_C_SSHORT:
  case QCI_C_SHORT:
    n = 2;
    break;
  case QCI_C_DOUBLE:
    n = 8;
    break;
  case QCI_C_DATE:
  case QCI_C_TIME:
    n = 6;
    break;
  default:
    return 0;
  }
  std::memcpy(b.buffer, &cell.value, static_cast<size_t>(n));
  return n;
}

// Takes the next value of a plain binding's position; sets *more when
// values follow it.
std::string next_value(const SqlStmtHandle *stmt, Binding &b, bool *more) {
  *more = false;
  // b.value keeps the whole value while b.remaining holds what is still to be given. With ^ as the
  // value mark and left at 3, "A^B^C" gives "A" and keeps "B^C" with left 2, then gives "B" and
  // keeps "C" with left 1. The third call takes the branch below, returns "C" and sets used_up.
  std::string source = b.remaining ? *b.remaining : b.value;
  if (b.left < 2) {
    b.remaining.reset();
    b.left = 0;
    b.used_up = true;
    return source;
  }
  const char vm = static_cast<char>(stmt->conn->marks.value);
  const size_t at = source.find(vm);
  // If the count promised more values but no mark is found, the whole text is taken as the last
  // value.
  if (at == std::string::npos) {
    b.remaining.reset();
    b.left = 0;
    b.used_up = true;
    return source;
  }
  b.remaining = source.substr(at + 1);
  --b.left;
  *more = true;
  return source.substr(0, at);
}

// Keeps what a too-small buffer did not take: the rest of this value, then
// the values after it.
void keep_rest(const SqlStmtHandle *stmt, Binding &b, const std::string &text, size_t from) {
  // The min matters because substr throws when its start lies beyond the end of the text.
  std::string rest = text.substr(std::min(from, text.size()));
  // next_value has already removed this value from b.remaining, so the rest is put back in front.
  // If "DEFG" was not taken and "X" is waiting, the new text is "DEFG", the value mark and "X",
  // and left becomes 2.
  if (b.remaining) {
    rest += static_cast<char>(stmt->conn->marks.value);
    rest += *b.remaining;
  }
  b.remaining = rest;
  b.left = std::max(value_count(rest, stmt->conn->marks.value), 1);
  // next_value sets used_up when it takes the last value. Unless that is undone, the next
  // SQLGetData would return 100 and the rest of the text would never be delivered.
  b.used_up = false;
}

int deliver_plain(SqlStmtHandle *stmt, Binding &b) {
  set_length(b, 0);
  bool more = false;
  const std::string text = next_value(stmt, b, &more);
  const unsigned char null = stmt->conn->marks.null;
  // An empty value and a null value both clear the buffer. They differ in the length: an empty
  // value reports what store_zero returns, a null value reports QCI_NULL_DATA.
  if (text.empty() || (text.size() == 1 && static_cast<unsigned char>(text[0]) == null)) {
    const int64_t n = store_zero(b);
    set_length(b, text.empty() ? n : QCI_NULL_DATA);
    return 0;
  }
  const bool textual = b.ctype == QCI_C_CHAR || b.ctype == QCI_C_BINARY || b.ctype == QCI_C_CHAR_NOTERM;
  if (!b.buffer) {
    // An output parameter bound without a buffer: only its length.
    set_length(b, static_cast<int64_t>(text.size()));
    return 0;
  }
  if (textual && b.size <= 0) {
    // Nothing, not even a terminator, fits a buffer of no bytes.
    set_error(stmt->diags, Odb::BadLength);
    return -1;
  }
  qci_cell cell{};
  const int converted = qci_to_ctype(stmt, b.ctype, b.sqltype, text, &cell, false);
  if (converted < 0) {
    set_length(b, -2);
    return -1;
  }
  // The conversion may return a warning of its own, so rc starts from it and is only ever made
  // worse below.
  int rc = converted;
  if (!textual) {
    set_length(b, store_fixed(b, cell));
  } else {
    const auto len = static_cast<int64_t>(std::max(cell.value.text.length, 0));
    const bool terminated = b.ctype != QCI_C_CHAR_NOTERM;
    // One byte is kept for the terminator except with QCI_C_CHAR_NOTERM. In a buffer of 10 bytes,
    // a terminated value of 9 bytes fits, and one of 10 bytes is cut to 9 and continued by the
    // next call.
    const int64_t room = terminated ? b.size - 1 : b.size;
    auto *out = static_cast<unsigned char *>(b.buffer);
    if (len <= room) {
      std::memcpy(out, cell.value.text.bytes, static_cast<size_t>(len));
      if (terminated) out[len] = 0;
    } else {
      std::memcpy(out, cell.value.text.bytes, static_cast<size_t>(room));
      if (terminated) out[room] = 0;
      keep_rest(stmt, b, text, static_cast<size_t>(room));
      set_error(stmt->diags, Odb::Truncated);
      rc = worse(rc, 1);
    }
    // Reports the full converted length and not the bytes copied, so the caller can see how much
    // there was. If conversion leaves a 10-byte text as it is, a terminated buffer of 4 receives 3
    // bytes and length 10, and the next call reports 7.
    set_length(b, len);
  }
  // Truncation and further values are recorded separately, so one call can leave both diagnostics
  // while still returning 1.
  if (more) {
    set_error(stmt->diags, Odb::MoreValues);
    rc = worse(rc, 1);
  }
  return rc;
}

// Splits a fetched row into its columns at the field mark.
std::vector<std::string> columns_of(const std::string &row, unsigned char fm) {
  // A row with n field marks gives n + 1 columns, and neighbouring marks give an empty one: with ^
  // as the mark, "A^^B" is "A", "" and "B". An empty row gives one empty column.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = row.find(static_cast<char>(fm), start);
    out.push_back(row.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Reads the next block of rows from the server: 0, or -1 recorded.
int fetch_block(SqlStmtHandle *stmt) {
  SqlConnHandle *conn = stmt->conn;
  SqBlock index{}, data{};
  int16_t rows = 0;
  int32_t level = 0, error = 0;
  const StatementWait wait(stmt);
  // The flag is up only while the server call runs; SQLFetch refuses a statement on which it is
  // set.
  stmt->busy = true;
  const int status = SQFetch(conn->rpc, stmt->cursor, 0, 0, &index, &data, &rows, &level, &error);
  stmt->busy = false;
  if (status != 0) {
    set_rpc_error(stmt->diags, *conn, status);
    return -1;
  }
  if (error != 0) {
    set_server_error(stmt->diags, *conn, stmt->cursor, error);
    return -1;
  }
  const auto *words = reinterpret_cast<const int32_t *>(index.data);
  // The index block starts with four 32-bit words, and the row lengths follow them. A reply too
  // short for those words counts as the end of the rows and not as an error.
  if (!words || index.length < static_cast<int32_t>(4 * sizeof(int32_t))) {
    stmt->more_rows = false;
    return 0;
  }
  // The word is only compared with zero, which gives the same answer in any byte order, so it can
  // be read before the lengths go through SQflipInts.
  stmt->more_rows = words[2] != 0;
  std::vector<int32_t> lengths(words + 4, words + 4 + rows);
  SQflipInts(rows, lengths.data());
  // The rows lie one after another in the data block without separators, so the running sum of the
  // lengths is where the next row starts: lengths 3 and 5 put rows at offsets 0 and 3.
  int32_t at = 0;
  for (int32_t n : lengths) {
    if (n < 0 || at + n > data.length) break;
    stmt->rows.emplace_back(reinterpret_cast<const char *>(data.data) + at, static_cast<size_t>(n));
    at += n;
  }
  return 0;
}

// Checks a column binding's statement and column: 0, or -1/-2.
int bind_column_common(SqlStmtHandle *stmt, uint16_t column, int ctype) {
  // A bad C type also removes the binding the column had, together with its value position. A bad
  // column number leaves the bindings as they are.
  if (!valid_ctype(ctype)) {
    stmt->bound_columns.erase(column);
    set_error(stmt->diags, Odb::BadCType);
    return -1;
  }
  if (column < 1) {
    set_error(stmt->diags, Odb::BadColumn);
    return -1;
  }
  return 0;
}

int bind_array_column(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void **array, BindKind kind) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing())
    trace_line("%s %s col %d fCType %d rgbValue %s\n",
               kind == BindKind::Multivalue ? "SQLBindMvCol" : "SQLBindMsCol", trace_ptr(hstmt).c_str(),
               column, ctype, trace_ptr(array).c_str());
  if (kind == BindKind::Subvalue && stmt->conn->kind == ConnKind::Velmora) {
    set_error(stmt->diags, Odb::DriverNotCapable);
    return -1;
  }
  if (const int rc = bind_column_common(stmt, column, ctype); rc != 0) return rc;
  stmt->diags.clear();
  if (!array) {
    set_error(stmt->diags, Odb::NullPointer);
    return -1;
  }
  Binding b;
  b.ctype = ctype;
  // Before the result is described there may be no column to look up, so VARCHAR stands in.
  // SQLFetch sets the type again from the described column before it delivers anything.
  b.sqltype = column <= stmt->columns.size() ? stmt->columns[column - 1].sqltype : QCI_SQL_VARCHAR;
  b.kind = kind;
  b.array_out = array;
  b.bound = true;
  stmt->bound_columns[column] = std::move(b);
  return 0;
}

} // namespace

namespace velmora::qci {

// Called by SQLFetch for each bound column and by SQLGetData for one. An array binding always
// converts the whole b.value and does not move the value position; a plain binding delivers the
// next value or piece.
int qci_put_column(SqlStmtHandle *stmt, Binding &b) {
  if (b.kind != BindKind::Plain) {
    int rc = 0;
    void *array = b.kind == BindKind::Multivalue ? qci_mv_array(stmt, b.ctype, b.sqltype, b.value, &rc)
                                                 : qci_ms_array(stmt, b.ctype, b.sqltype, b.value, &rc);
    // The new pointer overwrites the old one without freeing it, so the caller must have released
    // or saved the array from the previous fetch. With nowhere to store it, the array is freed
    // here by the routine that belongs to its kind.
    if (b.array_out)
      *b.array_out = array;
    else if (b.kind == BindKind::Multivalue)
      SQLFreeMem(array);
    else
      free_ms_array(array);
    return array ? rc : -1;
  }
  return deliver_plain(stmt, b);
}

} // namespace velmora::qci

extern "C" {

KQ_EXPORT QCI_RETURN SQLBindCol(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void *buffer,
                                QCI_LEN buffer_size, QCI_LEN *length) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing())
    trace_line("SQLBindCol %s col %d fCType %d rgbValue %s cbVM %lld pcbV %s\n", trace_ptr(hstmt).c_str(),
               column, ctype, trace_ptr(buffer).c_str(), static_cast<long long>(buffer_size),
               trace_ptr(length).c_str());
  if (const int rc = bind_column_common(stmt, column, ctype); rc != 0) return static_cast<QCI_RETURN>(rc);
  stmt->diags.clear();
  if (!buffer) {
    // No buffer: the column is unbound; its value position stays.
    if (auto found = stmt->bound_columns.find(column); found != stmt->bound_columns.end()) {
      // The entry is not erased because SQLGetData finds the column's current value through it;
      // without the entry it would answer BadColumn.
      found->second.bound = false;
      found->second.buffer = nullptr;
      found->second.length = nullptr;
    }
    return 0;
  }
  if (buffer_size < 0) {
    set_error(stmt->diags, Odb::BadLength);
    return -1;
  }
  Binding b;
  b.ctype = ctype;
  b.sqltype = column <= stmt->columns.size() ? stmt->columns[column - 1].sqltype : QCI_SQL_VARCHAR;
  b.buffer = buffer;
  b.size = buffer_size;
  b.length = length;
  b.bound = true;
  // Replaces the whole entry, including the value position. The value of the current row is not
  // carried over; the next SQLFetch fills it in.
  stmt->bound_columns[column] = std::move(b);
  return 0;
}

KQ_EXPORT QCI_RETURN SQLBindMvCol(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void **array) {
  return static_cast<QCI_RETURN>(bind_array_column(hstmt, column, ctype, array, BindKind::Multivalue));
}

KQ_EXPORT QCI_RETURN SQLBindMsCol(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void **array) {
  return static_cast<QCI_RETURN>(bind_array_column(hstmt, column, ctype, array, BindKind::Subvalue));
}

KQ_EXPORT QCI_RETURN SQLFetch(QCI_HSTMT hstmt) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing()) trace_line("SQLFetch hstmt %s\n", trace_ptr(hstmt).c_str());
  stmt->diags.clear();
  // SQLFetch needs state 3 or higher. It sets 4 when a row is current and goes back to 3 at the
  // end of the data, and SQLGetData accepts only 4.
  if (stmt->busy || stmt->state < 3) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  if (!stmt->result_set) {
    set_error(stmt->diags, Odb::CursorState);
    return -1;
  }
  // Checked before a row is taken from the queue, so a binding beyond the last column costs the
  // caller no row. Unbound entries are not checked.
  for (const auto &[column, b] : stmt->bound_columns) {
    if (b.bound && static_cast<size_t>(column) > stmt->columns.size()) {
      set_error(stmt->diags, Odb::BadColumn);
      return -1;
    }
  }
  SqlConnHandle *conn = stmt->conn;
  // A cursor number belongs to the session it was opened in. The test comes before the queue is
  // looked at, so rows already read under the earlier session are not delivered either.
  if (stmt->cursor_session != conn->server_session_count) {
    KQSQLSetError(&stmt->diags, std::string(sqlstate_of(static_cast<int>(Odb::GeneralError))).c_str(),
                  message_id(static_cast<int>(Odb::GeneralError)).c_str(), 0, kSessionChanged);
    return -1;
  }
  // The server is asked only when the local queue is empty, so one block serves several calls.
  if (stmt->rows.empty() && stmt->more_rows && !stmt->end_of_data) {
    if (fetch_block(stmt) != 0) return -1;
  }
  if (stmt->rows.empty()) {
    // Remembered so that a further SQLFetch returns 100 again without another server call.
    stmt->end_of_data = true;
    stmt->state = 3;
    stmt->row.clear();
    return 100;
  }
  stmt->row = columns_of(stmt->rows.front(), conn->marks.field);
  stmt->rows.pop_front();
  // A row may have fewer fields than the result has columns. Padding with empty strings lets the
  // loop below index every described column: 2 fields for 3 columns leave the third empty.
  stmt->row.resize(std::max(stmt->row.size(), stmt->columns.size()));
  stmt->state = 4;
  // Every column's value position starts again at its first value.
  int rc = 0;
  for (size_t i = 0; i < stmt->columns.size(); ++i) {
    // operator[] creates an entry for a column nobody bound. This is how SQLGetData can read
    // unbound columns; the bound flag decides whether anything is delivered now.
    Binding &b = stmt->bound_columns[static_cast<int>(i + 1)];
    b.value = stmt->row[i];
    b.sqltype = stmt->columns[i].sqltype;
    // A count of 1 makes next_value return the text whole, so Tarnis values are never split at the
    // value mark.
    b.values = conn->kind == ConnKind::Tarnis ? 1 : value_count(b.value, conn->marks.value);
    b.left = b.values;
    b.remaining.reset();
    b.used_up = false;
    // An error in one column does not stop the loop. The remaining columns are still delivered,
    // and the worst code is returned.
    if (b.bound) rc = worse(rc, qci_put_column(stmt, b));
  }
  return static_cast<QCI_RETURN>(rc);
}

KQ_EXPORT QCI_RETURN SQLGetData(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void *buffer,
                                QCI_LEN buffer_size, QCI_LEN *length) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing())
    trace_line("SQLGetData %s col %d fCType %d rgbValue %s cbVM %lld pcbV %s\n", trace_ptr(hstmt).c_str(),
               column, ctype, trace_ptr(buffer).c_str(), static_cast<long long>(buffer_size),
               trace_ptr(length).c_str());
  stmt->diags.clear();
  if (stmt->state != 4) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  if (!stmt->result_set) {
    set_error(stmt->diags, Odb::CursorState);
    return -1;
  }
  auto found = stmt->bound_columns.find(column);
  if (column < 1 || found == stmt->bound_columns.end()) {
    set_error(stmt->diags, Odb::BadColumn);
    return -1;
  }
  Binding &b = found->second;
  // A bound single value that SQLFetch delivered in full is already used up, so the first call
  // here returns 100. For an unbound column the position is still at the start. This test comes
  // before the buffer arguments are checked.
  if (b.used_up) return 100;
  if (b.kind != BindKind::Plain) {
    set_error(stmt->diags, Odb::MultivalueBound);
    return -1;
  }
  if (!buffer || !length) {
    set_error(stmt->diags, Odb::NullPointer);
    return -1;
  }
  if (buffer_size < 0) {
    set_error(stmt->diags, Odb::BadLength);
    return -1;
  }
  if (!valid_ctype(ctype)) {
    set_error(stmt->diags, Odb::BadCType);
    return -1;
  }
  // The caller's buffer stands in for the binding's own for this call.
  const int saved_ctype = b.ctype;
  void *const saved_buffer = b.buffer;
  const int64_t saved_size = b.size;
  int64_t *const saved_length = b.length;
  b.ctype = ctype;
  b.buffer = buffer;
  b.size = buffer_size;
  b.length = length;
  // Only the target fields are swapped and put back. The changes to remaining, left and used_up
  // stay in the binding, which is how repeated calls move through the pieces and values. The
  // restore below keeps the next SQLFetch writing to the buffer that was bound.
  const int rc = qci_put_column(stmt, b);
  b.ctype = saved_ctype;
  b.buffer = saved_buffer;
  b.size = saved_size;
  b.length = saved_length;
  return static_cast<QCI_RETURN>(rc);
}

} // extern "C"
