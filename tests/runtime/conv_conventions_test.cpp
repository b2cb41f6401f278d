// The default conventions: built-in values, and their override by the "LOC"
// messages of the installed message catalogue. Each case runs in a child
// process with a home of its own, since the messages are read once per
// process.
#include <gtest/gtest.h>

#include <string>

#include "conv_support.h"
#include "test_home.h"

namespace {

using velmora::test::run_in_child;
using velmora::test::TestHome;

// Runs fn in a child after pointing the process at a home whose catalogue
// ends with the given LOC lines; the child's exit code is fn's failures.
int with_catalogue(const std::string &loc_lines, const std::function<int()> &fn) {
  TestHome home;
  if (!loc_lines.empty()) {
    std::string cat = velmora::test::TempDir::read(home.home() + "/msg.text");
    home.write_home_file("msg.text", cat + loc_lines);
  }
  return run_in_child([&] {
    kq_setlocale();
    return fn();
  });
}

int check(bool ok) {
  return ok ? 0 : 1;
}

std::string S(const char *p) {
  return p ? std::string(p) : std::string("<null>");
}

} // namespace

TEST(ConvConventions, DefaultsWithoutLocMessages) {
  int failures = with_catalogue("", [] {
    int f = 0;
    f += check(S(nlsconv.decimal_point) == ".");
    f += check(S(nlsconv.thousands_sep) == ",");
    f += check(S(nlsconv.currency_symbol) == "$");
    f += check(S(nlsconv.negative_sign) == "-");
    f += check(S(nlsconv.positive_sign).empty());
    f += check(S(nlsconv.grouping) == "\x03");
    f += check(nlsconv.p_sign_posn == '1' && nlsconv.n_sign_posn == '4');
    f += check(nlsconv.p_cs_precedes == '1' && nlsconv.p_sep_by_space == '0');
    f += check(velmora::european_date() == 0);
    f += check(velmora::reform_settings().year == 1582 && velmora::reform_settings().first_julian == 1584);
    f += check(conv_test::O("11693", "DMA").text == "JANUARY");
    f += check(conv_test::O("0", "MTH").text == "12:00AM");
    return f;
  });
  EXPECT_EQ(failures, 0);
}

TEST(ConvConventions, LocMessagesOverrideTheDefaults) {
  const std::string loc = "LOC0001 ,,nachm\n"
                          "LOC0002 Sonntag,Montag\n"
                          "LOC0003 Jan1,Feb2,Mar3,Apr4,May5\n"
                          "LOC0004 ,,,,,Ochse,\n"
                          "LOC0009 \n"
                          "LOC0011 (\n"
                          "LOC0016 EUR\n"
                          "LOC0019 ,\n"
                          "LOC0020 D2/\n";
  int failures = with_catalogue(loc, [] {
    int f = 0;
    f += check(S(nlsconv.decimal_point) == ",");
    f += check(S(nlsconv.currency_symbol) == "EUR");
    f += check(S(nlsconv.negative_sign) == "(");
    f += check(S(nlsconv.thousands_sep) == ",");
    f += check(nlsconv.p_sep_by_space == '\0');
    f += check(nlsconv.n_sign_posn == '4');
    const velmora::DateWords &w = velmora::default_date_words();
    f += check(w.bc.empty() && w.am.empty() && w.pm == "nachm");
    f += check(w.day_full[0] == "Sonntag" && w.day_full[1] == "Montag" && w.day_full[2] == "Tuesday");
    f += check(w.month_full[4] == "May5" && w.month_full[5] == "June");
    f += check(w.zodiac[0].empty() && w.zodiac[5] == "Ochse" && w.zodiac[6] == "TIGER");
    f += check(conv_test::O("1", "DMAL").text == "Jan1");
    f += check(conv_test::O("0", "DWAL").text == "Sonntag");
    f += check(conv_test::O("45296", "MTH").text == "12:34nachm");
    f += check(conv_test::I("5 jan 2000", "D").text == "11693");
    return f;
  });
  EXPECT_EQ(failures, 0);
}

TEST(ConvConventions, BeforeChristWordAlone) {
  int failures = with_catalogue("LOC0001 vC,\n", [] {
    const velmora::DateWords &w = velmora::default_date_words();
    return check(w.bc == "vC" && w.am == "AM" && w.pm == "PM");
  });
  EXPECT_EQ(failures, 0);
}
