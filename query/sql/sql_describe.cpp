// The result columns of a prepared statement as the client sees them: name,
// base column and table, format and conversion, the ODBC SQL type with its
// precision, scale and display size, and the nullable, money and updatable
// attributes; or the single "PRINT RESULTS" column of a procedure's
// captured output. The descriptions belong to the statement.
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/kqstr_text.h"
#include "velmora/query_columns.h"
#include "velmora/sql_describe.h"

namespace velmora::query {
namespace {

using namespace velmora::strtext;

// The catalog's SQL type codes.
enum class SqlTypeCode : int32_t {
  Integer = 0,
  Smallint = 1,
  Char = 2,
  Float = 3,
  Real = 4,
  Double = 5,
  Varchar = 6,
  Decimal = 7,
  Numeric = 8,
  Date = 9,
  Time = 10,
  Nchar = 11,
  NationalVarchar = 12,
  Bit = 13,
  BitVarying = 14,
};

// ODBC SQL types.
constexpr int32_t kOdbcChar = 1, kOdbcNumeric = 2, kOdbcDecimal = 3, kOdbcInteger = 4, kOdbcSmallint = 5,
                  kOdbcFloat = 6, kOdbcReal = 7, kOdbcDouble = 8, kOdbcDate = 9, kOdbcTime = 10,
                  kOdbcVarchar = 12, kOdbcWChar = -8, kOdbcWVarchar = -9, kOdbcBinary = -2, kOdbcVarBinary = -3;

// The procedure output column.
constexpr const char *kPrintResults = "PRINT RESULTS";
constexpr const char *kPrintFormat = "254L";
constexpr int32_t kPrintWidth = 254;
constexpr const char *kAssocRow = "@ASSOC_ROW";
// Set-function codes whose result takes no conversion (COUNT).
constexpr int kCountCodes[] = {378, 522};

// A string of a description: its bytes and a terminating NUL.
STR desc_string(const std::string &s) {
  STR out{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size() + 1))};
  if (!s.empty()) std::memcpy(out.data, s.data(), s.size());
  out.data[s.size()] = '\0';
  return out;
}

sqlcoldesc *new_desc(int32_t number) {
  auto *d = static_cast<sqlcoldesc *>(KQcalloc(1, sizeof(sqlcoldesc)));
  d->number = number;
  d->updatable = 1;
  return d;
}

// The display width a format gives: its text without the last character
// read as an integer (0 when none).
int32_t format_width(const std::string &format) {
  if (format.size() < 2) return 0;
  return static_cast<int32_t>(std::atoi(format.substr(0, format.size() - 1).c_str()));
}

// The ODBC type, precision, scale and display size of a column; the
// statement flags a national or bit column sets.
void map_type(sqlstmt *stmt, sqlcoldesc *d, int32_t code, int32_t length, int32_t scale, bool exact_width) {
  const int32_t from_format = format_width(text(d->format));
  int32_t display = 0;
  switch (static_cast<SqlTypeCode>(code)) {
  case SqlTypeCode::Integer:
    d->odbc_type = kOdbcInteger, d->precision = 10, display = 11;
    break;
  case SqlTypeCode::Smallint:
    d->odbc_type = kOdbcSmallint, d->precision = 5, display = 6;
    break;
  case SqlTypeCode::Char:
    d->odbc_type = kOdbcChar, d->precision = length, display = length;
    break;
  case SqlTypeCode::Float:
    d->odbc_type = kOdbcFloat, d->precision = length != 0 ? length : 15, display = length != 0 ? length + 1 : 22;
    break;
  case SqlTypeCode::Real:
    d->odbc_type = kOdbcReal, d->precision = 7, display = 13;
    break;
  case SqlTypeCode::Double:
    d->odbc_type = kOdbcDouble, d->precision = 15, display = 22;
    break;
  case SqlTypeCode::Varchar:
    d->odbc_type = kOdbcVarchar, d->precision = length, display = length;
    break;
  case SqlTypeCode::Decimal:
  case SqlTypeCode::Numeric: {
    d->odbc_type = static_cast<SqlTypeCode>(code) == SqlTypeCode::Decimal ? kOdbcDecimal : kOdbcNumeric;
    int32_t p = 0;
    if (from_format != 0) p = exact_width ? from_format - (scale == 0 ? 1 : 2) : length;
    d->precision = p;
    d->scale = scale;
    display = scale == 0 ? p + 1 : p + 2;
    break;
  }
  case SqlTypeCode::Date:
    d->odbc_type = kOdbcDate, d->precision = 10, display = 10;
    break;
  case SqlTypeCode::Time:
    d->odbc_type = kOdbcTime, d->precision = 8, display = 8;
    break;
  case SqlTypeCode::Nchar:
  case SqlTypeCode::NationalVarchar:
    d->odbc_type = static_cast<SqlTypeCode>(code) == SqlTypeCode::Nchar ? kOdbcWChar : kOdbcWVarchar;
    d->precision = length, display = length;
    stmt->flags |= SQLSTMT_NATIONAL_COLUMN;
    break;
  case SqlTypeCode::Bit:
  case SqlTypeCode::BitVarying:
    d->odbc_type = static_cast<SqlTypeCode>(code) == SqlTypeCode::Bit ? kOdbcBinary : kOdbcVarBinary;
    d->precision = display = (length + 7) / 8;
    stmt->flags |= SQLSTMT_BIT_COLUMN;
    break;
  default:
    return;
  }
  d->display_size = from_format != 0 ? from_format : display;
}

bool is_count(const outcol *c) {
  const exprnode *e = c->expression;
  if (e == nullptr) return false;
  for (int code : kCountCodes)
    if (e->set_function == code) return true;
  return false;
}

// Base name, table name, nullable and updatable of one output column.
void describe_source(sqlcoldesc *d, const outcol *c) {
  const std::string heading = text(c->heading);
  const std::string written = text(c->name);
  const coldesc *col = c->column;
  const tableref *t = c->ref != nullptr ? c->ref->table : (col != nullptr ? col->tref : nullptr);
  const bool assoc_row = written == kAssocRow;
  if (assoc_row) {
    d->base_name = desc_string(heading.empty() ? kAssocRow : heading);
    d->table_name = desc_string(t != nullptr ? text(t->name) : std::string());
    d->nullable = 1;
    d->updatable = 0;
    return;
  }
  if (c->ref == nullptr || t == nullptr) {
    d->base_name = desc_string(heading);
    d->table_name = desc_string("");
    d->nullable = 1;
    d->updatable = 0;
    return;
  }
  d->base_name = desc_string(heading.empty() ? written : heading);
  d->table_name = desc_string(text(t->name));
  d->nullable = 1;
  const bool key = col != nullptr && (col->loc == 0 || col->keypart != 0);
  const bool stored = col != nullptr && col->kind == COL_FIELD;
  const bool correlative = col != nullptr && col->correl.length > 0;
  if (c->expression != nullptr && c->expression->set_function != 0) d->updatable = 0;
  else if (!(stored || key) || (correlative && !key)) d->updatable = 0;
}

void append(sqlstmt *stmt, sqlcoldesc *d) {
  sqlcoldesc **tail = &stmt->col_descs;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = d;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;
using namespace velmora::strtext;

extern "C" {

KQ_EXPORT void StmtFreeColumnDescs(sqlstmt *stmt) {
  for (sqlcoldesc *d = stmt->col_descs; d != nullptr;) {
    sqlcoldesc *next = d->next;
    // Every string of a description holds its NUL, the empty ones too.
    for (STR *s : {&d->name, &d->base_name, &d->table_name, &d->format, &d->conversion}) {
      KQfree(s->data);
      *s = STR{0, nullptr};
    }
    KQfree(d);
    d = next;
  }
  stmt->col_descs = nullptr;
  stmt->result_columns = 0;
}

KQ_EXPORT int StmtDescribeResult(sqlstmt *stmt, int call_output) {
  StmtFreeColumnDescs(stmt);
  if (call_output) {
    sqlcoldesc *d = new_desc(1);
    d->name = desc_string(kPrintResults);
    d->base_name = desc_string(kPrintResults);
    d->table_name = desc_string("");
    d->format = desc_string(kPrintFormat);
    d->conversion = desc_string("");
    d->odbc_type = kOdbcVarchar;
    d->precision = kPrintWidth;
    d->display_size = kPrintWidth;
    d->updatable = 0;
    append(stmt, d);
    stmt->result_columns = 1;
  } else {
    stmt->flags &= ~(SQLSTMT_NATIONAL_COLUMN | SQLSTMT_BIT_COLUMN);
    const queryblock *q = stmt->compiled;
    for (const outcol *c = q != nullptr ? q->outcols : nullptr; c != nullptr; c = c->next) {
      sqlcoldesc *d = new_desc(++stmt->result_columns);
      // The result column's name: the one AS gave it, else as written.
      d->name = desc_string(text(c->as_name.length > 0 ? c->as_name : c->name));
      describe_source(d, c);
      std::string conv = text(c->conversion);
      if (conv.empty() && c->column != nullptr && !is_count(c)) conv = text(c->column->conv);
      d->conversion = desc_string(conv);
      d->money = conv.find_first_of("$F") != std::string::npos ? 1 : 0;
      d->format = desc_string(text(c->format));
      int32_t code = -1, length = 0, scale = 0;
      GetColumnDisplayInfo(const_cast<outcol *>(c), &code, &length, &scale);
      const bool exact_width = c->ref == nullptr || c->column == nullptr || c->column->kind != COL_FIELD;
      map_type(stmt, d, code, length, scale, exact_width);
      d->value_mark = c->column != nullptr ? c->column->mv : c->value_mark;
      append(stmt, d);
    }
  }
  // The column map: three words a column.
  KQfree(stmt->column_map);
  const int32_t n = stmt->result_columns > 0 ? stmt->result_columns : 1;
  stmt->column_map = static_cast<int32_t *>(KQcalloc(static_cast<size_t>(n) * 3, sizeof(int32_t)));
  stmt->column_map_count = stmt->result_columns;
  return 0;
}

} // extern "C"
