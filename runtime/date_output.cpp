// Date output (OCONV with a D code): a day number written as text in the
// order, separators, widths and name forms the code gives, with the default
// conventions' names and era table, or the current locale's in locale mode.
#include <time.h>

#include "conv_internal.h"
#include "velmora/numbers.h"

namespace velmora::conv {
namespace {

// Parses a conversion code into a DATECODE, fills in what the code left open from flavour, locale
// or separator, then checks the value and splits its day number into year, month and day. One loop
// then walks dc.order and appends field after field to g_out through the put_ helpers. Defaults
// must be settled before that loop, which reads only the finished DATECODE. A rejected code or
// value gives back the input itself with the reason in status.
constexpr int kFieldMax = 128;

bool is_info_flavour() {
  return Flavor == FLAVOR_INFORMATION || Flavor == FLAVOR_RXOPEN;
}

void upcase(std::string &s, size_t from) {
  for (size_t i = from; i < s.size(); ++i)
    s[i] = static_cast<char>(upper(static_cast<unsigned char>(s[i])));
}

// Appends n as decimal, zero- or blank-padded to width (at most 127).
void put_number(std::string &out, int64_t n, int width, bool blank_pad) {
  // An int64_t takes at most 20 characters with its sign, so 32 bytes hold the text and its
  // terminator.
  char digits[32];
  int len = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
  if (width > 127) width = 127;
  // The width only pads and never cuts: 1234 at width 2 stays 1234.
  for (int i = len; i < width; ++i)
    out += blank_pad ? ' ' : '0';
  out.append(digits, len);
}

// Appends a name cut or blank-padded to exactly width characters when the
// width is 1 to 126, else whole (after cutting it to 128 bytes).
void put_name(std::string &out, const std::string &name, int width, bool keep_case) {
  size_t from = out.size();
  std::string_view n(name);
  if (n.size() > kFieldMax) n = n.substr(0, kFieldMax);
  if (width >= 1 && width <= 126) {
    const auto *p = reinterpret_cast<const unsigned char *>(n.data());
    const auto *end = p + n.size();
    int chars = 0;
    const unsigned char *q = p;
    // Width counts characters, not bytes, so a multi-byte name is neither split here nor padded
    // too little.
    while (q < end && chars < width) {
      q += char_len(q, end);
      ++chars;
    }
    out.append(reinterpret_cast<const char *>(p), q - p);
    for (; chars < width; ++chars)
      out += ' ';
  } else {
    out.append(n);
  }
  if (!keep_case) upcase(out, from);
}

struct EraSplit {
  std::string name;
  char kind = 0; // '+', '-', '1'..'9', 'Y' or 0
  std::string suffix;
};

// Splits at the first percent sign: "Name%1X" gives name "Name", kind '1' and suffix "X". Without
// a percent sign the whole text is the name and kind stays 0; an unknown character after the sign
// also leaves kind 0 and remains in the suffix.
EraSplit split_era(const std::string &text) {
  EraSplit e;
  size_t pct = text.find('%');
  if (pct == std::string::npos) {
    e.name = text;
    return e;
  }
  e.name = text.substr(0, pct);
  size_t k = pct + 1;
  if (k < text.size()) {
    char c = text[k];
    if (c == '+' || c == '-' || c == 'Y' || (c >= '1' && c <= '9')) {
      e.kind = c;
      ++k;
    }
  }
  e.suffix = text.substr(std::min(k, text.size()));
  return e;
}

// Index of the era of a day (first entry whose first day is not after it),
// or -1 when the day is before every era.
int era_of(const std::vector<Era> &eras, int32_t day) {
  // Taking the first match finds the latest era only while the list runs from newest to oldest;
  // date_oc relies on the same order when it takes the last entry as the oldest.
  for (size_t i = 0; i < eras.size(); ++i)
    if (eras[i].first_day <= day) return static_cast<int>(i);
  return -1;
}

// A digit is the number of the era's first year: kind '1' with a start in 1989 makes 1990 year 2.
// Kind '+' counts backwards from the starting year, so start 1 and year -4 give 6. Other kinds
// except '-' return the year unchanged.
int64_t era_year(const EraSplit &e, int32_t first_day, int64_t y) {
  int64_t s = split_day(first_day).year;
  if (e.kind >= '1' && e.kind <= '9') return (e.kind - '0') + (y - s);
  if (e.kind == '+') return s - y + 1;
  if (e.kind == '-') return y - s - 1;
  return y;
}

void put_era_number(std::string &out, int64_t n, int width) {
  char digits[32];
  int len = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
  // Widths below 33, including the -1 passed for 'O', add no padding; larger ones blank-fill to 32
  // characters.
  if (width >= 33)
    for (int i = len; i < 32; ++i)
      out += ' ';
  out.append(digits, len);
}

// The year zero-padded to the era width as its last digits.
void put_plain_era_year(std::string &out, int64_t shown, int width, bool bc, const DateWords &w) {
  // A negative width means none was given and becomes 4. The cap of 18 keeps the power of ten
  // within int64_t. Width 2 turns 1995 into 95, while width 0 writes the whole year.
  int wd = width >= 0 ? width : 4;
  if (wd > 18) wd = 18;
  int64_t mod = 1;
  for (int i = 0; i < wd; ++i)
    mod *= 10;
  put_number(out, wd > 0 ? shown % mod : shown, wd, false);
  if (bc) out += w.bc;
}

std::string g_out; // the result being built (no conversion here recurses)

} // namespace
} // namespace velmora::conv

extern "C" KQ_EXPORT STR date_oc(STR value, STR code, int32_t *status) {
  using namespace velmora;
  using namespace velmora::conv;
  *status = CONV_OK;
  if (code.length <= 0 || code.data == nullptr) {
    *status = CONV_BADCODE;
    return value;
  }
  // Declared at this level because pre may point into it until parse_date_body has read the body.
  std::string storage;
  // This first pass only tells whether the code is valid and bare; both branches below replace its
  // result.
  DatePrefix pre = date_prefix(code.data, code.length, false, nullptr);
  if (!pre.ok) {
    *status = CONV_BADCODE;
    return value;
  }
  if (pre.bare_form && !date_format_text().empty()) {
    // The DATE.FORMAT text of the process stands for a bare "D".
    storage = date_format_text();
    pre = date_prefix(reinterpret_cast<const unsigned char *>(storage.data()),
                      static_cast<int32_t>(storage.size()), false, nullptr);
    if (!pre.ok) {
      *status = CONV_BADCODE;
      return value;
    }
    pre.input_form = false;
    pre.bare_form = false;
  } else {
    pre = date_prefix(code.data, code.length, true, &storage);
    if (!pre.ok) {
      *status = CONV_BADCODE;
      return value;
    }
    if (pre.input_form && (Flavor == FLAVOR_PICK || Flavor == FLAVOR_REALITY || Flavor == FLAVOR_IN2))
      return date_ic(value, code, status);
  }
  DATECODE dc;
  int parsed = parse_date_body(pre.body, pre.body_len, pre.year_digits, &dc);
  if (parsed != 0) {
    *status = CONV_BADCODE;
    return value;
  }
  const LocaleTime *lt = locale_mode();
  const DateWords &w = words(lt);
  bool european = european_date() == 1;
  // An odd value flips the process setting and an even one leaves it.
  if (dc.european % 2) european = !european;
  if (lt) dc.keep_case = 1;
  // Runs before the default order is filled in, so only codes that name their own fields get these
  // widths.
  if (dc.norder > 0 && !lt && is_info_flavour()) {
    if (dc.day_width == 0) dc.day_width = 2;
    if (dc.month_width == 0 && dc.month_form != 'A') dc.month_width = 2;
  }

  std::string &out = g_out;
  out.clear();
  const unsigned char *v = value.data;
  const unsigned char *vend = value.length > 0 ? v + value.length : v;
  // Copies the text up to and including the skip_count-th skip character and converts the rest:
  // with '*' and 1, "AB*100" writes "AB*" and converts 100. Nothing left after it is a bad value.
  if (dc.skip_len) {
    int32_t seen = 0;
    const unsigned char *q = v;
    while (q < vend && seen < dc.skip_count) {
      int len = char_len(q, vend);
      if (len == dc.skip_len && std::memcmp(q, dc.skip, len) == 0) ++seen;
      q += len;
    }
    if (seen < dc.skip_count || q >= vend) {
      *status = CONV_BADVALUE;
      return value;
    }
    out.append(reinterpret_cast<const char *>(v), q - v);
    v = q;
  }
  STR date{static_cast<int32_t>(vend - v), const_cast<unsigned char *>(v)};
  if (!numform(date)) {
    bool lead = date.length > 0 && (v[0] == '+' || v[0] == '-' || is_digit(v[0]));
    // With ocvdate set, text that merely starts like a number is still converted, but marked
    // doubtful.
    if (conv_settings().ocvdate && lead) {
      *status = CONV_DOUBT;
    } else {
      *status = CONV_BADVALUE;
      return value;
    }
  }
  int32_t day = STRtoi(date);
  Ymd ymd = split_day(day);
  int64_t year = ymd.year;
  bool bc = year < 1;
  // There is no year 0 in the written form: year 0 shows as 1 and -4 as 5, with the BC mark added
  // later.
  int64_t shown = bc ? 1 - year : year;

  if (dc.norder == 0) {
    if (!lt) {
      if (dc.sep_len == 0) {
        std::strcpy(dc.order, dc.year_digits != 0 ? "DMY" : "DM");
        dc.month_form = 'A';
        dc.month_width = 3;
      } else {
        std::strcpy(dc.order, european ? "DM" : "MD");
        if (dc.year_digits != 0) std::strcat(dc.order, "Y");
        dc.month_width = 2;
      }
    } else {
      std::string order;
      for (char c : lt->date_order) {
        char u = static_cast<char>(upper(static_cast<unsigned char>(c)));
        if (dc.year_digits == 0 && (u == 'Y' || u == 'N')) continue;
        // The cap of five letters bounds the strcpy into dc.order.
        if (order.size() < 5) order += u;
      }
      std::strcpy(dc.order, order.c_str());
      if (dc.sep_len == 0) {
        dc.month_form = 'B';
        dc.month_width = 0;
      } else {
        dc.month_width = 2;
      }
      dc.day_width = 2;
    }
    dc.norder = static_cast<int>(std::strlen(dc.order));
  }
  std::string sep;
  if (dc.sep_len)
    sep.assign(reinterpret_cast<const char *>(dc.sep), dc.sep_len);
  else if (lt && dc.month_form != 'A')
    sep = lt->date_sep;
  else
    sep = " ";

  // The test for c is needed because strchr also finds the terminating NUL. 'O' is not in the
  // list, so a blank stands beside it instead of the separator.
  auto joins = [](char c) { return c && std::strchr("DMYNWQJZ", c) != nullptr; };
  // The remainder of a negative day is negative in C++; adding 7 makes day -1 a 6, Saturday.
  int weekday = ((day % 7) + 7) % 7; // 0 Sunday
  for (int i = 0; i < dc.norder; ++i) {
    char f = dc.order[i];
    // A negative text_len means no literal text follows the previous field; text of any length,
    // even zero, replaces the separator.
    if (i > 0 && dc.text_len[i - 1] < 0) out += joins(dc.order[i - 1]) && joins(f) ? sep : std::string(" ");
    switch (f) {
    case 'D':
      put_number(out, ymd.day, dc.day_width, dc.day_zs);
      break;
    case 'J':
      put_number(out, ymd.doy, dc.day_width, dc.day_zs);
      break;
    case 'M':
      if (dc.month_form == 'N') {
        put_number(out, ymd.month, dc.month_width, dc.month_zs);
      } else {
        // Any form other than 'N', 'A' or 'B' takes the Roman numerals of the default words, even
        // in locale mode.
        const std::vector<std::string> &names = dc.month_form == 'A'   ? w.month_full
                                                : dc.month_form == 'B' ? w.month_short
                                                                       : default_date_words().month_roman;
        put_name(out, names[ymd.month - 1], dc.month_width, dc.keep_case);
      }
      break;
    case 'Y':
    case 'N':
      if (f == 'Y' && dc.year_form == 'A') {
        // Uses the signed year, not the shown one, so the cycle of twelve runs unbroken through
        // year 0.
        put_name(out, w.zodiac[((year % 12) + 12) % 12], 0, dc.keep_case);
        break;
      }
      if (f == 'N' && NLSon) {
        int e = era_of(w.eras, day);
        EraSplit es = e >= 0 ? split_era(w.eras[e].text) : EraSplit{};
        // Testing e first keeps the else branch from indexing the era list with -1.
        if (e < 0 || es.kind == 'Y' || es.kind == 0)
          put_plain_era_year(out, shown, dc.era_width, bc, w);
        else
          put_era_number(out, era_year(es, w.eras[e].first_day, year), dc.era_width);
        break;
      }
      if (dc.year_digits == 0) {
        put_number(out, shown, 0, false);
      } else {
        int digits = dc.year_digits > 127 ? 127 : dc.year_digits;
        int64_t mod = 1;
        for (int k = 0; k < digits && k < 18; ++k)
          mod *= 10;
        // Blanks replace zeros only where they are true leading zeros: at two digits year 5 gives
        // " 5", but 1905 gives "05".
        bool blank =
            dc.year_zs && ((digits == 2 && shown < 100) || (digits == 3 && shown < 1000) || digits >= 4);
        put_number(out, digits < 18 ? shown % mod : shown, digits, blank);
      }
      if (bc) out += w.bc;
      break;
    case 'Q':
      // Months 1 to 3 give (month + 2) / 3 = 1, and month 12 gives 14 / 3 = 4.
      out += static_cast<char>('0' + (ymd.month + 2) / 3);
      break;
    case 'W':
      if (dc.weekday_form == 'N') {
        // Locale mode numbers Sunday 1 to Saturday 7; otherwise Monday is 1 and Sunday 7.
        int n = lt ? weekday + 1 : (weekday == 0 ? 7 : weekday);
        out += static_cast<char>('0' + n);
      } else {
        const std::vector<std::string> &names = dc.weekday_form == 'A' ? w.day_full : w.day_short;
        put_name(out, names[weekday], dc.weekday_width, dc.keep_case);
      }
      break;
    case 'Z': {
      // tzset fills tzname from the environment; entry 0 is the standard-time name, whatever the
      // date.
      tzset();
      out += tzname[0];
      break;
    }
    case 'O': {
      int e = era_of(w.eras, day);
      // A day before the whole list borrows the oldest era if its kind can express earlier years;
      // a digit kind cannot, and the field stays empty.
      if (e < 0 && !w.eras.empty()) {
        EraSplit oldest = split_era(w.eras.back().text);
        if (oldest.kind == '+' || oldest.kind == '-' || oldest.kind == 'Y')
          e = static_cast<int>(w.eras.size()) - 1;
      }
      if (e < 0) break;
      size_t from = out.size();
      EraSplit es = split_era(w.eras[e].text);
      out += es.name;
      if (es.kind) {
        put_era_number(out, era_year(es, w.eras[e].first_day, year), -1);
        out += es.suffix;
      }
      if (!dc.keep_case) upcase(out, from);
      // Cuts or blank-fills from this field's start, leaving earlier output untouched.
      if (dc.era_width >= 1) out.resize(from + dc.era_width, ' ');
      break;
    }
    default:
      break;
    }
    if (dc.text_len[i] >= 0) out.append(reinterpret_cast<const char *>(dc.text[i]), dc.text_len[i]);
  }
  return to_scratch(out);
}
