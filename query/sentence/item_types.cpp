// The SQL type of a dictionary item: from the table's SQL definition (by
// the column's name, else by its field), from the item's SQL type text, or
// (SQL only) derived from its conversion; and the type class, flags and
// justification that follow the type.
#include <algorithm>
#include <string>

#include "column_text.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/query_exprs.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

namespace {

using namespace velmora::query::cols;

// Length given to numbers when neither the definition nor the format yields a usable one.
constexpr int32_t kDefaultLength = 10;
constexpr int32_t kVarcharLength = 254;

// The format's width, read only when the format begins with a digit.
int32_t format_width(const itemdesc *d) {
  const std::string f = text(d->fmt);
  return !f.empty() && f[0] >= '0' && f[0] <= '9' ? leading_number(f) : 0;
}
// Lets class_from_code tell a format without a width from one whose width is 0.
bool begins_with_digit(const STR &s) {
  return !empty(s) && s.data[0] >= '0' && s.data[0] <= '9';
}

// Makes the item plain text of the given length, with no type class.
void varchar(itemdesc *d, int32_t length) {
  d->sqltype = SQLT_VARCHAR;
  d->length = length;
  ClearTypeClass(d);
}

// The class of an item with no SQL type, from its conversion (SQL only).
void class_from_conversion(itemdesc *d) {
  const std::string conv = text(d->conv);
  // Several conversions separated by value marks are not classified one by one; the item is taken
  // as text.
  if (conv.find(static_cast<char>(VM)) != std::string::npos) {
    varchar(d, kVarcharLength);
    return;
  }
  if (conv.empty()) {
    // With no conversion, the justification is the only hint: right-justified items count as
    // integers. Others become text of at least 254 characters, so "10L" gives 254 and "300L" gives
    // 300.
    if (d->just == 'R') {
      SetInteger(d);
      return;
    }
    const int32_t width = format_width(d);
    varchar(d, width > 253 ? width : kVarcharLength);
    return;
  }
  const char c0 = upper(conv[0]), c1 = conv.size() > 1 ? upper(conv[1]) : 0;
  switch (c0) {
  case 'B':
    SetBitClass(d);
    return;
  case 'D':
    SetTypeClass(d, TYPE_DATE);
    return;
  case 'N':
    SetInteger(d);
    return;
  case 'Q':
    SetApproxNumeric(d);
    return;
  case 'M':
    break;
  default:
    varchar(d, kVarcharLength);
    return;
  }
  if (conv.size() == 1) {
    fatal(KQMSG_BARE_M_CONV, conv.c_str());
    return;
  }
  if (c1 == 'B' || c1 == 'O' || c1 == 'X') {
    SetInteger(d);
  } else if (c1 == 'D' || c1 == 'L' || c1 == 'R') {
    const auto digit = [&](size_t i) { return conv.size() > i && conv[i] >= '0' && conv[i] <= '9'; };
    if (!digit(2)) {
      SetExactNumeric(d);
      return;
    }
    // The scale is the second digit when there is one, else the first: "MD2" gives 2, "MD20" gives
    // 0. With format "10R", "MD2" makes a numeric of length 8 and "MD0" an integer of length 9.
    const int scale = digit(3) ? conv[3] - '0' : conv[2] - '0';
    const int32_t width = format_width(d);
    if (scale == 0) {
      SetInteger(d);
      d->length = width - 1 <= 0 ? kDefaultLength : width - 1;
    } else {
      d->sqltype = SQLT_NUMERIC;
      SetExactNumeric(d);
      d->scale = static_cast<uint16_t>(scale);
      d->length = width - 2 < 1 ? kDefaultLength : width - 2;
    }
  } else if (c1 == 'T') {
    SetTypeClass(d, TYPE_TIME);
  } else {
    varchar(d, kVarcharLength);
  }
}

// The class that follows a type code.
void class_from_code(itemdesc *d) {
  const std::string conv = text(d->conv);
  // -1 marks a format without a width, so that the definition's length is left alone below.
  const int32_t width = begins_with_digit(d->fmt) ? format_width(d) : -1;
  switch (d->sqltype) {
  case SQLT_INT:
  case SQLT_SMALLINT:
    if (conv.empty()) {
      SetInteger(d);
    } else if (upper(conv[0]) == 'D') {
      SetTypeClass(d, TYPE_DATE);
    } else if (conv.size() > 1 && upper(conv[0]) == 'M' && upper(conv[1]) == 'T') {
      SetTypeClass(d, TYPE_TIME);
    } else if (upper(conv[0]) == 'M' && conv.size() > 2 && conv[2] >= '1' && conv[2] <= '9') {
      fatal(KQMSG_SCALED_INTEGER_CONV, conv.c_str());
      return;
    } else {
      SetInteger(d);
    }
    if (d->typeclass == TYPE_INTEGER && width >= 0) {
      // A wider format raises the length but never lowers it: width 12 with length 5 gives 11. A
      // length of 9 then becomes 10, as with width 10 and length 0.
      if (width > d->length + 1) d->length = width - 1;
      if (d->length == 9) d->length = 10;
    }
    break;
  case SQLT_CHAR:
  case SQLT_VARCHAR:
  case SQLT_NCHAR:
  case SQLT_NVARCHAR:
    ClearTypeClass(d);
    break;
  case SQLT_FLOAT:
  case SQLT_REAL:
  case SQLT_DOUBLE:
    SetApproxNumeric(d);
    break;
  case SQLT_DATE:
    SetTypeClass(d, TYPE_DATE);
    break;
  case SQLT_TIME:
    SetTypeClass(d, TYPE_TIME);
    break;
  case SQLT_BIT:
  case SQLT_VARBIT:
    SetBitClass(d);
    break;
  case SQLT_DECIMAL:
  case SQLT_NUMERIC:
    SetExactNumeric(d);
    // Width 12 with length 5 gives 10 when there is a scale, 11 when there is none.
    if (width >= 0 && width > d->length + 2) d->length = width - (d->scale != 0 ? 2 : 1);
    break;
  default:
    break;
  }
  const int code = d->sqltype;
  if ((code == SQLT_INT || code == SQLT_SMALLINT || code == SQLT_DECIMAL || code == SQLT_NUMERIC) && d->length <= 0)
    d->length = kDefaultLength;
}

} // namespace

extern "C" {

// Looks the column up by name, or by position when the name is empty; position 0 asks for key part
// 1. Length and scale are written for some types only, so the caller must set them beforehand.
// SQLT_NONE means that this source gives no type.
KQ_EXPORT int SicaColumnType(fdesc *fd, int32_t position, STR name, int32_t *length, int32_t *scale, STR type_text) {
  const SICA *rec = fd != nullptr && fd->fd_sqlinfo != nullptr ? fd->fd_sqlinfo->si_sica : nullptr;
  if (rec == nullptr) return SQLT_NONE;
  const std::string n = text(name);
  int32_t type = 0, number = 0;
  char *r = n.empty() ? DBlookup_sica_column(rec, position, position == 0 ? 1 : 0, nullptr, 1, &type, &number)
                      : DBlookup_sica_column(rec, 0, 0, n.c_str(), 1, &type, &number);
  if (SICA_RC(r) == -1) return SQLT_NONE;
  switch (type) {
  case SQLT_SMALLINT:
    *length = 5;
    break;
  case SQLT_CHAR:
  case SQLT_FLOAT:
  case SQLT_VARCHAR:
  case SQLT_NCHAR:
  case SQLT_NVARCHAR:
  case SQLT_BIT:
    *length = number;
    break;
  case SQLT_DECIMAL:
  case SQLT_NUMERIC: {
    *scale = number;
    // For exact numerics the lookup's number is the scale, so the length has to come from the type
    // text: "DECIMAL,9,2" gives 9. With scale 0 the column is then reported as an integer.
    const std::vector<std::string> parts = split(text(type_text), ',');
    if (parts.size() > 1 && !parts[1].empty()) *length = leading_number(parts[1]);
    if (number == 0) return SQLT_INT;
    break;
  }
  // Reported as no type, so SqlTypeOfItem goes on to its next source.
  case SQLT_VARBIT:
    return SQLT_NONE;
  default:
    break;
  }
  return type;
}

// Tries the sources in order and stops at the first that gives a type; the class is set last,
// because it depends on the type, length, scale and conversion stored before it.
KQ_EXPORT void SqlTypeOfItem(itemdesc *d, tableref *table, STR name, STR type_text) {
  auto &cx = velmora::query::compile_context();
  int32_t length = 0, scale = 0;
  fdesc *fd = table != nullptr ? table->fd : nullptr;
  int code = SicaColumnType(fd, 0, name, &length, &scale, type_text);
  // The field's type fits only an item that shows the field itself, so computed items,
  // correlatives and negative locations are left out.
  if (code == SQLT_NONE && d->itemtype != 'I' && empty(d->correl) && d->loc >= 0)
    code = SicaColumnType(fd, d->loc, STR{0, nullptr}, &length, &scale, type_text);
  // The parser is given the item's conversion by address and may set it, so this must run before
  // the class is derived from that conversion.
  if (code == SQLT_NONE && !empty(type_text)) code = ParseSqlType(type_text, &d->conv, &length, &scale);
  d->sqltype = code;
  d->length = length;
  // A negative scale is raised to 0 before the cast, since -1 would turn into 65535.
  d->scale = static_cast<uint16_t>(std::max(0, scale));
  if (code == SQLT_NONE) {
    if (cx.sql_mode) class_from_conversion(d);
    return;
  }
  class_from_code(d);
}

} // extern "C"
