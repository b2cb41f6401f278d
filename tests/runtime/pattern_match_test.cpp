// Pattern matching: MATCH (STRmatches), MATCHFIELD (patmatch,
// patmatchfield), the second dialect, the "P" code, and patterns that would
// make a backtracking matcher run for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>

#include "conv_support.h"
#include "velmora/nlstext.h"
#include "velmora/strtext.h"

namespace {

// Patterns are written with ']' for a value mark.
std::string marks(std::string s) {
  // Replaces each ']' in a pattern, so these tables can't ask for a literal ']'. Subjects don't
  // pass through here and spell the mark as \xFD.
  for (char &c : s)
    if (c == ']') c = '\xFD';
  return s;
}

// The STR borrows the string's bytes without copying them, so the string must stay alive and
// unchanged for as long as the STR is used.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

int matches(const std::string &s, const std::string &pattern) {
  std::string p = marks(pattern);
  return STRmatches(view(s), view(p));
}

struct Field {
  int matched;
  std::string text;
};

// Mode 2 picks patmatchfield, which takes no mode; other modes are handed on to patmatch. matched
// starts at -1 so that a routine that leaves it unset can't pass for a 0 or a 1.
Field field_of(const std::string &s, const std::string &pattern, int element, int mode) {
  std::string p = marks(pattern);
  int matched = -1;
  STR r = mode == 2 ? patmatchfield(view(s), view(p), element, &matched)
                    : patmatch(view(s), view(p), element, &matched, mode);
  Field f{matched, rt_test::text(r)};
  KQfree(r.data);
  return f;
}

// Negation covers just the next digit of a literal run: against "~12", "32" matches because 3 is
// not 1 and 2 is 2, "31" fails on its second digit and "13" on its first. A count range may be
// written in either order, so "4-2N" takes "12" and refuses "12345".
TEST(Match, Table) {
  struct Row {
    const char *s, *pattern;
    int expect;
  } rows[] = {
      {"123", "3N", 1},
      {"12", "3N", 0},
      {"1234", "3N", 0},
      {"", "0N", 1},
      {"007", "0N", 1},
      {"ABC-", "3A'-'0N", 1},
      {"abc-12", "3A'-'0N", 1},
      {"abc-x", "3A'-'0N", 0},
      {"anything", "...", 1},
      {"", "...", 1},
      {"Axyz", "A...", 1},
      {"xyz", "A...", 0},
      {"12", "2-4N", 1},
      {"123", "2-4N", 1},
      {"1234", "2-4N", 1},
      {"1", "2-4N", 0},
      {"12345", "2-4N", 0},
      {"12", "4-2N", 1},
      {"12345", "4-2N", 0},
      {"abc", "~3N", 1},
      {"a1c", "~3N", 0},
      {"7", "1N]1A", 1},
      {"z", "1N]1A", 1},
      {"-", "1N]1A", 0},
      {"12", "12", 1},
      {"13", "12", 0},
      {"1.", "1.", 1},
      {"12", "1.", 0},
      {"1-2", "1-2", 1},
      {"ab", "2a", 1},
      {"AB12", "0A0N", 1},
      {"AB12x", "0A0N", 0},
      {"x'y", "1A'1A", 1},
      {"'ab'", "'''ab'''", 0},
      {"ab", "'ab", 1},
      {"'ab", "'ab", 1},
      {"32", "~12", 1},
      {"31", "~12", 0},
      {"13", "~12", 0},
      {"a", "~1N", 1},
      {"5", "~1N", 0},
      {"xb", "~'a'1A", 1},
      {"ab", "~'a'1A", 0},
      {"b", "~a", 1},
      {"a", "~a", 0},
      {"abc", "~3X", 1},
      {"abcd", "~3X", 0},
      {"", "~...", 1},
      {"a", "~...", 0},
      {"5", "~~1N", 0},
      {"a.b", "1A.1A", 1},
      {"a\x80", "1A\x80", 0},
      {"a", "1A\x80", 1},
      {"ABC", "3X", 1},
      {"a b", "1A1X1A", 1},
      {"...", "...", 1},
      {"1234567890", "10N", 1},
      {"x", "", 0},
      {"", "", 1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(matches(r.s, r.pattern), r.expect) << "'" << r.s << "' MATCHES '" << r.pattern << "'";
}

TEST(Match, SqlNull) {
  // A pattern that is the SQL null value matches any other string.
  EXPECT_EQ(matches("abc", "\x80"), 1);
  // The SQL null string skips the first alternative.
  EXPECT_EQ(matches("\x80", "1X"), 0);
  EXPECT_EQ(matches("\x80", "1X]1X"), 1);
}

// \xC3\xA9 is one character in UTF-8 but two bytes: with NLSon set, the four-byte subject
// satisfies "2X" and fails "4X". That character does not count as a letter for A.
TEST(Match, NlsModeCountsCharacters) {
  NLSon = 1;
  EXPECT_EQ(matches("\xC3\xA9\xC3\xA9", "2X"), 1);
  EXPECT_EQ(matches("\xC3\xA9\xC3\xA9", "4X"), 0);
  EXPECT_EQ(matches("a\xC3\xA9", "1A1X"), 1);
  EXPECT_EQ(matches("\xC3\xA9", "1A"), 0);
  // NLSon is global, so it goes back to 0 for the tests that count bytes. The checks above are
  // EXPECT, which carry on after a failure, so this line is still reached.
  NLSon = 0;
}

// Element numbers start at 1. Element 0 or one past the last gives an empty text while matched
// stays 1; a failed match gives an empty text and 0.
TEST(MatchField, ElementTexts) {
  struct Row {
    const char *s, *pattern;
    // Mode 0 is the greedy patmatch, mode 2 the shortest-first patmatchfield. With "...'.'..." on
    // "a.b.c", mode 0 splits into "a.b", "." and "c", and mode 2 into "a", "." and "b.c".
    int element, mode;
    int matched;
    const char *text;
  } rows[] = {
      {"AB123", "0A0N", 1, 0, 1, "AB"},
      {"AB123", "0A0N", 2, 0, 1, "123"},
      {"AB123", "0A0N", 3, 0, 1, ""},
      {"AB123", "0A0N", 0, 0, 1, ""},
      {"AB123", "0A0N", 1, 2, 1, "AB"},
      {"AB123", "1A", 1, 0, 0, ""},
      // Greedy: the first "..." takes all it can; shortest-first: the least.
      {"a.b.c", "...'.'...", 1, 0, 1, "a.b"},
      {"a.b.c", "...'.'...", 3, 0, 1, "c"},
      {"a.b.c", "...'.'...", 1, 2, 1, "a"},
      {"a.b.c", "...'.'...", 3, 2, 1, "b.c"},
      {"abc-12", "3A'-'0N", 2, 0, 1, "-"},
      // A literal digit run is one element a digit.
      {"x12.", "1A12.", 3, 0, 1, "2"},
      {"x12.", "1A12.", 4, 0, 1, "."},
      {"abc-12", "3A~'x'0N", 2, 0, 1, "-"},
      // The elements of the alternative that matched are numbered from 1.
      {"x7", "1N]1A1N", 2, 0, 1, "7"},
  };
  for (const Row &r : rows) {
    Field f = field_of(r.s, r.pattern, r.element, r.mode);
    EXPECT_EQ(f.matched, r.matched) << r.s << " " << r.pattern << " " << r.element << " mode " << r.mode;
    EXPECT_EQ(f.text, r.text) << r.s << " " << r.pattern << " " << r.element << " mode " << r.mode;
  }
}

// Runs patmatch in mode 1. Here a value mark, '}' and " OR " each separate alternatives, and an
// unclosed quote such as "'ab" fails on "ab", where the MATCH table accepts it.
TEST(MatchField, SecondDialect) {
  struct Row {
    const char *s, *pattern;
    int element;
    int matched;
    const char *text;
  } rows[] = {
      {"AB123", "0A0N", 1, 1, "AB"},
      {"AB123", "0A0N", 2, 1, "123"},
      {"ab-cd", "2A-2A", 2, 1, "-"},
      {"ab", "2N}2A", 1, 1, "ab"},
      {"ab", "2N OR 2A", 1, 1, "ab"},
      {"ab", "2N]2A", 1, 1, "ab"},
      {"abc", "2-1A", 1, 0, ""},
      {"ab", "2-1A", 1, 1, "ab"},
      // X runs and "..." take the fewest characters first.
      {"abcd", "0X0X", 1, 1, ""},
      {"abcd", "...cd", 1, 1, "ab"},
      {"1\xFD"
       "2",
       "3N", 1, 1,
       "1\xFD"
       "2"},
      {"ab", "'ab", 1, 0, ""},
      {"ab", "'ab'", 1, 1, "ab"},
  };
  for (const Row &r : rows) {
    Field f = field_of(r.s, r.pattern, r.element, 1);
    EXPECT_EQ(f.matched, r.matched) << r.s << " " << r.pattern << " " << r.element;
    EXPECT_EQ(f.text, r.text) << r.s << " " << r.pattern << " " << r.element;
  }
}

TEST(Match, OverLongPatternIsRefused) {
  std::string s(10, 'a');
  std::string p(MATCH_PATTERN_MAX + 1, '.');
  EXPECT_EQ(STRmatches(view(s), view(p)), 0);
  int matched = -1;
  STR r = patmatch(view(s), view(p), 1, &matched, 0);
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(r.length, 0);
  KQfree(r.data);
  // The longest accepted pattern is matched whole.
  std::string longest(MATCH_PATTERN_MAX, 'a');
  // Subject and pattern are the same text, so a pattern cut short by one letter would leave a
  // subject character over and fail.
  EXPECT_EQ(STRmatches(view(longest), view(longest)), 1);
}

TEST(Match, HeavyBacktrackingFinishesQuickly) {
  // With 10240 equal characters and several open-ended runs, a matcher that tried the splits one
  // by one would need steps that grow with a power of the length. The missing 'b' or digit would
  // force it through them all.
  const std::string s(10 * 1024, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(matches(s, "0X0X0X0X0X0X0X0X0X0X'b'"), 0);
  EXPECT_EQ(matches(s, "...a...a...a...a...b"), 0);
  EXPECT_EQ(matches(s, "0A0A0A0A0A0A0A0A1N"), 0);
  EXPECT_EQ(matches(s + "b", "0X0X0X0X0X0X0X0X0X0X'b'"), 1);
  Field f = field_of(s + "b", "0X0X0X0X'b'", 1, 0);
  EXPECT_EQ(f.text.size(), s.size());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(ms.count(), 2000);
}

// Runs of any length over long values, their edges on both sides of every
// 64-character boundary, beside the same patterns as regular expressions.
TEST(Match, LongRunsAgreeWithRegularExpressions) {
  struct Row {
    const char *pattern, *regex;
    int mode; // -1 MATCH, 1 the second dialect's MATCHFIELD
  } rows[] = {
      {"0A0N", "[A-Za-z]*[0-9]*", -1},
      {"0A0A0A0N", "[A-Za-z]*[0-9]*", -1},
      {"0N0A'-'0X", "[0-9]*[A-Za-z]*-.*", -1},
      {"~0A0N", "[^A-Za-z]*[0-9]*", -1},
      {"0A~0N", "[A-Za-z]*[^0-9]*", -1},
      {"1A0N1A", "[A-Za-z][0-9]*[A-Za-z]", -1},
      {"0N0A", "[0-9]*[A-Za-z]*", 1},
  };
  // The fixed seed gives the same strings on each run, so a mismatch can be repeated.
  std::mt19937 gen(7);
  // One lower-case letter, one upper-case letter, one digit and one other character. The array
  // also holds the closing NUL, so the index below is taken modulo 4, not modulo the array's size.
  const char alphabet[] = "aZ5-";
  for (int round = 0; round < 400; ++round) {
    // Now and then longer than the stretch a class is worked out in.
    const std::size_t length = 1 + gen() % (round % 8 == 0 ? 2500 : 300);
    // Long stretches of one kind of character, so that runs span words.
    std::string s;
    while (s.size() < length)
      s.append(1 + gen() % 90, alphabet[gen() % 4]);
    s.resize(length);
    for (const Row &row : rows) {
      const bool expect = std::regex_match(s, std::regex(row.regex));
      const int got = row.mode < 0 ? matches(s, row.pattern) : field_of(s, row.pattern, 0, row.mode).matched;
      ASSERT_EQ(got, expect ? 1 : 0) << row.pattern << " on " << s;
    }
  }
}

TEST(Match, PatternCode) {
  const conv_test::Case rows[] = {
      {"123", "P(3N)", "123", 0},    {"12", "P(3N)", "", 0},       {"ab", "P(3N);(2A)", "ab", 0},
      {"ab", "P(3N)/(2A)", "ab", 0}, {"ab", "P(3N)(2A)", "ab", 0}, {"a(", "P(1A'(')", "a(", 0},
      {"ab", "P3N", "ab", 2},        {"ab", "P(3N", "ab", 2},      {"ab", "P(3N)x(2A)", "ab", 2},
      {"ab", "P('ab)", "ab", 2},
  };
  for (const conv_test::Case &c : rows) {
    conv_test::check_out(c);
    // The same rows run in the input direction. A value that fails the pattern has status 0 and an
    // empty text both ways; a malformed code has status 2 and gives the value back on output but
    // an empty text on input.
    conv_test::check_in({c.value, c.code, c.status == 0 ? c.expect : "", c.status});
  }
}

} // namespace
