// Start times of deferred print jobs: parse_when against a fixed clock in
// a zone with daylight saving, the remaining-time text, and the release of
// a print unit with everything it holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "print_fixture.h"
#include "velmora/print.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Local time in a zone an hour east of UTC with European summer time.
class LocalZone {
public:
  LocalZone() {
    const char *tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~LocalZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool had_ = false;
  std::string saved_;
};

time_t local(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

} // namespace

TEST(StartTime, ParseWhenReadsRelativeAndAbsoluteForms) {
  LocalZone zone;
  // Now: Wednesday 15 January 2025, 10:30 local (winter time).
  const time_t now = local(2025, 1, 15, 10, 30);
  struct Case {
    const char *text;
    time_t want;
  } cases[] = {
      {"+90", now + 5400},
      {"+1:05", now + 3900},
      {"+2.3:04", now + ((2 * 24 + 3) * 60 + 4) * 60},
      {"+1.25:00", 0}, // hour above 23
      {"+1:60", 0},
      {"+5x", 0},
      {"24:00", 0},
      {"0:60", 0},
      {"13.01", 0},   // month 13
      {"2.30", 0},    // 30 February
      {"0", 0},       // day 0
      {"1.2.3.4:5:6", 0},
      {"", 0},
      {"11:00", local(2025, 1, 15, 11, 0)},      // later today
      {"9:00", local(2025, 1, 16, 9, 0)},        // passed: tomorrow
      {"20", local(2025, 1, 20, 0, 0)},          // later this month
      {"31", local(2025, 1, 31, 0, 0)},
      {"10", local(2025, 2, 10, 0, 0)},          // passed: next month
      {"15.10:00", local(2025, 2, 15, 10, 0)},   // today, time passed: next month
      {"15.11:00", local(2025, 1, 15, 11, 0)},   // today, still ahead
      {"3.1", local(2025, 3, 1, 0, 0)},          // month and day ahead
      {"1.10", local(2026, 1, 10, 0, 0)},        // passed this year: next year
      {"00.02.29", local(2000, 2, 29, 0, 0)},    // a two-digit year below 70
      {"99.12.31.23:59", local(1999, 12, 31, 23, 59)},
      {"25.7.4.:30", local(2025, 7, 4, 0, 30)},  // hour missing before the colon
      {"7.4.18:15", local(2025, 7, 4, 18, 15)},  // summer time
  };
  for (const Case &c : cases)
    EXPECT_EQ(parse_when_at(c.text, now), c.want) << c.text;
  // A day beyond a short month is the first of the next one.
  const time_t feb = local(2025, 2, 10, 8, 0);
  EXPECT_EQ(parse_when_at("30", feb), local(2025, 3, 1, 0, 0));
  // December rolls over into January.
  const time_t dec = local(2025, 12, 20, 8, 0);
  EXPECT_EQ(parse_when_at("5", dec), local(2026, 1, 5, 0, 0));
}

TEST(StartTime, TheTimeLeftShowsHoursAndMinutes) {
  const time_t now = 1000000;
  EXPECT_EQ(time_left_text(now + 3900, now), "  1:05");
  EXPECT_EQ(time_left_text(now + 59, now), "  0:00");
  EXPECT_EQ(time_left_text(now, now), "      ");
  EXPECT_EQ(time_left_text(now - 10, now), "      ");
  EXPECT_EQ(time_left_text(now + 999 * 3600 + 59 * 60, now), "999:59");
  // Beyond 999 hours the text is a message of the "DLY" set (its
  // catalogue form when the home has none).
  const std::string far = time_left_text(now + 1000 * 3600, now);
  EXPECT_TRUE(far == "more than 999 hours" || far == "Message[DLY0001]\n") << far;
}

class PrintRelease : public PrintTest {};

// Releasing a unit closes it and gives every string it held back to the
// print arena: a unit made, given a heading, used and released leaves the
// arena as it found it.
TEST_F(PrintRelease, AReleasedUnitGivesBackEverythingItHeld) {
  Pinit();
  auto free_bytes = [] {
    uint32_t total = 0;
    for (uint32_t b = pp_word(PPS_FREE_HEAD); b != 0; b = *reinterpret_cast<uint32_t *>(pp_ptr(b)))
      total += *reinterpret_cast<uint32_t *>(pp_ptr(b + 4));
    return total;
  };
  const uint32_t before = free_bytes();
  int status = -1;
  vdesc mode = num(PMODE_HOLD);
  ASSERT_EQ(Psetpu(1, 2, &mode, &status), 0);
  ASSERT_EQ(status, 0);
  const std::string h = "REPORT";
  Phfset(3, 1, static_cast<int>(h.size()), reinterpret_cast<const unsigned char *>(h.data()), 0, 0);
  print_line(3, "body");
  ASSERT_NE(Pctrl[3].pchan, nullptr);
  Prelease(3);
  EXPECT_EQ(Pctrl[3].pchan, nullptr);
  EXPECT_EQ(Pctrl[3].file, nullptr);
  EXPECT_EQ(free_bytes(), before);
  EXPECT_NE(file("&HOLD&/P#0002").find("body"), std::string::npos);
  Prelease(3); // nothing left: nothing happens
  Prelease(PCHANNELS);
}
