// Time conversions, the dispatch of code chains and the families not yet
// built, element deletion, sleeping and the date @-variables.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "conv_support.h"
#include "velmora/nlstext.h"

using conv_test::Case;
using conv_test::check_in;
using conv_test::check_out;
using conv_test::ConvTest;
using conv_test::I;
using conv_test::O;

TEST_F(ConvTest, TimeOutput) {
  // 45296 is 12 * 3600 + 34 * 60 + 56, and 90000 is 25 hours, which wraps to 01:00 here. The code
  // is checked before the value: abc gives status 1 with the valid MT but 2 with MTHP.
  const Case cases[] = {
      {"45296", "MT", "12:34", 0},
      {"45296", "MTS", "12:34:56", 0},
      {"45296", "MTHS", "12:34:56PM", 0},
      {"0", "MTH", "12:00AM", 0},
      {"43200", "MTH", "12:00PM", 0},
      {"3600", "MTZ", "1:00", 0},
      {"-60", "MT", "-00:01", 0},
      {"45296", "MTPS", "PM12:34:56", 0},
      {"45296", "MTS.", "12.34.56", 0},
      {"45296", "MTS['h','m','s']", "12h34m56s", 0},
      {"45296", "TI", "12:34", 0},
      {"45296", "XMTS", "12:34:56", 0},
      {"45296", "mths", "12:34:56PM", 0},
      {"90000", "MTH", "01:00AM", 0},
      {"90000", "MT", "01:00", 0},
      {"45296", "MTHI", "12:34", 0},
      {"45296", "MTSL", "12:34:56", 0},
      {"12.7", "MT", "00:00", 0},
      {"abc", "MT", "abc", 1},
      {"", "MT", "", 1},
      {"abc", "MTHP", "abc", 2},
      {"abc", "MTSHL", "abc", 2},
      {"45296", "MTX", "45296", 2},
      {"45296", "MTS[x]", "45296", 2},
  };
  for (const Case &c : cases)
    check_out(c);
  // Called directly, an invalid code gives the value upper-cased unless L.
  std::string v = "abc", c1 = "MTHP", c2 = "MTLX";
  int32_t st = 0;
  // oconv hands back the received value on failure, which hides what time_oc itself returns. Only
  // a direct call shows the upper-casing.
  STR r1 = time_oc(STR{3, reinterpret_cast<unsigned char *>(v.data())},
                   STR{4, reinterpret_cast<unsigned char *>(c1.data())}, &st);
  EXPECT_EQ(rt_test::text(r1), "ABC");
  EXPECT_EQ(st, 2);
  STR r2 = time_oc(STR{3, reinterpret_cast<unsigned char *>(v.data())},
                   STR{4, reinterpret_cast<unsigned char *>(c2.data())}, &st);
  EXPECT_EQ(rt_test::text(r2), "abc");
  EXPECT_EQ(st, 2);
  // The wrap follows the account's own flavour, whatever flavour is in force.
  Flavor = FLAVOR_IDEAL;
  // With this flavour 25 hours are not wrapped, and MTH only takes 12 from the hour, hence
  // 13:00PM.
  VFlavor = FLAVOR_PICK;
  EXPECT_EQ(O("90000", "MT").text, "25:00");
  EXPECT_EQ(O("90000", "MTH").text, "13:00PM");
  velmora::ConvSettings s;
  // The setting brings the wrap back although VFlavor is still PICK: 90000 - 86400 = 3600, one
  // o'clock.
  s.pick_mt = 1;
  velmora::conv_set_settings(s);
  EXPECT_EQ(O("90000", "MT").text, "01:00");
}

TEST_F(ConvTest, TimeInput) {
  // 12 AM counts as hour 0, so 12:34AM is 34 * 60 = 2040. A fourth part is added as it stands:
  // 3723 + 4 = 3727. Blanks around the time are accepted, but one before PM is not.
  const Case cases[] = {
      {"12:34PM", "MT", "45240", 0},
      {"12:34AM", "MT", "2040", 0},
      {"12:34 PM", "MT", "", 1},
      {"1", "MT", "3600", 0},
      {"1:61", "MT", "", 1},
      {"1:2:3", "MT", "3723", 0},
      {"1:2:3:4", "MT", "3727", 0},
      {"1:2:3:4:5", "MT", "", 1},
      {"PM1:30", "MT", "48600", 0},
      {"PM1:30PM", "MT", "", 1},
      {"1:30P", "MT", "48600", 0},
      {" 13.05 ", "MT", "47100", 0},
      {"12:", "MT", "", 1},
      {"AM", "MT", "", 1},
      {"", "MT", "", 1},
      {"1:2", "MTSL", "", 2},
      {"1:2", "MTHP", "", 2},
      {"25:00", "MT", "3600", 0},
      {"1:30", "TI", "5400", 0},
      {"99999999999:1", "MT", "", 1},
  };
  for (const Case &c : cases)
    check_in(c);
  // The wrap on input depends on VFlavor as well: 25 * 3600 stays 90000, where the table above
  // expects 3600.
  VFlavor = FLAVOR_PICK;
  EXPECT_EQ(I("25:00", "MT").text, "90000");
  // STR takes a pointer to bytes that can be written, so the text is copied; the copy lives until
  // timeform has returned.
  auto form = [](const std::string &t) {
    std::string v = t;
    return timeform(STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(v.data())});
  };
  EXPECT_EQ(form("12:30"), 1);
  EXPECT_EQ(form("12:30 PM"), 0);
}

// Written with MTS and read back with plain MT, which shows that input takes the seconds without
// an S in the code.
TEST_F(ConvTest, TimeRoundTripOverEverySecondOfADay) {
  int failures = 0;
  // Stopping after five failures keeps a broken conversion from flooding the output with up to
  // 86400 messages.
  for (int32_t t = 0; t < 86400 && failures < 5; ++t) {
    std::string text = O(std::to_string(t), "MTS").text;
    auto back = I(text, "MT");
    if (back.status != 0 || back.text != std::to_string(t)) {
      ADD_FAILURE() << t << " -> " << text << " -> " << back.text;
      ++failures;
    }
  }
}

TEST_F(ConvTest, ChainsAndCodeSplitting) {
  // Codes run one after the other on the previous code's result.
  EXPECT_EQ(O("11693", "D4-~N").text, "01-05-2000");
  EXPECT_EQ(I("01/05/2000", "D~N").text, "11693");
  auto both = O("45296", "MTS~ECS");
  // The time holds no delimiter or control byte, so ECS passes it on unchanged.
  EXPECT_EQ(both.text, "12:34:56");
  EXPECT_EQ(both.status, 0);
  // A failing second code: OCONV returns the first code's result, ICONV empty.
  auto fail = O("11693", "D4-~MD2");
  // The text is that of D4- and not the original 11693, so the failing MD2 leaves the chain's
  // progress in place. MD2 fails on the value with status 1; MD2Q is itself invalid and gives 2.
  EXPECT_EQ(fail.text, "01-05-2000");
  EXPECT_EQ(fail.status, 1);
  fail = O("11693", "D4-~MD2Q");
  EXPECT_EQ(fail.text, "01-05-2000");
  EXPECT_EQ(fail.status, 2);
  auto ifail = I("1/5/2000", "D~Y");
  EXPECT_EQ(ifail.text, "");
  EXPECT_EQ(ifail.status, 2);
  // A value mark inside parentheses or quotes does not split the code.
  EXPECT_EQ(O("abc", "N(~Z)").status, 0);
  EXPECT_EQ(O("abc", "N\"~Z\"").status, 0);
  EXPECT_EQ(O("abc", "N'~Z'").status, 0);
  // Without protection the code is split and Z runs alone, which is invalid; status 2 is thus the
  // sign that a split took place.
  EXPECT_EQ(O("abc", "N~Z").status, 2);
  // Parentheses are counted: two are opened and one closed, so the mark is still inside. The
  // unmatched closing one in the next check protects nothing.
  EXPECT_EQ(O("abc", "N(()~Z").status, 0);
  EXPECT_EQ(O("abc", "N)~Z").status, 2);
  // Status 3 lets the chain go on; the chain ends with the last code's status.
  velmora::ConvSettings s;
  // With this setting 1X converts as day 1, 01-01-1968, with status 3. The 3 is still reported
  // after ECS has run.
  s.ocvdate = 1;
  velmora::conv_set_settings(s);
  auto doubt = O("1X", "D4-~ECS");
  EXPECT_EQ(doubt.text, "01-01-1968");
  EXPECT_EQ(doubt.status, 3);
  // MTS receives the date text, which is no number, and its status 1 replaces the earlier 3.
  EXPECT_EQ(O("1X", "D4-~MTS~D").status, 1);
}

TEST_F(ConvTest, CodesAndStatus) {
  auto empty_out = O("abc", "");
  EXPECT_EQ(empty_out.text, "abc");
  EXPECT_EQ(empty_out.status, 2);
  auto empty_in = I("abc", "");
  EXPECT_EQ(empty_in.text, "");
  EXPECT_EQ(empty_in.status, 2);
  // Apart from unknown letters, the list holds an X with no usable code after it, a cut-off E, ECS
  // with an extra letter, and a lone value mark that leaves only empty codes.
  for (const char *code : {"H2", "J", "K", "O", "V5", "XQ", "X", "Z", "ECSX", "E", "~"}) {
    auto o = O("abc", code);
    EXPECT_EQ(o.status, 2) << code;
    EXPECT_EQ(o.text, "abc") << code;
    auto i = I("abc", code);
    EXPECT_EQ(i.status, 2) << code;
    EXPECT_EQ(i.text, "") << code;
  }
  // An X in front of a date code is skipped, so XD2/ works like D2/.
  EXPECT_EQ(O("11693", "XD2/").text, "01/05/00");
  EXPECT_EQ(I("01/05/00", "XD2/").text, "11693");
  auto n = O("abc", "N");
  EXPECT_EQ(n.text, "abc");
  EXPECT_EQ(n.status, 0);
  EXPECT_EQ(I("abc", "NX").text, "abc");
  // ECS swaps delimiters and control bytes and leaves its input alone.
  std::string in = "\xFE\x1E\x1B\xFB\x1A";
  auto e = O(in, "ECS");
  // FE changes places with 1E, and FB with 1A, while 1B stays as it is. As this is a swap, ICONV
  // with the same code restores the input.
  EXPECT_EQ(e.text, std::string("\x1E\xFE\x1B\x1A\xFB"));
  EXPECT_EQ(in, "\xFE\x1E\x1B\xFB\x1A");
  EXPECT_EQ(I(e.text, "ecs").text, in);
}

TEST_F(ConvTest, FamiliesNotBuiltAnswerInvalidCode) {
  // MO is refused when it stands alone, whereas the byte rendering tests use it with 0C.
  for (const char *code : {"MO", "T", "U1234"}) {
    auto o = O("123", code);
    EXPECT_EQ(o.status, 2) << code;
    EXPECT_EQ(o.text, "123") << code;
    auto i = I("123", code);
    EXPECT_EQ(i.status, 2) << code;
    EXPECT_EQ(i.text, "") << code;
  }
}

TEST_F(ConvTest, ElementDeletion) {
  // One deletion: f, v and s give the field, value and subvalue, and a zero v or s means the whole
  // level above. x selects dyn_xdelete, which also removes a leading @ value that dyn_delete
  // leaves alone, as in A^@]X at 2,1.
  struct Del {
    const char *array;
    int32_t f, v, s;
    const char *expect;
    bool x;
  };
  const Del cases[] = {
      {"A^B^C", 2, 0, 0, "A^C", false},
      {"A^B^C", 1, 0, 0, "B^C", false},
      {"A^B^C", 3, 0, 0, "A^B", false},
      {"A^B^C", 4, 0, 0, "A^B^C", false},
      {"A^B]X]Y^C", 2, 2, 0, "A^B]Y^C", false},
      {"A^B]X^C", 2, 1, 0, "A^X^C", false},
      {"A^B]X|Z^C", 2, 2, 2, "A^B]X^C", false},
      {"A^@]X", 2, 1, 0, "A^@]X", false},
      {"A^@]X", 2, 1, 0, "A^X", true},
      {"A^B]@", 2, 2, 0, "A^B", false},
      {"@]X", 1, 1, 0, "@]X", false},
      {"@]X", 1, 1, 0, "X", true},
      {"A", 0, 0, 0, "A", false},
      {"", 1, 0, 0, "", false},
  };
  for (const Del &c : cases) {
    STR a = rt_test::heapm(c.array);
    STR r = c.x ? dyn_xdelete(a, c.f, c.v, c.s) : dyn_delete(a, c.f, c.v, c.s);
    EXPECT_EQ(rt_test::textm(r), c.expect) << c.array << " <" << c.f << "," << c.v << "," << c.s << ">";
    // Deletion works in place and returns the caller's own block. Freeing r.data therefore
    // releases the array, and freeing a.data as well would release it twice.
    EXPECT_EQ(r.data, a.data);
    KQfree(r.data);
  }
}

TEST_F(ConvTest, SleepAndDateVariables) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kqsleep(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kqsleep(1), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  // The bounds leave room for timer rounding below one second and for scheduling delay above it.
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::milliseconds(1500));

  int32_t day = 0, secs = 0;
  todaytime(&day, &secs);
  // Must run before the variables are read, because it stores the values that date_variables
  // points to.
  timeset();
  velmora::DateVariables v = velmora::date_variables();
  EXPECT_EQ(v.date->w0.dval, today());
  EXPECT_EQ(v.year4->w0.dval, thisyear());
  EXPECT_EQ(v.month->w0.dval, thismonth());
  // The checks below read the descriptor as a string, so the test stops here if it has another
  // type.
  ASSERT_EQ(v.year->type, VD_STRING);
  std::string yy(reinterpret_cast<char *>(v.year->w1.data), v.year->w0.len);
  int yn = thisyear() % 100;
  // The year has two digits with a leading zero: for 2005, yn is 5 and the text is 05.
  EXPECT_EQ(yy, std::string(1, static_cast<char>('0' + yn / 10)) + static_cast<char>('0' + yn % 10));
  EXPECT_GE(v.time->w0.dval, 0);
  EXPECT_LT(v.time->w0.dval, 86400);
  // @DATE agrees with the date conversions.
  auto text = O(std::to_string(static_cast<int>(v.date->w0.dval)), "D4-").text;
  char want[64];
  snprintf(want, sizeof want, "%02d-%02d-%04d", static_cast<int>(v.month->w0.dval),
           static_cast<int>(v.day->w0.dval), static_cast<int>(v.year4->w0.dval));
  EXPECT_EQ(text, want);
  timeset(); // releases the old values before storing the new ones
}

TEST_F(ConvTest, HookOfferMarksTheCall) {
  NLSon = 1;
  NLSlcmode = 1;
  // With these flags set, a conversion still gives its normal result but also moves a bit in
  // KQstatusflags: 16 to 17 for OCONV, 14 to 15 for ICONV.
  NLSHKflags = 0x40 | 0x10;
  KQstatusflags = 1u << 16;
  auto r = O("11693", "D4-");
  EXPECT_EQ(r.text, "01-05-2000");
  EXPECT_EQ(KQstatusflags, 1u << 17);
  KQstatusflags = 1u << 14;
  EXPECT_EQ(I("01-05-2000", "D4-").text, "11693");
  EXPECT_EQ(KQstatusflags, 1u << 15);
  // The fixture's reset leaves these four globals alone, so they are cleared here to keep later
  // tests unaffected.
  NLSon = 0;
  NLSlcmode = 0;
  NLSHKflags = 0;
  KQstatusflags = 0;
}

TEST_F(ConvTest, ArbitraryInputNeverBreaksTheContract) {
  // Values and single codes of random bytes (no value mark in the code):
  // every call returns, ICONV failures are empty, OCONV failures give back
  // the value.
  uint32_t seed = 12345;
  // The fixed seed and wrapping unsigned arithmetic repeat the same sequence on each run, so a
  // failure can be reproduced. Bits 16 to 23 are used because the low bits of such a generator
  // repeat quickly.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0xFF;
  };
  const char *prefixes[] = {"D", "MT", "XD", "D4", "DMY[", "MTS[", "TI", "N", "ECS", "D:"};
  for (int i = 0; i < 20000; ++i) {
    std::string value, code = prefixes[i % 10];
    // Lengths are 0 to 69 bytes for the value and 0 to 11 after the prefix, so empty values and
    // bare prefixes occur too.
    int vl = static_cast<int>(next() % 70), cl = static_cast<int>(next() % 12);
    for (int k = 0; k < vl; ++k)
      value += static_cast<char>(i % 3 == 0 ? "0123456789/:- APMJANDEC"[next() % 23] : next());
    // Odd rounds draw from letters and signs used in codes, to get past the first checks. Even
    // rounds use raw bytes up to FC, which leaves out the value mark FD.
    for (int k = 0; k < cl; ++k)
      code += static_cast<char>(i % 2 ? "DMYJWQNZEL[],'\"/-:0123AB"[next() % 25] : next() % 0xFD);
    for (char &c : code)
      if (c == '~') c = '!'; // '~' would stand for a value mark
    auto o = O(value, code);
    // The helper starts the status at -99, so this also catches a call that returns without
    // setting it.
    ASSERT_TRUE(o.status >= 0 && o.status <= 3);
    if (o.status == 1 || o.status == 2) {
      EXPECT_EQ(o.text, value);
    }
    auto in = I(value, code);
    ASSERT_TRUE(in.status >= 0 && in.status <= 3);
    if (in.status == 1 || in.status == 2) {
      EXPECT_EQ(in.text, "");
    }
  }
}
