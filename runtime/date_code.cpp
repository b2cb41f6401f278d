// Date conversion codes: the prefix ("D", "XD", the bare form, the input
// form "DI", the year-digits form "D" plus one digit) and the body grammar
// that fills a parsed date code (field letters, year digits, separator,
// skip part, European toggle, keep case, field options in brackets).
#include "conv_internal.h"

namespace velmora::conv {
namespace {

// One prefix step on a code text: no replacement.
DatePrefix read_prefix(const unsigned char *p, int32_t n) {
  // An "X" counts only when a "D" follows it. What comes after the prefix picks the form: "D"
  // alone is bare, "DI" is the input form, "D2" gives year_digits 2, and anything else, such as
  // "D2/", becomes the body with its leading digit still in it. The body points into p and is not
  // a copy.
  DatePrefix r;
  int32_t i = 0;
  if (n >= 2 && upper(p[0]) == 'X' && upper(p[1]) == 'D')
    i = 2;
  else if (n >= 1 && upper(p[0]) == 'D')
    i = 1;
  else
    return r;
  r.ok = true;
  int32_t rest = n - i;
  if (rest == 0) {
    r.bare_form = true;
  } else if (rest == 1 && upper(p[i]) == 'I') {
    r.input_form = true;
  } else if (rest == 1 && is_digit(p[i])) {
    r.year_digits = p[i] - '0';
  } else {
    r.body = p + i;
    r.body_len = rest;
  }
  return r;
}

bool short_form(const DatePrefix &r) {
  return r.bare_form || r.input_form || r.year_digits >= 0;
}

} // namespace

// Swaps a short form for the locale's own code when a locale is active. Two rounds let one
// replacement lead to another: "DI" may give an input code of "D", which then gives date_code. The
// limit also ends the loop when the locale's code is itself short. After a replacement the body
// points into *storage, so storage must be non-null and must outlive the result.
DatePrefix date_prefix(const unsigned char *p, int32_t n, bool replace_locale, std::string *storage) {
  DatePrefix r = read_prefix(p, n);
  if (!r.ok || !replace_locale) return r;
  const LocaleTime *lt = locale_mode();
  for (int round = 0; lt && round < 2 && short_form(r); ++round) {
    const std::string &code = r.input_form ? lt->input_date_code : lt->date_code;
    int digits = r.year_digits;
    bool input = r.input_form;
    *storage = code;
    DatePrefix next = read_prefix(reinterpret_cast<const unsigned char *>(storage->data()),
                                  static_cast<int32_t>(storage->size()));
    if (!next.ok) return next;
    // The digit the caller wrote survives the swap: "D2" with a locale code "D4DMY" yields
    // year_digits 2 and body "4DMY", and parse_date_body then steps over the 4.
    if (!input && digits >= 0 && next.year_digits < 0 && !next.input_form) next.year_digits = digits;
    r = next;
  }
  return r;
}

// Returns 0 when the body is used up, -1 when it is malformed, and a positive count of unread
// bytes when a second "L" stops it. *dc is reset first and filled as parsing goes, so after a
// failure it holds a partial result.
int parse_date_body(const unsigned char *p, int32_t n, int year_digits, DATECODE *dc) {
  *dc = DATECODE{};
  dc->year_digits = 4;
  dc->day_width = 2;
  dc->month_form = 'N';
  dc->weekday_form = 'N';
  dc->weekday_width = -1;
  dc->year_form = 'N';
  dc->era_width = -1;
  // -1 means no text was given, which keeps it apart from an empty quoted text of length 0.
  for (int k = 0; k < 5; ++k)
    dc->text_len[k] = -1;
  if (year_digits >= 0) {
    dc->year_digits = year_digits;
    dc->year_digits_set = 1;
  }
  const unsigned char *end = p + n;
  // Refuses a sixth field letter and keeps order terminated after each one. "JY" and "YJ" use up
  // two places.
  auto add = [dc](char letter) {
    if (dc->norder >= 5) return false;
    dc->order[dc->norder++] = letter;
    dc->order[dc->norder] = '\0';
    return true;
  };
  if (p < end && is_digit(*p)) {
    if (!dc->year_digits_set) {
      dc->year_digits = *p - '0';
      dc->year_digits_set = 1;
    }
    ++p;
  }
  while (p < end) {
    unsigned char c = upper(*p);
    unsigned char nx = p + 1 < end ? upper(p[1]) : 0;
    switch (c) {
    case 'D':
      if (!add('D')) return -1;
      ++p;
      continue;
    case 'J':
      if (!add('J')) return -1;
      ++p;
      if (nx == 'Y') {
        if (!add('Y')) return -1;
        ++p;
      }
      continue;
    case 'M':
      if (!add('M')) return -1;
      ++p;
      if (nx == 'A' || nx == 'B' || nx == 'R') {
        dc->month_form = static_cast<char>(nx);
        ++p;
      }
      continue;
    case 'N':
      if (!add('N')) return -1;
      ++p;
      if (nx == 'A') {
        // "NA" is stored as the single letter 'O', written over the 'N' just added.
        dc->order[dc->norder - 1] = 'O';
        ++p;
      }
      continue;
    case 'Q':
    case 'Z':
      if (!add(static_cast<char>(c))) return -1;
      ++p;
      continue;
    case 'W':
      if (!add('W')) return -1;
      ++p;
      if (nx == 'A' || nx == 'B') {
        dc->weekday_form = static_cast<char>(nx);
        ++p;
      }
      continue;
    case 'Y':
      if (!add('Y')) return -1;
      ++p;
      if (nx == 'A') {
        dc->year_form = 'A';
        ++p;
      } else if (nx == 'J') {
        if (!add('J')) return -1;
        ++p;
      } else if (is_digit(nx) && !dc->year_digits_set) {
        dc->year_digits = nx - '0';
        dc->year_digits_set = 1;
        ++p;
      }
      continue;
    case 'E':
      ++dc->european;
      ++p;
      continue;
    case 'L':
      // The count includes this second "L": for "LL/" the result is 2.
      if (dc->keep_case) return static_cast<int>(end - p);
      dc->keep_case = 1;
      ++p;
      continue;
    case '[':
      ++p;
      goto options;
    default:
      break;
    }
    // Digits that belong to a field or a skip part were consumed earlier, so one met here has no
    // owner, like the second 4 in "Y44".
    if (is_digit(c)) return -1;
    // A separator, or the skip character when digits follow it.
    int len = char_len(p, end);
    if (p + len < end && is_digit(p[len])) {
      if (dc->sep_len || dc->skip_len) return -1;
      std::memcpy(dc->skip, p, len);
      dc->skip_len = len;
      p += len;
      int64_t count = 0;
      while (p < end && is_digit(*p)) {
        // Further digits are dropped once the count reaches 100000000, so it stays below
        // 1000000000 and fits int32_t.
        if (count < 100000000) count = count * 10 + (*p - '0');
        ++p;
      }
      dc->skip_count = static_cast<int32_t>(count);
      continue;
    }
    if (dc->sep_len) return -1;
    std::memcpy(dc->sep, p, len);
    dc->sep_len = len;
    p += len;
  }
  return 0;

options:
  // Options match field letters by position: "MDY[A,2,4]" sets month_form 'A', day_width 2 and
  // year_digits 4. An option beyond the last letter has field '\0' and accepts only blanks and
  // quoted text.
  for (int opt = 0;; ++opt) {
    if (opt >= 5) return -1;
    char field = opt < dc->norder ? dc->order[opt] : '\0';
    while (p < end && *p != ',' && *p != ']') {
      unsigned char c = upper(*p);
      if (c == ' ') {
        ++p;
      } else if (c == '"' || c == '\'') {
        const unsigned char *q = p + 1;
        while (q < end && *q != c)
          ++q;
        if (q >= end) return -1;
        // The text is not copied, so the code's bytes must stay alive as long as dc is used.
        dc->text[opt] = p + 1;
        dc->text_len[opt] = static_cast<int32_t>(q - p - 1);
        p = q + 1;
      } else if (c == 'A') {
        if (field == 'W')
          dc->weekday_form = 'A';
        else if (field == 'Y')
          dc->year_form = 'A';
        else if (field == 'M')
          dc->month_form = 'A';
        else if (field == 'N')
          dc->order[opt] = field = 'O';
        else
          return -1;
        ++p;
      } else if (c == 'Z') {
        if (field == 'D' || field == 'J')
          dc->day_zs = 1;
        else if (field == 'Y')
          dc->year_zs = 1;
        else if (field == 'M')
          dc->month_zs = 1;
        else
          return -1;
        ++p;
      } else if (is_digit(c)) {
        int64_t w = 0;
        while (p < end && is_digit(*p)) {
          if (w < 100000) w = w * 10 + (*p - '0');
          ++p;
        }
        int width = static_cast<int>(w);
        if (field == 'D' || field == 'J')
          dc->day_width = width;
        else if (field == 'Y') {
          dc->year_digits = width;
          dc->year_digits_set = 1;
        } else if (field == 'M')
          dc->month_width = width;
        else if (field == 'W')
          dc->weekday_width = width;
        else if (field == 'N' || field == 'O')
          dc->era_width = width;
        else
          return -1;
      } else {
        return -1;
      }
    }
    // A missing "]" is accepted, but nothing may follow one that is present.
    if (p >= end) return 0;
    if (*p == ']') return p + 1 == end ? 0 : -1;
    ++p; // the comma
  }
}

} // namespace velmora::conv

extern "C" KQ_EXPORT int date_code_parse(STR code, DATECODE *out) {
  using namespace velmora::conv;
  // Lets a caller pass a null out just to check a code.
  DATECODE scratch_code;
  DATECODE *dc = out ? out : &scratch_code;
  if (code.length <= 0 || code.data == nullptr) return -1;
  DatePrefix pre = date_prefix(code.data, code.length, false, nullptr);
  if (!pre.ok) return -1;
  return parse_date_body(pre.body, pre.body_len, pre.year_digits, dc);
}
