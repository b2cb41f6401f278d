// Parameter and column data conversion: a bound BASIC variable turned into
// a parameter's value before each row is sent (the text path for VELMORA
// servers and ODBC data sources, the typed path for TARNIS servers), and a
// column's or output parameter's value stored back into its variable.
//
// Shared contract: each routine gives 0, 1 (converted with a warning) or -1
// with the diagnostic queued on the statement's call diagnostics. A value
// holding value marks is converted value by value; empty values and the
// SQL null value pass through. A variable of a type that cannot be read is
// the BASIC run time's fatal error 40022.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "client_records.h"
#include "data_conversion.h"
#include "velmora/basic.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"

namespace velmora {
// Converts values between BASIC variables and the forms that servers exchange. Outgoing,
// param_to_wire picks the row's variable, handles the SQL null and checks the program type, then
// param_to_text serves VELMORA and ODBC while typed_path serves the rest. Incoming, column_to_var
// deals with nulls and text_to_var chooses by SQL type and program type. Both directions rely on
// convert_each and check_each, which work value by value, and on KQSQLNumericShape, which counts
// digits. The result lands in the parameter record, the ODBC row buffer or the variable, and
// problems are queued on the statement.
std::string_view progdesc_name(struct progdesc *p);
} // namespace velmora

namespace velmora::sqlclient {
namespace {

constexpr unsigned char kValueMark = 0xFD;
constexpr double kDateTimeLimit = 4000000000.0;
// Also used by number_to_var, which refuses a number with this many integer digits or more.
constexpr int kMaxDecimals = 16;
constexpr int kMaxSignificant = 15;
constexpr int kMaxFractionKept = 19;
// 17 significant digits are enough to tell any two doubles apart.
constexpr int kExactDigits = 17;
constexpr int kIntegerWidth = 10;
constexpr const char *kIsoDate = "D-YMD[4,2,2]";
constexpr const char *kDefaultDate = "D2";
constexpr const char *kTime = "MTS";

// Connection flags B: trailing zeros of doubles kept (option 998), and
// truncation of fraction digits allowed (option 997).
constexpr uint32_t kKeepZeros = bit(20);

// Program types.
constexpr int kProgChar = 1;
constexpr int kProgHex = 99;
constexpr int kProgAsHeld = 100;
constexpr int kProgDate = 101;
constexpr int kProgNumber = 102;
constexpr int kProgTime = 103;
constexpr int kProgBinary = -2;

// Parameter kinds.
constexpr int kOutputOnly = 4;

enum class Group { Character, Exact, Integer, Approximate, Date, Time, Timestamp, Other };

// The numbers are SQL type codes as ODBC 2 uses them. Binary types (-4 to -2) share the character
// group, and their extra limits are tested with binary_type. A code not listed becomes Other,
// which both parameter paths refuse.
Group group_of(int sql_type) {
  switch (sql_type) {
  case -10: case -9: case -8: case -4: case -3: case -2: case -1: case 1: case 12:
    return Group::Character;
  case 11:
    return Group::Timestamp;
  case 2: case 3:
    return Group::Exact;
  case -7: case -6: case -5: case 4: case 5:
    return Group::Integer;
  case 6: case 7: case 8:
    return Group::Approximate;
  case 9:
    return Group::Date;
  case 10:
    return Group::Time;
  default:
    return Group::Other;
  }
}

bool binary_type(int sql_type) {
  return sql_type == -2 || sql_type == -3 || sql_type == -4;
}

// Borrows the bytes without copying: the view must outlive the STR, the receiver must not write to
// or free them, and no terminating zero is promised.
STR as_str(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
std::string_view as_view(STR s) {
  return s.data == nullptr || s.length <= 0
             ? std::string_view()
             : std::string_view(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

void diag(SqlStmtHandle *s, int number) {
  push_pair(s->call_diags, number);
}

// The one-byte SQL null value of the connection.
std::string null_value(const SqlConnHandle *c) {
  return std::string(1, static_cast<char>(c->null_mark));
}

bool velmora_server(const SqlConnHandle *c) {
  return (c->flags_b & kVelmora) != 0;
}
bool odbc_source(const SqlConnHandle *c) {
  return (c->flags_b & kOdbc) != 0;
}

// Splits on value marks.
template <class F> bool each_value(std::string_view text, F &&f) {
  // An empty text still gives one call with an empty value, and a mark at the end gives a last
  // empty value, so the number of values is the number of marks plus one. The first false from f
  // ends the walk.
  std::size_t start = 0;
  while (true) {
    const std::size_t mark = text.find(static_cast<char>(kValueMark), start);
    const std::string_view v = text.substr(start, mark == std::string_view::npos ? std::string_view::npos
                                                                                 : mark - start);
    if (!f(v)) return false;
    if (mark == std::string_view::npos) return true;
    start = mark + 1;
  }
}

// A double as decimal text: at most 16 decimals and 15 significant digits.
std::string double_text(double d, bool keep_zeros) {
  const double magnitude = std::fabs(d);
  // For 123.45 the logarithm is about 2.09, giving 3 integer digits and 15 - 3 = 12 decimals. Zero
  // is kept away from log10 and counts no integer digits.
  int int_digits = magnitude >= 1 ? static_cast<int>(std::floor(std::log10(magnitude))) + 1 : 0;
  int decimals = std::max(0, std::min(kMaxDecimals, kMaxSignificant - int_digits));
  if (magnitude > 0 && magnitude < 1) {
    // Zeros right after the point are not significant, so they earn extra decimals up to the
    // limit. 0.5 has none and gets 15 decimals; 0.00123 has two, and 2 + 15 is held to 16.
    const int leading = -static_cast<int>(std::floor(std::log10(magnitude))) - 1;
    decimals = std::min(kMaxDecimals, leading + kMaxSignificant);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
  std::string t = buf;
  // Zeros are stripped only behind a decimal point; without this test a whole number printed with
  // no decimals, such as 1000000000000000, would lose its own zeros.
  if (!keep_zeros && t.find('.') != std::string::npos) {
    while (!t.empty() && t.back() == '0')
      t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
  }
  // Negative zero, and tiny negative values that round to zero, lose their sign once the zeros are
  // stripped.
  if (t == "-0") t = "0";
  return t;
}

// Number of decimal digits of an integer part: the 17-digit decimal form
// of a number's magnitude, trailing fraction zeros dropped.
void digits_of(double d, int &int_digits, int &fraction_digits) {
  char buf[64];
  // 2.5 counts one integer and one fraction digit. 0.1 has the 17-digit form 0.10000000000000001
  // and so counts 17 fraction digits.
  std::snprintf(buf, sizeof buf, "%.*g", kExactDigits, std::fabs(d));
  std::string t = buf;
  // %g turns to exponent form for very small and very large numbers, where digits cannot be
  // counted directly. 1e20 is printed again in fixed form and counts 21 integer digits.
  if (t.find('e') != std::string::npos) {
    std::snprintf(buf, sizeof buf, "%.*f", kExactDigits, std::fabs(d));
    t = buf;
  }
  const std::size_t dot = t.find('.');
  std::string ip = t.substr(0, dot);
  std::string fp = dot == std::string::npos ? "" : t.substr(dot + 1);
  while (!fp.empty() && fp.back() == '0')
    fp.pop_back();
  // A lone 0 before the point does not count, so 0.25 has no integer digits.
  std::size_t lead = ip.find_first_not_of('0');
  int_digits = lead == std::string::npos ? 0 : static_cast<int>(ip.size() - lead);
  fraction_digits = static_cast<int>(fp.size());
}

// The row-th variable of a bound value: an array's element, else the value.
vdesc *row_variable(vdesc *bound, uint32_t row) {
  if (bound != nullptr && bound->type == VD_MATRIX && bound->w2.elems != nullptr) {
    // A column count of 0 still means one cell per row. The product is made in 64 bits so that
    // large dimensions do not overflow.
    const int64_t cells = static_cast<int64_t>(bound->w0.rows) * std::max(1, bound->w1.cols);
    // Elements are used from index 1, so row 0 reads elems[1]. With 3 cells, row 2 reads elems[3],
    // and row 3 is past the end and gets the bound variable itself.
    if (static_cast<int64_t>(row) + 1 <= cells) return &bound->w2.elems[row + 1];
  }
  return bound;
}

} // namespace

// ---- Reading a bound variable ---------------------------------------------

std::string variable_text(const SqlConnHandle *c, vdesc *v) {
  // Numbers are formatted, a subroutine reference gives its program's name, and an unassigned
  // variable warns and reads as empty text.
  switch (v->type) {
  case VD_STRING:
    return std::string(as_view(STR{v->w0.len, v->w1.data}));
  case VD_DOUBLE:
    return double_text(v->w0.dval, (c->flags_b & kKeepZeros) != 0);
  case VD_INTEGER:
    return std::to_string(v->w0.ival);
  case VD_UNASSIGNED:
    warn_unassigned(v, 1);
    return {};
  case VD_SUBREF:
    return std::string(progdesc_name(static_cast<progdesc *>(v->w0.obj)));
  default:
    fatal(KQMSG_BAD_TYPE);
  }
  return {};
}

int32_t variable_number(vdesc *v) {
  switch (v->type) {
  case VD_INTEGER:
    return v->w0.ival;
  case VD_DOUBLE:
    return static_cast<int32_t>(std::trunc(v->w0.dval));
  case VD_STRING: {
    if (v->w0.len <= 0) return 0;
    int32_t iv = 0;
    double dv = 0;
    unsigned char *stop = nullptr;
    const int kind = stfori(STR{v->w0.len, v->w1.data}, &iv, &dv, &stop);
    // A non-null stop means the text was not a number to its end; the run time warns and the value
    // counts as 0.
    if (stop != nullptr) {
      warning(KQMSG_NOT_NUMERIC);
      return 0;
    }
    // Kind 1 means the result is in the integer; otherwise the double is cut toward zero, so
    // "12.7" gives 12 and "-12.7" gives -12.
    return kind == 1 ? iv : static_cast<int32_t>(std::trunc(dv));
  }
  case VD_UNASSIGNED:
    warn_unassigned(v, 0);
    return 0;
  default:
    fatal(KQMSG_BAD_TYPE);
  }
  return 0;
}

void store_text(vdesc *v, std::string_view text) {
  // The old content is released before the new text is copied, so text must not point into this
  // variable's own string.
  rel_var(v);
  str_store(as_str(text), v, 0);
}

void store_integer(vdesc *v, int32_t n) {
  rel_var(v);
  v->type = VD_INTEGER;
  v->w0.ival = n;
}

void store_double(vdesc *v, double d) {
  rel_var(v);
  num_store(d, v);
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

// Gives 0 and the digit counts, or 1 when the text is not a number, with the outputs untouched. "
// -0012.340E5 " has integer digits "12" and fraction "34", so it reports 2, 2 and 4; the exponent
// is checked but does not move the point. The output pointers may be null when only the check is
// wanted.
KQ_EXPORT int KQSQLNumericShape(const char *text, int length, int *int_digits, int *significant_int_digits,
                                int *total_digits) {
  const std::string_view t(text != nullptr ? text : "", text != nullptr ? static_cast<std::size_t>(length) : 0);
  // In NLS mode the separator comes from the locale and may be longer than one byte, which is why
  // it is compared as a text below.
  const std::string_view sep = NLSlcmode ? velmora::number_decimal_separator() : std::string_view(".");
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && t[i] == ' ')
      ++i;
  };
  blanks();
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string ip, fp;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
    ip += t[i++];
  if (!sep.empty() && t.substr(i, sep.size()) == sep) {
    i += sep.size();
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
      fp += t[i++];
  }
  // Digits on one side of the separator are enough: "5." and ".5" pass, a lone sign or separator
  // does not.
  if (ip.empty() && fp.empty()) return 1;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
      ++i;
    // An exponent letter needs at least one digit after it, so "1E" and "1E+" are refused.
    if (i == start) return 1;
  }
  blanks();
  if (i != t.size()) return 1;
  // Leading zeros do not count; "000" reports no digits at all.
  const std::size_t lead = ip.find_first_not_of('0');
  const std::string sig = lead == std::string::npos ? std::string() : ip.substr(lead);
  while (!fp.empty() && fp.back() == '0')
    fp.pop_back();
  // Cut after the trailing zeros are gone, so the total never exceeds the integer digits plus 19.
  if (fp.size() > static_cast<std::size_t>(kMaxFractionKept)) fp.resize(kMaxFractionKept);
  if (int_digits != nullptr) *int_digits = static_cast<int>(sig.size());
  if (significant_int_digits != nullptr) *significant_int_digits = static_cast<int>(sig.size());
  if (total_digits != nullptr) *total_digits = static_cast<int>(sig.size() + fp.size());
  return 0;
}

} // extern "C"

namespace velmora::sqlclient {
namespace {

bool is_number(std::string_view v) {
  // An empty value passes as a number, so a caller that needs digits must test for empty itself.
  if (v.empty()) return true;
  int32_t iv = 0;
  double dv = 0;
  unsigned char *stop = nullptr;
  stfori(as_str(v), &iv, &dv, &stop);
  if (stop != nullptr) return false;
  // Both tests must agree: the run time's parser has to reach the end of the text, and the shape
  // check has to accept its form.
  return KQSQLNumericShape(v.data(), static_cast<int>(v.size()), nullptr, nullptr, nullptr) == 0;
}

} // namespace

// The target decides the direction: with a variable, values go from internal to external form by
// oconv into it; without one, from external to internal by kq_iconv into out. Results are gathered
// first and stored only when every value converted, so a failure leaves the target and out as they
// were.
int convert_each(std::string_view text, const char *code, vdesc *target, std::string *out,
                 unsigned char null_mark) {
  std::string joined;
  bool first = true;
  const STR code_str = as_str(code);
  const bool ok = each_value(text, [&](std::string_view v) {
    if (!first) joined += static_cast<char>(kValueMark);
    first = false;
    // Empty values and the null mark are copied as they are, which keeps the number and order of
    // the values.
    if (v.empty() || (v.size() == 1 && static_cast<unsigned char>(v[0]) == null_mark)) {
      joined += v;
      return true;
    }
    int32_t status = 0;
    const STR r = target != nullptr ? oconv(as_str(v), code_str, &status) : kq_iconv(as_str(v), code_str, &status);
    if (status != CONV_OK) return false;
    joined += as_view(r);
    return true;
  });
  if (!ok) return -1;
  if (target != nullptr)
    store_text(target, joined);
  else if (out != nullptr)
    *out = std::move(joined);
  return 0;
}

// Tests without storing. With no code each value must be a number; with a code it must convert to
// external form, and the converted text is dropped.
int check_each(std::string_view text, const char *code, unsigned char null_mark) {
  const bool ok = each_value(text, [&](std::string_view v) {
    if (v.empty() || (v.size() == 1 && static_cast<unsigned char>(v[0]) == null_mark)) return true;
    if (code == nullptr) return is_number(v);
    int32_t status = 0;
    oconv(as_str(v), as_str(code), &status);
    return status == CONV_OK;
  });
  return ok ? 0 : -1;
}

namespace {

// The variable's text for the character group: a double for a binary SQL
// type and a subroutine reference for any binary type are refused.
bool character_text(SqlStmtHandle *s, const SqlParamNode *p, vdesc *v, std::string &out) {
  switch (v->type) {
  case VD_DOUBLE:
    if (binary_type(p->sql_type)) return diag(s, KQMSG_ODB_BAD_PROGRAM_TYPE), false;
    break;
  case VD_SUBREF:
    if (binary_type(p->sql_type)) return diag(s, KQMSG_ODB_BAD_PROGRAM_TYPE), false;
    break;
  case VD_STRING:
  case VD_INTEGER:
  case VD_UNASSIGNED:
    break;
  default:
    // A type outside the list is refused with a diagnostic here, before variable_text could end in
    // the fatal error.
    return diag(s, KQMSG_ODB_BAD_PROGRAM_TYPE), false;
  }
  out = variable_text(s->conn, v);
  return true;
}

// The text of a date or time variable: a double at the limit or above is
// refused, a smaller one is truncated to an integer.
bool date_text(SqlStmtHandle *s, vdesc *v, std::string &out) {
  if (v->type == VD_DOUBLE) {
    // 4000000000.0 itself is refused, while 19000.9 becomes "19000". The test comes before the
    // cast and keeps large values out of it.
    if (v->w0.dval >= kDateTimeLimit) return diag(s, KQMSG_ODB_BAD_DATETIME), false;
    out = std::to_string(static_cast<int64_t>(std::trunc(v->w0.dval)));
    return true;
  }
  out = variable_text(s->conn, v);
  return true;
}

// A date or time parameter's internal text, from the program type.
bool internal_date_or_time(SqlStmtHandle *s, const SqlParamNode *p, const std::string &text, bool date,
                           std::string &internal) {
  const SqlConnHandle *c = s->conn;
  // The program holds the external form, so the text is converted inward. The start of the text
  // decides the code for all its values: "2024-05-17" has dashes at places 4 and 7 and takes the
  // year-first code, other dates take D2.
  if (p->program_type == kProgAsHeld) {
    const char *code = kTime;
    if (date) {
      const bool iso = text.size() >= 8 && text[4] == '-' && text[7] == '-';
      code = iso ? kIsoDate : kDefaultDate;
    }
    if (convert_each(text, code, nullptr, &internal, c->null_mark) != 0)
      return diag(s, KQMSG_ODB_BAD_DATETIME), false;
    return true;
  }
  // For the other program types the text is already internal. Converting it outward only proves
  // that it is a valid date or time, and the text itself is passed on unchanged.
  const std::string form = date ? c->options->date_format : kTime;
  if (check_each(text, form.c_str(), c->null_mark) != 0) return diag(s, KQMSG_ODB_BAD_DATETIME), false;
  internal = text;
  return true;
}

// Puts a parameter's text into the row's buffer slot of an ODBC data
// source: 1 when it was cut to the slot.
int to_odbc_slot(SqlStmtHandle *s, SqlParamNode *p, std::string_view text) {
  const uint32_t row = s->current_param_row;
  // Without a slot, or with a buffer too short for this row, nothing is written and the result is
  // 0.
  if (p->slot == 0 || p->row_buffer.size() < static_cast<std::size_t>(row + 1) * p->slot) return 0;
  unsigned char *slot = p->row_buffer.data() + static_cast<std::size_t>(row) * p->slot;
  // One byte is kept for the terminating zero. With slots of 11 bytes, row 2 starts at byte 22 and
  // holds up to 10 characters.
  const std::size_t room = p->slot - 1;
  const std::size_t n = std::min(room, text.size());
  std::memcpy(slot, text.data(), n);
  slot[n] = 0;
  // Records the length actually stored, not that of the uncut text. The array must have an entry
  // for this row.
  p->dm_lengths[row] = static_cast<int64_t>(n);
  return n < text.size() ? 1 : 0;
}

int typed_path(SqlStmtHandle *s, SqlParamNode *p, vdesc *v) {
  const SqlConnHandle *c = s->conn;
  switch (group_of(p->sql_type)) {
  case Group::Character:
  case Group::Timestamp: {
    std::string text;
    if (!character_text(s, p, v, text)) return kError;
    // Text wider than the parameter is refused here, whereas param_to_text cuts it to the ODBC
    // slot with a warning.
    if (text.size() > p->width) return diag(s, KQMSG_ODB_OUT_OF_RANGE), kError;
    p->value = text;
    return kOk;
  }
  case Group::Exact: {
    // The integer digits left once the scale is set aside. With precision 7 and scale 2 that is 5,
    // so a variable holding the number 123456 is refused.
    const int allowed = static_cast<int>(p->precision) - p->scale;
    int int_digits = 0, fraction = 0;
    double d = 0;
    if (v->type == VD_STRING) {
      const std::string text = variable_text(c, v);
      if (!is_number(text)) return diag(s, KQMSG_ODB_NOT_NUMERIC), kError;
      int total = 0;
      KQSQLNumericShape(text.data(), static_cast<int>(text.size()), &int_digits, nullptr, &total);
      // The total leaves out trailing zeros, so "12.340" has 4 digits in all, 2 of them in the
      // fraction.
      fraction = total - int_digits;
      if (int_digits > static_cast<int>(p->precision)) return diag(s, KQMSG_ODB_OUT_OF_RANGE), kError;
      unsigned char *stop = nullptr;
      d = stf(as_str(text), &stop);
    } else {
      d = v->type == VD_DOUBLE ? v->w0.dval : variable_number(v);
      digits_of(d, int_digits, fraction);
      if (int_digits > allowed) return diag(s, KQMSG_ODB_OUT_OF_RANGE), kError;
    }
    int rc = kOk;
    if (p->scale != 0 && fraction > p->scale) {
      diag(s, KQMSG_ODB_FRACTION_CUT);
      // The diagnostic is queued either way; option 997 decides whether it is an error or a
      // warning. With scale 2, 12.345 is such a case, and the text sent below still has its three
      // fraction digits.
      if (!(c->flags_b & kOpt997)) return kError;
      rc = kOkInfo;
    }
    p->double_value = d;
    p->int_value = static_cast<int32_t>(std::trunc(d));
    // The Bind call sends the record's text: the number goes as its text.
    p->value = v->type == VD_STRING ? variable_text(c, v) : double_text(d, (c->flags_b & kKeepZeros) != 0);
    return rc;
  }
  case Group::Integer: {
    const int32_t n = variable_number(v);
    // With precision 3, 999 passes and 1000 is refused. From precision 10 up no test is needed,
    // since a 32-bit integer has at most 10 digits; precision 0 sets no limit.
    if (p->precision > 0 && p->precision < static_cast<uint32_t>(kIntegerWidth) &&
        std::fabs(static_cast<double>(n)) >= std::pow(10.0, p->precision))
      return diag(s, KQMSG_ODB_OUT_OF_RANGE), kError;
    p->int_value = n;
    p->value = std::to_string(n);
    return kOk;
  }
  case Group::Approximate: {
    if (v->type == VD_STRING) {
      const std::string text = variable_text(c, v);
      if (!is_number(text)) return diag(s, KQMSG_ODB_NOT_NUMERIC), kError;
      unsigned char *stop = nullptr;
      p->double_value = stf(as_str(text), &stop);
    } else {
      p->double_value = v->type == VD_DOUBLE ? v->w0.dval : variable_number(v);
    }
    // The text is made from the double and not from the variable's own text, so a string is sent
    // in the normalized form of double_text.
    p->value = double_text(p->double_value, (c->flags_b & kKeepZeros) != 0);
    return kOk;
  }
  case Group::Date:
  case Group::Time: {
    std::string text, internal;
    if (!date_text(s, v, text)) return kError;
    if (!internal_date_or_time(s, p, text, group_of(p->sql_type) == Group::Date, internal)) return kError;
    int32_t iv = 0;
    double dv = 0;
    unsigned char *stop = nullptr;
    // The internal form is itself a number, so it is stored both as an integer and as the text
    // that is sent.
    const int kind = stfori(as_str(internal), &iv, &dv, &stop);
    p->int_value = kind == 1 ? iv : static_cast<int32_t>(dv);
    p->value = internal;
    return kOk;
  }
  default:
    diag(s, KQMSG_ODB_NOT_CONVERTIBLE);
    return kError;
  }
}

} // namespace

int param_to_text(SqlStmtHandle *s, SqlParamNode *p, vdesc *v) {
  const SqlConnHandle *c = s->conn;
  const bool velmora = velmora_server(c);
  // An output-only parameter has no input for a VELMORA server, so its variable is not read and an
  // empty value goes out.
  if (velmora && p->direction == kOutputOnly) {
    p->value.clear();
    return kOk;
  }
  const Group g = group_of(p->sql_type);
  switch (g) {
  case Group::Character:
  case Group::Timestamp: {
    std::string text;
    if (!character_text(s, p, v, text)) return kError;
    // A VELMORA server takes the text from the record; for an ODBC source it must lie in the row's
    // slot instead. The numeric and date branches divide in the same way.
    if (velmora) {
      p->value = std::move(text);
      return kOk;
    }
    if (to_odbc_slot(s, p, text) != 0) {
      diag(s, KQMSG_ODB_TRUNCATED);
      return kOkInfo;
    }
    return kOk;
  }
  case Group::Exact:
  case Group::Integer:
  case Group::Approximate: {
    const std::string text = variable_text(c, v);
    if (check_each(text, nullptr, c->null_mark) != 0) return diag(s, KQMSG_ODB_NOT_NUMERIC), kError;
    if (velmora) {
      p->value = text;
      return kOk;
    }
    // A number is refused rather than cut, because dropping digits would change its value. A slot
    // of 12 bytes takes at most 11 characters.
    if (p->slot != 0 && text.size() > p->slot - 1) return diag(s, KQMSG_ODB_NUMBER_TOO_LONG), kError;
    to_odbc_slot(s, p, text);
    return kOk;
  }
  case Group::Date:
  case Group::Time: {
    const bool date = g == Group::Date;
    std::string text, internal;
    if (!date_text(s, v, text)) return kError;
    if (!internal_date_or_time(s, p, text, date, internal)) return kError;
    if (velmora) {
      p->value = std::move(internal);
      return kOk;
    }
    std::string external;
    vdesc scratch_var{};
    // The ODBC source gets the external form, year first for dates. convert_each works outward
    // only into a variable, so a scratch one receives the text and is released on both paths.
    if (convert_each(internal, date ? kIsoDate : kTime, &scratch_var, nullptr, c->null_mark) != 0) {
      rel_var(&scratch_var);
      return diag(s, KQMSG_ODB_BAD_DATETIME), kError;
    }
    external.assign(as_view(STR{scratch_var.w0.len, scratch_var.w1.data}));
    rel_var(&scratch_var);
    to_odbc_slot(s, p, external);
    return kOk;
  }
  default:
    diag(s, KQMSG_ODB_NOT_CONVERTIBLE);
    return kError;
  }
}

int param_to_wire(SqlStmtHandle *s, SqlParamNode *p) {
  const SqlConnHandle *c = s->conn;
  vdesc *v = row_variable(static_cast<vdesc *>(p->bound), s->current_param_row);
  // With no variable bound there is nothing to convert, and the record keeps the value it has.
  if (v == nullptr) return kOk;
  // The null is handled before the type checks, so it can be sent whatever the parameter's types
  // are.
  if (v->type == VD_SQLNULL) {
    if (velmora_server(c)) {
      p->value = null_value(c);
    } else if (odbc_source(c)) {
      // ODBC marks a null by a length of -1; the slot's bytes are left as they are.
      if (s->current_param_row < p->dm_lengths.size()) p->dm_lengths[s->current_param_row] = -1;
    } else {
      p->value = null_value(c);
    }
    return kOk;
  }
  // Only these four program types can be sent. The character, hex and number types are used when
  // values come back.
  switch (p->program_type) {
  case kProgAsHeld:
  case kProgBinary:
  case kProgDate:
  case kProgTime:
    break;
  default:
    diag(s, KQMSG_ODB_BAD_PROGRAM_TYPE);
    return kError;
  }
  // A date or a time may feed its own SQL type or a timestamp (11), binary only a binary type, and
  // a value sent as held fits every type at this point.
  const bool suits = (p->program_type == kProgDate && (p->sql_type == 9 || p->sql_type == 11)) ||
                     (p->program_type == kProgTime && (p->sql_type == 10 || p->sql_type == 11)) ||
                     (p->program_type == kProgBinary && binary_type(p->sql_type)) ||
                     p->program_type == kProgAsHeld;
  if (!suits) {
    diag(s, KQMSG_ODB_TYPE_MISMATCH);
    return kError;
  }
  if (velmora_server(c) || odbc_source(c)) return param_to_text(s, p, v);
  return typed_path(s, p, v);
}

namespace {

// Stores a number text into the variable (program type 102).
int number_to_var(SqlStmtHandle *s, std::string_view text, vdesc *v) {
  // Empty is tested apart because is_number lets it pass.
  if (!is_number(text) || text.empty()) return diag(s, KQMSG_ODB_NOT_NUMERIC), kError;
  int int_digits = 0, total = 0;
  KQSQLNumericShape(text.data(), static_cast<int>(text.size()), &int_digits, nullptr, &total);
  // 15 integer digits are accepted and 16 refused, since a double holds only 15 decimal digits for
  // certain.
  if (int_digits >= kMaxDecimals) return diag(s, KQMSG_ODB_OUT_OF_RANGE), kError;
  int32_t iv = 0;
  double dv = 0;
  unsigned char *stop = nullptr;
  const int kind = stfori(as_str(text), &iv, &dv, &stop);
  int rc = kOk;
  // Warns only when there is a fraction to lose: 1234567890.1234567 has 17 digits and is stored
  // with a warning, while a whole number of 15 digits gives none.
  if (total > kMaxSignificant && total > int_digits) {
    diag(s, KQMSG_ODB_TRUNCATED);
    rc = kOkInfo;
  }
  if (kind == 1)
    store_integer(v, iv);
  else
    store_double(v, dv);
  return rc;
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15; bytes 65 and 15
  // become "410F".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

} // namespace

int text_to_var(SqlStmtHandle *s, const ConvValue &value, vdesc *v) {
  const SqlConnHandle *c = s->conn;
  // An output parameter bound as the program holds it comes back as text.
  const int prog = value.force_char || value.program_type == kProgAsHeld ? kProgChar : value.program_type;
  const int type = value.sql_type;
  const std::string_view text = value.text;
  // Character and numeric types arrive as text that can be stored directly. Binary types and the
  // date and time types 9 to 11 are left out because they have their own rules below.
  const bool text_like = type == -10 || type == -9 || type == -8 || type == -7 || type == -6 || type == -1 ||
                         type == -5 || (type >= 1 && type <= 8) || type == 12;
  if (binary_type(type)) {
    if (prog == kProgBinary) return store_text(v, text), kOk;
    if (prog == kProgChar || prog == kProgHex) {
      store_text(v, hex_of(text));
      // The hex text is stored even when the column was cut, and the program gets a warning with
      // it.
      if (value.cut) return diag(s, KQMSG_ODB_TRUNCATED), kOkInfo;
      return kOk;
    }
    return diag(s, KQMSG_ODB_TYPE_MISMATCH), kError;
  }
  if (text_like) {
    const bool character = type == -10 || type == -9 || type == -8 || type == -1 || type == 1 || type == 12;
    switch (prog) {
    case kProgChar:
    case kProgHex:
      store_text(v, text);
      return kOk;
    case kProgBinary:
      // Raw bytes are given only from character types; a number cannot be read as binary.
      if (!character) return diag(s, KQMSG_ODB_TYPE_MISMATCH), kError;
      store_text(v, text);
      return kOk;
    case kProgNumber:
      return number_to_var(s, text, v);
    default:
      return diag(s, KQMSG_ODB_TYPE_MISMATCH), kError;
    }
  }
  switch (type) {
  case 9:
    if (prog == kProgChar || prog == kProgHex) {
      // The text is taken as an internal date and written straight into the variable in the
      // connection's date format.
      if (convert_each(text, c->options->date_format.c_str(), v, nullptr, c->null_mark) != 0)
        return diag(s, KQMSG_ODB_BAD_DATETIME), kError;
      return kOk;
    }
    if (prog == kProgDate) {
      // A date may arrive year first or already internal. "2024-05-17" loses its dashes and
      // "20240517" is converted inward; other text must pass the check with the connection's
      // format and is stored unchanged.
      if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
        std::string plain;
        for (char ch : text)
          if (ch != '-') plain += ch;
        std::string internal;
        if (convert_each(plain, kDefaultDate, nullptr, &internal, c->null_mark) != 0)
          return diag(s, KQMSG_ODB_BAD_DATETIME), kError;
        store_text(v, internal);
        return kOk;
      }
      if (check_each(text, c->options->date_format.c_str(), c->null_mark) != 0)
        return diag(s, KQMSG_ODB_BAD_DATETIME), kError;
      store_text(v, text);
      return kOk;
    }
    return diag(s, KQMSG_ODB_TYPE_MISMATCH), kError;
  case 10:
    if (prog == kProgChar || prog == kProgHex) {
      if (convert_each(text, kTime, v, nullptr, c->null_mark) != 0) return diag(s, KQMSG_ODB_BAD_DATETIME), kError;
      return kOk;
    }
    if (prog == kProgTime) {
      // Same choice as for dates: "12:34:56" has colons at places 2 and 5 and is converted inward,
      // other text must already be a valid internal time.
      if (text.size() >= 8 && text[2] == ':' && text[5] == ':') {
        std::string internal;
        if (convert_each(text, kTime, nullptr, &internal, c->null_mark) != 0)
          return diag(s, KQMSG_ODB_BAD_DATETIME), kError;
        store_text(v, internal);
        return kOk;
      }
      if (check_each(text, kTime, c->null_mark) != 0) return diag(s, KQMSG_ODB_BAD_DATETIME), kError;
      store_text(v, text);
      return kOk;
    }
    return diag(s, KQMSG_ODB_TYPE_MISMATCH), kError;
  case 11:
    if (prog == kProgChar || prog == kProgHex) return store_text(v, text), kOk;
    if (prog == kProgDate || prog == kProgTime) {
      std::string part, internal;
      if (prog == kProgDate) {
        // The date is the first 10 characters without dashes, so "2024-05-17 12:34:56" gives
        // "20240517".
        for (char ch : text.substr(0, std::min<std::size_t>(10, text.size())))
          if (ch != '-') part += ch;
      } else if (text.size() > 11) {
        // The time is the 8 characters from place 11, here "12:34:56", which leaves out a fraction
        // of a second. With 11 characters or fewer the part stays empty, and an empty text is
        // stored.
        part = std::string(text.substr(11, 8));
      }
      if (convert_each(part, prog == kProgDate ? kDefaultDate : kTime, nullptr, &internal, c->null_mark) != 0)
        return diag(s, KQMSG_ODB_BAD_DATETIME), kError;
      store_text(v, internal);
      return kOk;
    }
    return diag(s, KQMSG_ODB_TYPE_MISMATCH), kError;
  default:
    return diag(s, KQMSG_ODB_NOT_CONVERTIBLE), kError;
  }
}

int column_to_var(SqlStmtHandle *s, const ConvValue &value, vdesc *v) {
  const SqlConnHandle *c = s->conn;
  if (v == nullptr) return kOk;
  // Refused before the variable is released, so the handle it holds is not lost.
  if (v->type == VD_SQLHANDLE) return diag(s, KQMSG_ODB_HOLDS_HANDLE), kError;
  if (value.null) {
    rel_var(v);
    v->type = VD_SQLNULL;
    return kOk;
  }
  if (velmora_server(c) || odbc_source(c)) {
    // A text of just the connection's null mark stands for SQL null. The mark inside a longer text
    // is left to the conversion.
    if (value.text.size() == 1 && static_cast<unsigned char>(value.text[0]) == c->null_mark) {
      rel_var(v);
      v->type = VD_SQLNULL;
      return kOk;
    }
    // Empty text is stored at once, because number_to_var would refuse it as not numeric.
    if (value.text.empty()) return store_text(v, ""), kOk;
  }
  return text_to_var(s, value, v);
}

} // namespace velmora::sqlclient

extern "C" {

KQ_EXPORT int KQSQLParamToWire(SqlStmtHandle *stmt, SqlParamNode *param) {
  if (valid_stmt(stmt) == nullptr || param == nullptr || param->tag != kTagParam) return kInvalid;
  return param_to_wire(stmt, param);
}

KQ_EXPORT int KQSQLParamToText(SqlStmtHandle *stmt, SqlParamNode *param) {
  if (valid_stmt(stmt) == nullptr || param == nullptr || param->tag != kTagParam) return kInvalid;
  vdesc *v = row_variable(static_cast<vdesc *>(param->bound), stmt->current_param_row);
  if (v == nullptr) return kOk;
  return param_to_text(stmt, param, v);
}

KQ_EXPORT int KQSQLColumnToVar(SqlStmtHandle *stmt, void *record) {
  if (valid_stmt(stmt) == nullptr || record == nullptr) return kInvalid;
  // Column and parameter records both begin with their tag, which is read before the type is
  // known; the tag must stay their first member.
  const int32_t tag = *static_cast<const int32_t *>(record);
  ConvValue value;
  vdesc *v = nullptr;
  if (tag == kTagColumn) {
    auto *col = static_cast<SqlColumnNode *>(record);
    value.text = col->value;
    value.sql_type = col->sql_type;
    value.program_type = col->program_type;
    value.force_char = (col->flags & kColumnForceChar) != 0;
    value.cut = (col->flags & kColumnCut) != 0;
    // An indicator of -1 means null only on an ODBC connection.
    value.null = col->dm_indicator == -1 && (stmt->conn->flags_b & kOdbc);
    v = static_cast<vdesc *>(col->bound);
  } else if (tag == kTagParam) {
    auto *p = static_cast<SqlParamNode *>(record);
    // A parameter sets neither the forced character form nor the cut or null mark, so these keep
    // the defaults of ConvValue.
    value.text = p->value;
    value.sql_type = p->sql_type;
    value.program_type = p->program_type;
    v = static_cast<vdesc *>(p->bound);
  } else {
    return kInvalid;
  }
  return column_to_var(stmt, value, v);
}

KQ_EXPORT int KQSQLTextToVar(SqlConnHandle *conn, int value_type, void *record, SqlStmtHandle *stmt) {
  (void)conn;
  (void)value_type;
  // The record's own tag and types decide the conversion; the connection and value type passed in
  // have no influence.
  return KQSQLColumnToVar(stmt, record);
}

KQ_EXPORT int KQSQLConvertEach(const char *text, int length, const char *code, vdesc *target, STR *out) {
  std::string result;
  const std::string_view t(text != nullptr ? text : "", text != nullptr ? static_cast<std::size_t>(length) : 0);
  // No connection is at hand here, so the default null mark is the one that passes through.
  if (convert_each(t, code, target, &result, kDefaultNullMark) != 0) return -1;
  // The text goes into a new block that the caller must free. The spare byte is not counted in the
  // length and keeps the request above zero for an empty result.
  if (target == nullptr && out != nullptr) {
    out->length = static_cast<int32_t>(result.size());
    out->data = static_cast<unsigned char *>(KQmalloc(result.size() + 1));
    std::memcpy(out->data, result.data(), result.size());
  }
  return 0;
}

KQ_EXPORT int KQSQLCheckEach(const char *text, int length, const char *code) {
  const std::string_view t(text != nullptr ? text : "", text != nullptr ? static_cast<std::size_t>(length) : 0);
  return check_each(t, code, kDefaultNullMark);
}
}
