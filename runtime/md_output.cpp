// Masked decimal and money output: OCONV of MD and MM codes.
//
// An MD code scales a stored number (usually an integer with implied
// decimals), rounds it, inserts decimal and thousands separators, shows the
// sign in one of five styles, adds a currency text, pads to a width with a
// fill character and wraps the result in a prefix and suffix. All of it
// works on the decimal digits as text, so values longer than any binary
// number are formatted exactly. MM builds an MD code from the money
// conventions. Separators and sign rules come from nlsconv, or from the
// current locale's NUMERIC and MONETARY categories when they are in force.
#include <algorithm>

#include "conv_internal.h"
#include "fmt_internal.h"

namespace velmora::fmt {

using conv::is_digit;
using conv::upper;

namespace {
constexpr unsigned char kYenByte = 0xA5;
constexpr const char *kYenUtf8 = "\xC2\xA5";
} // namespace

// Returns 0 for a valid code and -1 otherwise. k is reset first and filled along the way, so after
// -1 it may hold half a code and must not be used.
int parse_md(std::string_view t, MdCode &k) {
  k = MdCode{};
  size_t i = 0;
  if (!t.empty() && upper(static_cast<unsigned char>(t[0])) == 'X') ++i;
  if (t.size() < i + 2 || upper(static_cast<unsigned char>(t[i])) != 'M' ||
      upper(static_cast<unsigned char>(t[i + 1])) != 'D')
    return -1;
  i += 2;
  if (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) {
    // One digit sets both the decimals shown and the scale, and a second digit replaces the scale:
    // MD2 gives n=2, m=2, while MD20 gives n=2, m=0. A third digit is left for the loop, where it
    // starts the width.
    k.n = k.m = t[i++] - '0';
    if (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) k.m = t[i++] - '0';
  }
  while (i < t.size()) {
    unsigned char c = upper(static_cast<unsigned char>(t[i]));
    switch (c) {
    case 'Z':
      k.z = true;
      break;
    case ',':
      k.comma = true;
      break;
    case '$':
    case 'F':
    case 'I':
    case 'Y':
      k.currency = static_cast<char>(c);
      break;
    case 'T':
      k.t = true;
      break;
    case 'P':
      k.p = true;
      break;
    case 'C':
    case 'D':
    case 'M':
    case '-':
    case 'E':
    case '<': {
      // Only one sign style may be given, even the same one twice. "-" and "<" are stored as M and
      // E, so md_format has just five letters to handle.
      if (k.sign) return -1;
      k.sign = c == '-' ? 'M' : c == '<' ? 'E' : static_cast<char>(c);
      break;
    }
    case '[':
      ++i;
      if (!bracket_list(t, i, k.prefix, k.thousands, k.decimal, k.suffix)) return -1;
      // Naming a thousands separator in the brackets turns grouping on without a "," in the code.
      if (!k.thousands.empty()) k.comma = true;
      break;
    default: {
      if (!is_digit(c)) return -1;
      uint64_t w = 0;
      while (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) {
        // Capping at one above the limit keeps a long run of digits from overflowing, and the test
        // below still rejects it.
        w = std::min<uint64_t>(w * 10 + static_cast<uint64_t>(t[i] - '0'), uint64_t{kMaxWidth} + 1);
        ++i;
      }
      // A width must be followed by its fill character, so a code that ends in the width digits is
      // refused.
      if (i >= t.size() || w > kMaxWidth) return -1;
      k.width = static_cast<uint32_t>(w);
      const auto *p = reinterpret_cast<const unsigned char *>(t.data()) + i;
      int len = conv::char_len(p, reinterpret_cast<const unsigned char *>(t.data()) + t.size());
      k.fill.assign(t.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
      // i already stands past the fill, so the increment at the loop's end must be skipped.
      continue;
    }
    }
    ++i;
  }
  return 0;
}

bool mm_to_md(std::string_view t, std::string &md) {
  if (t.size() < 2 || upper(static_cast<unsigned char>(t[0])) != 'M' ||
      upper(static_cast<unsigned char>(t[1])) != 'M')
    return false;
  size_t i = 2;
  int n = -1;
  bool intl = false, local_sep = false;
  if (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) n = t[i++] - '0';
  if (i < t.size() && upper(static_cast<unsigned char>(t[i])) == 'I') {
    intl = true;
    ++i;
    if (i < t.size() && upper(static_cast<unsigned char>(t[i])) == 'L') {
      local_sep = true;
      ++i;
    }
  }
  if (i != t.size()) return false;
  if (n < 0) {
    n = 2;
    if (NLSon && NLSlcmode) {
      Conventions cv = conventions();
      // parse_md reads a single digit for the decimals, so the count must stay within 0 to 9; a 12
      // would be taken as n=1, m=2.
      if (cv.locale) n = std::clamp(intl ? cv.intl_frac_digits : cv.frac_digits, 0, 9);
    }
  }
  md = "MD" + std::to_string(n);
  if (!intl)
    md += "$,";
  else if (local_sep)
    md += "I,";
  else
    md += "I[,',','.']";
  return true;
}

std::string md_currency(char kind, const Conventions &cv) {
  switch (kind) {
  case 'F':
    return "F";
  case 'I':
    return cv.intl_currency;
  case 'Y':
    return NLSon ? kYenUtf8 : std::string(1, static_cast<char>(kYenByte));
  case '$':
    return cv.currency;
  default:
    return {};
  }
}

namespace {

// A stored value read as a numeric string: sign, integer digits and
// fraction digits.
struct NumText {
  bool negative = false;
  std::string ints, frac;
  // Set for text such as "12.", whose fraction is empty although a separator was written; the P
  // option needs to tell it from "12".
  bool ends_with_separator = false;
};

// Takes one optional sign, digits and at most one separator. Blanks, exponents and text without a
// digit are refused. out must come in fresh, since digits are appended to it.
bool read_number(std::string_view v, std::string_view sep, bool keep_zeros, NumText &out) {
  size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) out.negative = v[i++] == '-';
  bool any = false, in_frac = false;
  while (i < v.size()) {
    if (is_digit(static_cast<unsigned char>(v[i]))) {
      (in_frac ? out.frac : out.ints) += v[i++];
      any = true;
    } else if (!in_frac && !sep.empty() && v.substr(i, sep.size()) == sep) {
      in_frac = true;
      i += sep.size();
      if (i == v.size()) out.ends_with_separator = true;
    } else {
      return false;
    }
  }
  if (!any) return false;
  if (!keep_zeros)
    while (!out.frac.empty() && out.frac.back() == '0')
      out.frac.pop_back();
  return true;
}

// Scales by 10^-m and rounds (or cuts) to n decimals, on the digit text.
void scale_round(NumText &v, int n, int m, bool truncate) {
  std::string ints = v.ints;
  // Zeros in front guarantee m digits to move into the fraction: "5" with m=2 becomes "05", which
  // ends as 0.05 when n is 2.
  if (ints.size() < static_cast<size_t>(m)) ints.insert(0, static_cast<size_t>(m) - ints.size(), '0');
  std::string frac = ints.substr(ints.size() - static_cast<size_t>(m)) + v.frac;
  ints.resize(ints.size() - static_cast<size_t>(m));
  if (frac.size() > static_cast<size_t>(n)) {
    // Only the first dropped digit decides, and the sign is not part of the text, so halves round
    // away from zero.
    bool up = !truncate && frac[static_cast<size_t>(n)] >= '5';
    frac.resize(static_cast<size_t>(n));
    if (up) {
      // The carry runs through fraction and integer digits as one string: 1.995 to two decimals
      // makes "199" into "200", split again as 2 and 00.
      std::string all = ints + frac;
      size_t j = all.size();
      for (; j-- > 0;) {
        if (all[j] == '9') {
          all[j] = '0';
        } else {
          ++all[j];
          break;
        }
      }
      // j has wrapped below zero when every digit was a 9, or when there were none, so the carry
      // becomes a new leading 1: "999" turns into "1000".
      if (j == static_cast<size_t>(-1)) all.insert(0, 1, '1');
      ints = all.substr(0, all.size() - frac.size());
      frac = all.substr(all.size() - frac.size());
    }
  }
  frac.resize(static_cast<size_t>(n), '0');
  size_t lead = 0;
  while (lead + 1 < ints.size() && ints[lead] == '0')
    ++lead;
  ints.erase(0, lead);
  if (ints.empty()) ints = "0";
  v.ints = ints;
  v.frac = frac;
}

// Width counts characters, not bytes. Text already wide enough is left whole, never cut.
void pad_front(std::string &s, size_t width, const std::string &fill) {
  size_t have = char_count(s);
  std::string p;
  for (; have < width; ++have)
    p += fill;
  s.insert(0, p);
}

} // namespace

// Formats a value by a parsed MD code; false when the value is not a number.
bool md_format(std::string_view value, const MdCode &k, std::string &out) {
  // out is written only when the result is true.
  const Conventions cv = conventions();
  const bool money = k.currency != 0;
  auto first_byte = [&](const std::string &s) { return cv.locale ? s : s.substr(0, 1); };
  std::string dec = !k.decimal.empty() ? k.decimal : first_byte(money ? cv.mon_decimal : cv.decimal);
  std::string thou = !k.thousands.empty() ? k.thousands : first_byte(money ? cv.mon_thousands : cv.thousands);
  const std::string grouping = cv.locale ? std::string("\x03") : money ? cv.mon_grouping : cv.grouping;

  NumText v;
  std::string_view psep = number_decimal_separator();
  if (!read_number(value, psep, k.p, v)) return false;
  int m = k.m;
  // Under P, a value with a written decimal separator is taken as already scaled: with MD2P,
  // "12.5" shows 12.50 but "125" shows 1.25.
  if (k.p && (!v.frac.empty() || v.ends_with_separator)) m = 0;
  // The test looks at the stored digits before rounding, so a small value that rounds to zero is
  // still shown. The blanks replace everything, prefix and suffix included.
  if (k.z && std::all_of(v.ints.begin(), v.ints.end(), [](char c) { return c == '0'; }) &&
      std::all_of(v.frac.begin(), v.frac.end(), [](char c) { return c == '0'; })) {
    out.assign(k.width, ' ');
    return true;
  }
  scale_round(v, k.n, m, k.t);
  std::string num = k.comma ? group_digits(v.ints, thou, grouping) : v.ints;
  if (k.n > 0) num += dec + v.frac;
  // The sign comes from the stored text, not the rounded digits: -4 under MD02 gives -0.
  const bool neg = v.negative;
  // Turns "0.50" into ".50"; the size test keeps a lone "0".
  if (cv.locale && !money && cv.leading_zero != 0 && num.size() > 1 && num[0] == '0') num.erase(0, 1);

  // The sign style.
  if (k.sign == 0 && neg && !money) num.insert(0, "-");
  // Values that are not negative get blanks as long as the mark, so columns of mixed signs line
  // up.
  switch (k.sign) {
  case 'E':
    num = (neg ? "<" : " ") + num + (neg ? ">" : " ");
    break;
  case 'C':
    num += neg ? "cr" : "  ";
    break;
  case 'D':
    num += neg ? "db" : "  ";
    break;
  case 'M':
    num += neg ? "-" : " ";
    break;
  default:
    break;
  }

  const std::string cur = md_currency(k.currency, cv);
  if (cv.locale) {
    if (money) {
      // With a sign style in the code, num already carries its mark, so the locale's signed
      // formats are passed over.
      const std::string fmt = k.sign ? std::string("$1") : neg ? cv.negative_format : cv.positive_format;
      std::string placed;
      for (char c : fmt.empty() ? std::string("$1") : fmt)
        placed += c == '$' ? cur : c == '1' ? num : std::string(1, c);
      num = placed;
    }
    // Here the fill goes outside the currency; without a locale it goes between a leading currency
    // and the number.
    pad_front(num, k.width, k.fill);
    out = k.prefix + num + k.suffix;
    return true;
  }

  const char precedes = neg ? cv.n_cs_precedes : cv.p_cs_precedes;
  const char space = neg ? cv.n_sep_by_space : cv.p_sep_by_space;
  const char posn = neg ? cv.n_sign_posn : cv.p_sign_posn;
  const std::string &sign = neg ? cv.negative_sign : cv.positive_sign;
  // The conventions place a sign only when the code names no style of its own, otherwise it would
  // show twice.
  const bool rules = k.sign == 0;
  size_t reserved = 0;
  if (money) {
    if (precedes == '0') {
      if (rules && posn == '3') num += sign;
      if (space == '1') num += ' ';
      num += cur;
      if (rules && posn == '4') num += sign;
    }
    if (rules && posn == '2') num += sign;
    if (rules && posn == '0') num += ')';
    if (precedes == '1') {
      // Added before padding, so the fill ends up between the currency and this sign, where
      // md_read expects it.
      if (rules && posn == '4') num.insert(0, sign);
      // A leading currency counts as one character of the width, whatever its length. For width
      // 10, fill "*" and currency "$", 12.34 is padded to nine characters and becomes $****12.34.
      reserved = 1;
    }
  }
  // The comparison keeps the unsigned subtraction from wrapping when no width was given.
  pad_front(num, k.width > reserved ? k.width - reserved : 0, k.fill);
  if (money) {
    // Each insert goes to the very front, so the parts are added from the innermost outwards:
    // blank, currency, then sign or parenthesis.
    if (precedes == '1') {
      if (space == '1') num.insert(0, " ");
      num.insert(0, cur);
      if (rules && posn == '3') num.insert(0, sign);
    }
    if (rules && posn == '1') num.insert(0, sign);
    if (rules && posn == '0') num.insert(0, "(");
  }
  out = k.prefix + num + k.suffix;
  return true;
}

} // namespace velmora::fmt

namespace {

std::string_view view(STR s) {
  return std::string_view(reinterpret_cast<const char *>(s.data),
                          s.data ? static_cast<size_t>(std::max(s.length, 0)) : 0);
}

// A bad code or value hands back the value unchanged with the status set. Success leaves status
// untouched, so the caller must clear it first.
STR md_out(STR value, std::string_view code, int32_t *status) {
  using namespace velmora::fmt;
  MdCode k;
  std::string out;
  if (parse_md(code, k) != 0) {
    *status = CONV_BADCODE;
  } else if (!md_format(view(value), k, out)) {
    *status = CONV_BADVALUE;
  } else {
    return velmora::conv::to_scratch(out);
  }
  return velmora::conv::to_scratch(view(value));
}

} // namespace

extern "C" {

KQ_EXPORT STR md_oc(STR value, STR code, int32_t *status) {
  return md_out(value, view(code), status);
}

KQ_EXPORT STR mm_oc(STR value, STR code, int32_t *status) {
  std::string md;
  if (!velmora::fmt::mm_to_md(view(code), md)) {
    *status = CONV_BADCODE;
    return velmora::conv::to_scratch(view(value));
  }
  return md_out(value, md, status);
}
}
