// The library's own date and time codes: the calendar's edges, the reading
// of the date forms a caller writes, and the MTS time code.
#include <gtest/gtest.h>

#include "qci_internal.h"

namespace {

// Year, month and day parted by dashes, with widths 4, 2 and 2.
constexpr const char *kYmd = "D-YMD[4,2,2]";

// One write case. Status 0 means converted, 1 a value that can't be read and 2 a code that can't;
// on 1 and 2 the expected text is the input unchanged.
struct Written {
  const char *internal;
  const char *code;
  const char *text;
  int status;
};

// Day 0 is 1967-12-31. The days for 1582-01-01 and 1583-01-01 differ by only 355, because the
// reform year dropped ten dates.
TEST(QciDateCodes, WritesDayNumbersAndSeconds) {
  const Written cases[] = {
      {"0", kYmd, "1967-12-31", 0},       {"1", kYmd, "1968-01-01", 0},
      {"-718432", kYmd, "0001-01-01", 0}, {"2933628", kYmd, "9999-12-31", 0},
      {"-140617", kYmd, "1583-01-01", 0}, {"-140972", kYmd, "1582-01-01", 0},
      {"20592", kYmd, "2024-05-17", 0},   {"abc", kYmd, "abc", 1},
      {"0", "D-YMDQWJ", "0", 2},          {"0", "D", "31 DEC 1967", 0},
      {"1", "DWA", "MONDAY", 0},          {"1", "DYA", "Monkey", 0},
      {"3661", "MTS", "01:01:01", 0},     {"90000", "MTS", "25:00:00", 0},
      {"45000", "MTH", "12:30PM", 0},     {"1800", "MTH", "12:30AM", 0},
      {"x", "MTS", "x", 1},               {"1", "MTQ", "1", 2},
  };
  for (const auto &c : cases) {
    std::string out;
    // The first letter picks the converter: D codes go to the date functions, the M codes to the
    // time ones.
    bool date = c.code[0] == 'D';
    int status = date ? qci_oconv_date(c.internal, c.code, out) : qci_oconv_time(c.internal, c.code, out);
    EXPECT_EQ(status, c.status) << c.internal << " " << c.code;
    EXPECT_EQ(out, c.text) << c.internal << " " << c.code;
  }
}

// One read case. A null internal value means the input must come back unchanged.
struct Read {
  std::string external;
  const char *code;
  const char *internal;
  int status;
};

// Two-digit years fall in different centuries: 05 reads as 2005 and 35 as 1935. Missing parts
// default to the first, so 2024-05 is 1 May, day 20576. Status 3 still delivers a day. Times wrap
// at 24 hours: 25:00:00 is 90000 - 86400 = 3600.
TEST(QciDateCodes, ReadsDatesAndTimes) {
  const Read cases[] = {
      {"1583-01-01", kYmd, "-140617", 0},
      {"1582-01-01", kYmd, "-140972", 0},
      {"0001-01-01", kYmd, "-718432", 0},
      {"9999-12-31", kYmd, "2933628", 0},
      {"2023-02-29", kYmd, "20149", 3},  // runs into 1 March
      {"2023-04-32", kYmd, "2023-04-32", 1},
      {"2023-13-01", kYmd, "2023-13-01", 1},
      {"05-01-17", kYmd, "13532", 0},
      {"35-01-17", kYmd, "-12036", 0},
      {"0050-01-01", kYmd, "-700535", 0},  // a four-digit year keeps its century
      {"17-01-05", "D-DMY", "13532", 0},
      {"2024-05-17", kYmd, "20592", 0},
      {"2024/5/17", kYmd, "20592", 0},
      {"20240517", kYmd, "20592", 0},
      {"24-5-17", kYmd, "20592", 0},
      {"2024-05", kYmd, "20576", 0},
      {"2024", kYmd, "20455", 0},
      {"17 May 2024", "D", "20592", 0},
      {std::string(61, '1'), kYmd, nullptr, 1},
      {"2024-05-17", "D-YMDMD", "2024-05-17", 2},
      {"25:00:00", "MTS", "3600", 0},
      {"1:02", "MTS", "3720", 0},
      {"12:30pm", "MTS", "45000", 0},
      {"12:30am", "MTS", "1800", 0},
      {"1:61", "MTS", "1:61", 1},
      {"1:02:03:04", "MTS", "1:02:03:04", 1},
      {"12:30 noon", "MTS", "12:30 noon", 1},
      {"no digits", "MTS", "no digits", 1},
  };
  for (const auto &c : cases) {
    std::string out;
    bool date = c.code[0] == 'D';
    int status = date ? qci_iconv_date(c.external, c.code, out) : qci_iconv_time(c.external, c.code, out);
    EXPECT_EQ(status, c.status) << c.external << " " << c.code;
    EXPECT_EQ(out, c.internal ? std::string(c.internal) : c.external) << c.external << " " << c.code;
  }
}

TEST(QciDateCodes, EveryDayOfTheRangeReadsBackAsItself) {
  // Writing and reading back agree over the whole calendar, across the
  // reform year and the leap-year rules of both calendars.
  for (int64_t day = -718432; day <= 2933628; day += 97) {
    // The stride of 97 days samples the range and stops short of its last day, which the tables
    // above check.
    std::string text, back;
    // ASSERT ends the test at the first mismatch, so one calendar error doesn't repeat for
    // thousands of days.
    ASSERT_EQ(qci_oconv_date(std::to_string(day), kYmd, text), 0) << day;
    ASSERT_EQ(qci_iconv_date(text, kYmd, back), 0) << text;
    ASSERT_EQ(back, std::to_string(day)) << text;
  }
}

TEST(QciDateCodes, ParsesTheCodeSyntax) {
  QciDCode c;
  ASSERT_TRUE(qci_parse_dcode(kYmd, c));
  EXPECT_EQ(c.norder, 3);
  // The explicit length compares three letters without relying on a terminator.
  EXPECT_EQ(std::string(c.order, 3), "YMD");
  EXPECT_EQ(c.separator, '-');
  EXPECT_EQ(c.width[0], 4);
  EXPECT_EQ(c.width[2], 2);
  ASSERT_TRUE(qci_parse_dcode("XD2/E", c));
  EXPECT_TRUE(c.extended);
  EXPECT_TRUE(c.swap);
  EXPECT_EQ(c.year_digits, 2);
  // Refused here are an empty code, a wrong first letter, a second separator, a fourth order
  // letter, an unclosed bracket, text after the bracket and a fourth width.
  for (const char *bad : {"", "M", "D-/", "DYMDW", "D[4", "D[4]x", "D[1,2,3,4]"})
    EXPECT_FALSE(qci_parse_dcode(bad, c)) << bad;
}

}  // namespace
