// Exact decimal arithmetic and the multivalue reductions: the documented
// cases, and 10,000 random pairs checked against a decimal reference
// (Python's decimal module when python3 is installed; else the digests of
// its results stored in tests/runtime/data).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rt_helpers.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/numbers.h"
#include "velmora/vdesc.h"

namespace {

using rt_test::text;

STR S(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string dec(const std::string &a, const std::string &b, int op) {
  return text(STRdecarith(S(a), S(b), op));
}

TEST(DecimalArith, DocumentedCases) {
  struct Row {
    const char *a, *b;
    int op;
    const char *expect;
  } rows[] = {
      {"999999999999999999", "1", DEC_ADD, "1000000000000000000"},
      {"5", "-7", DEC_ADD, "-2"},
      {"7", "7", DEC_SUB, "0"},
      {"7", "2", DEC_DIV, "4"},
      {"-7", "2", DEC_DIV, "-4"},
      {"5", "3", DEC_DIV, "2"},
      {"5", "3", DEC_MOD, "2"},
      {"1", "3", DEC_DIV, "0"},
      {"-5", "3", DEC_MOD, "-2"},
      {"+0007", "-0003", DEC_MUL, "-21"},
      {"123456789012345678901234567890", "987654321098765432109876543210", DEC_MUL,
       "121932631137021795226185032733622923332237463801111263526900"},
      {"0", "-5", DEC_MUL, "0"},
      {"-9", "-9", DEC_DIV, "1"},
      {"9", "-9", DEC_DIV, "-1"},
      {"12", "5", 99, ""},
  };
  for (const Row &r : rows)
    EXPECT_EQ(dec(r.a, r.b, r.op), r.expect) << r.a << " " << r.op << " " << r.b;
}

TEST(DecimalArith, DivisionByZeroWarnsAndGivesZero) {
  for (int op : {DEC_DIV, DEC_MOD}) {
    warning(1); // a known number to see the division's warning replace
    EXPECT_EQ(dec("123456789", "0", op), "0");
    EXPECT_EQ(velmora::last_message_number(), 40016);
  }
}

TEST(DecimalArith, NumericStringRoutines) {
  EXPECT_EQ(STRnumcmp(S("-5"), S("3")), -1);
  EXPECT_EQ(STRnumcmp(S("+007"), S("7")), 0);
  EXPECT_EQ(STRnumcmp(S("-10"), S("-9")), -1);
  EXPECT_EQ(STRnumcmp(S("100"), S("99")), 1);
  EXPECT_EQ(STRdigcmp(S("123"), S("124")), -1);
  EXPECT_EQ(STRdigcmp(S("1000"), S("999")), 1);

  velmora::RuntimeTunables t;
  t.exactnumeric = 20;
  velmora::runtime_setup(t);
  EXPECT_EQ(STRisexact(S("00123")), 0);
  EXPECT_EQ(STRisexact(S("1.5")), 1);
  EXPECT_EQ(STRisexact(S("")), 1);
  EXPECT_EQ(STRisexact(S("123456789012345678901")), 1);
  t.exactnumeric = 1 << 30; // far beyond what the areas are built for: capped
  velmora::runtime_setup(t);
  EXPECT_EQ(KQexactdigits, EXACT_DIGITS_MAX);
  velmora::runtime_setup(velmora::RuntimeTunables{});
  EXPECT_EQ(STRisexact(S("00123")), 1);

  EXPECT_EQ(text(STRabs(S("-12"))), "12");
  EXPECT_EQ(text(STRnegate(S("-12"))), "12");
  std::string plus = "+12";
  EXPECT_EQ(text(STRnegate(S(plus))), "-12");
  // A text longer than the digit limit is negated whole.
  std::string longer(40, '7');
  EXPECT_EQ(text(STRnegate(S(longer))), "-" + longer);
}

TEST(DecimalArith, OperandsBeyondTheAreaAreHandledWhole) {
  std::string a(3000, '9'), one = "1";
  std::string sum = dec(a, one, DEC_ADD);
  EXPECT_EQ(sum, "1" + std::string(3000, '0'));
  EXPECT_EQ(dec(a, a, DEC_MUL).size(), 6000u);
  EXPECT_EQ(dec(a, a, DEC_DIV), "1");
}

// Operands of up to 38 digits divide as 128-bit integers, longer ones in
// limbs of 9 digits: the two ways agree (both operands scaled by 10^20 give
// the same quotient and the remainder scaled), and long quotients and
// remainders satisfy a = q * b + r with |r| < |b| by the independent
// multiplication and addition.
TEST(DecimalArith, LongDivisionAgreesWithShortDivisionAndMultiplication) {
  struct Row {
    const char *a, *b, *div, *mod;
  } rows[] = {
      // Beside the 38-digit and 9-digit limb boundaries; a one-limb divisor;
      // rounding that carries through every digit.
      {"99999999999999999999999999999999999999", "2", "50000000000000000000000000000000000000", "1"},
      {"999999999999999999999999999999999999999", "2", "500000000000000000000000000000000000000", "1"},
      {"-1000000000000000000000000000000000000000", "3", "-333333333333333333333333333333333333333", "-1"},
      {"1000000000000000000000000000000000000000", "999999999", "1000000001000000001000000001000", "1000"},
      {"5999999999999999999999999999999999999999", "6000000000000000000000000000000000000000", "1",
       "5999999999999999999999999999999999999999"},
      {"123456789012345678901234567890123456789012345678901234567", "-1000000000000000000000000000",
       "-123456789012345678901234567890", "123456789012345678901234567"},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(dec(r.a, r.b, DEC_DIV), r.div) << r.a << " / " << r.b;
    EXPECT_EQ(dec(r.a, r.b, DEC_MOD), r.mod) << r.a << " mod " << r.b;
  }

  std::mt19937_64 gen(57);
  auto number = [&](int max_digits) {
    std::string s(1 + gen() % static_cast<unsigned>(max_digits), '0');
    for (char &c : s)
      c = static_cast<char>('0' + gen() % 10);
    return s;
  };
  const std::string scale(20, '0');
  for (int i = 0; i < 2000; ++i) {
    std::string a = number(30), b = number(30);
    if (b.find_first_not_of('0') == std::string::npos) b = "7";
    if (gen() % 2) a = "-" + a;
    if (gen() % 2) b = "-" + b;
    const std::string mod = dec(a, b, DEC_MOD);
    EXPECT_EQ(dec(a + scale, b + scale, DEC_DIV), dec(a, b, DEC_DIV)) << a << " / " << b;
    EXPECT_EQ(dec(a + scale, b + scale, DEC_MOD), mod == "0" ? mod : mod + scale) << a << " mod " << b;
  }
  auto magnitude = [](const std::string &s) { return s[0] == '-' ? s.substr(1) : s; };
  for (int i = 0; i < 2000; ++i) {
    std::string a = number(120), b = number(60);
    if (b.find_first_not_of('0') == std::string::npos) b = "3";
    if (gen() % 2) a = "-" + a;
    if (gen() % 2) b = "-" + b;
    const std::string q = magnitude(dec(a, b, DEC_DIV)), r = dec(a, b, DEC_MOD);
    const std::string ma = dec(magnitude(a), "0", DEC_ADD), mb = dec(magnitude(b), "0", DEC_ADD),
                      mr = magnitude(r);
    EXPECT_LT(STRnumcmp(S(mr), S(mb)), 0) << a << " mod " << b;
    EXPECT_TRUE(r == "0" || (r[0] == '-') == (a[0] == '-')) << a << " mod " << b;
    // The quotient is rounded half up: truncated, it is one less when twice
    // the remainder reaches the divisor.
    const bool rounded_up = STRnumcmp(S(dec(mr, mr, DEC_ADD)), S(mb)) >= 0;
    const std::string truncated = rounded_up ? dec(q, "1", DEC_SUB) : q;
    EXPECT_EQ(dec(dec(truncated, mb, DEC_MUL), mr, DEC_ADD), ma) << a << " / " << b;
  }
}

// A fixed pseudo-random sequence (splitmix64), the same on every machine.
struct Random {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  std::string number() {
    std::string s;
    int len = 1 + below(below(4) == 0 ? 40 : 19);
    for (int i = 0; i < len; ++i)
      s += static_cast<char>('0' + below(10));
    if (below(8) == 0) s = "00" + s;
    if (below(2) == 0) s = "-" + s;
    return s;
  }
};

// FNV-1a over a chunk of result lines.
uint64_t fnv(const std::string &s, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s)
    h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(DecimalArith, RandomPairsAgreeWithDecimalReference) {
  constexpr int kPairs = 10000, kChunk = 100;
  Random rnd{20261214};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    std::string a = rnd.number(), b = rnd.number();
    if (i % 97 == 0) b = "0";
    if (i % 89 == 0) b = a[0] == '-' ? a.substr(1) : "-" + a;
    pairs.emplace_back(a, b);
  }
  msg_quiet = 1; // the zero divisors' warnings
  std::vector<std::string> ours;
  for (auto &[a, b] : pairs) {
    std::string line;
    for (int op : {DEC_ADD, DEC_SUB, DEC_MUL, DEC_DIV, DEC_MOD})
      line += (line.empty() ? "" : " ") + dec(a, b, op);
    ours.push_back(line);
  }

  const std::string data = std::string(VELMORA_SOURCE_DIR) + "/tests/runtime/data/";
  std::vector<uint64_t> digests;
  for (int c = 0; c < kPairs / kChunk; ++c) {
    uint64_t h = fnv("");
    for (int i = c * kChunk; i < (c + 1) * kChunk; ++i)
      h = fnv(ours[static_cast<size_t>(i)] + "\n", h);
    digests.push_back(h);
  }

  if (std::system("python3 -c 'import decimal' >/dev/null 2>&1") == 0) {
    char dir[] = "/tmp/decarithXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/pairs", out = std::string(dir) + "/results";
    {
      std::ofstream f(in);
      for (auto &[a, b] : pairs)
        f << a << " " << b << "\n";
    }
    const std::string cmd = "python3 " + data + "decarith_reference.py <" + in + " >" + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::string line;
    int i = 0, mismatches = 0;
    while (std::getline(f, line) && i < kPairs) {
      if (line != ours[static_cast<size_t>(i)] && ++mismatches <= 5)
        ADD_FAILURE() << pairs[static_cast<size_t>(i)].first << " " << pairs[static_cast<size_t>(i)].second
                      << "\n ours: " << ours[static_cast<size_t>(i)] << "\n ref:  " << line;
      ++i;
    }
    EXPECT_EQ(i, kPairs);
    EXPECT_EQ(mismatches, 0);
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
  }

  // The stored digests of the reference's results (checked whether or not
  // python3 is present, so that they stay right).
  std::ifstream stored(data + "decarith_digests.txt");
  ASSERT_TRUE(stored.good());
  std::string line;
  size_t c = 0;
  while (std::getline(stored, line)) {
    if (line.empty() || line[0] == '#') continue;
    ASSERT_LT(c, digests.size());
    EXPECT_EQ(std::stoull(line, nullptr, 16), digests[c]) << "chunk " << c;
    ++c;
  }
  EXPECT_EQ(c, digests.size());
  msg_quiet = 0;
}

TEST(MultivalueReduce, SumCountMinimumMaximum) {
  rt_test::Owned arr("1]2]3");
  int empty = 1;
  int32_t count = -1;
  STR exact{};
  EXPECT_EQ(mv_reduce(arr.s, &empty, MV_SUM, &exact, &count, 0, 0), 6.0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(mv_reduce(arr.s, &empty, MV_MINIMUM, &exact, &count, 0, 0), 1.0);
  EXPECT_EQ(mv_reduce(arr.s, &empty, MV_MAXIMUM, &exact, &count, 0, 0), 3.0);

  rt_test::Owned with_null("4]@]2.5");
  EXPECT_EQ(mv_reduce(with_null.s, &empty, MV_SUM, &exact, &count, 0, 0), 6.5);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mv_reduce(with_null.s, &empty, MV_COUNT, &exact, &count, 0, 0), 2.0);

  // Integer totals beyond 32 bits move on to a double.
  rt_test::Owned big("2000000000]2000000000]1");
  EXPECT_EQ(mv_reduce(big.s, &empty, MV_SUM, &exact, &count, 0, 0), 4000000001.0);

  int32_t iv = 0;
  double dv = 0;
  EXPECT_EQ(mv_minimum(arr.s, &iv, &dv, &empty, 0), 1);
  EXPECT_EQ(iv, 1);
  EXPECT_EQ(mv_maximum(with_null.s, &iv, &dv, &empty, 0), 0);
  EXPECT_EQ(dv, 4.0);

  rt_test::Owned words("b]a]c");
  EXPECT_EQ(text(mv_maximum_str(words.s, &empty)), "c");
  EXPECT_EQ(text(mv_minimum_str(words.s, &empty)), "a");
}

TEST(MultivalueReduce, ExactSumsInExactMode) {
  velmora::RuntimeTunables t;
  t.exactnumeric = 30;
  velmora::runtime_setup(t);
  rt_test::Owned arr("123456789012345678901]1]99999999999999999999");
  int empty = 1;
  int32_t count = 0;
  STR exact{};
  EXPECT_EQ(mv_reduce(arr.s, &empty, MV_SUM, &exact, &count, 0, 0), 0.0);
  EXPECT_EQ(text(exact), "223456789012345678901");
  EXPECT_EQ(mv_reduce(arr.s, &empty, MV_MAXIMUM, &exact, &count, 0, 0), 0.0);
  EXPECT_EQ(text(exact), "123456789012345678901");
  // With the double-only flag the sum stays a double.
  EXPECT_NEAR(mv_reduce(arr.s, &empty, MV_SUM, &exact, &count, 1, 0), 2.2345678901234568e20, 1e6);
  EXPECT_EQ(exact.length, 0);
  velmora::runtime_setup(velmora::RuntimeTunables{});
}

TEST(MultivalueReduce, NonNumericElement) {
  rt_test::Owned arr("5]x]7");
  int empty = 1;
  int32_t count = 0;
  STR exact{};
  // Outside SQL a non-number counts as 0.
  EXPECT_EQ(mv_reduce(arr.s, &empty, MV_SUM, &exact, &count, 0, 0), 12.0);
  EXPECT_EQ(count, 3);
  // In SQL it stops the reduction with the result so far.
  EXPECT_EQ(mv_reduce(arr.s, &empty, MV_SUM, &exact, &count, 0, 1), 5.0);
  EXPECT_EQ(count, 1);
}

} // namespace
