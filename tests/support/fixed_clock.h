// A clock that always answers 4 December 2026, 09:05:07 local time, for the
// tests of the date, time and session functions (installed with
// velmora::set_clock_source).
#pragma once

#include <cstdint>
#include <ctime>

namespace velmora::test {

inline int64_t fixed_clock() {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 4;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The fixed clock's seconds since midnight.
inline constexpr int32_t kFixedSeconds = 9 * 3600 + 5 * 60 + 7;

} // namespace velmora::test
