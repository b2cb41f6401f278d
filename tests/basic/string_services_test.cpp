// The string services through their routines: FIELDSTORE in both forms,
// EREPLACE (change), the table-driven conversion (with malformed tables
// that must stay inside their inputs and the 1,023-byte result), FOLD,
// STR and ALPHA.
#include "velmora/kqstr.h"
#include "velmora/nlstext.h"
#include "velmora/string_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A routine's result as text, freed.
std::string take(STR s) {
  std::string out(reinterpret_cast<const char *>(s.data), s.length > 0 ? static_cast<size_t>(s.length) : 0);
  KQfree(s.data);
  return out;
}

// FIELDSTORE hands its buffer over: the test gives it a KQmalloc copy.
std::string store(bool alt, const std::string &s, const std::string &delim, int start, int count,
                  const std::string &x) {
  auto *b = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (!s.empty()) std::memcpy(b, s.data(), s.size());
  STR in{static_cast<int32_t>(s.size()), b};
  return take(alt ? fieldstore_alt(in, str(delim), start, count, str(x))
                  : fieldstore(in, str(delim), start, count, str(x)));
}

const std::string FM = "\xFE";

struct NlsOn {
  int saved = NLSon;
  NlsOn() { NLSon = 1; }
  ~NlsOn() { NLSon = saved; }
};

} // namespace

TEST(Fieldstore, BothFormsFollowTheirRules) {
  struct Case {
    std::string s;
    int start, count;
    std::string x, plain, alt;
  } cases[] = {
      {"a.b.c.d", 2, 1, "X", "a.X.c.d", "a.X.c.d"},
      {"a.b.c.d", 2, 2, "X", "a.X..d", "a.X.c.d"},
      {"a.b.c.d", 2, 2, "X.Y.Z", "a.X.Y.d", "a.X.Y.d"},
      {"a.b.c.d", 2, 0, "X", "a.X.b.c.d", "a.X.b.c.d"},
      {"a.b.c.d", 2, -2, "X.Y.Z", "a.X.Y.Z.d", "a.X.Y.Z.d"},
      {"a.b.c.d", 6, 1, "X", "a.b.c.d..X", "a.b.c.d..X"},
      {"a.b.c.d", 1, 5, "X", "X....", "X.b.c.d"},
      {"a.b.c.d", -2, 1, "X", "X.b.c.d", "a.X.c.d"},
      {"a.b.c.d", -2, -1, "X", "X.b.c.d", "a.c.d"},
      {"a.b.c.d", -4, -1, "X", "X.b.c.d", "a.b.c."},
      {"a.b.c.d", -5, -1, "X", "X.b.c.d", "a.b.c.d"},
      {"a.b.c.d", -6, -1, "X", "X.b.c.d", "a.b.c.d."},
      {"", 3, 1, "X", "..X", "..X"},
      {"a,b,c", 2, 1, "X", "a,X,c", "a,X,c"},
      {"a,b,c", 2, 0, "X", "a,X,b,c", "a,X,b,c"},
      {"a", 3, 1, "X", "a,,X", "a,,X"},
      {"a", 3, 0, "X", "a,,X", "a,,X"},
      {"a,b,c", 2, -1, "X,Y", "a,X,Y,c", "a,X,Y,c"},
      {"a,b,c", -3, -1, "X", "X,b,c", "a,b,"},
      {"a", -2, -1, "X", "X", "a"},
      {"a", -4, -1, "X", "X", "a,,"},
      {"a,b,c", 2, 2, "", "a,,", "a,,c"},
  };
  for (const Case &c : cases) {
    const std::string d = c.s.find(',') != std::string::npos || c.s == "a" ? "," : ".";
    EXPECT_EQ(store(false, c.s, d, c.start, c.count, c.x), c.plain) << c.s << " " << c.start << "," << c.count;
    EXPECT_EQ(store(true, c.s, d, c.start, c.count, c.x), c.alt) << c.s << " " << c.start << "," << c.count;
  }
  // The plain form of a,b,c with count 2 and X gives two fields, X and an
  // empty one.
  EXPECT_EQ(store(false, "a,b,c", ",", 2, 2, "X"), "a,X,");
  EXPECT_EQ(store(true, "a,b,c", ",", 2, 2, "X"), "a,X,c");
  // An empty delimiter leaves the text as it is.
  EXPECT_EQ(store(false, "a,b", "", 1, 1, "X"), "a,b");
}

TEST(Fieldstore, WithNlsOnOnlyWholeCharactersAreDelimitersAndTheWholeArgumentIsAdded) {
  NlsOn nls;
  const std::string e = "\xC3\xA9";       // the delimiter character
  const std::string inner = "\xC3\xA8";   // shares e's lead byte
  EXPECT_EQ(store(false, "a" + e + "b" + inner + "c", e + "+", 2, 1, "X"), "a" + e + "X");
  EXPECT_EQ(store(false, "a", e + "+", 3, 1, "X"), "a" + e + "+" + e + "+X");
  EXPECT_EQ(store(false, "a" + e + "b", e + "+", 1, 0, "X"), "X" + e + "+a" + e + "b");
}

TEST(Fieldstore, GrowsAndShrinksTheBufferItWasGiven) {
  std::string s;
  auto *b = static_cast<unsigned char *>(KQmalloc(0));
  STR cur{0, b};
  for (int i = 1; i <= 200; ++i)
    cur = fieldstore(cur, str(","), i, 1, str("field" + std::to_string(i)));
  std::string all = take(cur);
  EXPECT_EQ(all.substr(0, 13), "field1,field2");
  EXPECT_EQ(std::count(all.begin(), all.end(), ','), 199);
}

TEST(Change, ReplacesNonOverlappingOccurrences) {
  struct Case {
    std::string s, search, rep;
    int occurrences, first, prefix;
    std::string out;
  } cases[] = {
      {"aXbXcX", "X", "-", 0, 1, 0, "a-b-c-"},
      {"aXbXcX", "X", "-", 2, 2, 0, "aXb-c-"},
      {"abc", "", "Z", 0, 1, 0, "abc"},
      {"abc", "", "Z", 0, 1, 1, "Zabc"},
      {"aaaa", "aa", "b", 0, 1, 0, "bb"},
      {"aXbXcXd", "X", "--", 1, 1, 0, "a--bXcXd"},
      {"aXbXcXd", "X", "--", 0, 5, 0, "aXbXcXd"},
      {"", "X", "-", 0, 1, 0, ""},
      {"abab", "ab", "", 0, -3, 0, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(take(change(str(c.s), str(c.search), str(c.rep), c.occurrences, c.first, c.prefix)), c.out)
        << c.s << " " << c.search;
}

TEST(Bconvert, TheDocumentedTablesConvert) {
  const std::string esc_to_tilde = "\x1B\xFDT~";
  EXPECT_EQ(take(bconvert_str(str("a\x1B" "b\x1B"), str(esc_to_tilde))), "a~b~");
  const std::string ab_to_x = std::string("a\xFD" "C2") + FM + "b\xFDTx";
  EXPECT_EQ(take(bconvert_str(str("ab"), str(ab_to_x))), "x");
  EXPECT_EQ(take(bconvert_str(str("ac"), str(ab_to_x))), "ac");
  EXPECT_EQ(take(bconvert_str(str(""), str(ab_to_x))), "");
  // D copies the matched byte and the next ones; F keeps only ASCII; R
  // skips; K skips to its byte; the text mark matches any byte.
  EXPECT_EQ(take(bconvert_str(str("xabcd"), str("x\xFD" "D2"))), "xabcd");
  EXPECT_EQ(take(bconvert_str(str("xab"), str("x\xFDR1"))), "b");
  EXPECT_EQ(take(bconvert_str(str("x\xC3\xA9y"), str("x\xFDR2F"))), "xy");
  EXPECT_EQ(take(bconvert_str(str("<tag>text"), str("<\xFDK>"))), "text");
  EXPECT_EQ(take(bconvert_str(str("<open"), str("<\xFDK>"))), "");
  EXPECT_EQ(take(bconvert_str(str("ab"), str("\xFB\xFDT*"))), "**");
  // Both texts end at their first byte 0.
  EXPECT_EQ(take(bconvert_str(str(std::string("a\x1B\0\x1B", 4)), str(esc_to_tilde))), "a~");
}

TEST(Bconvert, OutputThatWouldReach1024BytesIsCutBackToItsSegment) {
  // Every byte becomes four: 255 bytes give 1020, the 256th segment would
  // reach 1024 and is taken back.
  const std::string table = "\xFB\xFDTabcd";
  const std::string out = take(bconvert_str(str(std::string(300, 'z')), str(table)));
  EXPECT_EQ(out.size(), 1020u);
  // Copied bytes count too.
  EXPECT_EQ(take(bconvert_str(str(std::string(2000, 'q')), str("x\xFDTy"))).size(),
            static_cast<size_t>(BCONVERT_MAX_OUTPUT));
}

TEST(Bconvert, MalformedTablesStayInsideTheirInputs) {
  // Groups that are empty or missing, unknown actions, state numbers past
  // the table, counts far past the text, K without its byte: each copies
  // the byte at the segment start and goes on.
  const std::vector<std::string> tables = {
      "a\xFD",           "a\xFD\xFC",        "ab\xFDTx",       "a\xFDQ",          "a\xFD" "C999999999999",
      "a\xFD" "D999999999999", "a\xFDK",   "a\xFDR99999999999", "a\xFD" "C",      std::string("a\xFD" "D2") + FM,
      FM + FM,            "\xFD\xFD\xFD",     "a",               "\xFB\xFD" "C1",  "\xFB\xFD" "C2" + FM + "\xFB\xFD" "C3",
  };
  for (const std::string &t : tables) {
    const std::string out = take(bconvert_str(str("abcabc"), str(t)));
    EXPECT_LE(out.size(), static_cast<size_t>(BCONVERT_MAX_OUTPUT)) << t;
  }
  EXPECT_EQ(take(bconvert_str(str("abc"), str("a\xFDQ"))), "abc");
  EXPECT_EQ(take(bconvert_str(str("abc"), str("ab\xFDTx"))), "xbc");
  // Random tables of marks, action letters, digits and text over random
  // input: under the sanitizers any read or write outside a buffer fails.
  std::mt19937 rng(63);
  const std::string alphabet = "abcCDFKRT0123456789\xFB\xFC\xFD\xFE\xFF";
  for (int round = 0; round < 2000; ++round) {
    std::string table, input;
    const int tn = static_cast<int>(rng() % 40), in_n = static_cast<int>(rng() % 600);
    for (int i = 0; i < tn; ++i)
      table.push_back(alphabet[rng() % alphabet.size()]);
    for (int i = 0; i < in_n; ++i)
      input.push_back("abcxyz\x1B"[rng() % 7]);
    const std::string out = take(bconvert_str(str(input), str(table)));
    ASSERT_LE(out.size(), static_cast<size_t>(BCONVERT_MAX_OUTPUT)) << round;
  }
}

TEST(Fold, PiecesBreakAtBlanks) {
  struct Case {
    std::string s;
    int width;
    std::string out;
  } cases[] = {
      {"the quick brown fox", 10, "the quick" + FM + "brown fox"},
      {"abcdefghij", 4, "abcd" + FM + "efgh" + FM + "ij"},
      {" abcdef", 3, " ab" + FM + "cde" + FM + "f"},
      {"a b", 1, "a" + FM + "b"},
      {"   ", 1, ""},
      {"abc", 0, ""},
      {"", 5, ""},
      {"ab   ", 2, "ab"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(take(fold_str(str(c.s), c.width)), c.out) << c.s << " " << c.width;
  NlsOn nls;
  EXPECT_EQ(take(fold_str(str(" abcdef"), 3)), FM + "abc" + FM + "def");
  EXPECT_EQ(take(fold_str(str("\xC3\xA9\xC3\xA9\xC3\xA9 x"), 2)), "\xC3\xA9\xC3\xA9" + FM + "\xC3\xA9" + FM + "x");
  // Without a map FOLDDP is FOLD.
  EXPECT_EQ(take(fold_strdp(str(" abcdef"), 3, nullptr)), FM + "abc" + FM + "def");
}

TEST(StringServices, RepeatAlphaAndEbcdic) {
  EXPECT_EQ(take(str_repeat(str("ab"), 3)), "ababab");
  EXPECT_EQ(take(str_repeat(str("ab"), -2)), "");
  STR huge = str_repeat(str("abcdefgh"), INT32_MAX);
  EXPECT_EQ(huge.data, nullptr);
  EXPECT_EQ(alphaform(str("")), 0);
  EXPECT_EQ(alphaform(str("abcXYZ")), 1);
  EXPECT_EQ(alphaform(str("ab1")), 0);
  {
    NlsOn nls;
    EXPECT_EQ(alphaform(str("ab\xC3\xA9")), 0);
  }
  std::string b = "[]!^|";
  to_ebcdic(str(b));
  EXPECT_EQ(b, "\x80\x90\x5A\x5F\x6A");
  to_ascii(str(b));
  EXPECT_EQ(b, "[]!^|");
}
