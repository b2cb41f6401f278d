// Day numbers, date output and date input through the exported OCONV and
// ICONV entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "conv_support.h"

using conv_test::Case;
using conv_test::check_in;
using conv_test::check_out;
using conv_test::ConvTest;
using conv_test::I;
using conv_test::O;

namespace {

// Checks the calendar arithmetic first, then output and input codes, and finally that one undoes
// the other. Day 0 is 31 December 1967 and 11693, used throughout, is 5 January 2000. Status 3
// marks a result given with a doubt, beside 0 for success, 1 for a bad value and 2 for a bad code.
// Flavor, date order, century window and settings are shared state, so the order of statements
// within a test matters.
std::string n(int64_t v) {
  return std::to_string(v);
}

} // namespace

TEST_F(ConvTest, CalendarDaysAndTheReform) {
  // Days -140608 and -140607 are neighbours, yet the date goes from 31 December 1582 to 11 January
  // 1583: the reform drops ten days there. Days -1 and -8 check that weekdays also work below
  // zero.
  const Case cases[] = {
      {"0", "D4-", "12-31-1967", 0},       {"1", "D4-", "01-01-1968", 0},
      {"60", "D4-", "02-29-1968", 0},      {"366", "D4-", "12-31-1968", 0},
      {"-365", "D4-", "12-31-1966", 0},    {"732", "D4-", "01-01-1970", 0},
      {"-140608", "D4-", "12-31-1582", 0}, {"-140607", "D4-", "01-11-1583", 0},
      {"-140695", "D4-", "10-05-1582", 0}, {"0", "DWA", "SUNDAY", 0},
      {"-1", "DWA", "SATURDAY", 0},        {"-8", "DWA", "SATURDAY", 0},
  };
  for (const Case &c : cases)
    check_out(c);
  EXPECT_EQ(leapyear(1900), 0);
  EXPECT_EQ(leapyear(2000), 1);
  EXPECT_EQ(leapyear(1500), 1);
  // Leap days are counted from the start of 1968: 1972 has the one of 1968 behind it, and 1964
  // gives -1.
  EXPECT_EQ(leapdays(1968), 0);
  EXPECT_EQ(leapdays(1972), 1);
  EXPECT_EQ(leapdays(1964), -1);
  int32_t doy = 0, year = 0;
  dayyear(-140607, &doy, &year);
  EXPECT_EQ(year, 1583);
  // The day of the year keeps its calendar number, so the first day of 1583 that exists is 11 and
  // not 1.
  EXPECT_EQ(doy, 11);
}

TEST_F(ConvTest, ProlepticGregorianWithKqd3Date) {
  setenv("_KQD3Date", "1", 1);
  // The variable takes effect through calendar_init, so the call is needed after setting it and
  // again after removing it.
  calendar_init();
  check_out({"-140695", "D4-", "10-15-1582", 0});
  check_out({"-140696", "D4-", "10-14-1582", 0});
  EXPECT_EQ(leapyear(1500), 0);
  check_in({"10-15-1582", "D4-", "-140695", 0});
  unsetenv("_KQD3Date");
  calendar_init();
  EXPECT_EQ(leapyear(1500), 1);
  check_in({"10-05-1582", "D4-", "-140695", 0});
}

TEST_F(ConvTest, DateOutputForms) {
  // Failures return the value unchanged. In 12:345 only the field after the colon is converted,
  // and day 345 of the leap year 1968 is 10 December. Weekdays run from Monday as 1 to Sunday as
  // 7. A missing closing bracket is accepted, but text after the bracket is not.
  const Case cases[] = {
      {"0", "D", "31 DEC 1967", 0},
      {"0", "D2/", "12/31/67", 0},
      {"0", "D2/E", "31/12/67", 0},
      {"1", "D4/MDY", "1/01/1968", 0},
      {"1", "D0", "01 JAN", 0},
      {"1", "DMA[3]", "JAN", 0},
      {"1", "DMAL[3]", "Jan", 0},
      {"1", "DMA", "JANUARY", 0},
      {"1", "DMB", "JAN", 0},
      {"60", "DJ", "60", 0},
      {"5", "DJ", "05", 0},
      {"60", "DJ[3]", "060", 0},
      {"11693", "D4-", "01-05-2000", 0},
      {"11693", "D2/", "01/05/00", 0},
      {"11693", "DQ", "1", 0},
      {"11693", "DW", "3", 0},
      {"0", "DW", "7", 0},
      {"11693", "DWA", "WEDNESDAY", 0},
      {"11693", "DWAL", "Wednesday", 0},
      {"11693", "DWB", "WED", 0},
      {"11693", "DY", "2000", 0},
      {"11693", "DYA", "DRAGON", 0},
      {"11693", "DNA", "HEISI12", 0},
      {"11693", "DMY[A,2]", "JANUARY 00", 0},
      {"11693", "D/MDY[Z,Z,2]", "1/ 5/00", 0},
      {"11693", "DMDY['m','d','y']", "1m05d2000y", 0},
      {"11693", "XD4-", "01-05-2000", 0},
      {"12:345", "D:1", "12:10 DEC 1968", 0},
      {"ABC", "D", "ABC", 1},
      {"", "D", "", 1},
      {"11693", "D2//", "11693", 2},
      {"11693", "DDDDDDD", "11693", 2},
      {"11693", "DLL", "11693", 2},
      {"11693", "DM2", "11693", 2},
      {"11693", "DMY[A,2", "JANUARY 00", 0},
      {"11693", "DMY[A,2]X", "11693", 2},
      {"11693", "DMY[Q]", "11693", 2},
  };
  for (const Case &c : cases)
    check_out(c);
  // A day of the year 0 shows its year as 1 with the before-Christ word.
  int64_t year0 = velmora::day_from_ymd(0, 6, 1);
  check_out({n(year0).c_str(), "D4-", "06-01-0001BC", 0});
  check_in({"06-01-0001BC", "D4-", n(year0).c_str(), 0});
}

TEST_F(ConvTest, DateOutputFlavoursAndSettings) {
  // This flavour pads the month to two digits and cuts DMB to two letters, against "1/01/1968" and
  // "JAN" in the table above.
  Flavor = FLAVOR_INFORMATION;
  check_out({"1", "D4/MDY", "01/01/1968", 0});
  check_out({"1", "DMB", "JA", 0});
  Flavor = FLAVOR_IDEAL;
  velmora::set_european_date(1);
  check_out({"0", "D2/", "31/12/67", 0});
  // E swaps the order in force, so with European dates on it gives month first.
  check_out({"0", "D2/E", "12/31/67", 0});
  velmora::set_european_date(0);
  // OCVDATE lets a value that begins like a number through with a doubt.
  velmora::ConvSettings s;
  s.ocvdate = 1;
  velmora::conv_set_settings(s);
  check_out({"1X", "D4-", "01-01-1968", 3});
  check_out({"X1", "D4-", "X1", 1});
  // The DATE.FORMAT text stands for a bare D.
  velmora::set_date_format_text("D4-");
  check_out({"1", "D", "01-01-1968", 0});
  // D2 already says how to format, so the default text is not used.
  check_out({"1", "D2", "01 JAN 68", 0});
  // DI hands over to date input in the PICK flavour.
  velmora::set_date_format_text("");
  Flavor = FLAVOR_PICK;
  check_out({"1/5/2000", "DI", "11693", 0});
}

TEST_F(ConvTest, DateInputForms) {
  const int32_t y = thisyear();
  // Digits alone are read by their count: eight as year, month and day, six with a short year,
  // seven as year and day of the year, so 2000001 is 1 January. Field letters such as DDMY change
  // that order. Month names need three letters. 30 February 2001 runs on to 2 March, day 12115,
  // with status 3, but day 32 fits no month and is refused.
  const Case cases[] = {
      {"1/5/2000", "D", "11693", 0},
      {"5 JAN 2000", "D", "11693", 0},
      {"JAN 5 2000", "D", "11693", 0},
      {"JANU 5 2000", "D", "11693", 0},
      {"january 5, 2000", "D", "11693", 0},
      {"20000105", "D", "11693", 0},
      {"000105", "D", "11693", 0},
      {"2000001", "D", "11689", 0},
      {"05-01-2000", "DDMY", "11693", 0},
      {"05012000", "DDMY", "11693", 0},
      {"2000/01/05", "D/YMD", "11693", 0},
      {"2000-01-05", "D-YMD[4,2,2]", "11693", 0},
      {"01-05-2000", "D4-", "11693", 0},
      {"X:1/5/2000", "D:1", "X:11693", 0},
      {"1/5/2000", "XD", "11693", 0},
      {"JA 5 2000", "D", "", 1},
      // A month name with two more numbers needs a code that places all
      // three (or none): one or two field letters cannot.
      {"5 JAN 2000", "DMY", "", 2},
      {"5 JAN 2000", "DM", "", 2},
      {"5 JAN 2000", "DYM", "", 2},
      {"5 JAN 2000", "DDMY", "11693", 0},
      {"5 JAN 2000", "D", "11693", 0},
      {"JAN 2000", "DMY", "11689", 0},
      {"1/5/2000/7", "D", "", 1},
      {"13/5/2000", "D", "", 1},
      {"1/0/2000", "D", "", 1},
      {"1/5/2000 !", "D", "", 1},
      {"", "D", "", 1},
      {"abcdefghij", "D", "", 1},
      {"1/5/2000", "DLL", "", 2},
      {"1/5/2000", "DDD", "", 2},
      {"1/5/2000", "DJ/", "", 2},
      {"1/5/2000", "H", "", 2},
      {"1/5", "DD", "", 2},
      {"1/5/2000", "DDM", "", 2},
      {"2/30/2001", "D", "12115", 3},
      {"2/32/2001", "D", "", 1},
  };
  for (const Case &c : cases)
    check_in(c);
  check_in({std::string(61, '1').c_str(), "D", "", 1});
  // Parts left out come from today.
  check_in({"5", "D", n(velmora::day_from_ymd(y, 5, 1)).c_str(), 0});
  check_in({"JAN 5", "D", n(velmora::day_from_ymd(y, 1, 5)).c_str(), 0});
  velmora::set_european_date(1);
  check_in({"1/5/2000", "D", "11810", 0});
  // In European order the single number is the day, and the month becomes January, not the current
  // one.
  check_in({"5", "D", n(velmora::day_from_ymd(y, 1, 5)).c_str(), 0});
  check_in({"1/5/2000", "DE", "11693", 0});
}

TEST_F(ConvTest, CenturyPivotAndLeapDays) {
  check_in({"1/5/29", "D", "22286", 0});
  EXPECT_EQ(O("22286", "D4-").text, "01-05-2029");
  // The default window runs from 1930 to 2029, so 29 and 30 fall a century apart.
  EXPECT_EQ(O(I("1/5/30", "D").text, "D4-").text, "01-05-1930");
  EXPECT_EQ(O(I("1/5/2029", "D").text, "D4-").text, "01-05-2029");
  // Moves the start of the window to 1950, so 49 now means 2049. The call returns the start year
  // it set.
  EXPECT_EQ(century_year(1950), 1950);
  EXPECT_EQ(O(I("1/5/49", "D").text, "D4-").text, "01-05-2049");
  EXPECT_EQ(O(I("1/5/50", "D").text, "D4-").text, "01-05-1950");
  // A small number counts relative to this year: 20 starts the window 80 years back, which leaves
  // 20 of its 100 years from this year on. Values that are neither this nor a usable year give -1.
  EXPECT_EQ(century_year(20), thisyear() - 80);
  EXPECT_EQ(century_year(500), -1);
  EXPECT_EQ(century_year(10000), -1);

  velmora::set_european_date(1);
  // 29 February 2001 runs on to 1 March with status 3. The PICK flavour below refuses such dates
  // outright.
  check_in({"29/2/2001", "D", "12114", 3});
  check_in({"29/2/2000", "D", "11748", 0});
  Flavor = FLAVOR_PICK;
  check_in({"29/2/2001", "D", "", 1});
  check_in({"30/2/2001", "D", "", 1});
}

TEST_F(ConvTest, PickDateForms) {
  velmora::ConvSettings s;
  s.pickdate = 1;
  velmora::conv_set_settings(s);
  velmora::set_european_date(1);
  const int32_t y = thisyear(), m = thismonth();
  // Here the number of digits decides. Six are day, month and year, four are day and month, three
  // a day of the year (032 is 1 February), and two a day of the current month. A single digit is
  // refused.
  check_in({"050100", "D", "11693", 0});
  check_in({"2000005", "D", "11693", 0});
  check_in({"5.1.2000", "D", "11693", 0});
  check_in({"5.1", "D", n(velmora::day_from_ymd(y, 1, 5)).c_str(), 0});
  check_in({"5.1.99", "D", n(velmora::day_from_ymd(1999, 1, 5)).c_str(), 0});
  check_in({"1.2.3.4", "D", "", 1});
  check_in({"07", "D", n(velmora::day_from_ymd(y, m, 7)).c_str(), 0});
  check_in({"032", "D", n(velmora::day_from_ymd(y, 2, 1)).c_str(), 0});
  check_in({"0502", "D", n(velmora::day_from_ymd(y, 2, 5)).c_str(), 0});
  check_in({"7", "D", "", 1});
}

TEST_F(ConvTest, DateRoundTripOverOneHundredThousandDays) {
  int failures = 0;
  // Covers roughly the years 1831 to 2104. Four-digit years keep the century window out of it, and
  // the loop stops after five failures so that a broken conversion does not flood the log.
  for (int32_t d = -50000; d <= 50000 && failures < 5; ++d) {
    std::string text = O(std::to_string(d), "D4").text;
    auto back = I(text, "D4");
    if (back.status != 0 || back.text != std::to_string(d)) {
      ADD_FAILURE() << d << " -> " << text << " -> " << back.text << " status " << back.status;
      ++failures;
    }
  }
}

TEST_F(ConvTest, DateFormCheck) {
  auto form = [](const std::string &t) {
    // The local copy keeps the bytes alive and writable while dateform reads them.
    std::string v = t;
    return dateform(STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(v.data())});
  };
  EXPECT_EQ(form("2000-01-05"), 1);
  EXPECT_EQ(form("2000/01/05"), 0);
  EXPECT_EQ(form("1/5/2000"), 1);
  // Stricter than date input, which accepts this date with status 3: a day that would have to run
  // on is not a date here.
  EXPECT_EQ(form("2/30/2001"), 0);
  EXPECT_EQ(form("nonsense"), 0);
}
