// The numeric-string parser STRnumparse, the hexadecimal rendering of bytes
// STRtohex, and the two loaders that read a BASIC value as text (str_load)
// or as a number (num_load).
#include <cstring>
#include <string_view>

#include "conv_internal.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"

// Turns text into numbers and BASIC values into text or numbers. STRnumparse checks the input and
// returns a slice of it, with sign and fraction length passed back separately. str_load gives
// either the value's own bytes or a new heap copy, and sets the two sl_ globals so the caller can
// tell which. num_load returns stored numbers directly and sends strings and program names through
// stfori, not STRnumparse.
struct progdesc;

namespace velmora {
// The name of a loaded program (the BASIC layer's).
std::string_view progdesc_name(progdesc *program);
} // namespace velmora

namespace {

// The constant "0" that STRnumparse returns on failure: callers recognise
// failure by its address.
const unsigned char kZero[1] = {'0'};

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t';
}

// The result belongs to the caller. With n at 0, p is never read, so an empty view with a null
// pointer is accepted.
unsigned char *must_copy(const char *p, size_t n) {
  auto *b = static_cast<unsigned char *>(KQmalloc(n));
  if (b == nullptr) fatal(KQMSG_NO_MEMORY);
  if (n > 0) std::memcpy(b, p, n);
  return b;
}

} // namespace

extern "C" {

// A parsed "0" has the same content but points into the caller's input, so comparing bytes cannot
// detect failure.
const STR STRnumzero = {1, const_cast<unsigned char *>(kZero)};
// Set to 1 by str_load when the result is a separate block, 0 when it borrows the value's bytes.
KQ_EXPORT int sl_tem = 0;
KQ_EXPORT int sl_flag = 0;

KQ_EXPORT STR STRnumparse(STR s, int *negative, int32_t *fraction_digits, int flags) {
  const bool keep_zeros = (flags & NUMPARSE_KEEP_ZEROS) != 0;
  // Keeping zeros overrides the other flags: it turns off both the precision cut and the warning.
  const bool cut = !keep_zeros && (flags & NUMPARSE_PRECISION) != 0;
  const bool warn = !keep_zeros && (flags & ~NUMPARSE_PRECISION) != 0;
  *negative = 0;
  *fraction_digits = 0;
  // The locale's decimal separator when its numeric category is in force,
  // else the first character of the conventions' decimal point.
  std::string_view sep;
  if (velmora::nls_category_in_force(velmora::LocaleCategory::Numeric))
    sep = velmora::number_decimal_separator();
  else if (nlsconv.decimal_point != nullptr && nlsconv.decimal_point[0] != '\0')
    sep = std::string_view(nlsconv.decimal_point, 1);
  const unsigned char *p = s.data;
  const unsigned char *end = p + (s.length > 0 ? s.length : 0);
  while (p < end && is_space(*p))
    ++p;
  bool consumed = p > s.data;
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
    consumed = true;
  }
  const unsigned char *digits = p;
  while (p < end && velmora::conv::is_digit(*p))
    ++p;
  const unsigned char *int_end = p;
  const unsigned char *frac = nullptr;
  const unsigned char *frac_end = nullptr;
  // The separator may be several bytes long and is matched once, so a second one stops the scan
  // early and the parse fails.
  if (!sep.empty() && static_cast<size_t>(end - p) >= sep.size() &&
      std::memcmp(p, sep.data(), sep.size()) == 0) {
    p += sep.size();
    frac = p;
    while (p < end && velmora::conv::is_digit(*p))
      ++p;
    frac_end = p;
  }
  const unsigned char *text_end = frac != nullptr ? frac_end : int_end;
  while (p < end && is_space(*p))
    ++p;
  const bool found = text_end > digits;
  if (p != end || !found) {
    // Wholly empty input fails silently; blanks alone, a lone sign or trailing junk warn if asked.
    if (warn && (p != end || consumed || found)) warning(KQMSG_NOT_NUMERIC);
    return STRnumzero;
  }
  int32_t nfrac = frac != nullptr ? static_cast<int32_t>(frac_end - frac) : 0;
  // Digits are cut, not rounded, and before zeros are stripped: at precision 4, "1.20004" becomes
  // "1.2000" and then "1.2".
  if (cut && nfrac > velmora::basic_precision()) {
    nfrac = velmora::basic_precision();
    text_end = frac + nfrac;
  }
  if (!keep_zeros && frac != nullptr) {
    while (nfrac > 0 && frac[nfrac - 1] == '0')
      --nfrac;
    // With no fraction digits left the separator goes too, so "5.00" gives "5".
    text_end = nfrac > 0 ? frac + nfrac : int_end;
  }
  // Leading zeros go, one character always stays.
  while (text_end - digits > 1 && *digits == '0' && digits < int_end)
    ++digits;
  *negative = neg ? 1 : 0;
  *fraction_digits = nfrac;
  // The slice lives only as long as the input buffer. For "-007.50" without flags it is "7.5",
  // with negative 1 and one fraction digit.
  return STR{static_cast<int32_t>(text_end - digits), const_cast<unsigned char *>(digits)};
}

KQ_EXPORT STR STRtohex(STR s, int32_t *status) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *status = 0;
  if (s.length <= 0) return STR{0, nullptr};
  unsigned char *b = scratch(s.length * 2);
  for (int32_t i = 0; i < s.length; ++i) {
    // High half first: byte 0x3F becomes "3F".
    b[2 * i] = static_cast<unsigned char>(kHex[s.data[i] >> 4]);
    b[2 * i + 1] = static_cast<unsigned char>(kHex[s.data[i] & 0xF]);
  }
  return STR{s.length * 2, b};
}

KQ_EXPORT STR str_load(vdesc *v) {
  sl_flag = 0;
  sl_tem = 1;
  switch (v->type) {
  case VD_STRING:
    // The text stays owned by the value, so releasing or overwriting the value invalidates the
    // result.
    sl_tem = 0;
    sl_flag = v->flag;
    return STR{v->w0.len, v->w1.data};
  case VD_INTEGER: {
    STR t = kqltoa(v->w0.ival);
    return STR{t.length, must_copy(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length))};
  }
  case VD_DOUBLE: {
    STR t = dtoa(v->w0.dval, velmora::basic_precision(), 1, 1);
    return STR{t.length, must_copy(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length))};
  }
  case VD_SUBREF: {
    std::string_view name = velmora::progdesc_name(static_cast<progdesc *>(v->w0.obj));
    return STR{static_cast<int32_t>(name.size()), must_copy(name.data(), name.size())};
  }
  case VD_UNASSIGNED:
    warning(KQMSG_UNASSIGNED_TEXT);
    return STR{0, static_cast<unsigned char *>(KQmalloc(0))};
  default:
    fatal(KQMSG_BAD_TYPE);
    return STR{0, nullptr};
  }
}

KQ_EXPORT double num_load(vdesc *v) {
  auto parse = [](STR s) {
    int32_t ival = 0;
    double dval = 0;
    unsigned char *stop = nullptr;
    int kind = stfori(s, &ival, &dval, &stop);
    // A non-null stop means the text was not fully numeric, and the result is then 0 whatever was
    // read.
    if (stop != nullptr) {
      warning(KQMSG_UNASSIGNED_TEXT);
      return 0.0;
    }
    return kind == 1 ? static_cast<double>(ival) : dval;
  };
  switch (v->type) {
  case VD_INTEGER:
    return v->w0.ival;
  case VD_DOUBLE:
    return v->w0.dval;
  case VD_STRING:
    // Under this flavor an empty string is 0 without reaching the parser, so no warning can arise.
    if (v->w0.len <= 0 && VFlavor == FLAVOR_RXOPEN) return 0;
    return parse(STR{v->w0.len, v->w1.data});
  case VD_SUBREF: {
    std::string_view name = velmora::progdesc_name(static_cast<progdesc *>(v->w0.obj));
    STR t{static_cast<int32_t>(name.size()), must_copy(name.data(), name.size())};
    double d = parse(t);
    // The parsed result is a plain double, so the name's copy can go before returning.
    KQfree(t.data);
    return d;
  }
  case VD_UNASSIGNED:
    warning(KQMSG_UNASSIGNED_NUM);
    return 0;
  default:
    fatal(KQMSG_BAD_TYPE);
    return 0;
  }
}
}
