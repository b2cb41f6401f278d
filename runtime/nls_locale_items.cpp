// Reading the current locale: items and item values of the string
// categories, character classes, digit values and weights through the
// CTYPE and weight categories, case mapping of characters and strings, and
// the number and money conventions the conversions take from the NUMERIC
// and MONETARY categories.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nls_locale_internal.h"
#include "velmora/conv.h"
#include "velmora/nlstext.h"

namespace velmora {
namespace nlslc {
namespace {

// The CTYPE entry of one internal character: 0 (entry may be null beyond
// the category's entries) or -8 for an invalid character.
int ctype_of(const unsigned char *ch, uint32_t &cp, const unsigned char *&entry) {
  entry = nullptr;
  // The limit of 3 suits a shorter NUL-terminated character too, because char_decode stops at the
  // first byte that is not a continuation byte.
  if (ch == nullptr || char_decode(ch, 3, cp) == 0) return -8;
  Blocks v;
  // Without an attached area entry stays null and the result is still 0, the same as for a
  // character beyond the table.
  if (current_blocks(v)) entry = v.char_entry(current_record(NLSLC_CTYPE), cp);
  return 0;
}

// Null, invalid and uncovered characters all give 0, so a caller that must tell them apart has to
// decode the character itself.
uint32_t flags_of(const unsigned char *ch) {
  uint32_t cp = 0;
  const unsigned char *e = nullptr;
  if (ctype_of(ch, cp, e) != 0 || e == nullptr) return 0;
  return load_le32(e);
}

enum class CaseOp { Upper, Lower, Invert };

// The case-mapped form of one character into out (at most 3 bytes): its
// byte count, or -8.
int char_case(const unsigned char *ch, unsigned char *out, CaseOp op) {
  uint32_t cp = 0;
  const unsigned char *e = nullptr;
  if (ctype_of(ch, cp, e) != 0) return -8;
  // A character without an entry maps to itself in both directions.
  uint32_t up = cp, low = cp;
  if (e != nullptr) {
    // A character entry is a 32-bit flag word followed by the 16-bit upper-case form at 4 and the
    // lower-case form at 6.
    up = load_le16(e + 4);
    low = load_le16(e + 6);
  }
  // For Invert, a lower form that differs marks an upper-case character. If the table pairs 0x41
  // with 0x61, 0x41 has low 0x61 and gives that, while 0x61 has low equal to itself and gives up,
  // 0x41.
  const uint32_t r = op == CaseOp::Upper ? up : op == CaseOp::Lower ? low : (low == cp ? up : low);
  unsigned char buf[4];
  const int n = NLSuc2utf(r, buf);
  if (n < 1 || n > 3) return -8;
  // Going through buf lets out be null, when only the length is wanted, and lets out be the same
  // memory as ch.
  if (out) std::memcpy(out, buf, static_cast<std::size_t>(n));
  return n;
}

// The result is built in a work buffer, so out->data may be in.data and nothing is written to out
// on an error. out->length is not read as a capacity: the caller must provide enough room, as a
// mapped character can be longer than the original.
int str_case(STR in, STR *out, CaseOp op) {
  if (out == nullptr) return -12;
  const std::size_t n = in.length > 0 ? static_cast<std::size_t>(in.length) : 0;
  auto *work = static_cast<unsigned char *>(std::malloc(2 * n + 1));
  if (work == nullptr) return -6;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n;) {
    uint32_t cp = 0;
    // Decoding with n - i rejects a character cut off by the end of the string. char_case allows
    // itself 3 bytes whatever is left, so it must come after this check.
    const int len = char_decode(in.data + i, n - i, cp);
    if (len == 0) {
      std::free(work);
      return -8;
    }
    const int w = char_case(in.data + i, work + at, op);
    if (w < 0) {
      std::free(work);
      return w;
    }
    at += static_cast<std::size_t>(w);
    i += static_cast<std::size_t>(len);
  }
  // Skipped for an empty result, so out->data may then be null.
  if (at > 0) std::memmove(out->data, work, at);
  out->length = static_cast<int32_t>(at);
  std::free(work);
  return 0;
}

// The number and money conventions of the current NUMERIC and MONETARY
// categories, rebuilt when either changes.
struct MoneyCache {
  // area[0] can itself be null, so the ~0u start values are what force a build on first use.
  uint32_t numeric_first = ~0u, monetary_first = ~0u;
  const unsigned char *area = nullptr;
  LocaleMoney money;
};

// A missing item, a category that is not in string form and an empty item all give an empty
// string.
std::string item_text(int c, int k) {
  STR s{0, nullptr};
  if (NLSLCGetItem(c, k, &s) != 0 || s.data == nullptr) return {};
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

// The values of an item (split at value marks).
std::vector<std::string> item_values(int c, int k) {
  std::vector<std::string> out;
  const std::string t = item_text(c, k);
  std::size_t start = 0;
  // The loop runs one step past the text to close the last value. An empty text therefore gives
  // one empty value, and the result always has at least one element.
  for (std::size_t i = 0; i <= t.size(); ++i)
    if (i == t.size() || static_cast<unsigned char>(t[i]) == VM) {
      out.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Fills a list of n names from an item's values; the default list when the
// item has fewer.
void names(std::vector<std::string> &to, int k, std::size_t n, const std::vector<std::string> &fallback) {
  // Checking v[0] keeps an item made only of value marks from replacing the defaults with blanks.
  // Values after the first n are dropped.
  std::vector<std::string> v = item_values(NLSLC_TIME, k);
  to = v.size() >= n && !v[0].empty() ? std::vector<std::string>(v.begin(), v.begin() + static_cast<long>(n))
                                      : fallback;
}

// Two codes: a value beginning with "D" is a date code, any other a time
// code.
void codes(int k, std::string &date, std::string &time) {
  // A later value of the same kind replaces an earlier one, and a kind that does not occur leaves
  // its string as it was.
  for (const std::string &v : item_values(NLSLC_TIME, k)) {
    if (v.empty()) continue;
    (v[0] == 'D' ? date : time) = v;
  }
}

struct TimeCache {
  uint32_t first = ~0u;
  const unsigned char *area = nullptr;
  LocaleTime time;
};

} // namespace
} // namespace nlslc

const LocaleTime *locale_time() {
  using namespace nlslc;
  if (!nls_category_in_force(LocaleCategory::Time)) return nullptr;
  static TimeCache cache;
  const uint32_t first = current_record(NLSLC_TIME).first;
  // The result points into the static cache, so what a caller holds changes when another area or
  // TIME record forces a rebuild.
  if (cache.area != NLSLCGlobal.area[0] || cache.first != first) {
    const DateWords &d = default_date_words();
    LocaleTime t;
    // Starting from a fresh t with the default words keeps values of the previous locale from
    // showing through where an item is missing.
    t.words = d;
    codes(2, t.date_code, t.time_code);
    codes(3, t.input_date_code, t.time_code2);
    t.date_order = item_text(NLSLC_TIME, 4);
    t.date_sep = item_text(NLSLC_TIME, 5);
    t.time_sep = item_text(NLSLC_TIME, 6);
    names(t.words.day_full, 8, 7, d.day_full);
    names(t.words.day_short, 9, 7, d.day_short);
    names(t.words.month_full, 10, 12, d.month_full);
    names(t.words.month_short, 11, 12, d.month_short);
    names(t.words.zodiac, 12, 12, d.zodiac);
    // Unlike the name lists, these three have no fallback: a missing item leaves them empty.
    t.words.bc = item_text(NLSLC_TIME, 13);
    t.words.am = item_text(NLSLC_TIME, 14);
    t.words.pm = item_text(NLSLC_TIME, 15);
    // Items 16 and 17 run in parallel, eras[i] with days[i]. An era without a day gets 0, and an
    // empty first era keeps the default eras.
    const std::vector<std::string> eras = item_values(NLSLC_TIME, 16), days = item_values(NLSLC_TIME, 17);
    if (!eras.empty() && !eras[0].empty()) {
      t.words.eras.clear();
      for (std::size_t i = 0; i < eras.size(); ++i)
        t.words.eras.push_back({eras[i], i < days.size() ? std::atoi(days[i].c_str()) : 0});
    }
    const std::string reform = item_text(NLSLC_TIME, 20), dropped = item_text(NLSLC_TIME, 21);
    if (!reform.empty()) t.reform_day = std::atoi(reform.c_str());
    if (!dropped.empty()) t.dropped_days = std::atoi(dropped.c_str());
    cache.time = std::move(t);
    cache.area = NLSLCGlobal.area[0];
    cache.first = first;
  }
  return &cache.time;
}

// Tries the NUMERIC item, then the first byte of nlsconv.decimal_point, then a full stop. The view
// is not a copy, so it is good only while its source stays in place.
std::string_view number_decimal_separator() {
  if (nls_category_in_force(LocaleCategory::Numeric)) {
    STR s{0, nullptr};
    if (NLSLCGetItem(NLSLC_NUMERIC, 2, &s) == 0 && s.length > 0)
      return {reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length)};
  }
  const char *dp = nlsconv.decimal_point;
  if (dp != nullptr && *dp != '\0') return {dp, 1};
  return ".";
}

// Weak: a test program may stand in its own conventions.
__attribute__((weak)) const LocaleMoney *locale_money() {
  using namespace nlslc;
  // Both categories must be in force, since one structure carries the conventions of both.
  if (!nls_category_in_force(LocaleCategory::Numeric) || !nls_category_in_force(LocaleCategory::Monetary))
    return nullptr;
  static MoneyCache cache;
  const uint32_t nf = current_record(NLSLC_NUMERIC).first, mf = current_record(NLSLC_MONETARY).first;
  if (cache.area != NLSLCGlobal.area[0] || cache.numeric_first != nf || cache.monetary_first != mf) {
    LocaleMoney &m = cache.money;
    m.decimal = item_text(NLSLC_NUMERIC, 2);
    m.thousands = item_text(NLSLC_NUMERIC, 3);
    // atoi turns a missing or empty item into 0, here and for the two digit counts below.
    m.leading_zero = std::atoi(item_text(NLSLC_NUMERIC, 4).c_str());
    m.mon_decimal = item_text(NLSLC_MONETARY, 2);
    m.mon_thousands = item_text(NLSLC_MONETARY, 3);
    m.currency = item_text(NLSLC_MONETARY, 4);
    m.intl_currency = item_text(NLSLC_MONETARY, 5);
    m.frac_digits = std::atoi(item_text(NLSLC_MONETARY, 6).c_str());
    m.intl_frac_digits = std::atoi(item_text(NLSLC_MONETARY, 7).c_str());
    m.positive_format = item_text(NLSLC_MONETARY, 8);
    m.negative_format = item_text(NLSLC_MONETARY, 9);
    cache.area = NLSLCGlobal.area[0];
    cache.numeric_first = nf;
    cache.monetary_first = mf;
  }
  return &cache.money;
}

} // namespace velmora

using namespace velmora;
using namespace velmora::nlslc;

extern "C" {

// Gives -3 when there is no area or the category holds no strings, and -4 for an item out of
// range. The text is not copied: out points into the area, so it must not be changed or freed.
// With count 3, items 2 to 4 exist.
KQ_EXPORT int NLSLCGetItem(int category, int item, STR *out) {
  if (category < 0 || category >= NLSLC_CATEGORIES) return -3;
  Blocks v;
  if (!current_blocks(v)) return -3;
  const CatRecord r = current_record(category);
  if (r.type != NLSLC_TYPE_STRINGS) return -3;
  if (item < 2 || static_cast<uint32_t>(item) > r.count + 1) return -4;
  std::string_view s;
  if (!v.item(r, item, s)) return -4;
  if (out) {
    out->length = static_cast<int32_t>(s.size());
    out->data = reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()));
  }
  return 0;
}

// Values count from 1. For "a", a value mark and "bc", value 2 starts at 2 with length 2. A value
// that does not exist gives an empty string at the end of the item and still returns 0.
KQ_EXPORT int NLSLCGetItemValue(int category, int item, int value, STR *out) {
  STR whole{0, nullptr};
  if (int e = NLSLCGetItem(category, item, &whole)) return e;
  int32_t start = 0, n = 1;
  for (int32_t i = 0; i <= whole.length; ++i)
    if (i == whole.length || whole.data[i] == VM) {
      if (n == value) {
        if (out) *out = {i - start, whole.data + start};
        return 0;
      }
      ++n;
      start = i + 1;
    }
  if (out) *out = {0, whole.data + whole.length};
  return 0;
}

KQ_EXPORT int NLSLCIsAlphabetic(const unsigned char *ch) {
  return (flags_of(ch) & NLSLC_ALPHA) ? 1 : 0;
}
KQ_EXPORT int NLSLCIsNumeric(const unsigned char *ch) {
  return (flags_of(ch) & NLSLC_NUMERIC_FLAG) ? 1 : 0;
}
KQ_EXPORT int NLSLCIsPrintable(const unsigned char *ch) {
  uint32_t cp = 0;
  // flags_of gives 0 for an invalid character too, which would read as printable, so validity is
  // checked first. A valid character without an entry counts as printable.
  if (ch == nullptr || char_decode(ch, 3, cp) == 0) return 0;
  return (flags_of(ch) & NLSLC_NOT_PRINTABLE) ? 0 : 1;
}
KQ_EXPORT int NLSLCIsTrimable(const unsigned char *ch) {
  return (flags_of(ch) & NLSLC_TRIMABLE) ? 1 : 0;
}

// flags may be null to test only whether the character is valid.
KQ_EXPORT int NLSLCClass(const unsigned char *ch, uint32_t *flags) {
  uint32_t cp = 0;
  const unsigned char *e = nullptr;
  if (ctype_of(ch, cp, e) != 0) return -8;
  if (flags) *flags = e ? load_le32(e) : 0;
  return 0;
}

KQ_EXPORT int NLSLCDigitValue(const unsigned char *ch, int *value) {
  uint32_t f = 0;
  if (NLSLCClass(ch, &f) != 0) return -8;
  if (!(f & NLSLC_NUMERIC_FLAG)) return -9;
  // The low four bits of the flag word hold the digit's value, so they mean something only after
  // the numeric flag has been checked.
  if (value) *value = static_cast<int>(f & 0xF);
  return 0;
}

// Weight 0 is given both when no area is attached and when the character lies beyond the table;
// only an invalid character is an error.
KQ_EXPORT int NLSLCWeight(const unsigned char *ch, uint32_t *weight) {
  uint32_t cp = 0;
  if (ch == nullptr || char_decode(ch, 3, cp) == 0) return -8;
  Blocks v;
  const unsigned char *e = current_blocks(v) ? v.word_entry(current_record(NLSLC_WEIGHTS), cp) : nullptr;
  if (weight) *weight = e ? load_le32(e) : 0;
  return 0;
}

// out needs room for 3 bytes. Neither a NUL nor the length is handed back, so the caller finds the
// length by decoding out.
int NLSLCCharToUpper(const unsigned char *ch, unsigned char *out) {
  return char_case(ch, out, CaseOp::Upper) < 0 ? -8 : 0;
}
int NLSLCCharToLower(const unsigned char *ch, unsigned char *out) {
  return char_case(ch, out, CaseOp::Lower) < 0 ? -8 : 0;
}
int NLSLCCharInvCase(const unsigned char *ch, unsigned char *out) {
  return char_case(ch, out, CaseOp::Invert) < 0 ? -8 : 0;
}

// The input may be converted in place by passing its own data pointer in out.
KQ_EXPORT int NLSLCStrToUpper(STR in, STR *out) {
  return str_case(in, out, CaseOp::Upper);
}
KQ_EXPORT int NLSLCStrToLower(STR in, STR *out) {
  return str_case(in, out, CaseOp::Lower);
}
KQ_EXPORT int NLSLCStrInvCase(STR in, STR *out) {
  return str_case(in, out, CaseOp::Invert);
}

} // extern "C"
