// Sort and value comparison, quantified multivalue comparison, INDEX and
// running programs from argument lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "conv_support.h"
#include "velmora/dynarray.h"
#include "velmora/file_services.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/sortcmp.h"

namespace {

STR S(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

TEST(SortCompare, JustifiedOrders) {
  struct Row {
    const char *a, *b;
    int j, expect;
  } rows[] = {
      {"9", "10", 1, -1},   {"A2", "A10", 1, -1},   {"-5", "3", 1, -1},      {"-10", "-9", 1, -1},
      {"007", "7", 1, 0},   {"abc", "abd", 1, -1},  {"+5", "5", 1, 0},       {"10", "9", 0, -1},
      {"zz", "aaa", 2, -1}, {"ab", "aa", 2, 1},     {"", "a", 1, -1},        {"", "", 2, 0},
      {"a1b", "a1", 1, 1},  {"x-3", "x-20", 1, -1}, {"-10a", "-10b", 1, -1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(comp(S(r.a), S(r.b), r.j), r.expect) << r.a << " " << r.b << " " << r.j;
}

class ValueCompare : public conv_test::ConvTest {};

TEST_F(ValueCompare, NumericOrTextAndTolerance) {
  EXPECT_EQ(compare(S("10"), S("9.5"), 0), 1);
  EXPECT_EQ(compare(S("1.0"), S("1"), 0), 0);
  EXPECT_EQ(compare(S("-3"), S("2"), 0), -1);
  EXPECT_EQ(compare(S("abc"), S("1"), 0), STRcmp(S("abc"), S("1")));
  // An empty value against a number: text order in mode 0.
  EXPECT_LT(compare(S(""), S("0"), 0), 0);
  // Printed forms at the output precision.
  EXPECT_NE(compare(S("0.30000001"), S("0.3"), 0), 0);
  EXPECT_EQ(compare(S("0.30000001"), S("0.3"), COMPARE_PRINTED), 0);
  // A tolerance that takes differences below 2^-20 as equal (WIDE0 holds
  // the exponent as it stands in the high word of a double).
  velmora::ConvSettings s;
  s.wide0 = (1023 - 20) << 20;
  velmora::conv_set_settings(s);
  EXPECT_EQ(compare(S("1.0000001"), S("1"), 0), 0);
  EXPECT_EQ(compare(S("1.001"), S("1"), 0), 1);
  // The configuration's own tolerance (about 2.9e-11) keeps distinct
  // numbers apart and joins those that differ in their last bits.
  s.wide0 = 0x3dc00000;
  velmora::conv_set_settings(s);
  EXPECT_EQ(compare(S("1.5"), S("2.5"), 0), -1);
  EXPECT_EQ(compare(S("0.30000000000000004"), S("0.3"), 0), 0);
  velmora::conv_set_settings(velmora::ConvSettings{});
}

TEST_F(ValueCompare, ShortIntegersOrderAsTheNumbersTheyRead) {
  struct Row {
    const char *a, *b;
    int expect;
  } rows[] = {
      {"7", "007", 0},          {"-5", "3", -1},          {"12", "9", 1},          {"-12", "-9", -1},
      {"-0", "0", 0},           {"999999999", "1000000000", -1}, {"+5", "5", 0},  {"5", "5.0", 0},
      {"1-", "1", STRcmp(S("1-"), S("1")) < 0 ? -1 : 1}, {"-", "1", STRcmp(S("-"), S("1")) < 0 ? -1 : 1},
  };
  for (const Row &r : rows) {
    const int c = compare(S(r.a), S(r.b), 0);
    EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, r.expect) << r.a << " " << r.b;
  }
}

TEST(SortCompare, QuantifiedMultivalue) {
  rt_test::Owned a("1]5]9"), b("4]6"), with_null("1]@"), four("4");
  int unknown = -1;
  MVQUANT any_gt{MVQ_GT, MVQ_ANY}, all_gt{MVQ_GT, MVQ_ALL}, all_lt{MVQ_LT, MVQ_ALL}, all_le{MVQ_LE, MVQ_ALL};
  EXPECT_EQ(mvquantcompare(comp, a.s, b.s, &any_gt, 0, &unknown, 1), 1);
  EXPECT_EQ(mvquantcompare(comp, a.s, b.s, &all_gt, 0, &unknown, 1), 0);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(mvquantcompare(comp, four.s, b.s, &all_le, 0, &unknown, 1), 1);
  // A null element makes a result that is not true unknown.
  EXPECT_EQ(mvquantcompare(comp, with_null.s, b.s, &all_lt, 0, &unknown, 1), 0);
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(mvquantcompare(comp, with_null.s, four.s, &any_gt, 0, &unknown, 1), 0);
  EXPECT_EQ(unknown, 1);
  // The whole-a flag compares a as one element.
  MVQUANT any_eq{MVQ_EQ, MVQ_ANY};
  EXPECT_EQ(mvquantcompare(comp, a.s, a.s, &any_eq, 1, &unknown, 0), 0);
  EXPECT_EQ(mvquantcompare(comp, a.s, a.s, &any_eq, 0, &unknown, 0), 1);
}

TEST(SubstringIndex, Occurrences) {
  EXPECT_EQ(sindex(S("abcabc"), S("ab"), 2), 4);
  EXPECT_EQ(sindex(S("aaaa"), S("aa"), 2), 3);
  EXPECT_EQ(sindexv(S("aaaa"), S("aa"), 2), 2);
  EXPECT_EQ(sindex(S("abc"), S(""), 1), 1);
  EXPECT_EQ(sindex(S("abc"), S("x"), 1), 0);
  EXPECT_EQ(sindex(S("abc"), S("b"), 0), 0);
  EXPECT_EQ(sindex(S("a"), S("abc"), 1), 0);
  EXPECT_EQ(sindex(STR{3, nullptr}, S("a"), 1), 0);
  EXPECT_EQ(sindexb(S("abcabc"), S("c"), 2), 6);
  const int saved = NLSon;
  NLSon = 1;
  const std::string two_byte = "\xC3\xA9";
  EXPECT_EQ(sindex(S(two_byte + "b"), S("b"), 1), 2);
  EXPECT_EQ(sindex(S("\xE2\x82\xAC" + two_byte + "xb"), S("b"), 1), 4);
  EXPECT_EQ(sindexv(S(two_byte + two_byte + two_byte), S(two_byte + two_byte), 2), 2);
  EXPECT_EQ(sindexb(S(two_byte + "b"), S("b"), 1), 3);
  NLSon = saved;
}

TEST(CommandCall, RunsProgramsFromArgumentVectors) {
  EXPECT_EQ(callunix("/bin/sh", "sh", "-c", "exit 7", static_cast<char *>(nullptr)), 7);
  EXPECT_EQ(callunix("true", "true", static_cast<char *>(nullptr)), 0);
  // An argument with shell syntax reaches the program as it stands.
  char dir[] = "/tmp/callunixXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/marker";
  const std::string arg = std::string(dir) + "/x; touch " + marker;
  char *argv[] = {const_cast<char *>("touch"), const_cast<char *>(arg.c_str()), nullptr};
  EXPECT_EQ(callunixArgv("touch", argv), 1); // no such folder "x; touch ..."
  EXPECT_FALSE(std::ifstream(marker).good());
  std::remove(marker.c_str());
  EXPECT_EQ(callunix_nls("/bin/sh", "sh", "-c", "exit 3", static_cast<char *>(nullptr)), 3);
  // With NLS on and an operating-system map set, the mapped copies are run.
  const int saved_nls = NLSon;
  void *saved_map = NLSos_opmap;
  void *utf8_in = nullptr, *utf8_out = nullptr;
  uint32_t utf8_sum = 0;
  ASSERT_EQ(NLSfindmap(4, "UTF8", &utf8_in, &utf8_out, &utf8_sum), 0);
  NLSon = 1;
  NLSos_opmap = utf8_out;
  EXPECT_EQ(callunix_nls("/bin/sh", "sh", "-c", "exit 4", static_cast<char *>(nullptr)), 4);
  NLSon = saved_nls;
  NLSos_opmap = saved_map;
  // A program that cannot start: no exit code (or the 127 of a child whose
  // exec failed, where the spawn reports failures that way).
  const int missing = callunix("/nonexistent/program", "x", static_cast<char *>(nullptr));
  EXPECT_TRUE(missing == -1 || missing == 127) << missing;
  rmdir(dir);
}

} // namespace
