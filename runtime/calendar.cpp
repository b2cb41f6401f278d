// Day numbers and the calendar.
//
// Day 0 is 31 December 1967 (a Sunday). Years up to the reform year R count
// leap years by the Julian rule, later years by the Gregorian rule; the
// reform skipped N days, which are added to the leap-day count of every
// year before the reform. The reform day T (the first Gregorian day) is the
// locale's when its time category is in force, else -140607 (11 January
// 1583). With _KQD3Date set, every year is Gregorian.
//
// All divisions truncate toward zero, as the day arithmetic expects.
#include <time.h>

#include <cstdlib>

#include "conv_internal.h"

namespace {

int32_t g_reform_year = 0;  // R; 0 until calendar_init runs
int32_t g_first_julian = 0; // J
int32_t g_dropped = 0;      // N

constexpr int32_t kDefaultReformDay = -140607;
constexpr int32_t kDefaultDropped = 10;
constexpr int kLeapMonths[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Gregorian leap days between 1 January 1968 and 1 January of year y.
int64_t greg(int64_t y) {
  if (y < 1968) return (y - 1968) / 4 + (y - 2000) / 400 - (y - 2000) / 100;
  return (y - 1601) / 400 - (y - 1901) / 100 + (y - 1965) / 4;
}

int32_t reform_day() {
  const velmora::LocaleTime *lt = velmora::conv::locale_mode();
  return lt ? lt->reform_day : kDefaultReformDay;
}

int64_t leap_reform(int64_t y, int64_t d) {
  if (y >= 1968 || y > g_reform_year) return greg(y);
  if (y < g_reform_year) return (y - g_first_julian) / 4 + greg(g_reform_year) + g_dropped;
  return d < reform_day() ? greg(g_reform_year) + g_dropped : greg(g_reform_year);
}

bool is_leap(int64_t y) {
  if (y > g_reform_year) return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return y % 4 == 0;
}

// Day number of 1 January of year y with the given leap-day count, minus 1.
int64_t year_base(int64_t y, int64_t leap) {
  return 365 * y + leap - 718319;
}

int64_t first_of_month(int month, bool leap) {
  int64_t n = 0;
  for (int m = 1; m < month; ++m)
    n += kLeapMonths[m - 1];
  if (!leap && month > 2) n -= 1;
  return n;
}

velmora::ClockSource g_clock = nullptr;

void local_now(struct tm *out) {
  time_t now = g_clock != nullptr ? static_cast<time_t>(g_clock()) : ::time(nullptr);
  localtime_r(&now, out);
}

int32_t day_of(const struct tm &t) {
  int64_t year = t.tm_year + 1900;
  return static_cast<int32_t>(static_cast<int64_t>(t.tm_year) * 365 + greg(year) + t.tm_yday - 24819);
}

} // namespace

namespace velmora {

void set_clock_source(ClockSource source) {
  g_clock = source;
}

ReformSettings reform_settings() {
  return ReformSettings{g_reform_year, g_first_julian, g_dropped};
}

int64_t day_from_ymd(int64_t year, int month, int64_t day) {
  bool leap = is_leap(year);
  int64_t offset = (month > 0 ? first_of_month(month, leap) : 0) + day - 1;
  if (year != g_reform_year || year >= 1968) return year_base(year, leap_reform(year, 0)) + offset;
  // In the reform year, a date read by the Gregorian count that falls on or
  // after the reform day is that day; any other is read by the Julian count.
  int64_t gregorian = year_base(year, greg(year)) + offset;
  if (gregorian >= reform_day()) return gregorian;
  return year_base(year, greg(year) + g_dropped) + offset;
}

void month_day(int32_t year, int32_t day_of_year, int *month, int *day) {
  int32_t k = day_of_year;
  if (!is_leap(year) && k >= 60) ++k;
  int m = 1;
  while (m < 12 && k > kLeapMonths[m - 1]) {
    k -= kLeapMonths[m - 1];
    ++m;
  }
  *month = m;
  *day = k;
}

namespace conv {

Ymd split_day(int32_t day) {
  Ymd r{};
  dayyear(day, &r.doy, &r.year);
  month_day(r.year, r.doy, &r.month, &r.day);
  return r;
}

int32_t reform_year() {
  return g_reform_year;
}

} // namespace conv
} // namespace velmora

extern "C" {

KQ_EXPORT int32_t leapdays(int32_t year) {
  return static_cast<int32_t>(greg(year));
}

KQ_EXPORT int32_t leapdays_reform(int32_t year, int32_t day) {
  return static_cast<int32_t>(leap_reform(year, day));
}

KQ_EXPORT int leapyear(int32_t year) {
  return is_leap(year) ? 1 : 0;
}

KQ_EXPORT void dayyear(int32_t day, int32_t *day_of_year, int32_t *year) {
  int64_t d = day;
  int64_t y, b, k;
  if (d >= 0) {
    y = (d - 1) / 365 + 1968;
    b = (1968 - y) * 365 + d;
    k = b - leap_reform(y, d);
    while (k < 1) {
      --y;
      b += 365;
      k = b - leap_reform(y, d);
    }
  } else {
    y = (d - 365) / 365 + 1968;
    b = (1968 - y) * 365 + d;
    k = b - leap_reform(y, d);
    while (k > (is_leap(y) ? 366 : 365)) {
      ++y;
      b -= 365;
      k = b - leap_reform(y, d);
    }
  }
  *day_of_year = static_cast<int32_t>(k);
  *year = static_cast<int32_t>(y);
}

KQ_EXPORT void calendar_init(void) {
  if (std::getenv("_KQD3Date") != nullptr) {
    g_reform_year = -10000000;
    return;
  }
  const velmora::LocaleTime *lt = velmora::conv::locale_mode();
  int32_t t = lt ? lt->reform_day : kDefaultReformDay;
  int32_t n = lt ? lt->dropped_days : kDefaultDropped;
  auto count_year = [n](int64_t d) {
    int64_t y = (d - 365) / 365 + 1968;
    int64_t r = d - (y - 1968) * 365 - greg(y) - n;
    return r <= (y % 4 == 0 ? 366 : 365) ? y : y + 1;
  };
  int64_t r1 = count_year(t), r2 = count_year(static_cast<int64_t>(t) - 1);
  g_reform_year = static_cast<int32_t>(r1 < r2 ? r1 : r2);
  g_dropped = n;
  int64_t j = g_reform_year;
  while (j % 4 != 0)
    ++j;
  g_first_julian = static_cast<int32_t>(j);
}

KQ_EXPORT int32_t today(void) {
  struct tm t;
  local_now(&t);
  return day_of(t);
}

KQ_EXPORT void todaytime(int32_t *day, int32_t *seconds) {
  struct tm t;
  local_now(&t);
  *day = day_of(t);
  *seconds = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

KQ_EXPORT int32_t thisyear(void) {
  struct tm t;
  local_now(&t);
  return t.tm_year + 1900;
}

KQ_EXPORT int32_t thismonth(void) {
  struct tm t;
  local_now(&t);
  return t.tm_mon + 1;
}
}
