// Conversion of one value between the server's text and the caller's C
// types, and the two exported dynamic-array helpers.
//
// Shared contract: a conversion records its diagnostic on the statement and
// returns -1 on failure, stores the value and returns 1 after a warning
// (22001, 01004), 0 otherwise. Text results handed on are copies or point
// into the value text; the scratch texts are per thread.
#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qci_internal.h"

using velmora::qci::Odb;
using velmora::qci::SqlStmtHandle;

namespace {

// Converts single values both ways between server text and the caller's C types. Towards the
// caller, qci_to_ctype settles the null mark and empty text first, then picks a converter by C
// type; towards the server, qci_from_ctype checks the caller's value and writes it as text fitting
// the SQL type's group. Both directions rest on recognise_number for numeric text and on the
// iconv/oconv routines for dates and times. The only state kept between calls is a per-thread
// scratch string, which an uncopied text result may point into.
constexpr std::string_view kDateCode = "D-YMD[4,2,2]";
constexpr std::string_view kTimeCode = "MTS";
constexpr int64_t kFirstDay = -718432;  // 1 January of year 1
constexpr int64_t kLastDay = 2933628;  // 31 December 9999
constexpr int64_t kLastSecond = 86399;
// Any nine digits fit a signed 32-bit integer, so such text skips floating point; longer runs are
// read as a double and range-checked later.
constexpr int kMaxIntegerDigits = 9;
constexpr int kMaxMagnitude = 308;
constexpr int kFloatPrecision = 6;
constexpr int kDoublePrecision = 16;
constexpr double kFloatMax = 3.402823466e38;
constexpr double kFloatMin = 1.175494351e-38;
constexpr int kDecimalDigits = 15;
constexpr int kDecimalPlaces = 16;

enum class SqlGroup { Character, Binary, Numeric, Date, Time, Other };

// Types not listed fall into Other. The integer and floating converters towards the caller never
// ask for the group, whereas the text, binary, date and time ones refuse Other.
SqlGroup group_of(int sqltype) {
  switch (sqltype) {
  case -10: case -9: case -8: case -1: case 1: case 12:
    return SqlGroup::Character;
  case -4: case -3: case -2:
    return SqlGroup::Binary;
  case 2: case 3: case 4: case 5: case 6: case 7: case 8:
    return SqlGroup::Numeric;
  case QCI_SQL_DATE:
    return SqlGroup::Date;
  case QCI_SQL_TIME:
    return SqlGroup::Time;
  default:
    return SqlGroup::Other;
  }
}

bool is_integer_ctype(int ctype) {
  switch (ctype) {
  case QCI_C_UTINYINT: case QCI_C_STINYINT: case QCI_C_TINYINT: case QCI_C_USHORT: case QCI_C_SSHORT:
  case QCI_C_SHORT: case QCI_C_ULONG: case QCI_C_SLONG: case QCI_C_LONG:
    return true;
  default:
    return false;
  }
}

bool is_text_ctype(int ctype) { return ctype == QCI_C_CHAR || ctype == QCI_C_CHAR_NOTERM; }

// Returns -1 so that a caller can record and leave in one statement. A null statement is allowed:
// the result is the same, but no diagnostic is kept.
int fail(SqlStmtHandle *stmt, Odb id) {
  if (stmt)
    velmora::qci::set_error(stmt->diags, id);
  return -1;
}

// Records only; the caller must itself return 1 after storing the value.
void warn(SqlStmtHandle *stmt, Odb id) {
  if (stmt)
    velmora::qci::set_error(stmt->diags, id);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A number as the server or the caller writes it.
struct Number {
  // True only for a plain run of at most nine digits, with no point or exponent; ivalue has a
  // meaning only then, while dvalue is filled for every accepted number.
  bool integer = false;
  int64_t ivalue = 0;
  double dvalue = 0;
  int integer_digits = 0;  // after leading zeros
  int significant_integer_digits = 0;  // without trailing zeros
  int significant_digits = 0;  // integer digits and fraction without trailing zeros
  bool fraction = false;
};

// Accepts blanks around an optional sign, digits with at most one point, and an optional exponent.
// Pass a fresh Number, since integer is set here but never cleared, and ignore its fields after a
// false return because some may already be filled.
bool recognise_number(std::string_view s, Number &n) {
  size_t i = 0, e = s.size();
  while (i < e && is_blank(s[i]))
    ++i;
  while (e > i && is_blank(s[e - 1]))
    --e;
  std::string clean;
  if (i < e && (s[i] == '+' || s[i] == '-'))
    clean += s[i++];
  std::string digits;
  // Counts the digits ahead of the point, so it indexes into digits, which holds no point; -1
  // means none was seen.
  int point_at = -1;
  for (; i < e && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      if (point_at >= 0)
        return false;
      point_at = static_cast<int>(digits.size());
    } else {
      digits += s[i];
    }
    clean += s[i];
  }
  if (digits.empty())
    return false;
  int exponent = 0;
  bool has_exponent = false;
  if (i < e && (s[i] == 'e' || s[i] == 'E')) {
    has_exponent = true;
    ++i;
    bool negative = false;
    if (i < e && (s[i] == '+' || s[i] == '-'))
      negative = s[i++] == '-';
    // At most three exponent digits are taken. A fourth stays unread and makes the end-of-text
    // test below refuse the number, which also keeps exponent small enough for the int arithmetic
    // that follows.
    size_t b = i;
    while (i < e && std::isdigit(static_cast<unsigned char>(s[i])) && i - b < 3)
      exponent = exponent * 10 + (s[i++] - '0');
    if (i == b)
      return false;
    if (negative)
      exponent = -exponent;
  }
  if (i != e)
    return false;
  if (point_at < 0 && !has_exponent && digits.size() <= static_cast<size_t>(kMaxIntegerDigits)) {
    n.integer = true;
    std::from_chars(digits.data(), digits.data() + digits.size(), n.ivalue);
    if (clean[0] == '-')
      n.ivalue = -n.ivalue;
    n.dvalue = static_cast<double>(n.ivalue);
  }
  // Digit counts with the exponent applied.
  int int_len = (point_at < 0 ? static_cast<int>(digits.size()) : point_at) + exponent;
  // Works out how many digits fall before the point once the exponent is applied. "1.5e3" has
  // digits "15" and int_len 1 + 3 = 4, so both digits are integer digits and two zeros of padding
  // make integer_digits 4. "5e-3" has int_len -2, so the fraction becomes "005" and counts three
  // digits.
  size_t lead = digits.find_first_not_of('0');
  bool zero = lead == std::string::npos;
  std::string int_part, frac_part;
  for (int k = 0; k < static_cast<int>(digits.size()); ++k)
    (k < int_len ? int_part : frac_part) += digits[static_cast<size_t>(k)];
  if (int_len < 0)
    frac_part.insert(0, static_cast<size_t>(-int_len), '0');
  size_t int_lead = int_part.find_first_not_of('0');
  int_part = int_lead == std::string::npos ? std::string() : int_part.substr(int_lead);
  int padding = int_len > static_cast<int>(digits.size()) ? int_len - static_cast<int>(digits.size()) : 0;
  n.integer_digits = static_cast<int>(int_part.size()) + (int_part.empty() ? 0 : padding);
  // Trailing zeros cost no precision, so "1200" has four integer digits but only two significant
  // ones. Padding from the exponent is left out for the same reason.
  size_t int_end = int_part.find_last_not_of('0');
  n.significant_integer_digits = int_end == std::string::npos ? 0 : static_cast<int>(int_end) + 1;
  size_t frac_end = frac_part.find_last_not_of('0');
  int frac_digits = frac_end == std::string::npos ? 0 : static_cast<int>(frac_end) + 1;
  n.fraction = frac_digits > 0;
  n.significant_digits = n.integer_digits + frac_digits;
  if (!zero) {
    // The power of ten that places the first non-zero digit just after the point: 3 for "123", -2
    // for "0.001". Bounding it before strtod keeps the result a normal finite double; "1e306"
    // gives 307 and passes, "1e307" gives 308 and is refused. Zero has no such digit and skips the
    // test.
    int magnitude = static_cast<int>(digits.size()) - static_cast<int>(lead) -
                    (point_at < 0 ? 0 : static_cast<int>(digits.size()) - point_at) + exponent;
    if (magnitude >= kMaxMagnitude || magnitude <= -307)
      return false;
  }
  if (!n.integer) {
    // The exponent was parsed apart from clean, so it is put back here for strtod to apply.
    if (has_exponent)
      clean += "e" + std::to_string(exponent);
    n.dvalue = std::strtod(clean.c_str(), nullptr);
  }
  return true;
}

// Holds hex, date and time texts while they are handed on. An uncopied result stays valid only
// until the next such conversion on the same thread.
thread_local std::string scratch;

// Puts a text result in the cell: copied with a terminator, or pointing
// into `source`.
int put_text(qci_cell *cell, std::string_view text, bool copy) {
  // The length never counts the terminator. Without copy no terminator is added, so the reader
  // must go by the length and the source must outlive the cell. Returns -1 when allocation fails,
  // leaving the diagnostic to the caller.
  cell->value.text.length = static_cast<int32_t>(text.size());
  if (copy) {
    auto *bytes = static_cast<unsigned char *>(velmora::qci::tracked_alloc(text.size() + 1, __LINE__, "qci_convert"));
    if (!bytes)
      return -1;
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = 0;
    cell->value.text.bytes = bytes;
  } else {
    cell->value.text.bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()));
  }
  return 0;
}

// Checks the range of the exact C type before narrowing, so nothing wraps silently. Unsigned
// values share the signed members bit for bit: 65535 for QCI_C_USHORT is held in i16 as -1, and
// integer_of undoes this on the way back.
int store_integer(SqlStmtHandle *stmt, int ctype, int64_t v, qci_cell *cell) {
  int64_t lo = 0, hi = 0;
  switch (ctype) {
  case QCI_C_UTINYINT: lo = 0; hi = 255; break;
  case QCI_C_STINYINT: case QCI_C_TINYINT: lo = -128; hi = 127; break;
  case QCI_C_USHORT: lo = 0; hi = 65535; break;
  case QCI_C_SSHORT: case QCI_C_SHORT: lo = -32768; hi = 32767; break;
  case QCI_C_ULONG: lo = 0; hi = 4294967295LL; break;
  default: lo = INT32_MIN; hi = INT32_MAX; break;
  }
  if (v < lo || v > hi)
    return fail(stmt, Odb::NumericRange);
  switch (ctype) {
  case QCI_C_UTINYINT: case QCI_C_STINYINT: case QCI_C_TINYINT:
    cell->value.tiny = static_cast<uint8_t>(v);
    break;
  case QCI_C_USHORT: case QCI_C_SSHORT: case QCI_C_SHORT:
    cell->value.i16 = static_cast<int16_t>(static_cast<uint16_t>(v));
    break;
  default:
    cell->value.i32 = static_cast<int32_t>(static_cast<uint32_t>(v));
    break;
  }
  return 0;
}

int to_integer(SqlStmtHandle *stmt, int ctype, std::string_view text, qci_cell *cell) {
  Number n;
  if (!recognise_number(text, n))
    return fail(stmt, Odb::BadValue);
  if (n.integer)
    return store_integer(stmt, ctype, n.ivalue, cell);
  // Reached by text with a point, an exponent or more than nine digits. The double is bounded
  // before the cast to int64_t, which would be undefined for something like 1e300. The test
  // precedes truncation, so -0.5 is out of range for QCI_C_ULONG. store_integer then applies the
  // narrower limits of the smaller types.
  double lo = ctype == QCI_C_ULONG ? 0.0 : -2147483648.0;
  double hi = ctype == QCI_C_ULONG ? 4294967295.0 : 2147483647.0;
  if (!(n.dvalue >= lo && n.dvalue <= hi))
    return fail(stmt, Odb::NumericRange);
  double whole = std::trunc(n.dvalue);
  int rc = store_integer(stmt, ctype, static_cast<int64_t>(whole), cell);
  if (rc != 0)
    return rc;
  // "12.75" stores 12 and returns 1. The warning comes after the store succeeded, so a range
  // failure never carries a truncation warning as well.
  if (whole != n.dvalue) {
    warn(stmt, Odb::FractionTruncated);
    return 1;
  }
  return 0;
}

int to_floating(SqlStmtHandle *stmt, int ctype, std::string_view text, qci_cell *cell) {
  Number n;
  if (!recognise_number(text, n))
    return fail(stmt, Odb::BadValue);
  int precision = ctype == QCI_C_FLOAT ? kFloatPrecision : kDoublePrecision;
  // One digit fewer than the precision is accepted: 5 for float, 15 for double. Excess integer
  // digits are an error, excess fraction digits only a warning. As a float, "123456" fails,
  // "123400" passes with four significant digits, and "1.23456" is stored with a warning.
  if (n.significant_integer_digits > precision - 1)
    return fail(stmt, Odb::Truncated);
  int rc = 0;
  if (n.significant_digits > precision - 1 && n.fraction)
    rc = 1;
  if (ctype == QCI_C_FLOAT) {
    // Must precede the cast, since converting a double beyond float's range is undefined. A
    // non-zero value below the smallest normal float is still stored, but with a warning that
    // digits may be lost.
    if (std::fabs(n.dvalue) > kFloatMax)
      return fail(stmt, Odb::NumericRange);
    if (n.dvalue != 0 && std::fabs(n.dvalue) < kFloatMin)
      rc = 1;
    cell->value.f = static_cast<float>(n.dvalue);
  } else {
    cell->value.d = n.dvalue;
  }
  if (rc == 1)
    warn(stmt, Odb::FractionTruncated);
  return rc;
}

// Two upper-case digits per byte, high half first: the byte 0x4F becomes "4F".
std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The day number in a server text, when it lies in the calendar's range.
bool day_in_range(std::string_view text) {
  Number n;
  return recognise_number(text, n) && n.integer && n.ivalue >= kFirstDay && n.ivalue <= kLastDay;
}

// Brings every source to a day number first, then formats that and cuts the fields out of the
// result. Character text is parsed as a date; numeric and date columns already hold the day
// number.
int to_date(SqlStmtHandle *stmt, int sqltype, std::string_view text, qci_cell *cell) {
  SqlGroup g = group_of(sqltype);
  std::string days;
  if (g == SqlGroup::Character) {
    int st = qci_iconv_date(text, kDateCode, days);
    if (st == 1 || st == 2)
      return fail(stmt, Odb::BadValue);
  } else if (g == SqlGroup::Numeric || g == SqlGroup::Date) {
    days.assign(text);
  } else {
    return fail(stmt, Odb::BadParamType);
  }
  std::string written;
  // The field offsets below hold only for the ten-character form, as in "2024-03-09" with year at
  // 0, month at 5 and day at 8. The length and sign tests guard those reads.
  if (!day_in_range(days) || qci_oconv_date(days, kDateCode, written) != 0 || written.size() != 10 ||
      written[0] == '-')
    return fail(stmt, Odb::BadValue);
  auto field = [&](size_t at, size_t len) {
    unsigned v = 0;
    std::from_chars(written.data() + at, written.data() + at + len, v);
    return static_cast<uint16_t>(v);
  };
  cell->value.dt[0] = field(0, 4);
  cell->value.dt[1] = field(5, 2);
  cell->value.dt[2] = field(8, 2);
  return 0;
}

// Same route as to_date, through a count of seconds. There is no separate range test here: the
// status of qci_oconv_time and the eight-character length decide, and the latter makes the offsets
// 0, 3 and 6 valid.
int to_time(SqlStmtHandle *stmt, int sqltype, std::string_view text, qci_cell *cell) {
  SqlGroup g = group_of(sqltype);
  std::string seconds;
  if (g == SqlGroup::Character) {
    int st = qci_iconv_time(text, kTimeCode, seconds);
    if (st == 1 || st == 2)
      return fail(stmt, Odb::BadValue);
  } else if (g == SqlGroup::Numeric || g == SqlGroup::Time) {
    seconds.assign(text);
  } else {
    return fail(stmt, Odb::BadParamType);
  }
  std::string written;
  if (qci_oconv_time(seconds, kTimeCode, written) != 0 || written.size() != 8)
    return fail(stmt, Odb::BadValue);
  auto field = [&](size_t at) {
    unsigned v = 0;
    std::from_chars(written.data() + at, written.data() + at + 2, v);
    return static_cast<uint16_t>(v);
  };
  cell->value.dt[0] = field(0);
  cell->value.dt[1] = field(3);
  cell->value.dt[2] = field(6);
  return 0;
}

// Character and numeric text is handed on exactly as the server wrote it; the other groups are
// first rendered into scratch, so without copy the cell points there and not into the caller's
// text.
int to_text(SqlStmtHandle *stmt, int sqltype, std::string_view text, qci_cell *cell, bool copy) {
  switch (group_of(sqltype)) {
  case SqlGroup::Character:
  case SqlGroup::Numeric:
    return put_text(cell, text, copy) == 0 ? 0 : fail(stmt, Odb::NoMemory);
  case SqlGroup::Binary:
    scratch = hex_of(text);
    break;
  case SqlGroup::Date:
    if (qci_oconv_date(text, kDateCode, scratch) != 0)
      return fail(stmt, Odb::BadValue);
    break;
  case SqlGroup::Time:
    if (qci_oconv_time(text, kTimeCode, scratch) != 0)
      return fail(stmt, Odb::BadValue);
    break;
  default:
    return fail(stmt, Odb::BadValue);
  }
  return put_text(cell, scratch, copy) == 0 ? 0 : fail(stmt, Odb::NoMemory);
}

// An empty server text becomes zero or an empty string, with indicator -2 for dates and times,
// where an all-zero value is no real date. The text pointer set here is a literal and must never
// be freed.
void store_zero(int ctype, qci_cell *cell) {
  std::memset(&cell->value, 0, sizeof cell->value);
  cell->indicator = (ctype == QCI_C_DATE || ctype == QCI_C_TIME) ? -2 : 0;
  if (is_text_ctype(ctype) || ctype == QCI_C_BINARY)
    cell->value.text.bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(""));
}

}  // namespace

// Counts fields, not delimiters: "a,b" gives 2 and "a," also gives 2, its last field being empty.
// Empty or null input gives 0.
int32_t qci_dcount(int32_t length, const unsigned char *bytes, unsigned char delimiter) {
  if (length <= 0 || bytes == nullptr)
    return 0;
  int32_t count = 1;
  for (int32_t i = 0; i < length; ++i)
    count += bytes[i] == delimiter;
  return count;
}

// Takes the next field from a zero-based position and moves past its delimiter, which is any byte
// at or above mark. With mark 254 and the bytes "ab", 254, "c", the first call returns "ab", code
// 2 and position 3; the second returns "c", code 0 and position 5. Further calls return nothing
// and leave the position alone. A null position starts at 0.
qci_counted qci_xremove(int32_t length, const unsigned char *bytes, int32_t *position, int32_t *delimiter_code,
                        unsigned char mark) {
  qci_counted out{0, nullptr};
  int32_t pos = position ? *position : 0;
  int32_t code = 0;
  if (bytes != nullptr && pos >= 0 && pos < length) {
    int32_t end = pos;
    while (end < length && bytes[end] < mark)
      ++end;
    // An empty field keeps the null pointer and zero length, so the delimiter code is what tells
    // it from the end of the data, where the code is 0.
    if (end > pos)
      out = qci_counted{end - pos, bytes + pos};
    code = end < length ? 256 - bytes[end] : 0;
    pos = end + 1;
  }
  if (position)
    *position = pos;
  if (delimiter_code)
    *delimiter_code = code;
  return out;
}

int qci_to_ctype(SqlStmtHandle *stmt, int ctype, int sqltype, std::string_view text, qci_cell *cell, bool copy) {
  // The null mark belongs to the connection; the default marks serve when there is no statement or
  // connection. Only a text of exactly this one byte is null, and then just the indicator is set
  // and the value is left as it was.
  unsigned char null_char = stmt && stmt->conn ? stmt->conn->marks.null : velmora::qci::Marks{}.null;
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) == null_char) {
    cell->indicator = -1;
    return 0;
  }
  // Must come before the dispatch, since recognise_number refuses text without digits and an empty
  // number would fail. It also means that neither the C type nor the SQL type is checked for empty
  // text.
  if (text.empty()) {
    store_zero(ctype, cell);
    // With copy, the literal from store_zero is replaced by an allocated empty string, so a copied
    // text result comes from tracked_alloc whether or not it is empty.
    if (copy && (is_text_ctype(ctype) || ctype == QCI_C_BINARY))
      return put_text(cell, "", true) == 0 ? 0 : fail(stmt, Odb::NoMemory);
    return 0;
  }
  cell->indicator = 0;
  if (is_integer_ctype(ctype))
    return to_integer(stmt, ctype, text, cell);
  switch (ctype) {
  case QCI_C_FLOAT:
  case QCI_C_DOUBLE:
    return to_floating(stmt, ctype, text, cell);
  case QCI_C_BINARY: {
    SqlGroup g = group_of(sqltype);
    if (g != SqlGroup::Character && g != SqlGroup::Binary)
      return fail(stmt, Odb::RestrictedType);
    return put_text(cell, text, copy) == 0 ? 0 : fail(stmt, Odb::NoMemory);
  }
  case QCI_C_CHAR:
  case QCI_C_CHAR_NOTERM:
    return to_text(stmt, sqltype, text, cell, copy);
  case QCI_C_DATE:
    return to_date(stmt, sqltype, text, cell);
  case QCI_C_TIME:
    return to_time(stmt, sqltype, text, cell);
  default:
    return fail(stmt, Odb::BadCType);
  }
}

int qci_to_ctype_sub(SqlStmtHandle *stmt, int ctype, int sqltype, std::string_view text, qci_sub_cell *cell,
                     bool copy) {
  return qci_to_ctype(stmt, ctype, sqltype, text, &cell->cell, copy);
}

// Writes a double in plain decimal form without an exponent, rounded to at most 15 significant
// digits and 16 decimal places, with trailing fraction zeros removed. Thus 0.1 gives "0.1" and not
// its binary tail, and 1e20 gives a 1 with twenty zeros.
std::string qci_decimal_text(double value) {
  if (!std::isfinite(value) || value == 0)
    return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.40e", std::fabs(value));
  std::string digits;
  const char *p = buf;
  for (; *p && *p != 'e'; ++p)
    if (std::isdigit(static_cast<unsigned char>(*p)))
      digits += *p;
  int exponent = std::atoi(p + 1);
  int int_len = exponent + 1;
  // The tighter of the two limits wins. For 1e-10 int_len is -9, so 7 digits are kept; for 6e-17
  // it is -16, so none are kept and only rounding can leave a digit. keep never exceeds 15, well
  // inside the 41 digits printed, so reading digits[keep] is in bounds.
  int keep = std::min(kDecimalDigits, int_len + kDecimalPlaces);
  if (keep < 0)
    return "0";
  bool round_up = digits[static_cast<size_t>(keep)] >= '5';
  std::string kept = digits.substr(0, static_cast<size_t>(keep));
  if (round_up) {
    // Carries through trailing nines. When all kept digits are nines, or none were kept, a new
    // leading 1 moves the point one place: 6e-17 becomes 0.0000000000000001. The extra digit is
    // dropped if it would break the 15-digit limit.
    int k = keep - 1;
    for (; k >= 0 && kept[static_cast<size_t>(k)] == '9'; --k)
      kept[static_cast<size_t>(k)] = '0';
    if (k >= 0) {
      ++kept[static_cast<size_t>(k)];
    } else {
      kept.insert(kept.begin(), '1');
      ++int_len;
      if (static_cast<int>(kept.size()) > kDecimalDigits)
        kept.pop_back();
    }
  }
  // Also catches an empty kept, and returning here prevents a "-0" for tiny negative values.
  if (kept.find_first_not_of('0') == std::string::npos)
    return "0";
  std::string int_part, frac_part;
  if (int_len > 0) {
    int_part = kept.substr(0, std::min(kept.size(), static_cast<size_t>(int_len)));
    if (static_cast<int>(int_part.size()) < int_len)
      int_part.append(static_cast<size_t>(int_len) - int_part.size(), '0');
    if (static_cast<int>(kept.size()) > int_len)
      frac_part = kept.substr(static_cast<size_t>(int_len));
  } else {
    int_part = "0";
    frac_part = std::string(static_cast<size_t>(-int_len), '0') + kept;
  }
  while (!frac_part.empty() && frac_part.back() == '0')
    frac_part.pop_back();
  std::string out = value < 0 ? "-" : "";
  out += int_part;
  if (!frac_part.empty())
    out += "." + frac_part;
  return out;
}

namespace {

// The number goes out as text for character and numeric types, and as a whole day or second count
// for dates and times. The range is tested before truncation, so -0.5 is refused as a time while
// 1.9 becomes "1" without a warning. On refusal rc becomes -1 and out is untouched.
bool write_number_for(SqlStmtHandle *stmt, int sqltype, const std::string &text, double value, std::string &out,
                      int &rc) {
  switch (group_of(sqltype)) {
  case SqlGroup::Character:
  case SqlGroup::Numeric:
    out = text;
    return true;
  case SqlGroup::Date:
    if (value < kFirstDay || value > kLastDay)
      break;
    out = std::to_string(static_cast<int64_t>(std::trunc(value)));
    return true;
  case SqlGroup::Time:
    if (value < 0 || value > kLastSecond)
      break;
    out = std::to_string(static_cast<int64_t>(std::trunc(value)));
    return true;
  default:
    break;
  }
  rc = fail(stmt, Odb::BadValue);
  return false;
}

// Reads back the member that store_integer would fill, restoring the sign or lack of it that the
// shared storage does not show: the tiny byte 255 is 255 for QCI_C_UTINYINT and -1 for
// QCI_C_STINYINT.
int64_t integer_of(int ctype, const qci_cell *v) {
  switch (ctype) {
  case QCI_C_UTINYINT: return v->value.tiny;
  case QCI_C_STINYINT: case QCI_C_TINYINT: return static_cast<int8_t>(v->value.tiny);
  case QCI_C_USHORT: return static_cast<uint16_t>(v->value.i16);
  case QCI_C_SSHORT: case QCI_C_SHORT: return v->value.i16;
  case QCI_C_ULONG: return static_cast<uint32_t>(v->value.i32);
  default: return v->value.i32;
  }
}

}  // namespace

// Clears out first, yet a failed date or time parse may have written to it, so use it only when
// the result is 0. No path here returns 1.
int qci_from_ctype(SqlStmtHandle *stmt, int ctype, int sqltype, const qci_cell *value, std::string &out) {
  out.clear();
  SqlGroup g = group_of(sqltype);
  int rc = 0;
  if (is_integer_ctype(ctype)) {
    int64_t v = integer_of(ctype, value);
    write_number_for(stmt, sqltype, std::to_string(v), static_cast<double>(v), out, rc);
    return rc;
  }
  switch (ctype) {
  case QCI_C_FLOAT:
  case QCI_C_DOUBLE: {
    double d = ctype == QCI_C_FLOAT ? static_cast<double>(value->value.f) : value->value.d;
    // Needed because qci_decimal_text would turn infinity and NaN into "0".
    if (!std::isfinite(d))
      return fail(stmt, Odb::BadValue);
    write_number_for(stmt, sqltype, qci_decimal_text(d), d, out, rc);
    return rc;
  }
  case QCI_C_BINARY:
    if (g != SqlGroup::Character && g != SqlGroup::Binary)
      return fail(stmt, Odb::RestrictedType);
    // A negative length is taken as zero, here and for character input, before it is cast to
    // size_t, where it would become a huge count.
    out.assign(reinterpret_cast<const char *>(value->value.text.bytes),
               static_cast<size_t>(std::max(value->value.text.length, 0)));
    return 0;
  case QCI_C_CHAR:
  case QCI_C_CHAR_NOTERM: {
    std::string_view text(reinterpret_cast<const char *>(value->value.text.bytes),
                          value->value.text.bytes ? static_cast<size_t>(std::max(value->value.text.length, 0)) : 0);
    Number n;
    switch (g) {
    case SqlGroup::Character:
    case SqlGroup::Binary:
      out.assign(text);
      return 0;
    case SqlGroup::Numeric:
      // Recognition serves as a check only. The caller's own spelling is passed on, so " 1e3 "
      // keeps its blanks and exponent.
      if (!recognise_number(text, n))
        return fail(stmt, Odb::BadValue);
      out.assign(text);
      return 0;
    case SqlGroup::Date: {
      int st = qci_iconv_date(text, kDateCode, out);
      // The parsed day still has to lie between kFirstDay and kLastDay, which the parser's status
      // alone does not establish here.
      if (st == 1 || st == 2 || !day_in_range(out))
        return fail(stmt, Odb::BadValue);
      return 0;
    }
    case SqlGroup::Time: {
      int st = qci_iconv_time(text, kTimeCode, out);
      if (st == 1 || st == 2)
        return fail(stmt, Odb::BadValue);
      return 0;
    }
    default:
      return fail(stmt, Odb::BadValue);
    }
  }
  case QCI_C_DATE: {
    uint16_t y = value->value.dt[0], m = value->value.dt[1], d = value->value.dt[2];
    // These bounds keep the text at ten characters. The day is held to 31 without regard to the
    // month; for numeric and date columns qci_iconv_date must also accept the text.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31)
      return fail(stmt, Odb::BadValue);
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned{y}, unsigned{m}, unsigned{d});
    if (g == SqlGroup::Character) {
      out = text;
      return 0;
    }
    if (g == SqlGroup::Numeric || g == SqlGroup::Date)
      return qci_iconv_date(text, kDateCode, out) == 0 ? 0 : fail(stmt, Odb::BadValue);
    // A date for a time column is reported as a restricted type, other unsuitable groups as a bad
    // value; the time case below mirrors this.
    return fail(stmt, g == SqlGroup::Time ? Odb::RestrictedType : Odb::BadValue);
  }
  case QCI_C_TIME: {
    uint16_t h = value->value.dt[0], m = value->value.dt[1], s = value->value.dt[2];
    // Hours stop at 23 and seconds at 59, so neither 24:00:00 nor a leap second is accepted.
    if (h >= 24 || m >= 60 || s >= 60)
      return fail(stmt, Odb::BadValue);
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned{h}, unsigned{m}, unsigned{s});
    if (g == SqlGroup::Character) {
      out = text;
      return 0;
    }
    if (g == SqlGroup::Numeric || g == SqlGroup::Time)
      return qci_iconv_time(text, kTimeCode, out) == 0 ? 0 : fail(stmt, Odb::BadValue);
    return fail(stmt, g == SqlGroup::Date ? Odb::RestrictedType : Odb::BadValue);
  }
  default:
    return fail(stmt, Odb::BadValue);
  }
}
