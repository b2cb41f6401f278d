// The FMT format-mask engine: `format` and the mask parser it shares with
// the input conversions of ML, MR and Q.
//
// A mask reads, left to right: an optional M prefix, a layout head (width,
// fill, justification), numeric edit codes and a picture. The value is
// turned into text by the edit codes (or kept as it is), poured into the
// picture, then justified in the width.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "conv_internal.h"
#include "fmt_internal.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"

namespace velmora {
namespace {

// Shared by the mask parser in two ways: a plain mask's second digit is a scale counted from this
// number, and a bare Q takes it as its count of fraction digits.
int g_precision = 4;
// One-shot: format reads this and g_exact_given on entry and clears both, so a setter affects just
// the next call.
bool g_strict_empty = false;
bool g_exact_given = false;
double g_exact_value = 0;

constexpr uint32_t kFmtHookBit = 0x08;  // hook slot 3 armed
// The two bits hold 1 when the locale's hook may run, 2 while it runs and 3 for display widths.
constexpr int kFmtStateShift = 30;      // the FMT state bits of the status flags
constexpr uint32_t kFmtDisplayMark = 3; // marked by BASIC with a display map in force
constexpr unsigned char kYenByte = 0xA5;
constexpr const char *kYenUtf8 = "\xC2\xA5";

} // namespace

int basic_precision() {
  return g_precision;
}
// Unlike the two setters below, this stays in force until it is set again.
void set_basic_precision(int digits) {
  g_precision = digits;
}
// Makes the next format refuse an empty value under numeric editing with status 1 instead of
// editing it as 0.
void fmt_set_strict_empty() {
  g_strict_empty = true;
}
// Supplies the number for a Q mask whose value text reads as 0 although the real number is not
// zero. Other masks ignore it, but the call still uses it up.
void fmt_set_exact_value(double value) {
  g_exact_given = true;
  g_exact_value = value;
}

} // namespace velmora

namespace velmora::fmt {

using conv::is_digit;
using conv::upper;

size_t char_count(std::string_view s) {
  if (!NLSon) return s.size();
  size_t n = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(s.data()), *end = p + s.size();
  while (p < end) {
    // The loop relies on char_len moving at least one byte; passing end keeps a character cut off
    // at the end of the text inside it.
    p += conv::char_len(p, end);
    ++n;
  }
  return n;
}

// A k beyond the end of the text gives its whole length, in both modes.
size_t char_bytes(std::string_view s, size_t k) {
  if (!NLSon) return std::min(k, s.size());
  const auto *b = reinterpret_cast<const unsigned char *>(s.data()), *p = b, *end = b + s.size();
  for (; k > 0 && p < end; --k)
    p += conv::char_len(p, end);
  return static_cast<size_t>(p - b);
}

// With the one-byte list 3, "1234567" splits into 567, 234 and 1 and joins as "1,234,567".
// "-123456" splits into 456, 123 and "-", and since "-" is not a digit no separator follows it:
// "-123,456". An empty separator or list returns the text as it is.
std::string group_digits(std::string_view text, std::string_view sep, std::string_view grouping) {
  if (sep.empty() || grouping.empty()) return std::string(text);
  // Groups from the right: each entry the next group's size, 0 or the end
  // of the list repeats the last size, 127 takes the rest whole.
  std::vector<std::string_view> groups;
  size_t pos = text.size(), gi = 0, size = 0;
  while (pos > 0) {
    unsigned char g = gi < grouping.size() ? static_cast<unsigned char>(grouping[gi]) : 0;
    // Past the end of the list g stays 0, which leaves size alone and so repeats the last group
    // size.
    if (gi < grouping.size()) ++gi;
    if (g == 127)
      size = 0;
    else if (g != 0)
      size = g;
    // A size of 0, from 127 or from a list that starts with 0, takes everything left and ends the
    // loop.
    size_t take = size == 0 ? pos : std::min(size, pos);
    groups.push_back(text.substr(pos - take, take));
    pos -= take;
  }
  std::string out;
  // The groups were collected from the right, so they are joined from the last one back.
  for (size_t i = groups.size(); i-- > 0;) {
    if (!out.empty() && is_digit(static_cast<unsigned char>(out.back()))) out += sep;
    out += groups[i];
  }
  return out;
}

// Built anew at each call, so a change of locale or nlsconv shows at once. nlsconv is copied first
// and an active locale then overwrites part of it; the sign texts and sign positions keep their
// nlsconv values.
Conventions conventions() {
  Conventions c;
  const struct nlsconv &n = ::nlsconv;
  // A null member of nlsconv becomes an empty string, since building a std::string from null is
  // undefined.
  auto s = [](const char *p) { return std::string(p ? p : ""); };
  c.decimal = s(n.decimal_point);
  c.thousands = s(n.thousands_sep);
  c.grouping = s(n.grouping);
  c.mon_decimal = s(n.mon_decimal_point);
  c.mon_thousands = s(n.mon_thousands_sep);
  c.mon_grouping = s(n.mon_grouping);
  c.currency = s(n.currency_symbol);
  c.intl_currency = "USD ";
  c.positive_sign = s(n.positive_sign);
  c.negative_sign = s(n.negative_sign);
  c.p_cs_precedes = n.p_cs_precedes;
  c.p_sep_by_space = n.p_sep_by_space;
  c.n_cs_precedes = n.n_cs_precedes;
  c.n_sep_by_space = n.n_sep_by_space;
  c.p_sign_posn = n.p_sign_posn;
  c.n_sign_posn = n.n_sign_posn;
  if (const LocaleMoney *lm = locale_money()) {
    c.locale = true;
    c.decimal = lm->decimal;
    c.thousands = lm->thousands;
    // A single group size of 3, which group_digits repeats to the front of the number.
    c.grouping = c.mon_grouping = "\x03";
    c.mon_decimal = lm->mon_decimal;
    c.mon_thousands = lm->mon_thousands;
    c.currency = lm->currency;
    c.intl_currency = lm->intl_currency;
    c.positive_format = lm->positive_format;
    c.negative_format = lm->negative_format;
    c.leading_zero = lm->leading_zero;
    c.frac_digits = lm->frac_digits;
    c.intl_frac_digits = lm->intl_frac_digits;
  }
  return c;
}

namespace {

// In these flavours a mask of digits alone does not set digits_only_length, so format adds no
// zeros to a value it could not read as a number.
bool no_head_flavour() {
  return Flavor == FLAVOR_INFORMATION || Flavor == FLAVOR_RXOPEN || Flavor == FLAVOR_IDEAL;
}

// Reads one bracket item: quoted, or bare up to ",", blank or "]".
bool bracket_item(std::string_view t, size_t &i, std::string &out) {
  while (i < t.size() && t[i] == ' ')
    ++i;
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
    char q = t[i++];
    size_t e = t.find(q, i);
    // A quoted item ends at the next quote of the same kind; there is no escape, so an item
    // holding one kind must be quoted with the other.
    if (e == std::string_view::npos) return false;
    out.assign(t.substr(i, e - i));
    i = e + 1;
  } else {
    size_t s = i;
    while (i < t.size() && t[i] != ',' && t[i] != ' ' && t[i] != ']')
      ++i;
    out.assign(t.substr(s, i - s));
  }
  while (i < t.size() && t[i] == ' ')
    ++i;
  return true;
}

} // namespace

// Items are positional and may be empty or left out at the end: "[$,.]" sets the prefix to "$" and
// the thousands text to ".", and leaves decimal and suffix as they were. A fifth item makes the
// list bad.
bool bracket_list(std::string_view t, size_t &i, std::string &prefix, std::string &thousands,
                  std::string &decimal, std::string &suffix) {
  std::string *items[] = {&prefix, &thousands, &decimal, &suffix};
  for (size_t n = 0;;) {
    if (n >= 4) return false;
    if (!bracket_item(t, i, *items[n++])) return false;
    if (i >= t.size()) return false;
    if (t[i] == ']') return true;
    if (t[i] != ',') return false;
    ++i;
  }
}

namespace {

// Reads a run of digits into a capped value.
uint64_t digit_run(std::string_view t, size_t &i) {
  uint64_t v = 0;
  while (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) {
    // The cap at 2^40 keeps v * 10 from overflowing while the loop still consumes the whole run,
    // so i lands after the last digit. Callers then compare with limits far below the cap.
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(t[i] - '0'), uint64_t{1} << 40);
    ++i;
  }
  return v;
}

} // namespace

// The head is tried first and counts only when a justification letter, Q or U confirms it;
// otherwise the same characters are read again as edit codes. "25*R2$," has a head: width 25, fill
// "*", R, then 2 decimals, currency and commas. "2$," has none: 2 and "$" first pass for width and
// fill, but "," confirms nothing, so it becomes 2 decimals, currency and commas. The picture is a
// view into t, which must outlive k.
int parse_mask(std::string_view t, bool input, Mask &k) {
  k = Mask{};
  size_t i = 0;
  // M prefix.
  if (i < t.size() && upper(static_cast<unsigned char>(t[i])) == 'M') {
    k.m_prefix = true;
    ++i;
  }
  // Width.
  bool head = false;
  {
    size_t s = i;
    uint64_t w = digit_run(t, i);
    if (i > s) {
      if (w > kMaxWidth) return kMaskInvalid;
      k.width = static_cast<uint32_t>(w);
      std::string_view rest = t.substr(i);
      // A width of 0 with a layout after it, as in "0R", asks for no output. "0" and "0Z" are let
      // through because there the 0 means no decimals.
      if (w == 0 && !rest.empty() && !(rest.size() == 1 && upper(static_cast<unsigned char>(rest[0])) == 'Z'))
        return kMaskZeroWidth;
    }
  }
  std::string_view rest = t.substr(i);
  if (rest.empty() || (rest.size() == 1 && upper(static_cast<unsigned char>(rest[0])) == 'Z')) {
    // Nonzero marks a mask of digits with an optional Z; format uses it as a flag, not as a
    // length.
    if (!no_head_flavour()) k.digits_only_length = static_cast<uint32_t>(t.size());
  } else {
    unsigned char c = upper(static_cast<unsigned char>(t[i]));
    auto q_form = [&]() {
      k.q = true;
      ++i;
      unsigned char d = i < t.size() ? upper(static_cast<unsigned char>(t[i])) : 0;
      if (d == 'R' || d == 'L') {
        k.justification = static_cast<char>(d);
        ++i;
      } else {
        // Q aligns right unless an R or L follows it directly, on output and input alike.
        k.justification = 'R';
      }
    };
    if (c == 'Q') {
      q_form();
      head = true;
    } else if (c == 'U') {
      k.justification = input ? 'U' : 'L';
      ++i;
      head = true;
    } else if (c == 'L' || c == 'R' || c == 'T') {
      k.justification = static_cast<char>(c);
      ++i;
      head = true;
    } else {
      // A fill character, possibly quoted, possibly multibyte.
      if (t[i] == '"' || t[i] == '\'') {
        // Exactly one character (whole in NLS mode) between the quotes.
        const auto *b = reinterpret_cast<const unsigned char *>(t.data());
        if (i + 1 >= t.size()) return kMaskInvalid;
        const size_t len = static_cast<size_t>(conv::char_len(b + i + 1, b + t.size()));
        // Both the room for the closing quote and its kind are checked, so "'**'" and an unclosed
        // quote are invalid.
        if (i + 1 + len >= t.size() || t[i + 1 + len] != t[i]) return kMaskInvalid;
        k.fill.assign(t.substr(i + 1, len));
        i += len + 2;
      } else {
        const auto *p = reinterpret_cast<const unsigned char *>(t.data()) + i;
        int len = conv::char_len(p, reinterpret_cast<const unsigned char *>(t.data()) + t.size());
        k.fill.assign(t.substr(i, static_cast<size_t>(len)));
        i += static_cast<size_t>(len);
      }
      // A mask that ends at its fill is complete: "10*" pads on the left with "*" to 10 characters
      // on output. It returns here, so the character is not read again as an edit code.
      if (i >= t.size()) {
        k.justification = input ? 'L' : 'R';
        return kMaskOk;
      }
      unsigned char d = upper(static_cast<unsigned char>(t[i]));
      if (d == 'L' || d == 'R' || d == 'T') {
        k.justification = static_cast<char>(d);
        ++i;
        head = true;
      } else if (d == 'Q') {
        q_form();
        head = true;
      }
    }
  }
  if (!head) {
    // No valid head: read the whole mask again as edit codes and picture.
    k.width = 0;
    // Undoes whatever the failed head attempt stored; a fill or Q left behind would change the
    // output of a mask that has no layout.
    k.fill = " ";
    k.justification = !input && Flavor == FLAVOR_IN2 ? 'R' : 'L';
    k.q = false;
    i = 0;
  }
  // Comma right after the head.
  if (i < t.size() && t[i] == ',') {
    // Taken before the decimals because a digit met by the edit-code loop would start the picture:
    // in "R,2" the 2 must still be read as decimals.
    k.comma = true;
    ++i;
  }
  // Decimals and scale.
  if (!k.q) {
    if (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) {
      k.n = t[i++] - '0';
      if (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) {
        int d = t[i++] - '0';
        // Without M the second digit is relative to the precision: at precision 4, "24" leaves the
        // value alone and "26" gives a scale of 2, which divides it by 100. With M the digit is
        // the scale itself.
        k.m = k.m_prefix ? d : d - basic_precision();
      } else {
        // A single digit after an M prefix serves as both: "MR2" turns 12345 into 123.45.
        k.m = k.m_prefix ? k.n : 0;
      }
    }
  } else if (i >= t.size() || !is_digit(static_cast<unsigned char>(t[i]))) {
    // In this form n is the number of integer digits and m the number of fraction digits. When
    // digits follow the Q, n is the fraction digits and m the fixed exponent.
    k.n = 1;
    k.m = basic_precision();
  } else {
    k.q_exponent = true;
    k.n = static_cast<int>(std::min<uint64_t>(digit_run(t, i), 999));
    // Digits after Q must be followed by an exponent: "Q2E3" and "Q2.3" mean the same, "Q2" alone
    // is invalid, and only the E form can take a minus.
    if (i >= t.size()) return kMaskInvalid;
    unsigned char c = upper(static_cast<unsigned char>(t[i]));
    bool negative = false;
    if (c == '.') {
      ++i;
    } else if (c == 'E') {
      ++i;
      if (i < t.size() && t[i] == '-') {
        negative = true;
        ++i;
      }
    } else {
      return kMaskInvalid;
    }
    size_t s = i;
    int m = static_cast<int>(std::min<uint64_t>(digit_run(t, i), 999));
    if (i == s) return kMaskInvalid;
    k.m = negative ? -m : m;
  }
  // Edit codes.
  for (; i < t.size(); ++i) {
    unsigned char c = upper(static_cast<unsigned char>(t[i]));
    if (c == '$' || c == 'F') {
      k.currency = static_cast<char>(c);
    } else if (c == 'Y') {
      if (k.m_prefix) return kMaskInvalid;
      k.currency = 'Y';
    } else if (c == ',') {
      k.comma = true;
    } else if (c == 'B' || c == 'C' || c == 'D' || c == 'E' || c == 'M' || c == 'N') {
      // One credit letter at most. It also switches off the ordinary sign in edit_number, so two
      // could not both be honoured.
      if (k.credit) return kMaskInvalid;
      k.credit = static_cast<char>(c);
    } else if (c == 'T') {
      k.t = true;
    } else if (c == 'Z') {
      k.z = true;
    } else if (c == '[') {
      if (!k.m_prefix) return kMaskInvalid;
      // bracket_list starts after the "[" and leaves i on the "]", which the loop's own increment
      // then steps over.
      ++i;
      if (!bracket_list(t, i, k.prefix, k.thousands, k.decimal, k.suffix)) return kMaskInvalid;
      // Giving a separator implies grouping even without a "," in the mask.
      if (!k.thousands.empty()) k.comma = true;
    } else {
      // The first character that is no edit code starts the picture, and everything from there on
      // belongs to it.
      break;
    }
  }
  k.picture = t.substr(std::min(i, t.size()));
  return kMaskOk;
}

// Digits after a slot repeat it: "#3-#2" compiles to the six slots "###-##". Digits at the start
// or after an escaped character are text. A closing ")" is dropped only when the picture opened
// with "(".
bool compile_picture(std::string_view p, std::vector<PictureSlot> &out) {
  out.clear();
  if (!p.empty() && p.front() == '(') {
    p.remove_prefix(1);
    if (!p.empty() && p.back() == ')') p.remove_suffix(1);
  }
  const auto *b = reinterpret_cast<const unsigned char *>(p.data()), *end = b + p.size();
  bool literal_digits = true; // a digit run here is literal text
  for (const unsigned char *q = b; q < end;) {
    if (is_digit(*q) && !literal_digits && !out.empty()) {
      size_t i = static_cast<size_t>(q - b);
      uint64_t times = digit_run(p, i);
      q = b + i;
      // Checked before the slots are added, so a huge count cannot use up memory first.
      if (times > kMaxWidth || out.size() + times > kMaxWidth) return false;
      // A copy, because a reference into the vector would dangle once push_back moves its storage.
      PictureSlot last = out.back();
      // Starts at 1 since the slot itself is already there; a count of 0 or 1 therefore leaves it
      // single.
      for (uint64_t r = 1; r < times; ++r)
        out.push_back(last);
      literal_digits = false;
      continue;
    }
    if (is_digit(*q)) {
      // Literal digit text at the start or after an escaped character.
      while (q < end && is_digit(*q))
        out.push_back(PictureSlot{PictureSlot::Literal, std::string(1, static_cast<char>(*q++))});
      literal_digits = false;
      continue;
    }
    if (*q == '#' || *q == '%' || *q == '*') {
      out.push_back(PictureSlot{*q == '#'   ? PictureSlot::Hash
                                : *q == '%' ? PictureSlot::Percent
                                            : PictureSlot::Star,
                                {}});
      ++q;
      literal_digits = false;
    } else if (*q == '\\' && q + 1 < end) {
      int len = conv::char_len(q + 1, end);
      out.push_back(
          PictureSlot{PictureSlot::Literal, std::string(reinterpret_cast<const char *>(q + 1), len)});
      q += 1 + len;
      // Keeps digits after an escape literal: "\A12" gives the three literals A, 1 and 2, not
      // twelve A's.
      literal_digits = true;
    } else {
      int len = conv::char_len(q, end);
      out.push_back(PictureSlot{PictureSlot::Literal, std::string(reinterpret_cast<const char *>(q), len)});
      q += len;
      literal_digits = false;
    }
    if (out.size() > kMaxWidth) return false;
  }
  return true;
}

namespace {

// The decimal digits of |x| to 17 significant places and its decimal
// exponent (x = 0.d1d2... x 10^exp).
struct Digits {
  std::string d;
  int exp = 0;
};
// 250 prints as 2.5000000000000000e+02, so d is "25" followed by fifteen zeros and exp is 3, for
// 0.25 x 10^3. Zero, infinity and NaN give the single digit 0 with exp 1.
Digits digits_of(double x) {
  Digits r;
  x = std::fabs(x);
  if (x == 0 || !std::isfinite(x)) {
    r.d = "0";
    r.exp = 1;
    return r;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.16e", x);
  const char *e = std::strchr(buf, 'e');
  r.exp = std::atoi(e + 1) + 1;
  for (const char *p = buf; p < e; ++p)
    if (is_digit(static_cast<unsigned char>(*p))) r.d += *p;
  return r;
}

// Rounds a digit string half up at position keep (digits beyond are
// dropped); returns true when the carry ran off the front (a "1" added).
bool round_digits(std::string &d, size_t keep) {
  bool up = keep < d.size() && d[keep] >= '5';
  // Also lengthens a short string with zeros, so without a carry off the front the result has
  // exactly keep digits.
  d.resize(keep, '0');
  if (!up) return false;
  for (size_t i = keep; i-- > 0;) {
    if (d[i] == '9') {
      d[i] = '0';
    } else {
      ++d[i];
      return false;
    }
  }
  // Reached when each kept digit was a 9: "996" cut to 2 digits becomes "00" and then "100", one
  // digit longer than asked. The caller must drop a digit or widen its integer part.
  d.insert(0, 1, '1');
  return true;
}

std::string currency_text(char letter, const Conventions &cv) {
  if (letter == 'F') return "F";
  if (letter == 'Y') return NLSon ? kYenUtf8 : std::string(1, static_cast<char>(kYenByte));
  return cv.currency;
}

// The number step: the value turned into text by the edit codes.
struct Numbered {
  std::string text;
  bool numeric = true;
};

// x is already scaled; value is the original text and serves just to count its decimals. The
// output grows from left to right: prefix, leading sign and currency, digits, credit letters,
// trailing sign and currency. The digits come from |x|, so the sign appears only where the
// conventions or a credit code put it. The suffix is left to format.
std::string edit_number(double x, const Mask &k, std::string_view value, const Conventions &cv) {
  const bool negative = x < 0;
  const bool money = k.currency != 0;
  // Separators from the mask's bracket list win over the conventions, and money masks read the
  // monetary set.
  std::string dec = !k.decimal.empty() ? k.decimal : money ? cv.mon_decimal : cv.decimal;
  std::string thou = !k.thousands.empty() ? k.thousands : money ? cv.mon_thousands : cv.thousands;
  const std::string &grouping = money ? cv.mon_grouping : cv.grouping;
  const bool credit = k.credit != 0;
  const char cs_precedes = negative ? cv.n_cs_precedes : cv.p_cs_precedes;
  const char sep_space = negative ? cv.n_sep_by_space : cv.p_sep_by_space;
  const char posn = negative ? cv.n_sign_posn : cv.p_sign_posn;
  const std::string &sign = negative ? cv.negative_sign : cv.positive_sign;
  const std::string cur = money ? currency_text(k.currency, cv) : std::string();

  std::string out = k.prefix;
  size_t slot = std::string::npos;
  if (k.credit == 'E') {
    // Holds the place of the opening "<" by index, as it stands before any sign or currency; the
    // credit step fills it in.
    slot = out.size();
    out += ' ';
  }
  // Leading sign and currency.
  if (cv.locale) {
    // Locale money gets no sign here because its negative format carries one.
    if (negative && !money && !credit) out += '-';
  } else if (!money) {
    if (negative && !credit) {
      if (posn == '0')
        out += '(';
      else if (posn == '1' || ((posn == '3' || posn == '4') && cv.n_cs_precedes == '1'))
        out += sign;
    }
  } else {
    if (!credit && posn == '0') out += '(';
    if (!credit && posn == '1') out += sign;
    // Position 3 puts the sign before the currency and 4 after it: with "$", no space and "-", -5
    // at two decimals gives "-$5.00" or "$-5.00".
    if (cs_precedes == '1') {
      if (!credit && posn == '3') out += sign;
      out += cur;
      if (sep_space == '1') out += ' ';
      if (!credit && posn == '4') out += sign;
    }
  }
  // The digits.
  std::string body;
  int exponent = 0;
  const double a = std::fabs(x);
  if (!k.q) {
    int decimals = k.n;
    if (decimals == kNotGiven) {
      decimals = 0;
      if (Flavor == FLAVOR_INFORMATION || Flavor == FLAVOR_RXOPEN) {
        size_t dot = value.find('.');
        // Keeps as many decimals as the value was written with: "12.345" has length 6 and its dot
        // at 2, so 6 - 2 - 1 = 3.
        if (dot != std::string_view::npos) decimals = static_cast<int>(value.size() - dot - 1);
      }
    }
    STR s = dtoa(a, decimals, k.t ? 0 : 1, 0);
    body.assign(reinterpret_cast<const char *>(s.data), static_cast<size_t>(std::max(s.length, 0)));
    if (!body.empty() && body[0] == '-') body.erase(0, 1);
    // dtoa writes the process decimal separator; make the fraction whole.
    std::string_view psep = number_decimal_separator();
    size_t at = body.find(psep);
    if (decimals > 0) {
      if (at == std::string::npos) {
        at = body.size();
        body += psep;
      }
      size_t have = body.size() - at - psep.size();
      // Brings a short fraction up to the asked length, so "5" with two decimals becomes "5.00".
      if (have < static_cast<size_t>(decimals)) body.append(static_cast<size_t>(decimals) - have, '0');
    }
    // Done last, because the search and the count of decimals above rely on the process separator.
    if (at != std::string::npos && std::string_view(dec) != psep) body.replace(at, psep.size(), dec);
  } else {
    Digits d = digits_of(a);
    std::string intpart, frac;
    if (!k.q_exponent) {
      // With n = 1 and m = 4, 12345 has the digits 12345 and exp 5: integer part "1", fraction
      // "2345", exponent 5 - 1 = 4, so "1.2345E4".
      const size_t n = static_cast<size_t>(std::max(k.n, 0)), m = static_cast<size_t>(std::max(k.m, 0));
      std::string g = d.d;
      if (k.t)
        g.resize(n + m, '0');
      else if (round_digits(g, n + m)) {
        // A carry such as 99999 to 100000 adds a digit, so the exponent goes up by one and the
        // extra last zero is cut.
        ++d.exp;
        g.resize(n + m);
      }
      intpart = g.substr(0, n);
      frac = g.substr(n);
      exponent = x == 0 ? 0 : d.exp - static_cast<int>(n);
    } else {
      exponent = k.m;
      // With Q2E3, 12345 has exp 5 and so 5 - 3 = 2 integer digits; 12.345 rounds to "12.35E3".
      // For 5 the count is 1 - 3 = -2, two zeros go in front of the digits, and 0.005 rounds to
      // "0.01E3".
      const int ip = d.exp - k.m; // integer digits
      const size_t n = static_cast<size_t>(k.n);
      // All digits from the integer part's first to the n-th fraction digit.
      std::string g;
      if (ip > 0) {
        g = d.d.substr(0, std::min<size_t>(d.d.size(), static_cast<size_t>(ip)));
        g.resize(static_cast<size_t>(ip), '0');
      }
      std::string tail =
          ip >= 0 ? (static_cast<size_t>(ip) < d.d.size() ? d.d.substr(static_cast<size_t>(ip)) : "")
                  : std::string(static_cast<size_t>(-ip), '0') + d.d;
      std::string all = g + tail;
      const size_t ilen = g.size();
      if (x == 0) all = std::string(ilen, '0');
      if (!k.t) {
        if (round_digits(all, ilen + n)) {
          // The carry lengthened the integer part by one digit, so the split moves along with it.
          intpart = all.substr(0, ilen + 1);
          frac = all.substr(ilen + 1);
        } else {
          intpart = all.substr(0, ilen);
          frac = all.substr(ilen);
        }
      } else {
        all.resize(ilen + n, '0');
        intpart = all.substr(0, ilen);
        frac = all.substr(ilen);
      }
      if (intpart.empty()) intpart = "0";
    }
    // Z trims the fraction's trailing zeros; when none of it is left, the decimal mark is dropped
    // too.
    if (k.z) {
      while (!frac.empty() && frac.back() == '0')
        frac.pop_back();
    }
    body = intpart;
    if (!frac.empty()) body += dec + frac;
  }
  // Thousands separators in the integer part.
  if (k.comma) {
    size_t int_end = body.find(dec);
    // Searching for an empty decimal text finds position 0, which would leave no integer part to
    // group.
    if (int_end == std::string::npos || dec.empty()) int_end = body.size();
    body = group_digits(std::string_view(body).substr(0, int_end), thou, grouping) + body.substr(int_end);
  }
  if (k.q && !(k.z && exponent == 0)) {
    body += 'E';
    if (exponent < 0) body += '-';
    body += std::to_string(std::abs(exponent));
  }
  out += body;
  // Credit letters.
  switch (k.credit) {
  case 'B':
    out += negative ? "db" : "  ";
    break;
  case 'C':
    out += negative ? "cr" : "  ";
    break;
  case 'D':
    out += negative ? "  " : "db";
    break;
  case 'M':
    out += negative ? (cv.locale ? std::string("-") : cv.negative_sign) : std::string(" ");
    break;
  case 'E':
    out[slot] = negative ? '<' : ' ';
    out += negative ? '>' : ' ';
    break;
  // N ends up here: it adds nothing, but as a credit code it has suppressed the sign, so -5 shows
  // as 5.
  default:
    break;
  }
  // Trailing sign and currency.
  if (!cv.locale) {
    if (!money) {
      if (negative && !credit) {
        if (posn == '0')
          out += ')';
        else if (posn == '2' || ((posn == '3' || posn == '4') && cv.n_cs_precedes != '1'))
          out += sign;
      }
    } else {
      if (cs_precedes != '1') {
        if (!credit && posn == '3') out += sign;
        if (sep_space == '1') out += ' ';
        out += cur;
        if (!credit && posn == '4') out += sign;
      }
      if (!credit && posn == '2') out += sign;
      if (!credit && posn == '0') out += ')';
    }
  } else if (money) {
    // Locale placement of the currency.
    const std::string &f = negative ? cv.negative_format : cv.positive_format;
    if (!f.empty()) {
      std::string placed;
      // Takes the number without the mask's prefix, so the prefix stays outside the locale's
      // layout. Credit letters are part of the number and move with it.
      std::string number = out.substr(k.prefix.size());
      for (char c : f)
        placed += c == '$' ? cur : c == '1' ? number : std::string(1, c);
      out = k.prefix + placed;
    } else {
      out += cur;
    }
  }
  return out;
}

// Pours the text into the picture.
std::string fill_picture(const std::string &text, const std::vector<PictureSlot> &pic, const Mask &k) {
  // Views into text, one per character, so a multibyte character fills a single slot.
  std::vector<std::string_view> chars;
  {
    const auto *b = reinterpret_cast<const unsigned char *>(text.data()), *end = b + text.size();
    for (const unsigned char *p = b; p < end;) {
      int len = conv::char_len(p, end);
      chars.emplace_back(reinterpret_cast<const char *>(p), static_cast<size_t>(len));
      p += len;
    }
  }
  std::vector<std::string_view> slots(pic.size());
  // Literals use up no text. When the text runs out, "#" gives the fill, "%" a 0 and "*" an
  // asterisk: "42" in "%5" aligned right becomes "00042".
  auto slot_value = [&](const PictureSlot &s, size_t &taken, bool from_right) -> std::string_view {
    if (s.kind == PictureSlot::Literal) return s.literal;
    if (taken < chars.size()) {
      ++taken;
      return from_right ? chars[chars.size() - taken] : chars[taken - 1];
    }
    if (s.kind == PictureSlot::Hash) return k.fill;
    return s.kind == PictureSlot::Percent ? std::string_view("0") : std::string_view("*");
  };
  size_t taken = 0;
  // Right alignment fills from the last slot back: "123" in "###-##" gives "  1-23", where filling
  // from the left gives "123-  ". Characters that find no slot are dropped, the leftmost ones here
  // and the rightmost ones otherwise.
  if (k.justification == 'R') {
    for (size_t i = pic.size(); i-- > 0;)
      slots[i] = slot_value(pic[i], taken, true);
  } else {
    for (size_t i = 0; i < pic.size(); ++i)
      slots[i] = slot_value(pic[i], taken, false);
  }
  std::string out;
  for (auto s : slots)
    out += s;
  return out;
}

void pad(std::string &s, size_t count, const std::string &fill, bool left) {
  std::string p;
  for (size_t i = 0; i < count; ++i)
    p += fill;
  if (left)
    s.insert(0, p);
  else
    s += p;
}

// Lengths in the width: characters, or display columns when display widths
// are in force (NLS on and the FMT mark says a display map is in use).
struct Measure {
  bool columns = false;

  static uint32_t code_point(const unsigned char *p, int len) {
    if (len == 2) return (static_cast<uint32_t>(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    if (len == 3)
      return (static_cast<uint32_t>(p[0] & 0x0F) << 12) | (static_cast<uint32_t>(p[1] & 0x3F) << 6) |
             (p[2] & 0x3F);
    return p[0];
  }
  // Calls f(bytes, width) for each character of s.
  template <typename F> void each(std::string_view s, F &&f) const {
    const auto *b = reinterpret_cast<const unsigned char *>(s.data()), *end = b + s.size();
    for (const unsigned char *p = b; p < end;) {
      int len = conv::char_len(p, end);
      size_t cw = columns ? static_cast<size_t>(nls_char_width(code_point(p, len), 1)) : 1;
      if (!f(static_cast<size_t>(len), cw)) return;
      p += len;
    }
  }
  size_t width(std::string_view s) const {
    if (!columns) return char_count(s);
    size_t w = 0;
    each(s, [&](size_t, size_t cw) {
      w += cw;
      return true;
    });
    return w;
  }
  // Bytes of the longest start of s that fits in cols (at least one
  // character, so that folding always moves on); used gets its width.
  size_t fit(std::string_view s, size_t cols, size_t &used) const {
    size_t bytes = 0;
    used = 0;
    each(s, [&](size_t len, size_t cw) {
      // The test on bytes lets the first character through even when it is wider than cols;
      // without it the folding loops would never shorten the text.
      if (bytes > 0 && used + cw > cols) return false;
      bytes += len;
      used += cw;
      return used < cols;
    });
    return bytes;
  }
};

// The sizes are unsigned, so a plain subtraction would wrap to a huge count when a character wider
// than the line was forced in.
inline size_t gap(size_t w, size_t have) {
  return have < w ? w - have : 0;
}

// Justification in the width.
std::string justify(const std::string &text, const Mask &k, const Measure &m) {
  // Not zero here, since format returns earlier for a mask without width.
  const size_t w = k.width;
  const size_t len = m.width(text);
  if (len <= w && k.justification != 'T') {
    std::string s = text;
    pad(s, w - len, k.fill, k.justification == 'R');
    return s;
  }
  std::string out;
  std::string_view rest = text;
  const char tm = static_cast<char>(kTextMark);
  size_t used = 0;
  if (k.justification != 'T') {
    // Overlong text is cut into lines of the width joined by text marks: "ABCDEFGHIJ" in 4 gives
    // ABCD, EFGH and "IJ" with two fills. The last line is padded on the right even under R.
    while (m.width(rest) > w) {
      size_t b = m.fit(rest, w, used);
      out.append(rest.substr(0, b));
      out.append(gap(w, used), ' '); // no room left for a double-width character
      out += tm;
      rest.remove_prefix(b);
    }
    std::string last(rest);
    pad(last, gap(w, m.width(last)), k.fill, false);
    return out + last;
  }
  // T breaks at blanks: "the quick fox" in 5 first cuts "the q", goes back to the blank and leaves
  // "quick fox" for the next line. That line ends just before a blank, which is dropped, and "fox"
  // comes last.
  while (m.width(rest) > w) {
    size_t b = m.fit(rest, w, used);
    std::string line(rest.substr(0, b));
    std::string_view after = rest.substr(b);
    if (!after.empty() && after[0] == ' ') {
      rest = after.substr(1);
    } else {
      size_t blank = line.rfind(' ');
      // A blank in first place is no break point, as it would give a line with nothing but that
      // blank; the word is cut instead.
      if (blank != std::string::npos && blank > 0) {
        rest = rest.substr(blank + 1);
        line.resize(blank + 1);
      } else {
        rest = after;
      }
    }
    line.append(gap(w, m.width(line)), ' ');
    out += line;
    out += tm;
  }
  std::string last(rest);
  pad(last, gap(w, m.width(last)), k.fill, false);
  return out + last;
}

std::string &result_buffer() {
  static std::string b = [] {
    std::string s;
    s.reserve(2048);
    return s;
  }();
  return b;
}

// The returned STR points into the one shared buffer, so it is valid until the next result is
// stored and must not be freed by the caller.
STR as_result(std::string s) {
  std::string &b = result_buffer();
  b = std::move(s);
  return STR{static_cast<int32_t>(b.size()), reinterpret_cast<unsigned char *>(b.data())};
}

} // namespace
} // namespace velmora::fmt

namespace velmora {

// The steps run in a fixed order: hook, mask, number, picture, width. Status 1 means the value was
// refused as a number, and outside the hook it still passes through picture and width; status 2
// means a bad mask and returns the value unedited.
STR format(STR value, STR mask, int *status) {
  using namespace fmt;
  int dummy = 0;
  if (status == nullptr) status = &dummy;
  *status = 0;
  const Measure measure{NLSon && ((KQstatusflags >> kFmtStateShift) & 3u) == kFmtDisplayMark};
  const bool strict_empty = g_strict_empty;
  const bool exact_given = g_exact_given;
  const double exact_value = g_exact_value;
  // Cleared before the first return, so no exit can leave them set for a later, unrelated call.
  g_strict_empty = g_exact_given = false;

  // Copied before any result is stored, so value may itself be the result of an earlier format.
  // Null data or a negative length counts as empty.
  std::string v(reinterpret_cast<const char *>(value.data),
                value.data ? static_cast<size_t>(std::max(value.length, 0)) : 0);
  const std::string_view m(reinterpret_cast<const char *>(mask.data),
                           mask.data ? static_cast<size_t>(std::max(mask.length, 0)) : 0);

  // The locale's hook sees the value and mask first.
  if (NLSon && NLSlcmode && (NLSHKflags & kFmtHookBit) && ((KQstatusflags >> kFmtStateShift) & 3u) == 1u) {
    // State 2 keeps a format called from inside the hook from entering the hook again, because the
    // test above asks for state 1.
    KQstatusflags = (KQstatusflags & ~(3u << kFmtStateShift)) | (2u << kFmtStateShift);
    int rc = 0;
    STR r = NLSHKfmt(value, mask, &rc);
    KQstatusflags &= ~(3u << kFmtStateShift); // the mark is used up
    std::string hooked(reinterpret_cast<const char *>(r.data),
                       r.data ? static_cast<size_t>(std::max(r.length, 0)) : 0);
    // The hook's code decides: -1 goes on with the original value, 0 takes its text as the final
    // result, 1 edits its text in place of the value, 2 and 3 return an empty text with status 1
    // or 2.
    switch (rc) {
    case -1:
      break;
    case 0:
      return as_result(hooked);
    case 1:
      v = hooked;
      break;
    case 2:
      *status = 1;
      return as_result("");
    case 3:
      *status = 2;
      return as_result("");
    default:
      warning(KQMSG_FMT_HOOK_CODE);
      *status = 1;
      return as_result("");
    }
  }

  Mask k;
  int pr = parse_mask(m, false, k);
  if (pr == kMaskZeroWidth) return as_result("");
  std::vector<PictureSlot> pic;
  if (pr != kMaskOk || !compile_picture(k.picture, pic)) {
    *status = 2;
    return as_result(v);
  }

  // The number step.
  std::string text = v;
  // A mask with layout or picture alone skips the number step, so any text can pass through it.
  const bool numeric_editing =
      k.n != kNotGiven || k.m != 0 || k.z || k.comma || k.credit || k.currency || k.t || k.q;
  if (numeric_editing) {
    unsigned char *stop = nullptr;
    STR sv{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(v.data())};
    double x = stf(sv, &stop);
    const bool numeric = stop == nullptr;
    // An empty value is edited as 0 unless picknull or the one-shot flag forbids it; other text
    // that is not a number stays unchanged in text.
    if (!numeric && (!v.empty() || conv_settings().picknull || strict_empty)) {
      *status = 1;
    } else {
      if (!numeric) x = 0;
      k.digits_only_length = 0;
      if (k.q) {
        if (x == 0 && exact_given && exact_value != 0) x = exact_value;
      } else {
        // At most one of the two loops runs: a positive scale divides by ten m times, a negative
        // one multiplies. Q is left out because its m is not a scale.
        for (int i = 0; i < k.m; ++i)
          x /= 10;
        for (int i = 0; i < -k.m; ++i)
          x *= 10;
      }
      Conventions cv = conventions();
      text = edit_number(x, k, v, cv);
      // Tests the scaled value and not the rounded text: with "2Z", 0 shows as nothing while 0.001
      // still shows as 0.00. The fill turns blank so that an empty amount is not padded with, say,
      // asterisks.
      if (k.z && x == 0) {
        text = k.suffix;
        k.fill = " ";
      } else {
        text += k.suffix;
      }
    }
  }

  // The picture.
  // An empty picture is a template as long as the text: the text itself.
  if (!pic.empty()) text = fill_picture(text, pic, k);

  if (k.width == 0) {
    // The flag survives just when the number step refused the value. An empty value refused under
    // mask "2" then comes out as "0.00", still with status 1.
    if (k.digits_only_length) {
      if (text.empty()) text = "0";
      if (k.n > 0) {
        text += k.currency ? conventions().mon_decimal : conventions().decimal;
        text.append(static_cast<size_t>(k.n), '0');
      }
    }
    return as_result(text);
  }
  return as_result(justify(text, k, measure));
}

} // namespace velmora

// OCONV of the mask codes: "MR..." and "ML..." are masks in their own right,
// "Q..." the exponential form, "QX" the fixed mask "MR".
extern "C" KQ_EXPORT STR fmt_oc(STR value, STR code, int32_t *status) {
  // Static because code keeps a bare pointer to these bytes after the assignment.
  static unsigned char mr[] = {'M', 'R'};
  if (code.length == 2 && velmora::conv::upper(code.data[0]) == 'Q' &&
      velmora::conv::upper(code.data[1]) == 'X')
    code = STR{2, mr};
  int st = 0;
  STR r = velmora::format(value, code, &st);
  *status = st;
  // On failure the caller gets its own value back, not the text format built. Unlike format, this
  // function needs a status pointer that is not null.
  if (st != 0) return value;
  return velmora::conv::to_scratch(r.data, static_cast<size_t>(std::max(r.length, 0)));
}
