// The tokenizers, SOUNDEX (direct and as the "S" code), the numeric-string
// parser, STRtohex and the value loaders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conv_support.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/strtext.h"

namespace {

using rt_test::text;

// Feeds fixed inputs to the tokenizers, SOUNDEX, the numeric-string parser, STRtohex and the value
// loaders. The tokenizers keep their place between calls: the first call gets the string and later
// ones a null pointer, so the string must outlive the whole sequence. The parser and loaders also
// report through output parameters, the globals sl_tem and sl_flag and the last message number,
// which tests preset with warning(1) to tell a new message from an old one. Strings are lent to
// the routines without copying, and changed global settings are put back.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Every token of a string, the first call given the string and the others
// a null pointer, until the empty string with no data.
std::vector<std::string> tokens(STR (*routine)(const STR *, STR), const std::string &s,
                                const std::string &set) {
  std::vector<std::string> out;
  STR whole = view(s);
  const STR *arg = &whole;
  // The limit keeps a routine that never reports the end from looping forever.
  for (int guard = 0; guard < 20; ++guard) {
    STR t = routine(arg, view(set));
    arg = nullptr;
    // Both parts are needed: an empty token, as in "a,,b", also has length 0 but carries a data
    // pointer.
    if (t.length == 0 && t.data == nullptr) break;
    out.push_back(text(t));
  }
  return out;
}

TEST(Tokenizer, TokensAndRests) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tokens(STRtok, "  ab  cd ", " "), (V{"ab", "cd"}));
  EXPECT_EQ(tokens(STRtok, "   ", " "), V{});
  // STRtoa ends a token at each delimiter, so two commas enclose an empty one, where STRtok passes
  // over a run of them. A trailing comma adds no token.
  EXPECT_EQ(tokens(STRtoa, "a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(tokens(STRtoa, "a,", ","), (V{"a"}));
  std::string line = ",,rest of line";
  STR whole = view(line);
  // Leading delimiters are skipped, and what follows comes back whole.
  EXPECT_EQ(text(STRtoe(&whole, view(","))), "rest of line");
  // STRtoe leaves the state at the rest: a token call goes on from there.
  EXPECT_EQ(text(STRtok(nullptr, view(" "))), "rest");
  EXPECT_EQ(STRcspn(view("abc,d"), view(",;")), 3);
  EXPECT_EQ(STRcspn(view("abc"), view(",")), 3);
}

TEST(Tokenizer, QuotedTokens) {
  std::string s = " 'a b' c 'open";
  STR whole = view(s);
  // The 9 is neither 0 nor a quote, so the check after the first call proves that STRnexttok wrote
  // q.
  unsigned char q = 9;
  EXPECT_EQ(text(STRnexttok(&whole, view(" "), view("'\""), &q)), "a b");
  EXPECT_EQ(q, '\'');
  EXPECT_EQ(text(STRnexttok(nullptr, view(" "), view("'\""), &q)), "c");
  EXPECT_EQ(q, 0);
  // A quote that is never closed runs to the end of the string and is still reported.
  EXPECT_EQ(text(STRnexttok(nullptr, view(" "), view("'\""), &q)), "open");
  EXPECT_EQ(q, '\'');
  STR end = STRnexttok(nullptr, view(" "), view("'\""), &q);
  EXPECT_EQ(end.length, 0);
  EXPECT_EQ(end.data, nullptr);
}

TEST(Soundex, Codes) {
  struct Row {
    const char *word, *code;
  } rows[] = {
      {"Robert", "R163"}, {"ROBERT", "R163"}, {"Tymczak", "T522"}, {"BAB", "B000"},      {"Pfister", "P123"},
      {"a", "A000"},      {"Lloyd", "L300"},      {"Ashcraft", "A226"},
  };
  // BAB gives B000, so a repeated B is dropped even across a vowel. Pfister keeps a digit for the
  // f after P, and Ashcraft gets a 2 for both s and c.
  for (const Row &r : rows) {
    std::string w = r.word;
    EXPECT_EQ(text(STRsoundex(view(w))), r.code) << r.word;
    // The conversion code must agree with the direct call on output and on input, in either letter
    // case.
    conv_test::check_out({r.word, "S", r.code, 0});
    conv_test::check_in({r.word, "s", r.code, 0});
  }
  EXPECT_EQ(STRsoundex(view("")).length, 0);
  conv_test::check_out({"", "S", "", 1});
  // A code starts with a letter: any other first character gives none.
  EXPECT_EQ(STRsoundex(view("1abc")).length, 0);
  conv_test::check_out({"1abc", "S", "1abc", 1});
}

struct Parsed {
  std::string digits;
  int negative;
  int32_t fraction;
  bool failed;
};

Parsed parse(const std::string &s, int flags) {
  int neg = -1;
  int32_t frac = -1;
  STR r = STRnumparse(view(s), &neg, &frac, flags);
  // Failure shows only in the data pointer, which is then that of STRnumzero. The valid "000" also
  // reads "0" but comes from other storage.
  return Parsed{text(r), neg, frac, r.data == STRnumzero.data};
}

TEST(NumParse, DigitsSignAndFraction) {
  // Blanks, leading zeros and trailing fraction zeros go, leaving one digit after the point;
  // keeping the zeros makes it three.
  Parsed p = parse(" -0012.500 ", 0);
  EXPECT_EQ(p.digits, "12.5");
  EXPECT_EQ(p.negative, 1);
  EXPECT_EQ(p.fraction, 1);
  p = parse(" -0012.500 ", NUMPARSE_KEEP_ZEROS);
  EXPECT_EQ(p.digits, "12.500");
  EXPECT_EQ(p.fraction, 3);
  p = parse("\t+7.\t", 0);
  EXPECT_EQ(p.digits, "7");
  EXPECT_EQ(p.fraction, 0);
  EXPECT_EQ(p.negative, 0);
  p = parse("000", 0);
  EXPECT_EQ(p.digits, "0");
  EXPECT_FALSE(p.failed);
  // The decimal character of the number conventions.
  char comma[] = ",";
  char *saved = nlsconv.decimal_point;
  nlsconv.decimal_point = comma;
  p = parse("3,50", 0);
  EXPECT_EQ(p.digits, "3,5");
  EXPECT_EQ(p.fraction, 1);
  EXPECT_TRUE(parse("3.5", 1).failed);
  // Restored before comma goes out of scope, because nlsconv holds a pointer to that local array.
  nlsconv.decimal_point = saved;
  velmora::set_basic_precision(2);
  p = parse("1.23456", NUMPARSE_PRECISION);
  EXPECT_EQ(p.digits, "1.23");
  EXPECT_EQ(p.fraction, 2);
  velmora::set_basic_precision(4);
}

TEST(NumParse, FailureIsTheConstantZeroWithWarningsWhenAsked) {
  struct Row {
    const char *text;
    int flags;
    bool warns;
  } rows[] = {
      {"12x", 1, true},
      {"12x", 0, false},
      {"12x", NUMPARSE_PRECISION, false},
      {"12x", 1 | NUMPARSE_KEEP_ZEROS, false},
      {"", 1, false},
      {"-", 1, true},
      {"  ", 1, true},
  };
  // Of the flags tried, only a plain 1 warns; adding NUMPARSE_KEEP_ZEROS silences it. An empty
  // string fails quietly even with 1, while blanks alone do warn.
  for (const Row &r : rows) {
    warning(1); // a known number for the parser's warning to replace
    Parsed p = parse(r.text, r.flags);
    EXPECT_TRUE(p.failed) << r.text;
    EXPECT_EQ(p.digits, "0");
    EXPECT_EQ(p.negative, 0);
    EXPECT_EQ(p.fraction, 0);
    EXPECT_EQ(velmora::last_message_number(), r.warns ? 40025 : 1) << r.text << " " << r.flags;
  }
}

TEST(Values, Hexadecimal) {
  int32_t status = -1;
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  std::string b = std::string("\x00\xFE\x1a", 3);
  EXPECT_EQ(text(STRtohex(view(b), &status)), "00FE1A");
  EXPECT_EQ(status, 0);
}

TEST(Values, LoadAsTextAndNumber) {
  vdesc v{};
  v.type = VD_INTEGER;
  v.w0.ival = 42;
  STR s = str_load(&v);
  EXPECT_EQ(text(s), "42");
  // A value of 1 means the text is a new block that the caller frees. For the string below it is
  // 0, since the result points at the descriptor's own data.
  EXPECT_EQ(sl_tem, 1);
  EXPECT_EQ(sl_flag, 0);
  KQfree(s.data);
  EXPECT_EQ(num_load(&v), 42.0);

  v.type = VD_DOUBLE;
  v.w0.dval = 2.5;
  s = str_load(&v);
  EXPECT_EQ(text(s), "2.5");
  EXPECT_EQ(sl_tem, 1);
  KQfree(s.data);

  std::string abc = "abc";
  v.type = VD_STRING;
  v.w0.len = 3;
  v.w1.data = reinterpret_cast<unsigned char *>(abc.data());
  v.flag = 5;
  s = str_load(&v);
  EXPECT_EQ(s.data, v.w1.data);
  EXPECT_EQ(sl_tem, 0);
  EXPECT_EQ(sl_flag, 5);
  warning(1);
  EXPECT_EQ(num_load(&v), 0.0);
  EXPECT_EQ(velmora::last_message_number(), 40024);

  std::string num = "-1.5";
  v.w0.len = 4;
  v.w1.data = reinterpret_cast<unsigned char *>(num.data());
  EXPECT_EQ(num_load(&v), -1.5);

  // The loaders differ here: num_load reports 40023, but str_load reports 40024, the number
  // num_load gives for text that is not numeric.
  v.type = VD_UNASSIGNED;
  warning(1);
  EXPECT_EQ(num_load(&v), 0.0);
  EXPECT_EQ(velmora::last_message_number(), 40023);
  warning(1);
  s = str_load(&v);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(sl_tem, 1);
  EXPECT_EQ(velmora::last_message_number(), 40024);
  KQfree(s.data);

  // A file has neither text nor number: a fatal error.
  v.type = VD_FILE;
  for (int as_number : {0, 1}) {
    // The layer lives inside the try block, so it is destroyed before the handler runs and each
    // loader starts with a fresh one.
    try {
      velmora::ErrorLayer layer(LAYER_VERB); // a fatal error unwinds to it
      if (as_number)
        num_load(&v);
      else
        str_load(&v);
      ADD_FAILURE() << "no error";
    } catch (const velmora::FatalError &err) {
      EXPECT_EQ(err.msgno(), 40022);
    }
  }
}

TEST(Values, EmptyStringIsZeroInTheRxOpenFlavour) {
  vdesc v{};
  v.type = VD_STRING;
  v.w0.len = 0;
  v.w1.data = nullptr;
  VFlavor = FLAVOR_RXOPEN;
  warning(1);
  EXPECT_EQ(num_load(&v), 0.0);
  // The number is still the preset 1, so the empty string became 0 without any message.
  EXPECT_EQ(velmora::last_message_number(), 1);
  VFlavor = FLAVOR_IDEAL;
}

} // namespace
