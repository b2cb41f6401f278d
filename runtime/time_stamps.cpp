// The clock as text and integers between decimal and octal text: timedate
// (the time and date now), datetime (the date and time of a moment), dto and
// otd (the steps of the octal conversion codes), octform and binform (digit
// tests), and the seconds since midnight with milliseconds.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "velmora/conv.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"

namespace {

// Blanks between time and date: at most this many.
constexpr std::size_t kMaxBlanks = 4;
// Octal digits of a 32-bit value.
constexpr int kOctalDigits = 11;
// Days from 1 January 1900 to the internal day 0 (31 December 1967).
constexpr int64_t kDayZeroFrom1900 = 24819;

std::string text_of(STR s) {
  return s.data != nullptr && s.length > 0
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length))
             : std::string();
}

std::string converted(int64_t value, const std::string &code) {
  const std::string number = std::to_string(value);
  STR v{static_cast<int32_t>(number.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(number.data()))};
  STR c{static_cast<int32_t>(code.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(code.data()))};
  int32_t status = 0;
  return text_of(oconv(v, c, &status));
}

// The blanks between the time and the date: as many as message 1 of the
// TMD set is long, loaded once.
std::size_t separating_blanks() {
  static const std::size_t blanks = [] {
    char **table = nullptr;
    int count = 0;
    if (initmsg("TMD", &table, &count) != 0 || table == nullptr || count < 1 || table[0] == nullptr) return std::size_t{0};
    return std::min(std::strlen(table[0]), kMaxBlanks);
  }();
  return blanks;
}

STR new_text(const std::string &s) {
  return strtSTR(s.c_str());
}

bool digits_below(STR s, unsigned char top) {
  if (s.data == nullptr || s.length <= 0) return false;
  for (int32_t i = 0; i < s.length; ++i)
    if (s.data[i] < '0' || s.data[i] > top) return false;
  return true;
}

} // namespace

KQ_EXPORT STR timedate(void) {
  int32_t day = 0, seconds = 0;
  todaytime(&day, &seconds);
  if (const velmora::LocaleTime *lt = velmora::locale_time())
    return new_text(converted(seconds, lt->time_code) + " " + converted(day, lt->date_code));
  return new_text(converted(seconds, "MTS") + std::string(separating_blanks(), ' ') + converted(day, "D"));
}

KQ_EXPORT STR datetime(int32_t moment) {
  if (moment <= 0) return new_text("");
  const std::time_t t = moment;
  std::tm tm{};
  localtime_r(&t, &tm);
  const int64_t year = tm.tm_year + 1900;
  const int64_t day =
      365 * static_cast<int64_t>(tm.tm_year) + leapdays(static_cast<int32_t>(year)) + tm.tm_yday - kDayZeroFrom1900;
  const int64_t seconds = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  if (const velmora::LocaleTime *lt = velmora::locale_time())
    return new_text(converted(day, lt->date_code) + " " + converted(seconds, lt->time_code));
  return new_text(converted(day, "D") + " " + converted(seconds, "MTS"));
}

KQ_EXPORT int octform(STR s) {
  return digits_below(s, '7') ? 1 : 0;
}

KQ_EXPORT int binform(STR s) {
  return digits_below(s, '1') ? 1 : 0;
}

KQ_EXPORT STR dto(STR s, int32_t *status) {
  if (!intform(s)) {
    *status = 1;
    return s;
  }
  uint32_t value = static_cast<uint32_t>(STRtol(s));
  // The octal text stays here until the next call.
  static unsigned char digits[kOctalDigits];
  int n = kOctalDigits;
  do {
    digits[--n] = static_cast<unsigned char>('0' + (value & 7u));
    value >>= 3;
  } while (value != 0);
  *status = 0;
  return STR{kOctalDigits - n, digits + n};
}

KQ_EXPORT STR otd(STR s, int32_t *status) {
  if (!octform(s)) {
    *status = 1;
    return nulstr;
  }
  uint32_t value = 0;
  for (int32_t i = 0; i < s.length; ++i)
    value = value * 8u + static_cast<uint32_t>(s.data[i] - '0');
  *status = 0;
  return kqltoa(static_cast<int32_t>(value));
}
