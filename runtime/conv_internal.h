// Internals shared by the conversion files of runtime/: the locale-mode
// test, a small output builder, result helpers and character tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/conv.h"
#include "velmora/nlstext.h"
#include "velmora/vdesc.h"

namespace velmora::conv {

// The current locale's time category when locale mode applies to dates
// and times (NLS on, locale mode on, the category active), else null.
inline const LocaleTime *locale_mode() {
  return nls_category_in_force(LocaleCategory::Time) ? locale_time() : nullptr;
}

// The date words in force: the locale's in locale mode, else the defaults.
inline const DateWords &words(const LocaleTime *lt) {
  return lt ? lt->words : default_date_words();
}

inline bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool is_alpha(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}
inline unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// Length of the character at p: whole UTF-8 characters in NLS mode (a lead
// byte 0xC0-0xDF takes two bytes, 0xE0-0xEF three), else one byte; never
// past end.
inline int char_len(const unsigned char *p, const unsigned char *end) {
  int n = 1;
  if (NLSon) {
    if (*p >= 0xC0 && *p <= 0xDF)
      n = 2;
    else if (*p >= 0xE0 && *p <= 0xEF)
      n = 3;
  }
  return static_cast<int>(std::min<std::ptrdiff_t>(n, end - p));
}

// The character classes the text routines use (MC codes, the trims, the
// pattern matcher): those of the current locale while its character types
// are in force (NLS and the locale mode on, CTYPE data), otherwise the ASCII
// letters and digits, space and tab as blanks, and the printable bytes 0x20
// to 0x7E (a multibyte character is none of these). A Classes object
// samples the locale's state once, for one text.
class Classes {
public:
  Classes();
  bool locale() const { return locale_; }
  bool alpha(const unsigned char *p, int len) const;
  bool digit(const unsigned char *p, int len) const;
  bool blank(const unsigned char *p, int len) const;
  bool printable(const unsigned char *p, int len) const;

private:
  bool locale_;
};

// The locale's native digits (the texts for 0 to 9 of its NUMERIC
// category) while that category is in force and defines them; empty
// otherwise.
std::vector<std::string> native_digits();

// A text copied into a scratch buffer.
inline STR to_scratch(const unsigned char *p, size_t n) {
  if (n == 0) return STR{0, nullptr};
  unsigned char *b = scratch(static_cast<int32_t>(n));
  std::memcpy(b, p, n);
  return STR{static_cast<int32_t>(n), b};
}
inline STR to_scratch(std::string_view s) {
  return to_scratch(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Decimal text of a number into a scratch buffer.
STR number_text(int64_t n);

inline STR empty_result() {
  return STR{0, nullptr};
}

// True when the flavour and PICK_MT say that times wrap at 24 hours.
bool time_wraps();

// Split of a day number: year, day of year, month, day of month.
struct Ymd {
  int32_t year;
  int32_t doy;
  int month;
  int day;
};
Ymd split_day(int32_t day);

// The leap days count of a year for input: see day_from_ymd.
int32_t reform_year();

// Prefix of a date code: where its body starts and which form it has.
struct DatePrefix {
  bool ok = false;
  const unsigned char *body = nullptr;
  int32_t body_len = 0;
  int year_digits = -1; // from the year-digits form, else -1
  bool input_form = false;
  bool bare_form = false;
};
// Reads the prefix of a code ("D", "DI", "D" + digit, "XD"...). With
// replace_locale the bare, input and year-digits forms are replaced by the
// locale's codes in locale mode (storage keeps the replacement text alive).
DatePrefix date_prefix(const unsigned char *p, int32_t n, bool replace_locale, std::string *storage);

// Parses a date code body into dc; year_digits >= 0 gives them from the
// prefix. 0, -1 or the count of characters left over.
int parse_date_body(const unsigned char *p, int32_t n, int year_digits, DATECODE *dc);

// The character codes (MC...) in each direction.
STR mc_oc(STR value, STR code, int32_t *status);
STR mc_ic(STR value, STR code, int32_t *status);
// The text and byte codes (B, C, G, I, L, MB, MO0C, MP, MU0C, MX, MY, NL,
// NR, PW, R and S with a delimiter) in each direction.
STR other_oc(STR value, STR code, int32_t *status);
STR other_ic(STR value, STR code, int32_t *status);
// "P(...)": the pattern test, both ways.
STR pattern_code(STR value, STR code, int32_t *status);
// The T codes (text extraction and file translation) in each direction.
STR t_oc(STR value, STR code, int32_t *status);
STR t_ic(STR value, STR code, int32_t *status);
// A and F correlatives in each direction.
STR correlative_oc(STR value, STR code, int32_t *status);
STR correlative_ic(STR value, STR code, int32_t *status);
// "S" alone: SOUNDEX, both ways.
STR soundex_code(STR value, STR code, int32_t *status);

} // namespace velmora::conv
