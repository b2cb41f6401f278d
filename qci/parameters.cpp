// Parameters: the plain bindings (SQLBindParameter, SQLSetParam), the
// multivalue and sub-value bindings, parameter arrays, and the conversion
// of each parameter to the text sent (`qci_get_param`).
#include <algorithm>
#include <cstring>

#include "qci_internal.h"

using namespace velmora::qci;

namespace {

constexpr int kInput = 1, kInputOutput = 2, kOutput = 4;

// The element size of a C type in a parameter array (character, binary
// and type 13: the buffer size).
int64_t element_size(int ctype, int64_t buffer_size) {
  // This is the step from one row's value to the next, which read_plain multiplies by the row
  // number.
  switch (ctype) {
  case QCI_C_UTINYINT:
  case QCI_C_STINYINT:
  case QCI_C_TINYINT:
    return 1;
  case QCI_C_USHORT:
  case QCI_C_SSHORT:
  case QCI_C_SHORT:
    return 2;
  case QCI_C_ULONG:
  case QCI_C_SLONG:
  case QCI_C_LONG:
  case QCI_C_FLOAT:
    return 4;
  case QCI_C_DOUBLE:
    return 8;
  case QCI_C_DATE:
  case QCI_C_TIME:
    return 6;
  default:
    return buffer_size;
  }
}

bool is_text(int ctype) {
  return ctype == QCI_C_CHAR || ctype == QCI_C_CHAR_NOTERM || ctype == QCI_C_BINARY;
}

// The caller's value of a plain parameter in the current row as a cell.
qci_cell read_plain(const Binding &p, uint64_t row, int64_t length) {
  qci_cell cell{};
  // Rows lie one behind the other: row 2 of a 2-byte type starts at byte 4, row 2 of a text with
  // buffer size 20 at byte 40.
  const auto *at = static_cast<const unsigned char *>(p.buffer) +
                   static_cast<int64_t>(row) * element_size(p.ctype, p.size);
  if (is_text(p.ctype)) {
    size_t n;
    // A length of 0 does not mean an empty text: the text is measured, just as when no length was
    // bound.
    if (!p.length || length == 0 || length == QCI_NTS || length == QCI_NULL_DATA) {
      // The text's own length, up to its terminator within the buffer (a
      // length of -1 here is a value that does not start with a zero byte).
      const size_t limit = p.size > 0 ? static_cast<size_t>(p.size) : SIZE_MAX;
      // When the binding has no buffer size there is no limit, so the caller's text must be
      // terminated.
      n = strnlen(reinterpret_cast<const char *>(at), limit);
    } else {
      // Other negative lengths count as 0.
      n = static_cast<size_t>(std::max<int64_t>(length, 0));
    }
    cell.value.text.length = static_cast<int32_t>(std::min<size_t>(n, INT32_MAX));
    // The cell points into the caller's buffer without copying, so it is good only as long as that
    // buffer is. The const_cast merely fits the field's type.
    cell.value.text.bytes = const_cast<unsigned char *>(at);
  } else {
    // The size comes from the C type alone here, and memcpy allows a caller's buffer that is not
    // aligned.
    std::memcpy(&cell.value, at, static_cast<size_t>(element_size(p.ctype, 0)));
  }
  return cell;
}

// Does the work of both array bindings. The types come from the header of the caller's array, not
// from arguments, and only the address is kept, so the array must live until the statement is run.
int bind_array_parameter(QCI_HSTMT hstmt, uint16_t parameter, void *array, BindKind kind) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing())
    trace_line("%s %s ipar %d rgbValue %s\n",
               kind == BindKind::Multivalue ? "SQLBindMvParameter" : "SQLBindMsParameter",
               trace_ptr(hstmt).c_str(), parameter, trace_ptr(array).c_str());
  // Sub-value arrays are refused on a Velmora connection; multivalue arrays are not.
  if (kind == BindKind::Subvalue && stmt->conn->kind == ConnKind::Velmora) {
    set_error(stmt->diags, Odb::DriverNotCapable);
    return -1;
  }
  if (!array) {
    set_error(stmt->diags, Odb::NullPointer);
    return -1;
  }
  // With parameter arrays the caller passes a vector of per-row arrays:
  // the types are read from the first row's.
  const void *first = stmt->param_rows > 1 ? *static_cast<void *const *>(array) : array;
  // The row count decides whether the pointer is an array or a vector of arrays, so
  // SQLParamOptions has to be called before the binding. qci_get_param makes the same choice again
  // at run time, and a count changed in between would make it misread the pointer.
  const auto *h = static_cast<const qci_array_header *>(first);
  if (!h || !valid_ctype(h->ctype) || !valid_sqltype(h->sqltype)) {
    // Bad types also remove an earlier binding of this number, while the two refusals above leave
    // it in place.
    stmt->params.erase(parameter);
    set_error(stmt->diags, Odb::BadCType);
    return -1;
  }
  Binding p;
  p.ctype = h->ctype;
  p.sqltype = h->sqltype;
  p.kind = kind;
  p.array_in = array;
  p.param_type = kInput;
  p.bound = true;
  stmt->params[parameter] = std::move(p);
  return 0;
}

} // namespace

namespace velmora::qci {

// A C type not listed here is refused by SQLBindParameter and by the array bindings.
bool valid_ctype(int ctype) {
  switch (ctype) {
  case -28:
  case -26:
  case -18:
  case -17:
  case -16:
  case -15:
  case -6:
  case -2:
  case 1:
  case 4:
  case 5:
  case 7:
  case 8:
  case 9:
  case 10:
  case 13:
    return true;
  default:
    return false;
  }
}

bool valid_sqltype(int sqltype) {
  // The gaps are part of the rule: -7 to -5, 0 and 11 are refused.
  return (sqltype >= -10 && sqltype <= -8) || (sqltype >= -4 && sqltype <= -1) ||
         (sqltype >= 1 && sqltype <= 10) || sqltype == 12 || sqltype == 13;
}

// Builds the text to send for one parameter in the current row, leaving it in p.send. The caller's
// buffers are read now, not at binding, so they must hold their values by this time.
int qci_get_param(SqlStmtHandle *stmt, Binding &p) {
  // The text of the previous row or run is overwritten before it is dropped, since clear alone
  // would leave its bytes in memory.
  explicit_bzero(p.send.data(), p.send.size());
  p.send.clear();
  // A pure output parameter sends nothing; its text stays empty.
  if (p.param_type == kOutput) return 0;
  const uint64_t row = stmt->current_param_row;
  if (p.kind != BindKind::Plain) {
    // With several rows the bound pointer is a vector, with one array for each row.
    const void *array = stmt->param_rows > 1 ? static_cast<void *const *>(p.array_in)[row] : p.array_in;
    if (!array) {
      set_error(stmt->diags, Odb::NullPointer);
      return -1;
    }
    // Only the first row's header was checked at binding. Its types are written into each row's
    // header, so the other rows need not fill them in; this changes the caller's memory.
    if (stmt->param_rows > 1) {
      auto *h = static_cast<qci_array_header *>(const_cast<void *>(array));
      h->ctype = static_cast<int16_t>(p.ctype);
      h->sqltype = static_cast<int16_t>(p.sqltype);
    }
    return p.kind == BindKind::Multivalue ? qci_join_mv(stmt, array, p.send)
                                          : qci_join_ms(stmt, array, p.send);
  }
  // The length pointer is an array with one entry for each row; without it the length counts as 0
  // and a text is measured.
  const int64_t length = p.length ? p.length[row] : 0;
  const auto *first = static_cast<const unsigned char *>(p.buffer);
  if (length == QCI_NULL_DATA && (!first || first[0] == 0)) {
    // A null travels as a single character, the connection's own null mark.
    p.send.assign(1, static_cast<char>(stmt->conn->marks.null));
    return 0;
  }
  // Tested after the null case, because a null value may come without a buffer.
  if (!p.buffer) {
    set_error(stmt->diags, Odb::NullPointer);
    return -1;
  }
  const qci_cell cell = read_plain(p, row, length);
  // Only a negative result is a failure; a positive one is passed on as 0.
  return qci_from_ctype(stmt, p.ctype, p.sqltype, &cell, p.send) < 0 ? -1 : 0;
}

} // namespace velmora::qci

extern "C" {

KQ_EXPORT QCI_RETURN SQLBindParameter(QCI_HSTMT hstmt, uint16_t parameter, int16_t parameter_type,
                                      int16_t ctype, int16_t sqltype, QCI_ULEN precision, int16_t scale,
                                      void *buffer, QCI_LEN buffer_size, QCI_LEN *length) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing())
    trace_line("SQLBindParameter %s ipar %d fParamType %d fCType %d fSqlType %d cbColDef %llu ibScale %d "
               "rgbValue %s "
               "cbValueMax %lld pcbValue %s\n",
               trace_ptr(hstmt).c_str(), parameter, parameter_type, ctype, sqltype,
               static_cast<unsigned long long>(precision), scale, trace_ptr(buffer).c_str(),
               static_cast<long long>(buffer_size), trace_ptr(length).c_str());
  // This refusal and the next two also drop any earlier binding of the number, so a failed call
  // cannot leave the old buffers in use. The busy refusal further down keeps it.
  if (!valid_sqltype(sqltype) || !valid_ctype(ctype)) {
    stmt->params.erase(parameter);
    set_error(stmt->diags, Odb::BadCType);
    return -1;
  }
  const bool type_ok =
      parameter_type == kInput || parameter_type == kInputOutput || parameter_type == kOutput;
  // Precision and scale are accepted only as 0, and a parameter that returns a value must have a
  // length pointer: type 4 with a null length gives BadParamType.
  if (!type_ok || precision != 0 || scale != 0 || (parameter_type != kInput && !length)) {
    stmt->params.erase(parameter);
    set_error(stmt->diags, Odb::BadParamType);
    return -1;
  }
  if (buffer_size < 0) {
    stmt->params.erase(parameter);
    set_error(stmt->diags, Odb::BadLength);
    return -1;
  }
  stmt->diags.clear();
  if (stmt->busy) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  Binding p;
  p.ctype = ctype;
  p.sqltype = sqltype;
  p.param_type = parameter_type;
  // Only the addresses are kept; buffer and length must stay valid until the statement is run.
  p.buffer = buffer;
  p.size = buffer_size;
  p.length = length;
  p.bound = true;
  stmt->params[parameter] = std::move(p);
  return 0;
}

KQ_EXPORT QCI_RETURN SQLSetParam(QCI_HSTMT hstmt, uint16_t parameter, int16_t ctype, int16_t sqltype,
                                 QCI_ULEN precision, int16_t scale, void *buffer, QCI_LEN *length) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing())
    trace_line("SQLSetParam %s ipar %d fCType %d fSqlType %d rgbValue %s pcbValue %s\n",
               trace_ptr(hstmt).c_str(), parameter, ctype, sqltype, trace_ptr(buffer).c_str(),
               trace_ptr(length).c_str());
  stmt->diags.clear();
  // Unlike SQLBindParameter this call takes no direction and no buffer size, so both keep the
  // defaults of Binding.
  Binding p;
  p.ctype = ctype;
  p.sqltype = sqltype;
  p.precision = precision;
  p.scale = scale;
  p.buffer = buffer;
  p.length = length;
  p.bound = true;
  stmt->params[parameter] = std::move(p);
  return 0;
}

KQ_EXPORT QCI_RETURN SQLBindMvParameter(QCI_HSTMT hstmt, uint16_t parameter, void *array) {
  return static_cast<QCI_RETURN>(bind_array_parameter(hstmt, parameter, array, BindKind::Multivalue));
}

KQ_EXPORT QCI_RETURN SQLBindMsParameter(QCI_HSTMT hstmt, uint16_t parameter, void *array) {
  return static_cast<QCI_RETURN>(bind_array_parameter(hstmt, parameter, array, BindKind::Subvalue));
}

KQ_EXPORT QCI_RETURN SQLParamOptions(QCI_HSTMT hstmt, QCI_ULEN rows, QCI_ULEN *processed) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing())
    trace_line("SQLParamOptions %s crow %llu pirow %s\n", trace_ptr(hstmt).c_str(),
               static_cast<unsigned long long>(rows), trace_ptr(processed).c_str());
  stmt->diags.clear();
  // Parameter arrays are refused on a Tarnis connection, so its row count is not changed here.
  if (stmt->conn->kind == ConnKind::Tarnis) {
    set_error(stmt->diags, Odb::DriverNotCapable);
    return -1;
  }
  if (stmt->busy) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  // Zero rows count as one, which keeps the plain layout; array bindings are read as a vector only
  // from two rows on.
  stmt->param_rows = std::max<QCI_ULEN>(rows, 1);
  // The address is kept beyond this call, so the caller's counter must outlive it.
  stmt->processed = processed;
  return 0;
}

} // extern "C"
