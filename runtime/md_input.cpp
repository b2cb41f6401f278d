// Masked decimal and money input: ICONV of MD, MM, ML, MR, Q and QX codes.
//
// The readers take text a user typed (or that MD output or a format mask
// produced) and return the internal form: a decimal integer text equal to
// the number times ten to the power of the code's scale, with a leading "-"
// when negative. They accept the separators, currency texts and sign styles
// where the output side puts them, and ignore the fill character, prefix
// and suffix. MD input works on the digit text and is exact for any
// length; ML, MR and Q input go through a double.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "conv_internal.h"
#include "fmt_internal.h"
#include "velmora/numbers.h"

namespace velmora::fmt {
namespace {

using conv::is_digit;
using conv::upper;

std::string_view view(STR s) {
  return std::string_view(reinterpret_cast<const char *>(s.data),
                          s.data ? static_cast<size_t>(std::max(s.length, 0)) : 0);
}

// A cursor over the text being read.
struct Reader {
  std::string_view t;
  size_t i = 0;
  bool at_end() const { return i >= t.size(); }
  bool take(std::string_view s) {
    if (s.empty() || t.substr(i, s.size()) != s) return false;
    i += s.size();
    return true;
  }
  bool take_ci(std::string_view s) {
    if (t.size() - i < s.size()) return false;
    for (size_t j = 0; j < s.size(); ++j)
      if (upper(static_cast<unsigned char>(t[i + j])) != upper(static_cast<unsigned char>(s[j])))
        return false;
    i += s.size();
    return true;
  }
  void blanks() {
    while (i < t.size() && t[i] == ' ')
      ++i;
  }
};

// The currency texts accepted, in the order they are tried.
bool take_currency(Reader &r, const MdCode &k, const Conventions &cv) {
  if ((k.currency == 'F' || Flavor == FLAVOR_IN2) && r.take("F")) return true;
  if (r.take(NLSon ? "\xC2\xA5" : "\xA5")) return true;
  if (r.take("USD ")) return true;
  if (cv.locale) {
    // The locale's symbols, without regard to case.
    if (k.currency == 'I' && r.take_ci(cv.intl_currency)) return true;
    return r.take_ci(cv.currency);
  }
  return r.take(cv.currency);
}

// The number's digits and where its fraction starts.
struct Digits {
  std::string ints, frac;
  bool negative = false;
};

// Scales read digits by 10^m, rounding at the next fraction digit.
std::string scaled(const Digits &d, int m) {
  std::string out = d.ints;
  std::string frac = d.frac;
  if (frac.size() < static_cast<size_t>(m)) frac.append(static_cast<size_t>(m) - frac.size(), '0');
  out += frac.substr(0, static_cast<size_t>(m));
  if (frac.size() > static_cast<size_t>(m) && frac[static_cast<size_t>(m)] >= '5') {
    size_t j = out.size();
    for (; j-- > 0;) {
      if (out[j] == '9') {
        out[j] = '0';
      } else {
        ++out[j];
        break;
      }
    }
    if (j == static_cast<size_t>(-1)) out.insert(0, 1, '1');
  }
  size_t lead = 0;
  while (lead + 1 < out.size() && out[lead] == '0')
    ++lead;
  out.erase(0, lead);
  return out.empty() ? "0" : out;
}

// Reads a number: digits, the fill skipped, thousands separators skipped,
// one decimal separator. Returns false on a second decimal separator.
bool read_digits(Reader &r, const std::vector<std::string> &decs, const std::vector<std::string> &thous,
                 const std::string &fill, Digits &d) {
  bool in_frac = false;
  while (!r.at_end()) {
    unsigned char c = static_cast<unsigned char>(r.t[r.i]);
    if (is_digit(c)) {
      (in_frac ? d.frac : d.ints) += static_cast<char>(c);
      ++r.i;
      continue;
    }
    bool matched = false;
    for (const auto &s : decs)
      if (r.take(s)) {
        if (in_frac) return false;
        in_frac = matched = true;
        break;
      }
    if (matched) continue;
    for (const auto &s : thous)
      if (r.take(s)) {
        matched = true;
        break;
      }
    if (matched) continue;
    if (fill != " " && r.take(fill)) continue;
    break;
  }
  return true;
}

// Matches a locale money format against the text: "$" the currency, "1"
// the number, other characters as they stand (a blank may be absent).
bool match_format(Reader r, const std::string &format, const MdCode &k, const Conventions &cv,
                  const std::vector<std::string> &decs, const std::vector<std::string> &thous, Digits &d,
                  Reader &after) {
  for (char c : format) {
    if (c == '$') {
      if (!take_currency(r, k, cv)) return false;
    } else if (c == '1') {
      r.blanks();
      if (r.take("-")) d.negative = true;
      if (!read_digits(r, decs, thous, k.fill, d) || (d.ints.empty() && d.frac.empty())) return false;
    } else if (c == ' ') {
      r.blanks();
    } else if (!r.take(std::string(1, c))) {
      return false;
    }
  }
  after = r;
  return true;
}

STR md_read(std::string_view text, std::string_view code, int32_t *status) {
  MdCode k;
  if (parse_md(code, k) != 0) {
    *status = CONV_BADCODE;
    return conv::empty_result();
  }
  if (!k.prefix.empty() && text.substr(0, k.prefix.size()) == k.prefix) text.remove_prefix(k.prefix.size());
  if (!k.suffix.empty() && text.size() > k.suffix.size() &&
      text.substr(text.size() - k.suffix.size()) == k.suffix)
    text.remove_suffix(k.suffix.size());
  if (text.empty() || (text.size() == 1 && !is_digit(static_cast<unsigned char>(text[0])))) {
    *status = CONV_BADVALUE;
    return conv::empty_result();
  }
  const Conventions cv = conventions();
  auto first = [&](const std::string &s) { return cv.locale ? s : s.substr(0, 1); };
  // The code's separators, and the money ones where they do not clash
  // with them.
  const std::string dec = !k.decimal.empty() ? k.decimal : first(cv.decimal);
  const std::string thou = !k.thousands.empty() ? k.thousands : first(cv.thousands);
  std::vector<std::string> decs{dec}, thous{thou};
  if (!cv.locale || k.currency) {
    const std::string mdec = first(cv.mon_decimal), mthou = first(cv.mon_thousands);
    if (mdec != thou && mdec != dec) decs.push_back(mdec);
    if (mthou != dec && mthou != mdec && mthou != thou) thous.push_back(mthou);
  }
  std::erase_if(decs, [](const std::string &s) { return s.empty(); });
  std::erase_if(thous, [](const std::string &s) { return s.empty(); });

  Reader r{text};
  r.blanks();
  if (r.at_end()) return conv::to_scratch("0");
  auto bad = [&]() {
    *status = CONV_BADVALUE;
    return conv::empty_result();
  };

  Digits d;
  bool neg = false, need_paren = false, need_angle = false;
  if (cv.locale && k.currency) {
    // The text against the negative format, then the positive one.
    Reader after;
    Digits dn;
    if (!cv.negative_format.empty() && match_format(r, cv.negative_format, k, cv, decs, thous, dn, after)) {
      d = dn;
      neg = true;
    } else if (Digits dp; match_format(r, cv.positive_format.empty() ? "$1" : cv.positive_format, k, cv, decs,
                                       thous, dp, after)) {
      d = dp;
      neg = dp.negative;
    } else {
      return bad();
    }
    r = after;
  } else {
    // Leading sign and currency forms where the conventions put them.
    if (!cv.locale) {
      if (cv.n_sign_posn == '0' && r.take("(")) {
        neg = need_paren = true;
      } else if (cv.n_sign_posn == '1' && r.take(cv.negative_sign)) {
        neg = true;
      } else if (cv.p_sign_posn == '0' && r.take("(")) {
        need_paren = true;
      } else if (cv.p_sign_posn == '1') {
        if (!r.take(cv.positive_sign)) r.take("+");
      }
      // The currency is read where the conventions put it whether or not
      // the code names a currency.
      if (cv.n_cs_precedes == '1' || cv.p_cs_precedes == '1') {
        const size_t mark = r.i;
        bool sign_before = cv.n_sign_posn == '3' && r.take(cv.negative_sign);
        if (take_currency(r, k, cv)) {
          if (sign_before) neg = true;
          if ((cv.n_sep_by_space == '1' || cv.p_sep_by_space == '1')) r.take(" ");
          if (cv.n_sign_posn == '4' && r.take(cv.negative_sign))
            neg = true;
          else if (cv.p_sign_posn == '4')
            r.take(cv.positive_sign);
        } else {
          r.i = mark;
        }
      }
    }
    // The fill stands between the currency and a sign put in front of the
    // number; then "<" or "-", then blanks.
    if (k.fill != " ")
      while (r.take(k.fill)) {
      }
    if (r.take("<")) {
      neg = need_angle = true;
    } else if (r.take("-")) {
      neg = true;
    }
    r.blanks();
    if (!read_digits(r, decs, thous, k.fill, d)) return bad();
  }
  // After the number: the closers, a credit or minus, the trailing forms.
  if (need_angle && !r.take(">")) return bad();
  if (need_paren && !r.take(")")) return bad();
  if (r.take_ci("DB") || r.take_ci("CR") || r.take("-")) {
    if (neg) return bad();
    neg = true;
  }
  if (!cv.locale) {
    const size_t mark = r.i;
    bool sign_before = cv.n_sign_posn == '3' && r.take(cv.negative_sign);
    if (cv.n_sep_by_space == '1' || cv.p_sep_by_space == '1') r.take(" ");
    if (take_currency(r, k, cv)) {
      if (sign_before) neg = true;
      if (cv.n_sign_posn == '4' && r.take(cv.negative_sign)) neg = true;
    } else {
      r.i = mark;
    }
  }
  if (!cv.locale) {
    if (cv.n_sign_posn == '2' && r.take(cv.negative_sign))
      neg = true;
    else if (cv.p_sign_posn == '2')
      r.take(cv.positive_sign);
  }
  r.blanks();
  if (!r.at_end()) return bad();

  std::string out = (d.ints.empty() && d.frac.empty()) ? std::string("0") : scaled(d, k.m);
  if (neg && !(SQLmode && out == "0")) out.insert(0, "-");
  return conv::to_scratch(out);
}

// ML, MR and Q input.
STR mask_read(std::string_view text, std::string_view code, int32_t *status) {
  Mask k;
  if (code.size() == 2 && upper(static_cast<unsigned char>(code[0])) == 'Q' &&
      upper(static_cast<unsigned char>(code[1])) == 'X')
    code = "QR0E0";
  int pr = parse_mask(code, true, k);
  if (pr == kMaskZeroWidth) return conv::empty_result();
  std::vector<PictureSlot> pic;
  if (pr != kMaskOk || !compile_picture(k.picture, pic)) {
    *status = CONV_BADCODE;
    return conv::to_scratch(text);
  }
  std::string s(text);
  if (!k.prefix.empty() && s.compare(0, k.prefix.size(), k.prefix) == 0) s.erase(0, k.prefix.size());
  if (!k.suffix.empty() && s.size() >= k.suffix.size() &&
      s.compare(s.size() - k.suffix.size(), k.suffix.size(), k.suffix) == 0)
    s.resize(s.size() - k.suffix.size());
  // The fill: in front for right-justified masks, else at the end of each
  // line (lines are separated by text marks, which are dropped).
  if (k.justification == 'R') {
    while (!k.fill.empty() && s.compare(0, k.fill.size(), k.fill) == 0)
      s.erase(0, k.fill.size());
  } else {
    std::string joined;
    size_t start = 0;
    for (;;) {
      size_t e = s.find(static_cast<char>(kTextMark), start);
      std::string line = s.substr(start, e == std::string::npos ? std::string::npos : e - start);
      while (!k.fill.empty() && line.size() >= k.fill.size() &&
             line.compare(line.size() - k.fill.size(), k.fill.size(), k.fill) == 0)
        line.resize(line.size() - k.fill.size());
      joined += line;
      if (e == std::string::npos) break;
      start = e + 1;
    }
    s = joined;
  }
  // The picture.
  if (!pic.empty()) {
    std::vector<std::string> chars;
    {
      const auto *b = reinterpret_cast<const unsigned char *>(s.data()), *end = b + s.size();
      for (const unsigned char *p = b; p < end;) {
        int len = conv::char_len(p, end);
        chars.emplace_back(reinterpret_cast<const char *>(p), static_cast<size_t>(len));
        p += len;
      }
    }
    const bool right = k.justification == 'R';
    struct Kept {
      std::string c;
      PictureSlot::Kind kind;
    };
    std::vector<Kept> kept;
    size_t ci = 0;
    bool mismatch = false;
    for (size_t pi = 0; pi < pic.size() && ci < chars.size(); ++pi) {
      const PictureSlot &slot = pic[right ? pic.size() - 1 - pi : pi];
      const std::string &c = chars[right ? chars.size() - 1 - ci : ci];
      ++ci;
      if (slot.kind == PictureSlot::Literal) {
        if (c != slot.literal) {
          mismatch = true;
          break;
        }
        continue;
      }
      kept.push_back(Kept{c, slot.kind});
    }
    if (!mismatch) {
      // Characters beyond the picture stay as they are.
      for (; ci < chars.size(); ++ci)
        kept.push_back(Kept{chars[right ? chars.size() - 1 - ci : ci], PictureSlot::Literal});
      if (right) std::reverse(kept.begin(), kept.end());
      // The padding the output side put in (on the left of a right-justified
      // picture, else on the right) is dropped.
      auto is_pad = [&](const Kept &x) {
        return (x.kind == PictureSlot::Hash && x.c == k.fill) ||
               (x.kind == PictureSlot::Percent && x.c == "0") || (x.kind == PictureSlot::Star && x.c == "*");
      };
      size_t from = 0, to = kept.size();
      if (right)
        while (from + 1 < to && is_pad(kept[from]))
          ++from;
      else
        while (to > from + 1 && is_pad(kept[to - 1]))
          --to;
      s.clear();
      for (size_t i = from; i < to; ++i)
        s += kept[i].c;
    }
  }
  const bool numeric = k.n != kNotGiven || k.m != 0 || k.z || k.comma || k.credit || k.currency || k.t || k.q;
  if (!numeric) return conv::to_scratch(s);

  // Sign, credit and currency forms.
  const Conventions cv = conventions();
  bool neg = false;
  auto strip_front = [&](std::string_view f) {
    if (!f.empty() && s.compare(0, f.size(), f) == 0) {
      s.erase(0, f.size());
      return true;
    }
    return false;
  };
  auto strip_back = [&](std::string_view f) {
    if (!f.empty() && s.size() >= f.size() && s.compare(s.size() - f.size(), f.size(), f) == 0) {
      s.resize(s.size() - f.size());
      return true;
    }
    return false;
  };
  auto trim = [&]() {
    while (!s.empty() && s.back() == ' ')
      s.pop_back();
    while (!s.empty() && s.front() == ' ')
      s.erase(0, 1);
  };
  trim();
  switch (k.credit) {
  case 'B':
    neg = strip_back("DB") || strip_back("db");
    break;
  case 'C':
    neg = strip_back("CR") || strip_back("cr");
    break;
  case 'D':
    // D marks values that are not negative; its absence a negative one.
    neg = !(strip_back("DB") || strip_back("db"));
    break;
  case 'E':
    if (strip_front("<")) {
      if (!strip_back(">")) {
        *status = CONV_BADVALUE;
        return conv::to_scratch(text);
      }
      neg = true;
    }
    break;
  case 'M':
    neg = strip_back("-");
    break;
  default:
    break;
  }
  trim();
  if (strip_front("(")) {
    if (!strip_back(")")) {
      *status = CONV_BADVALUE;
      return conv::to_scratch(text);
    }
    neg = true;
  }
  {
    // The currency symbol is taken off whether or not the mask names a
    // currency.
    const std::string cur = k.currency == 'F'   ? "F"
                            : k.currency == 'Y' ? (NLSon ? "\xC2\xA5" : "\xA5")
                                                : cv.currency;
    if (strip_front(cur) || strip_back(cur)) trim();
  }
  if (strip_front(cv.negative_sign) || strip_front("-") || strip_back(cv.negative_sign))
    neg = true;
  else if (!strip_front(cv.positive_sign))
    strip_front("+");
  trim();
  if (cv.currency.size() && strip_front(cv.currency)) trim();

  // The number: thousands separators out, the decimal separator to the
  // process decimal point.
  const bool money = k.currency != 0;
  const std::string thou = !k.thousands.empty() ? k.thousands : money ? cv.mon_thousands : cv.thousands;
  const std::string dec = !k.decimal.empty() ? k.decimal : money ? cv.mon_decimal : cv.decimal;
  std::string num;
  for (size_t i = 0; i < s.size();) {
    if (!thou.empty() && thou != dec && s.compare(i, thou.size(), thou) == 0) {
      i += thou.size();
    } else if (!dec.empty() && s.compare(i, dec.size(), dec) == 0) {
      num += number_decimal_separator();
      i += dec.size();
    } else {
      num += s[i++];
    }
  }
  unsigned char *stop = nullptr;
  double x = stf(STR{static_cast<int32_t>(num.size()), reinterpret_cast<unsigned char *>(num.data())}, &stop);
  if (stop != nullptr || num.empty()) {
    *status = CONV_BADVALUE;
    return conv::to_scratch(text);
  }
  if (neg) x = -std::fabs(x);
  char buf[400];
  if (k.q) {
    std::snprintf(buf, sizeof buf, "%.15f", x);
    std::string out = buf;
    if (out.find('.') != std::string::npos) {
      while (out.back() == '0')
        out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
    if (out == "-0") out = "0";
    return conv::to_scratch(out);
  }
  for (int i = 0; i < k.m; ++i)
    x *= 10;
  for (int i = 0; i < -k.m; ++i)
    x /= 10;
  x = k.t ? std::trunc(x) : std::round(x);
  if (std::fabs(x) >= 1e300) {
    *status = CONV_BADVALUE;
    return conv::to_scratch(text);
  }
  std::snprintf(buf, sizeof buf, "%.0f", x);
  std::string out = buf;
  if (out == "-0") out = "0";
  return conv::to_scratch(out);
}

} // namespace
} // namespace velmora::fmt

extern "C" {

KQ_EXPORT STR md_ic(STR value, STR code, int32_t *status) {
  return velmora::fmt::md_read(velmora::fmt::view(value), velmora::fmt::view(code), status);
}

KQ_EXPORT STR mm_ic(STR value, STR code, int32_t *status) {
  std::string md;
  if (!velmora::fmt::mm_to_md(velmora::fmt::view(code), md)) {
    *status = CONV_BADCODE;
    return velmora::conv::empty_result();
  }
  return velmora::fmt::md_read(velmora::fmt::view(value), md, status);
}

KQ_EXPORT STR fmt_ic(STR value, STR code, int32_t *status) {
  return velmora::fmt::mask_read(velmora::fmt::view(value), velmora::fmt::view(code), status);
}

KQ_EXPORT STR md0_ic(STR s) {
  int32_t status = 0;
  return velmora::fmt::md_read(velmora::fmt::view(s), "MD0", &status);
}
}
