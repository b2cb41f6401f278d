// Start times of deferred print jobs: parse_when turns a start-time text
// into an absolute time, and the remaining-time text shows the hours and
// minutes left until it. Local dates and times, daylight saving included,
// come from localtime_r.
//
// Texts parse_when takes (numbers unsigned decimal, a missing one 0):
//   +m  +h:m  +d.h:m          now plus minutes, hours and minutes, days ...
//   d  h:m  mo.d  d.h:m  y.mo.d  mo.d.h:m  y.mo.d.h:m
// Minutes at most 59 (except the lone +m), hours at most 23, months 1 to
// 12, two-digit years (below 70: 2000 + y), days 1 to the month's length
// (February always 29). Parts not given are the next that lie ahead.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "msgtext.h"
#include "velmora/print.h"

namespace velmora {

namespace {

constexpr int kDaysIn[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kMaxHourShown = 999;
constexpr int kSecondsPerDay = 86400;

struct Numbers {
  std::vector<long> before; // the dotted numbers before the colon (or all)
  std::optional<long> after; // the number after the colon
};

// Splits a text of digits, dots and at most one colon; nothing for any
// other text.
std::optional<Numbers> split(const std::string &s) {
  Numbers n;
  long cur = 0;
  bool colon = false;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      if (cur > 100000000) return std::nullopt;
      cur = cur * 10 + (c - '0');
    } else if (c == '.' && !colon) {
      n.before.push_back(cur);
      cur = 0;
    } else if (c == ':' && !colon) {
      n.before.push_back(cur);
      cur = 0;
      colon = true;
    } else {
      return std::nullopt;
    }
  }
  if (colon)
    n.after = cur;
  else
    n.before.push_back(cur);
  return n;
}

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int month_length(int year, int month) { // month 0-11
  return month == 1 && !leap(year) ? 28 : kDaysIn[month];
}

// Seconds since 1970 of a local date and time: the date as standard time
// through the zone's offset, an hour less when daylight saving is in force
// then.
time_t local_time(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = 0;
  time_t result = std::mktime(&t);
  std::tm check{};
  if (result != static_cast<time_t>(-1) && localtime_r(&result, &check) != nullptr && check.tm_isdst > 0)
    result -= 3600;
  return result;
}

time_t relative(const Numbers &n, time_t now) {
  long minutes = 0;
  if (!n.after) {
    if (n.before.size() != 1) return 0;
    minutes = n.before[0];
  } else {
    if (*n.after > 59) return 0;
    if (n.before.size() == 1) {
      minutes = n.before[0] * 60 + *n.after;
    } else if (n.before.size() == 2) {
      if (n.before[1] > 23) return 0;
      minutes = (n.before[0] * 24 + n.before[1]) * 60 + *n.after;
    } else {
      return 0;
    }
  }
  return now + static_cast<time_t>(minutes) * 60;
}

time_t absolute(const Numbers &n, time_t now) {
  std::optional<long> year, month, day;
  long hour = 0, minute = 0;
  const std::vector<long> &b = n.before;
  if (!n.after) {
    switch (b.size()) {
    case 1:
      day = b[0];
      break;
    case 2:
      month = b[0], day = b[1];
      break;
    case 3:
      year = b[0], month = b[1], day = b[2];
      break;
    default:
      return 0;
    }
  } else {
    minute = *n.after;
    switch (b.size()) {
    case 1:
      hour = b[0];
      break;
    case 2:
      day = b[0], hour = b[1];
      break;
    case 3:
      month = b[0], day = b[1], hour = b[2];
      break;
    case 4:
      year = b[0], month = b[1], day = b[2], hour = b[3];
      break;
    default:
      return 0;
    }
  }
  if (minute > 59 || hour > 23) return 0;
  if (year && *year > 99) return 0;
  if (month && (*month < 1 || *month > 12)) return 0;
  if (day && *day < 1) return 0;
  if (day && month && *day > kDaysIn[*month - 1]) return 0;
  if (day && !month && *day > 31) return 0;

  std::tm lt{};
  localtime_r(&now, &lt);
  const long now_tod = lt.tm_hour * 3600L + lt.tm_min * 60L + lt.tm_sec;
  const bool time_passed = hour * 3600 + minute * 60 <= now_tod;
  int y = lt.tm_year + 1900, m = lt.tm_mon, d = lt.tm_mday;
  auto next_month = [&]() {
    if (++m > 11) {
      m = 0;
      ++y;
    }
  };
  if (!day) {
    // A time of day: today, or tomorrow once it has passed.
    time_t t = local_time(y, m, d, static_cast<int>(hour), static_cast<int>(minute));
    return time_passed ? local_time(y, m, d + 1, static_cast<int>(hour), static_cast<int>(minute)) : t;
  }
  if (!month) {
    const long want = *day;
    if (want > d || (want == d && !time_passed)) {
      if (want > month_length(y, m)) {
        next_month();
        d = 1;
      } else {
        d = static_cast<int>(want);
      }
    } else {
      next_month();
      d = static_cast<int>(want);
    }
    return local_time(y, m, d, static_cast<int>(hour), static_cast<int>(minute));
  }
  const int want_month = static_cast<int>(*month) - 1;
  if (year) {
    y = *year < 70 ? 2000 + static_cast<int>(*year) : 1900 + static_cast<int>(*year);
  } else if (want_month < m || (want_month == m && (*day < d || (*day == d && time_passed)))) {
    ++y;
  }
  return local_time(y, want_month, static_cast<int>(*day), static_cast<int>(hour), static_cast<int>(minute));
}

} // namespace

time_t parse_when_at(const char *text, time_t now) {
  if (text == nullptr) return 0;
  std::string s(text);
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.erase(0, 1);
  if (s.empty()) return 0;
  const std::optional<Numbers> n = split(s);
  if (!n) return 0;
  const time_t t = plus ? relative(*n, now) : absolute(*n, now);
  return t < 0 ? 0 : t;
}

std::string time_left_text(time_t target, time_t now) {
  const long long left = static_cast<long long>(target) - static_cast<long long>(now);
  if (left < 1) return "      ";
  const long long hours = left / 3600, minutes = (left - hours * 3600) / 60;
  if (hours > kMaxHourShown) return msg_format(dly_messages(), 1);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%3lld:%02lld", hours, minutes);
  return buf;
}

} // namespace velmora

extern "C" {

KQ_EXPORT time_t parse_when(const char *text) {
  return velmora::parse_when_at(text, std::time(nullptr));
}

KQ_EXPORT const char *Ptimeleft(time_t target) {
  static std::string text;
  text = velmora::time_left_text(target, std::time(nullptr));
  return text.c_str();
}

} // extern "C"
