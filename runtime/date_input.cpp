// Date input (ICONV with a D code): reads a date written by a person and
// returns its day number as decimal text.
//
// The code gives the expected positions of day, month and year, a
// separator and a skip part. The reader is lenient: numbers and month
// names in many arrangements, compact digit runs (YYYYMMDD and the like),
// parts left out filled from today's date, two-digit years expanded
// through the century pivot. Values are limited to 60 bytes.
#include <limits>

#include "conv_internal.h"

namespace {

int32_t pivot() {
  return velmora::conv_settings().century_pivot;
}

// In these flavours date_ic answers a day too high for its month, up to 31, with CONV_DOUBT and a
// result instead of refusing it.
bool loose_flavour() {
  return Flavor == FLAVOR_IDEAL || Flavor == FLAVOR_INFORMATION || Flavor == FLAVOR_RXOPEN;
}

// February has its leap-year length here; date_ic lowers it to 28 where needed.
constexpr int kMonthLen[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Case-insensitive comparison of n bytes.
bool same_ci(const unsigned char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (velmora::conv::upper(a[i]) != velmora::conv::upper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Digits past the twelfth significant one are dropped, so a run as long as the value limit allows
// cannot overflow. Such a number stays large enough to fail the later range checks.
int64_t digits_value(const unsigned char *p, int n) {
  int64_t v = 0;
  for (int i = 0; i < n; ++i)
    if (v < 100000000000LL) v = v * 10 + (p[i] - '0');
  return v;
}

STR fail(int32_t *status, int32_t code) {
  *status = code;
  return STR{0, nullptr};
}

} // namespace

extern "C" {

// Places a two-digit year in the hundred years that start at the pivot. With pivot 1930, k is
// 1900, so 30 to 99 become 1930 to 1999 and 0 to 29 become 2000 to 2029. Years written with more
// digits, or outside 0 to 99, come back unchanged.
KQ_EXPORT int32_t century_expand(int32_t year, int digits) {
  if (digits > 2 || year < 0 || year > 99) return year;
  int32_t p = pivot();
  int32_t k = p - p % 100;
  return year >= p - k ? k + year : k + year + 100;
}

// Sets the pivot that century_expand uses and returns it. A number from 0 to 99 counts from a
// hundred years before this year, so in 2024 a 70 gives 1994; a four-digit number is the pivot
// itself. Anything else returns -1 and leaves the settings alone.
KQ_EXPORT int32_t century_year(int32_t n) {
  int32_t result;
  if (n >= 0 && n <= 99)
    result = thisyear() - 100 + n;
  else if (n >= 1000 && n <= 9999)
    result = n;
  else
    return -1;
  if (result < 1000 || result > 9999) return -1;
  // The whole settings record is copied and written back so that the other settings keep their
  // values.
  velmora::ConvSettings s = velmora::conv_settings();
  s.century_pivot = result;
  velmora::conv_set_settings(s);
  return result;
}

// Works in stages: parse the code, set aside the skip part, split the value into numbers and
// words, assign them to day, month and year, check the ranges, then compute the day number. A
// refusal returns a null STR with CONV_BADVALUE or CONV_BADCODE; CONV_DOUBT comes with a usable
// result.
KQ_EXPORT STR date_ic(STR value, STR code, int32_t *status) {
  using namespace velmora;
  using namespace velmora::conv;
  *status = CONV_OK;
  if (value.length > 60) return fail(status, CONV_BADVALUE);
  if (code.length < 1 || code.data == nullptr) return fail(status, CONV_BADCODE);
  // Must live until the function ends, because pre.body and later skipc may point into it.
  std::string storage;
  DatePrefix pre = date_prefix(code.data, code.length, true, &storage);
  if (!pre.ok) return fail(status, CONV_BADCODE);
  const LocaleTime *lt = locale_mode();
  const DateWords &w = words(lt);

  // The code: positions of day, month and year, separator, skip part.
  int dpos = 0, mpos = 0, ypos = 0, counter = 1;
  bool ydigits = pre.year_digits >= 0, era_mode = false, keep = false;
  int etoggle = 0;
  int sep = -1; // the separator byte (first byte of the character), -1 none
  std::string sepchar;
  const unsigned char *skipc = nullptr;
  int skip_len = 0;
  int64_t skip_count = 0;
  const unsigned char *p = pre.body, *end = pre.body + pre.body_len;
  // The digit's value is not needed for input; ydigits only stops a second one, so "4DMY2" is a
  // bad code.
  if (p < end && is_digit(*p)) {
    ydigits = true;
    ++p;
  }
  while (p < end) {
    unsigned char c = upper(*p);
    unsigned char nx = p + 1 < end ? upper(p[1]) : 0;
    if (c == 'D') {
      if (dpos) return fail(status, CONV_BADCODE);
      // Positions count from 1 in the order of the letters, and 0 means absent. "WDMY" gives day
      // 1, month 2 and year 3, since W takes no position.
      dpos = counter++;
      ++p;
    } else if (c == 'M') {
      if (mpos) return fail(status, CONV_BADCODE);
      mpos = counter++;
      p += (nx == 'A' || nx == 'B' || nx == 'R') ? 2 : 1;
    } else if (c == 'Y' || c == 'N') {
      // Y and N share one position, so a code cannot hold both.
      if (ypos) return fail(status, CONV_BADCODE);
      ypos = counter++;
      ++p;
      if (nx == 'A') {
        ++p;
      } else if (c == 'Y' && is_digit(nx) && !ydigits) {
        ydigits = true;
        ++p;
      }
      if (c == 'N' && NLSon) era_mode = true;
    } else if (c == 'W') {
      p += (nx == 'A' || nx == 'B') ? 2 : 1;
    } else if (c == 'Z') {
      ++p;
    } else if (c == 'J' || c == 'Q') {
      // J and Q occupy the separator's place, so neither can stand beside a separator or a second
      // J or Q, and no skip part may follow them.
      if (sep >= 0) return fail(status, CONV_BADCODE);
      sep = 0x01;
      sepchar = "\x01";
      ++p;
    } else if (c == 'E') {
      // E has no effect while a locale is active, because the locale's date_order then settles the
      // order.
      if (!lt) ++etoggle;
      ++p;
    } else if (c == 'L') {
      if (keep) return fail(status, CONV_BADCODE);
      keep = true;
      ++p;
    } else if (c == '[') {
      // Options matter for output, so here they are only checked for permitted characters and at
      // most four commas. Quoted text is jumped over whole, and a comma inside it does not count.
      int commas = 0;
      for (++p; p < end; ++p) {
        unsigned char o = upper(*p);
        if (o == '"' || o == '\'') {
          const unsigned char *q = p + 1;
          while (q < end && *q != o)
            ++q;
          if (q >= end) return fail(status, CONV_BADCODE);
          p = q;
        } else if (o == ',') {
          if (++commas >= 5) return fail(status, CONV_BADCODE);
        } else if (!(o == ' ' || o == 'A' || o == 'Z' || o == ']' || is_digit(o))) {
          return fail(status, CONV_BADCODE);
        }
      }
    } else if (is_digit(c)) {
      return fail(status, CONV_BADCODE);
    } else {
      int len = char_len(p, end);
      // As in parse_date_body, a character with digits after it is a skip part and must come
      // before the separator.
      if (p + len < end && is_digit(p[len])) {
        if (sep >= 0 || skipc) return fail(status, CONV_BADCODE);
        skipc = p;
        skip_len = len;
        p += len;
        while (p < end && is_digit(*p)) {
          if (skip_count < 100000000) skip_count = skip_count * 10 + (*p - '0');
          ++p;
        }
      } else {
        if (sep >= 0) return fail(status, CONV_BADCODE);
        sepchar.assign(reinterpret_cast<const char *>(p), len);
        if (!NLSon && len == 1) sepchar[0] = static_cast<char>(upper(p[0]));
        sep = static_cast<unsigned char>(sepchar[0]);
        p += len;
      }
    }
  }

  // The value: set aside the skip part.
  const unsigned char *v = value.length > 0 ? value.data : nullptr;
  const unsigned char *vend = v ? v + value.length : nullptr;
  const unsigned char *kept = v;
  int32_t kept_len = 0;
  // Moves past the skip_count-th skip character and keeps everything up to and including it. With
  // "D*1" the value "AB*5/1/2020" keeps "AB*" and reads "5/1/2020". Stepping by whole characters
  // avoids a match in the middle of a multi-byte one. Too few skip characters, or nothing after
  // the last, is a bad value.
  if (skipc) {
    int64_t seen = 0;
    const unsigned char *q = v;
    while (q < vend && seen < skip_count) {
      int len = char_len(q, vend);
      if (len == skip_len && std::memcmp(q, skipc, len) == 0) ++seen;
      q += len;
    }
    if (seen < skip_count || q >= vend) return fail(status, CONV_BADVALUE);
    kept_len = static_cast<int32_t>(q - v);
    v = q;
  }
  const ConvSettings &cfg = conv_settings();
  bool european = european_date() == 1;
  // Each E flips the setting, so "EE" cancels out.
  if (etoggle % 2) european = !european;
  bool pick_euro = cfg.pickdate == 1 && european;
  // Looked up before the main loop, because a month name late in the value must already change how
  // the first number is stored.
  bool has_letter = false;
  if (pick_euro)
    for (const unsigned char *q = v; q < vend; ++q)
      if (is_alpha(*q)) has_letter = true;

  // Holds the numbers in the order they were written; a month name takes a place here too, as its
  // month number.
  int64_t nums[3] = {0, 0, 0};
  int n = 0;
  // The field letters the code itself gives (a month name may add some).
  const int code_letters = (dpos ? 1 : 0) + (mpos ? 1 : 0) + (ypos ? 1 : 0);
  // ydc is the number of digits the year was written with, which later decides whether the century
  // is added.
  int ydc = 0, ydc_at_pos = -1;
  int64_t name_month = 0;
  bool month_name = false, bc = false, doy_mode = false;
  bool compact = false, whole_pick = false;
  int64_t cy = 0, cm = 0, cd = 0; // a compact or whole-value date
  int64_t slots[3] = {0, 0, 0};
  int nslots = 0;
  const int32_t this_year = thisyear(), this_month = thismonth();

  const unsigned char *q = v;
  // Each pass consumes one digit run, one word or one blank or separator.
  while (q < vend) {
    unsigned char c = *q;
    if (is_digit(c)) {
      const unsigned char *r = q;
      while (r < vend && is_digit(*r))
        ++r;
      int len = static_cast<int>(r - q);
      bool whole = q == v && r == vend;
      if (compact) {
        // Numbers after a compact date are not used.
      } else if (n == 3) {
        return fail(status, CONV_BADVALUE);
      } else if (len >= 5 && len <= 8 && n == 0) {
        // A first run of 5 to 8 digits holds a whole date. How it is cut depends on its length,
        // the code's letters and the European setting.
        compact = true;
        // With all three letters known the run is cut in the code's order, with two digits each
        // for day and month and the rest for the year: under "DMY", "31122024" is 31, 12 and 2024.
        if ((len == 6 || len == 8) && dpos && mpos && ypos) {
          int at = 0;
          for (int pos = 1; pos <= 3; ++pos) {
            int width = pos == ypos ? len - 4 : 2;
            int64_t x = digits_value(q + at, width);
            if (pos == dpos) cd = x;
            if (pos == mpos) cm = x;
            if (pos == ypos) {
              cy = x;
              ydc = width;
            }
            at += width;
          }
        } else if (len == 6 && ypos && mpos && !dpos) {
          // Year and month without a day: "202405" is 1 May 2024.
          cy = digits_value(q, 4);
          cm = digits_value(q + 4, 2);
          cd = 1;
          ydc = 4;
        } else if (pick_euro) {
          if (len == 6 || len == 8) {
            cd = digits_value(q, 2);
            cm = digits_value(q + 2, 2);
            cy = digits_value(q + 4, len - 4);
            ydc = len - 4;
          } else {
            // Five or seven digits hold a year and a day of the year.
            int yl = len == 7 ? 4 : 2;
            cy = digits_value(q, yl);
            cd = digits_value(q + yl, 3);
            cm = 0;
            doy_mode = true;
            ydc = yl;
          }
        } else {
          // Year first: "241231" and "20241231" carry month and day, while "24060" and "2024060"
          // carry day 60 of the year.
          int yl = len >= 7 ? 4 : 2;
          cy = digits_value(q, yl);
          ydc = yl;
          if (len - yl == 4) {
            cm = digits_value(q + yl, 2);
            cd = digits_value(q + yl + 2, 2);
          } else {
            cm = 0;
            cd = digits_value(q + yl, 3);
            doy_mode = true;
          }
        }
      } else if (cfg.pickdate == 1 && whole && len <= 4) {
        // A value that is just a short number is completed from today: two digits are a day of
        // this month, three a day of this year, and four a day and month, so "3112" is 31
        // December.
        if (len == 1) return fail(status, CONV_BADVALUE);
        whole_pick = true;
        cy = this_year;
        ydc = 4;
        if (len == 2) {
          cm = this_month;
          cd = digits_value(q, 2);
        } else if (len == 3) {
          cm = 0;
          cd = digits_value(q, 3);
          doy_mode = true;
        } else {
          cd = digits_value(q, 2);
          cm = digits_value(q + 2, 2);
        }
      } else if (pick_euro && !has_letter && !whole) {
        // Purely numeric values go into slots as day, month, year, whatever letters the code has.
        if (nslots == 3) return fail(status, CONV_BADVALUE);
        slots[nslots++] = digits_value(q, len);
      } else {
        nums[n++] = digits_value(q, len);
        ydc = len;
        if (n == ypos) ydc_at_pos = len;
      }
      q = r;
      // One non-letter character of any kind is accepted after a number, so "5.1.2020" reads like
      // "5/1/2020". A letter is left for the word branch, as in "5JAN2020", unless it starts the
      // BC word.
      if (q < vend) {
        if (is_alpha(*q)) {
          size_t bl = w.bc.size();
          if (bl > 0 && static_cast<size_t>(vend - q) >= bl && same_ci(q, w.bc.data(), bl)) {
            bc = true;
            q += bl;
          }
        } else {
          q += char_len(q, vend);
        }
      }
      continue;
    }
    if (is_alpha(c)) {
      if (n == 3) return fail(status, CONV_BADVALUE);
      const unsigned char *r = q;
      // The separator may itself be a letter, and then it ends the word.
      while (r < vend && is_alpha(*r) && static_cast<int>(*r) != sep)
        ++r;
      size_t len = static_cast<size_t>(r - q);
      if (len == w.bc.size() && len > 0 && same_ci(q, w.bc.data(), len)) {
        bc = true;
        q = r;
        continue;
      }
      int month = 0;
      // A word matches a month when it has at least three letters and begins the full name: "JUN"
      // and "JUNE" fit, "JU" does not.
      if (len >= 3) {
        for (int m = 0; m < 12 && !month; ++m) {
          const std::string &full = w.month_full[m];
          if (len <= full.size() && same_ci(q, full.data(), len)) month = m + 1;
        }
      }
      if (!month) return fail(status, CONV_BADVALUE);
      month_name = true;
      name_month = month;
      nums[n++] = month;
      // When the code has no M, the name's place fixes the month's position and the day takes the
      // other of the first two: "JAN 5 2020" gives month 1 and day 2, "5 JAN 2020" the reverse.
      if (!mpos) {
        mpos = n;
        if (!dpos) dpos = n == 1 ? 2 : 1;
      }
      q = r;
      if (q < vend && !is_digit(*q)) q += char_len(q, vend);
      continue;
    }
    if (c == ' ' || c == '\t' || static_cast<int>(c) == sep) {
      ++q;
      continue;
    }
    // A further skip character ends the date, and the rest of the value is ignored.
    if (skipc && static_cast<int>(vend - q) >= skip_len && std::memcmp(q, skipc, skip_len) == 0) break;
    return fail(status, CONV_BADVALUE);
  }
  // Otherwise ydc is the length of the last number read: with "YMD" and "2024/5/6" that would be
  // 1, while the year has 4 digits.
  if (ypos && ydc_at_pos >= 0) ydc = ydc_at_pos;

  int64_t year = this_year, month = 0, day = 0;
  bool expand_done = false;
  if (compact || whole_pick) {
    year = cy;
    month = cm;
    day = cd;
  } else if (nslots > 0) {
    year = this_year;
    month = this_month;
    // Day alone takes this month and year, and day with month takes this year. A three-digit year
    // gets 1000 added, so 985 becomes 1985.
    day = slots[0];
    if (nslots >= 2) month = slots[1];
    if (nslots == 3) {
      int64_t y = slots[2];
      if (y <= 99)
        year = century_expand(static_cast<int32_t>(y), 2);
      else if (y <= 999)
        year = y + 1000;
      else
        year = y;
    }
    expand_done = true;
    ydc = 4;
  } else if (!month_name) {
    int letters = (dpos ? 1 : 0) + (mpos ? 1 : 0) + (ypos ? 1 : 0);
    if (n == 0) return fail(status, CONV_BADVALUE);
    if (n == 1) {
      // A lone number is a month when the code has no letters or starts with M, a year when it
      // starts with Y, and otherwise a day in January.
      if (letters == 0 || mpos == 1) {
        month = nums[0];
        day = 1;
      } else if (ypos == 1) {
        year = nums[0];
        month = 1;
        day = 1;
      } else {
        day = nums[0];
        month = 1;
      }
    } else if (n == 2) {
      if (letters == 1) return fail(status, CONV_BADCODE);
      if (letters == 0) {
        month = nums[0];
        day = nums[1];
      } else {
        // A part the code does not name, or whose position is past the second number, is filled
        // in: day 1, this month or this year. "MY" with "5/2024" is 1 May 2024.
        day = (dpos == 1 || dpos == 2) ? nums[dpos - 1] : 1;
        month = (mpos == 1 || mpos == 2) ? nums[mpos - 1] : this_month;
        if (ypos == 1 || ypos == 2) year = nums[ypos - 1];
      }
    } else {
      if (letters == 1 || letters == 2) return fail(status, CONV_BADCODE);
      if (letters == 0) {
        month = nums[0];
        day = nums[1];
        year = nums[2];
      } else {
        // Three letters are certain here, so each position is from 1 to 3 and the indexes stay
        // inside nums.
        day = nums[dpos - 1];
        month = nums[mpos - 1];
        year = nums[ypos - 1];
      }
    }
    bool has_letters = letters > 0;
    if (!lt || has_letters) {
      // Without letters the numbers were taken as month, day, year; the European order swaps the
      // first two.
      if (european && !has_letters) std::swap(month, day);
    } else {
      std::string order;
      for (char c : lt->date_order)
        order += static_cast<char>(upper(static_cast<unsigned char>(c)));
      if (order.size() < 3) return fail(status, CONV_BADCODE);
      if (order[0] == 'N' || order[2] == 'N') era_mode = true;
      if (order.compare(0, 2, "MD") == 0) {
      } else if (order.compare(0, 2, "DM") == 0) {
        std::swap(month, day);
      } else if (order.compare(0, 3, "YMD") == 0 || order.compare(0, 3, "NMD") == 0) {
        // With fewer than three numbers the year is not among them, and the month, day reading
        // stands.
        if (n == 3) {
          int64_t a = nums[0], b = nums[1], cc = nums[2];
          year = a;
          month = b;
          day = cc;
        }
      } else {
        return fail(status, CONV_BADCODE);
      }
    }
  } else {
    month = name_month;
    if (n == 1) {
      day = 1;
    } else if (n == 2) {
      // Under "MY" the value "JAN 2020" has no day position, so the day becomes 1 and the year
      // 2020. A day written as 0 also becomes 1.
      day = (dpos >= 1 && dpos <= 2 && nums[dpos - 1] != 0) ? nums[dpos - 1] : 1;
      if (ypos == 1 || ypos == 2) year = nums[ypos - 1];
    } else {
      // Three numbers and a code with one or two field letters cannot be
      // placed (the month name would be read as a day or a year): the code
      // does not fit the value, as for three plain numbers.
      if (code_letters == 1 || code_letters == 2) return fail(status, CONV_BADCODE);
      month = mpos ? nums[mpos - 1] : nums[0];
      day = dpos ? nums[dpos - 1] : nums[1];
      year = ypos ? nums[ypos - 1] : nums[2];
    }
  }

  if (era_mode && !w.eras.empty()) {
    // Year 1 of an era count is the year the first era began: if that is 1912, year 113 is 2024. A
    // negative result is turned into a BC year, which the BC branch below converts back.
    year = year - 1 + split_day(w.eras.front().first_day).year;
    if (year < 0) {
      year = 1 - year;
      bc = true;
    }
  }
  // Month 0 is allowed only with a day of the year.
  if (month < 0 || month > 12 || day < 1 || (month == 0 && !doy_mode)) return fail(status, CONV_BADVALUE);
  if (!bc) {
    // A year filled in from today may meet a short ydc too, but it lies above 99 and
    // century_expand returns it as it is.
    if (!expand_done && ydc >= 1 && ydc <= 2) year = century_expand(static_cast<int32_t>(year), 2);
    if (year < 1) *status = CONV_DOUBT;
  } else {
    if (year < 1)
      *status = CONV_DOUBT;
    else
      year = 1 - year;
  }
  // Must come before the casts to int32_t below.
  if (year > 9999999 || year < -9999999) return fail(status, CONV_BADVALUE);

  bool leap = leapyear(static_cast<int32_t>(year)) != 0;
  if (doy_mode || month == 0) {
    if (day > 366) return fail(status, CONV_BADVALUE);
    // Day 366 of a common year gives a doubtful result and is not refused.
    if (!leap && day == 366) *status = CONV_DOUBT;
    month = 0;
  } else {
    int len = kMonthLen[month - 1];
    if (month == 2 && !leap) {
      // For 29 February in a common year, the loose flavours keep the length of 29 and report
      // doubt; the others cut it to 28, so the check below refuses the day.
      if (loose_flavour()) {
        if (day == 29) *status = CONV_DOUBT;
      } else {
        len = 28;
      }
    }
    if (day > len) {
      if (loose_flavour() && day <= 31)
        *status = CONV_DOUBT;
      else
        return fail(status, CONV_BADVALUE);
    }
  }
  int64_t dn = day_from_ymd(year, static_cast<int>(month), day);
  if (era_mode && !w.eras.empty() && dn < w.eras.front().first_day) *status = CONV_DOUBT;
  // dn is computed in 64 bits, so a day number that does not fit int32_t is caught here and not
  // wrapped.
  if (dn < std::numeric_limits<int32_t>::min() || dn > std::numeric_limits<int32_t>::max())
    return fail(status, CONV_BADVALUE);

  char digits[24];
  int dl = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(dn));
  if (kept_len == 0) return to_scratch(reinterpret_cast<const unsigned char *>(digits), dl);
  // The part set aside goes back in front of the day number, so "AB*" is followed directly by the
  // digits. The result lies in scratch memory, not in the caller's value.
  unsigned char *b = scratch(kept_len + dl);
  std::memcpy(b, kept, kept_len);
  std::memcpy(b + kept_len, digits, dl);
  return STR{kept_len + dl, b};
}
}
