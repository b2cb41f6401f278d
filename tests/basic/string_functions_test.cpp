// The string functions as one-instruction programs in both words: the
// substrings and their assignments, building and searching, character
// codes, case and trimming, conversions and formats. Each table row runs
// one instruction on its operands and compares the result.
#include "string_program.h"

#include "../storage/open_read_support.h"
#include "hashed_file_writer.h"

#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/nlstext.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

using namespace velmora::test;
using namespace velmora::test::strfn;
using A = ObjectAssembler;

namespace {

const Val kNull = Val::null();
// The bytes 254 and 253, the field mark and the value mark that separate the parts of a dynamic
// array.
const std::string FM = "\xFE", VMK = "\xFD";

// One instruction and its expected result in the form op returns it: an integer has a # in front,
// the SQL null is <null>, and a string stands as it is. So "#3" is the number 3 and "3" would be a
// text.
struct Row {
  uint16_t opcode;
  bool variant;
  std::vector<Val> in;
  std::string out;
};

// Runs every row and reports each mismatch with its row number.
void check(StringProgramTest &t, StringProgramTest *self, const std::vector<Row> &rows) {
  (void)self;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    EXPECT_EQ(t.op(r.opcode, r.variant, r.in), r.out) << "row " << i << " opcode " << r.opcode;
  }
}

// NLS mode for the life of a test: the internal form counts characters.
struct NlsOn {
  // The member initializer reads the old mode before the constructor body sets the new one. The
  // destructor puts it back even when an assertion leaves the test early.
  int saved = NLSon;
  NlsOn() { NLSon = 1; }
  ~NlsOn() { NLSon = saved; }
};

} // namespace

class StringFunctions : public StringProgramTest {
public:
  using StringProgramTest::op;
  void rows(const std::vector<Row> &r) { check(*this, this, r); }
  // The number belongs to the latest op call: it goes back to 0 when the next program ends
  // normally.
  int fatal() const { return fatal_; }
};

// In the plain word a start below 1 counts as 1 and the length is kept, so MID("ABCDEF", -5, 3) is
// ABC. A negative length or a start past the end gives an empty string.
TEST_F(StringFunctions, SubstringsInBothWords) {
  // In the variant word negative numbers count from the end. LEFT("ABCDEF", -2) keeps up to
  // character 6 - 2 + 1 = 5. MID with -2, 2 starts at 5 and gives EF, and with 2, -2 it runs from
  // 2 through 5 and gives BCDE. A start of 0 is 1, but -9 lies before the text and gives nothing,
  // as does an end before the start (5, -4).
  rows({
      {kLen, false, {"ABC"}, "#3"},
      {kLen, false, {kNull}, "#0"},
      {kLen, false, {12.5}, "#4"},
      {kLeft, false, {"ABCDEF", -2}, ""},
      {kLeft, true, {"ABCDEF", -2}, "ABCDE"},
      {kLeft, true, {"ABC", -4}, ""},
      {kLeft, true, {"ABC", -1}, "ABC"},
      {kLeft, false, {"ABC", 2}, "AB"},
      {kLeft, false, {kNull, 2}, "<null>"},
      {kRight, false, {"ABC", 0}, ""},
      {kRight, false, {"ABC", 5}, "ABC"},
      {kRight, false, {"ABCDE", 2}, "DE"},
      {kMid, false, {"ABCDEF", 0, 3}, "ABC"},
      {kMid, false, {"ABCDEF", -5, 3}, "ABC"},
      {kMid, false, {"ABCDEF", 2, -1}, ""},
      {kMid, false, {"ABCDEF", 7, 1}, ""},
      {kMid, true, {"ABCDEF", -2, 2}, "EF"},
      {kMid, true, {"ABCDEF", 2, -2}, "BCDE"},
      {kMid, true, {"ABCDEF", 0, 2}, "AB"},
      {kMid, true, {"ABCDEF", -9, 2}, ""},
      {kMid, true, {"ABCDEF", 5, -4}, ""},
      {kMid, false, {kNull, 1, 1}, "<null>"},
      {kMid, false, {"ABCDEF", "2", "3"}, "BCD"},
  });
}

TEST_F(StringFunctions, SubstringAssignments) {
  // The integers between target and value are start and length, or just a length for RIGHT_STORE.
  // The plain MID_STORE keeps the target's length: X over three characters is padded to "X  ",
  // WXYZ is cut to WXY, and a start past the end changes nothing. The variant swaps the region for
  // the whole value, so the length may change, and it fills a gap with blanks: position 5 of ABC
  // gives "ABC X".
  struct Assign {
    uint16_t opcode;
    bool variant;
    Val target;
    std::vector<Val> ints;
    Val value;
    std::string out;
  } cases[] = {
      {kMidStore, false, "ABCDEF", {2, 3}, "X", "AX  EF"},
      {kMidStore, false, "ABCDEF", {2, 3}, "WXYZ", "AWXYEF"},
      {kMidStore, false, "ABC", {5, 1}, "X", "ABC"},
      {kMidStore, false, 123, {1, 1}, "9", "923"},
      {kMidStore, true, "ABC", {5, 1}, "X", "ABC X"},
      {kMidStore, true, "ABC", {-1, 0}, "X", "ABCX"},
      {kMidStore, true, "ABC", {-5, 2}, "XY", "XYABC"},
      {kMidStore, true, "ABC", {-5, 0}, "X", "X ABC"},
      {kMidStore, true, "ABCDEF", {2, 3}, "X", "AXEF"},
      {kMidStore, true, "ABCDEF", {2, -2}, "X", "AXF"},
      {kMidStore, false, kNull, {1, 1}, "X", "<null>"},
      {kMidStore, true, "ABC", {1, 1}, kNull, "<null>"},
      {kMidIstore, false, "ABCDEF", {2, 3}, "X", "AXEF"},
      {kMidIstore, false, "ABC", {9, 2}, "XY", "ABCXY"},
      {kMidIstore, false, "ABC", {0, -1}, "XY", "ABC"},
      {kRightStore, false, "ABCDE", {2}, "X", "ABCX "},
      {kRightStore, false, "ABCDE", {9}, "XY", "XY   "},
      {kRightStore, false, "ABCDE", {-1}, "XY", "ABCDE"},
      {kRightStore, false, "ABCDE", {0}, "XY", "ABCDE"},
  };
  // MID_ISTORE also swaps in the whole value, but a start past the end appends without filling:
  // ABC at 9 becomes ABCXY. RIGHT_STORE pads the value to the length it replaces and limits that
  // length to the target, so 9 on ABCDE rewrites all five characters; a length of 0 or less leaves
  // the target alone.
  for (const Assign &c : cases) {
    // The operands follow the instruction's own order: target, integers, value. There is no
    // separate result operand, so the text compared below is the target after the run.
    std::vector<Val> in{c.target};
    in.insert(in.end(), c.ints.begin(), c.ints.end());
    in.push_back(c.value);
    EXPECT_EQ(op(c.opcode, c.variant, in, 0), c.out) << c.opcode << " " << c.target.text;
  }
}

TEST_F(StringFunctions, ASqlNullIntegerOperandIsFatal) {
  // The SQL null is accepted as the text of MID but stops the program when it stands for the start
  // or the length. An unset text, by contrast, only warns.
  op(kMid, false, {"ABC", kNull, 1});
  EXPECT_EQ(fatal(), 40022);
  op(kLen, false, {Val::unset()});
  EXPECT_EQ(fatal(), 0);
  EXPECT_TRUE(warned_with(40024));
  // A number as an integer operand that is not one is 0 after warning 40025.
  warned.clear();
  // The x counts as 0, and LEFT with a length of 0 is empty.
  EXPECT_EQ(op(kLeft, false, {"ABC", "x"}), "");
  EXPECT_TRUE(warned_with(40025));
}

TEST_F(StringFunctions, TheResultMayBeAnOperand) {
  // LEFT(S, 2) into S, and MID_STORE with the target as its own value.
  ObjectAssembler a;
  // One argument is source and result of both instructions, so each must finish reading it before
  // it is overwritten. ABCDEF becomes AB, then the variant MID_STORE at -1 with length 0 puts AB
  // after the end of itself: ABAB.
  auto s = a.arg();
  a.op(kLeft, {ObjectAssembler::in(s), ObjectAssembler::in(a.const_int(2)), ObjectAssembler::in(s)});
  a.op(kMidStore, {ObjectAssembler::in(s), ObjectAssembler::in(a.const_int(-1)),
                   ObjectAssembler::in(a.const_int(0)), ObjectAssembler::in(s)},
       true);
  // 174 is the return instruction that ends the program.
  a.op(174);
  vdesc v{};
  put_value(v, "ABCDEF");
  std::vector<vdesc *> args{&v};
  ASSERT_EQ(run_program("SELF", a, args), 0);
  EXPECT_EQ(show(v), "ABAB");
  rel_var(&v);
}

TEST_F(StringFunctions, WithNlsOnCharactersAreCounted) {
  NlsOn nls;
  // One character each, but two, three and four bytes long, so a count of bytes cannot pass for a
  // count of characters.
  const std::string e_acute = "\xC3\xA9", cjk = "\xE4\xB8\xAD", astral = "\xF0\x90\x80\x80";
  // LEN counts characters in the plain word and bytes in the variant, hence 1 and 2 for the same
  // two-byte letter. INDEX also answers in characters: the second accented letter is the fourth
  // character though it starts at byte 5.
  rows({
      {kLen, false, {e_acute}, "#1"},
      {kLen, true, {e_acute}, "#2"},
      {kLen, false, {"a" + astral + "b"}, "#3"},
      {kLeft, false, {cjk + "ab", 1}, cjk},
      {kRight, false, {"a" + cjk, 1}, cjk},
      {kMid, false, {"x" + e_acute + cjk + "y", 2, 2}, e_acute + cjk},
      {kMid, true, {"x" + e_acute + cjk + "y", -2, 1}, cjk},
      {kMid, false, {"a" + astral + "b", 2, 1}, astral},
      {kIndex, false, {"a" + e_acute + "b" + e_acute, e_acute, 2}, "#4"},
  });
  // An overwrite by characters of another width changes the byte length.
  EXPECT_EQ(op(kMidStore, false, {"abc", 2, 1, e_acute}, 0), "a" + e_acute + "c");
  // The last three-byte character gives way to a one-byte x, so six bytes become four.
  EXPECT_EQ(op(kRightStore, false, {cjk + cjk, 1, "x"}, 0), cjk + "x");
}

// INDEX skips past a match in the plain word, so AA is found in AAAA at 1 and 3 and there is no
// third. The variant moves on by one character and finds it at 1, 2 and 3. An empty search text is
// found at 1 whatever the occurrence.
TEST_F(StringFunctions, BuildingAndSearching) {
  // A value mark in a MATCH pattern separates alternatives, so 12AB fails 3N but passes through
  // 0X. With 0X0X the first field of MATCHFIELD takes the whole text in the plain word and nothing
  // in the variant. COMPARE sets 10 before 9 from the left, as text, and after it when
  // right-justified.
  rows({
      {kConcat, false, {"AB", "CD"}, "ABCD"},
      {kConcat, false, {"AB", kNull}, "<null>"},
      {kConcat, false, {7, 2.5}, "72.5"},
      {kStr, false, {"AB", 3}, "ABABAB"},
      {kStr, false, {"AB", -1}, ""},
      {kSpace, false, {3}, "   "},
      {kSpace, false, {0}, ""},
      {kQuote, false, {""}, "\"\""},
      {kQuote, true, {""}, "''"},
      {kQuote, false, {kNull}, "<null>"},
      {kIndex, false, {"AAAA", "AA", 2}, "#3"},
      {kIndex, true, {"AAAA", "AA", 2}, "#2"},
      {kIndex, false, {"AAAA", "AA", 3}, "#0"},
      {kIndex, true, {"AAAA", "AA", 3}, "#3"},
      {kIndex, false, {"ABC", "", 5}, "#1"},
      {kIndex, false, {"ABC", "B", 0}, "#0"},
      {kIndex, false, {kNull, "B", 1}, "#0"},
      {kMatch, false, {"12AB", "2N2A"}, "#1"},
      {kMatch, false, {"12AB", "0N0A"}, "#1"},
      {kMatch, false, {"12AB", "3N"}, "#0"},
      {kMatch, false, {"12AB", "3N" + VMK + "0X"}, "#1"},
      {kMatch, false, {"12AB", kNull}, "<null>"},
      {kMatchfield, false, {"ABC123", "0A0N", 2}, "123"},
      {kMatchfield, false, {"ABC123", "0A0N", 3}, ""},
      {kMatchfield, false, {"ABC123", "0A0X", 2}, "123"},
      {kMatchfield, true, {"ABC123", "1X0X", 2}, "BC123"},
      {kMatchfield, true, {"ABC123", "0X0X", 1}, ""},
      {kMatchfield, false, {"ABC123", "0X0X", 1}, "ABC123"},
      {kMatchfield, false, {kNull, "0X", 1}, ""},
      {kCompare, false, {"10", "9", "L"}, "#-1"},
      {kCompare, false, {"10", "9", "R"}, "#1"},
      {kCompare, false, {"10", "9", ""}, "#-1"},
      {kCompare, false, {"AB", "AB", "L"}, "#0"},
  });
  // The justification letter is case-sensitive: a small r is warned about and the comparison runs
  // from the left.
  EXPECT_EQ(op(kCompare, false, {"10", "9", "r"}), "#-1");
  EXPECT_TRUE(warned_with(40062));
  // Where concatenation passes the SQL null on as its result, STR and SPACE stop the program.
  op(kStr, false, {kNull, 2});
  EXPECT_EQ(fatal(), 40022);
  op(kSpace, false, {kNull});
  EXPECT_EQ(fatal(), 40022);
}

TEST_F(StringFunctions, MultiCatJoinsTextsOrGivesNull) {
  // Numbers join in their text form. One SQL null makes the whole result null, while an unset
  // operand joins as an empty text after warning 40024.
  EXPECT_EQ(op(kMultiCat, false, {"a", 12, 2.5}, 1, true), "a122.5");
  EXPECT_EQ(op(kMultiCat, false, {"a", kNull, "b"}, 1, true), "<null>");
  EXPECT_EQ(op(kMultiCat, false, {"a", Val::unset(), "b"}, 1, true), "ab");
  EXPECT_TRUE(warned_with(40024));
}

TEST_F(StringFunctions, ConcatenationIntoTheFirstOperandGrowsItsOwnBuffer) {
  // X = X : "ab", three times, then X = X : X (the text doubles).
  ObjectAssembler a;
  // The first text grows from "-" to "-ababab" in three steps, and the next instruction doubles
  // it. In that last step both sources are also the target, so the length to copy has to be fixed
  // before the text grows.
  auto x = a.arg(), y = a.arg();
  auto ab = a.const_string("ab");
  for (int i = 0; i < 3; ++i)
    a.op(kConcat, {ObjectAssembler::in(x), ObjectAssembler::in(ab), ObjectAssembler::in(x)});
  a.op(kConcat, {ObjectAssembler::in(x), ObjectAssembler::in(x), ObjectAssembler::in(x)});
  // The leading word is the number of texts to join. The target y is both the first and the third,
  // so appending to it in place would change the third text before it is read; the single "<" at
  // the end shows its old value was used.
  a.op(kMultiCat, {ObjectAssembler::word(3), ObjectAssembler::in(y), ObjectAssembler::in(x), ObjectAssembler::in(y),
                   ObjectAssembler::in(y)});
  a.op(174);
  vdesc vx{}, vy{};
  put_value(vx, "-");
  put_value(vy, "<");
  std::vector<vdesc *> args{&vx, &vy};
  ASSERT_EQ(run_program("GROW", a, args), 0);
  EXPECT_EQ(show(vx), "-ababab-ababab");
  // The first operand is also a later one: not appended in place.
  EXPECT_EQ(show(vy), "<-ababab-ababab<");
  rel_var(&vx);
  rel_var(&vy);
}

TEST_F(StringFunctions, CharacterCodes) {
  // CHAR keeps the low eight bits, so 256 gives byte 0 and -2 gives 254. The marks have code
  // points of their own: byte 253 is 63741, which is 0xF8FD. SEQSUM adds the bytes but counts a
  // mark as nothing: 65 + 66 = 131. DTX shows -1 as 32 bits and passes a fraction through
  // unconverted, still padded with zeros to the width.
  rows({
      {kSeq, false, {""}, "#0"},
      {kSeq, true, {""}, "#255"},
      {kSeq, false, {FM}, "#254"},
      {kSeq, false, {"A"}, "#65"},
      {kChar, false, {256}, std::string(1, '\0')},
      {kChar, false, {-2}, FM},
      {kChar, false, {128}, "\x80"},
      {kChar, false, {kNull}, "<null>"},
      {kUnichar, false, {0xF8FE}, FM},
      {kUnichar, false, {0x10000}, "\xF0\x90\x80\x80"},
      {kUnichar, false, {-1}, ""},
      {kUniseq, false, {VMK + "x"}, "#63741"},
      {kUniseq, false, {"\x80"}, "#63735"},
      {kUniseq, false, {""}, ""},
      {kUniseq, false, {"\xC3"}, ""},
      {kBytetype, false, {65}, "#1"},
      {kBytetype, false, {130}, "#0"},
      {kBytetype, false, {200}, "#2"},
      {kBytetype, false, {230}, "#3"},
      {kBytetype, false, {245}, "#4"},
      {kBytetype, false, {250}, "#5"},
      {kBytetype, false, {256}, "#-1"},
      {kByteval, false, {"ABC", 0}, "#-1"},
      {kByteval, false, {"ABC", 4}, "#-1"},
      {kByteval, false, {"ABC", 2}, "#66"},
      {kByteval, false, {"ABC", kNull}, "<null>"},
      {kNum, false, {""}, "#1"},
      {kNum, false, {"12.5"}, "#1"},
      {kNum, false, {"1x"}, "#0"},
      {kNum, false, {7}, "#1"},
      {kNum, false, {Val::unset()}, "#0"},
      {kNum, false, {kNull}, "#0"},
      {kAlpha, false, {""}, "#0"},
      {kAlpha, false, {"abcXYZ"}, "#1"},
      {kAlpha, false, {"ab1"}, "#0"},
      {kSeqsum, false, {"A" + VMK + "B"}, "#131"},
      {kSeqsum, false, {""}, "#0"},
      {kChecksum, false, {"123456789"}, "#12739"},
      {kChecksum, false, {""}, "#0"},
      {kAscii, false, {"\xC1\xC2\xC3"}, "ABC"},
      {kEbcdic, false, {"["}, "\x80"},
      {kEbcdic, false, {"!^|"}, "\x5A\x5F\x6A"},
      {kDtx, false, {255, 4}, "00FF"},
      {kDtx, false, {-1, 0}, "FFFFFFFF"},
      {kDtx, false, {"1.5", 0}, "1.5"},
      {kDtx, false, {"1.5", 5}, "001.5"},
  });
  // The message after << is built only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(warned.empty()) << warned.front().msgno;
  // The two calls show STATUS() for the same function: 0 for a whole number, 1 for a value it
  // could not convert.
  op(kDtx, false, {255, 0});
  EXPECT_EQ(STATUS, 0);
  op(kDtx, false, {1.5, 0});
  EXPECT_EQ(STATUS, 1);
}

TEST_F(StringFunctions, CharacterCodesWithNlsOn) {
  NlsOn nls;
  // The marks stay single bytes in this mode. Code 233 becomes a two-byte character in the plain
  // word and the bare byte in the variant. ALPHA still accepts ASCII letters only.
  rows({
      {kSeq, false, {FM}, "#254"},
      {kSeq, false, {"\xC3\xA9"}, "#233"},
      {kChar, false, {233}, "\xC3\xA9"},
      {kChar, true, {233}, "\xE9"},
      {kChar, false, {128}, "\x80"},
      {kAlpha, false, {"ab\xC3\xA9"}, "#0"},
  });
  // Two different failures, both with an empty answer: a well-formed character whose code is too
  // large for SEQ (47004), then a lead byte followed by something that cannot continue it (47005).
  EXPECT_EQ(op(kSeq, false, {"\xE4\xB8\xAD"}), "");
  EXPECT_TRUE(warned_with(47004));
  EXPECT_EQ(op(kSeq, false, {"\xC3("}), "");
  EXPECT_TRUE(warned_with(47005));
}

TEST_F(StringFunctions, EbcdicThenAsciiGivesBackEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c)
    all.push_back(static_cast<char>(c));
  const std::string e = op(kEbcdic, false, {all});
  ASSERT_EQ(e.size(), 256u);
  // Without this check the round trip would also pass if both conversions did nothing.
  EXPECT_NE(e, all);
  EXPECT_EQ(op(kAscii, false, {e}), all);
}

// The PTRIM option picks what goes: L leading, T trailing, A all, R both ends with inner runs cut
// to one. D does the same as R but for blanks, and works with an empty trim character. The SQL
// null as the option acts as R, and an unknown letter leaves the text alone.
TEST_F(StringFunctions, CaseTrimmingAndTranslation) {
  // FOLD breaks at a blank where it can and cuts a longer word at the width: QUICK at 3 gives QUI
  // and CK. CONVERT takes the old characters, the new ones, then the text; C has no partner in XY
  // and is dropped, so AABBCC becomes XXYY.
  rows({
      {kUpcase, false, {"abC1\xE9"}, "ABC1\xE9"},
      {kDowncase, false, {"AbC"}, "abc"},
      {kUpcase, false, {""}, ""},
      {kUpcase, false, {kNull}, "<null>"},
      {kTrim, false, {"  AB\t CD "}, "AB CD"},
      {kTrimb, false, {"   "}, ""},
      {kTrimf, false, {"   "}, ""},
      {kTrimb, false, {" A "}, " A"},
      {kTrimf, false, {" A "}, "A "},
      {kPtrim, false, {"***AB**C*", "*", "R"}, "AB*C"},
      {kPtrim, false, {"***AB**C*", "*", "A"}, "ABC"},
      {kPtrim, false, {"***AB**C*", "*", "L"}, "AB**C*"},
      {kPtrim, false, {"***AB**C*", "*", "T"}, "***AB**C"},
      {kPtrim, false, {"***AB**C*", "*", "X"}, "***AB**C*"},
      {kPtrim, false, {"***AB**C*", "*", kNull}, "AB*C"},
      {kPtrim, false, {" A  B ", "", "R"}, " A  B "},
      {kPtrim, false, {" A  B ", "", "D"}, "A B"},
      {kFold, false, {"THE QUICK BROWN", 5}, "THE" + FM + "QUICK" + FM + "BROWN"},
      {kFold, false, {"THE QUICK BROWN", 3}, "THE" + FM + "QUI" + FM + "CK" + FM + "BRO" + FM + "WN"},
      {kFold, false, {"THE", 0}, ""},
      {kFold, false, {"A B C", 1}, "A" + FM + "B" + FM + "C"},
      {kFolddp, false, {"THE QUICK BROWN", 5, ""}, "THE" + FM + "QUICK" + FM + "BROWN"},
      {kConvert, false, {"ABC", "XY", "AABBCC"}, "XXYY"},
      {kSoundex, false, {"ROBERT"}, "R163"},
      {kSoundex, false, {"RUPERT"}, "R163"},
      {kSoundex, false, {"TYMCZAK"}, "T522"},
      {kSoundex, false, {"1ABC"}, ""},
      {kSoundex, false, {"A"}, "A000"},
      {kBconvert, false, {"a\x1B" "b", "\x1B\xFDT~"}, "a~b"},
      {kBconvert, false, {"ab", kNull}, "<null>"},
  });
  // The SQL null is accepted as PTRIM's text option but not as its trim character, nor as
  // CONVERT's first list or FOLD's width.
  op(kPtrim, false, {"x", kNull, "R"});
  EXPECT_EQ(fatal(), 40022);
  op(kConvert, false, {kNull, "X", "ABC"});
  EXPECT_EQ(fatal(), 40022);
  op(kFold, false, {"ABC", kNull});
  EXPECT_EQ(fatal(), 40022);
}

TEST_F(StringFunctions, UpcaseWithNlsOnChangesOnlyAsciiLetters) {
  NlsOn nls;
  EXPECT_EQ(op(kUpcase, false, {"a\xC3\xA9z"}), "A\xC3\xA9Z");
  // The blank at the start is a break of its own and gives an empty first part; abcdef has none
  // and is cut after three characters.
  EXPECT_EQ(op(kFold, false, {" abcdef", 3}), FM + "abc" + FM + "def");
}

TEST_F(StringFunctions, ConversionsSetStatus) {
  // A value the date code rejects: the plain form gives the conversion's
  // output, the variant form the value itself.
  EXPECT_EQ(op(kIconv, false, {"NOT A DATE", "D"}), "");
  EXPECT_EQ(STATUS, 1);
  EXPECT_EQ(op(kIconv, true, {"NOT A DATE", "D"}), "NOT A DATE");
  EXPECT_EQ(STATUS, 1);
  EXPECT_EQ(op(kIconv, true, {"12", "H9"}), "12");
  EXPECT_EQ(STATUS, 2);
  // Internal dates count days from 31 December 1967, which is day 0.
  EXPECT_EQ(op(kOconv, false, {"0", "D2/"}), "12/31/67");
  EXPECT_EQ(STATUS, 0);
  // A null value passes through as null with STATUS() 1, but a null conversion code stops the
  // program.
  EXPECT_EQ(op(kOconv, false, {kNull, "D2/"}), "<null>");
  EXPECT_EQ(STATUS, 1);
  op(kOconv, false, {"0", kNull});
  EXPECT_EQ(fatal(), 40022);
}

TEST_F(StringFunctions, FormatMasks) {
  // A mask that is a valid date code converts the value as a date. FORMAT with 5L keeps only the
  // first five characters, while FORMATDP keeps them all and puts the byte 0xFB between the
  // pieces.
  rows({
      {kFormat, false, {"0", "D2/"}, "12/31/67"},
      {kFormat, false, {"ABCDEFGHIJ", "5L"}, "ABCDE"},
      {kFormat, false, {"12.345", "MR2"}, "12.35"},
      {kFormat, false, {"12.345", "R2"}, "12.35"},
      {kFormat, false, {"AB", "5R"}, "   AB"},
      {kFormat, true, {"0", "D2/"}, "12/31/67"},
      {kFormat, true, {"12.345", "R2"}, "12.35"},
      {kFormatdp, false, {"ABCDEFGHIJ", "5L", ""}, "ABCDE" + std::string("\xFB") + "FGHIJ"},
      {kFormat, false, {kNull, "5L"}, "<null>"},
  });
  // A mask that begins with D but is no date code goes to the mask engine.
  // (Too many day letters for a date code: the value comes back as the
  // format service leaves it, not as a date, and the mask is refused.)
  EXPECT_EQ(op(kFormat, false, {"0", "DDDDDDD"}), "0");
  EXPECT_EQ(STATUS, 2);
  EXPECT_EQ(op(kFormat, true, {"0", "DDDDDDD"}), "0");
  // ULTIXFORMAT keeps an empty value empty under a numeric mask, for one
  // call only.
  EXPECT_EQ(op(kUltixformat, false, {"", "R2"}), "");
  // The same value and mask one call later give 0.00, which shows that the setting did not outlive
  // its call.
  EXPECT_EQ(op(kFormat, false, {"", "R2"}), "0.00");
}

TEST_F(StringFunctions, FormatWidthCutFollowsTheTextMarkSetting) {
  velmora::ConvSettings s = velmora::conv_settings();
  // A second copy, taken before the edit, because the settings are shared by the whole process and
  // later tests expect them unchanged.
  const velmora::ConvSettings saved = s;
  s.fmt_textmark = 1;
  velmora::conv_set_settings(s);
  // With this setting on, plain FORMAT splits the text as FORMATDP does instead of cutting it.
  const std::string out = op(kFormat, false, {"ABCDEFGHIJ", "5L"});
  velmora::conv_set_settings(saved);
  EXPECT_EQ(out, "ABCDE\xFB" "FGHIJ");
}

namespace {
int64_t in_2024() {
  std::tm t{};
  // Years count from 1900 and months from 0, so this is 15 June 2024. Noon in local time keeps the
  // date well away from a change of day or year.
  t.tm_year = 124;
  t.tm_mon = 5;
  t.tm_mday = 15;
  t.tm_hour = 12;
  return static_cast<int64_t>(mktime(&t));
}
} // namespace

TEST_F(StringFunctions, CenturyPivotReadsTheClock) {
  velmora::set_clock_source(in_2024);
  const velmora::ConvSettings saved = velmora::conv_settings();
  // A number below 100 moves with the clock: 2024 - 100 + 30 = 1954. A four-digit year, as in the
  // 1950 call below, is taken as it is.
  EXPECT_EQ(op(kCenturyPivot, false, {30}), "#1954");
  EXPECT_EQ(STATUS, 0);
  EXPECT_EQ(velmora::conv_settings().century_pivot, 1954);
  EXPECT_EQ(op(kCenturyPivot, false, {99999}), "#-1");
  EXPECT_EQ(STATUS, 1);
  // A refused value answers -1 with STATUS() 1 and leaves the pivot set by the call before.
  EXPECT_EQ(velmora::conv_settings().century_pivot, 1954);
  EXPECT_EQ(op(kCenturyPivot, false, {"1950"}), "#1950");
  EXPECT_EQ(STATUS, 0);
  EXPECT_EQ(op(kCenturyPivot, false, {"19X0"}), "#-1");
  EXPECT_EQ(STATUS, 1);
  EXPECT_EQ(op(kCenturyPivot, false, {kNull}), "#-1");
  EXPECT_EQ(STATUS, 1);
  // The clock and the settings are process-wide, so both are put back. The checks above do not end
  // the test when they fail, so these lines are still reached.
  velmora::set_clock_source(nullptr);
  velmora::conv_set_settings(saved);
}

TEST_F(StringFunctions, AuthorizationOfAnUnknownNameIsFatal) {
  // The name must not exist on the machine that runs the test. The unknown name and the SQL null
  // stop the program with different message numbers.
  op(kAuthorization, false, {"no-such-user-here", 0}, 0);
  EXPECT_EQ(fatal(), 908013);
  op(kAuthorization, false, {kNull, 0}, 0);
  EXPECT_EQ(fatal(), 40022);
}

TEST_F(StringFunctions, ColumnsStartAtZero) {
  // The program holds no earlier instruction that could set the columns, so both show their
  // starting value.
  EXPECT_EQ(op(kCol1, false, {}), "#0");
  EXPECT_EQ(op(kCol2, false, {}), "#0");
}

// TRANS through its opcode in an account whose VOC names no such file: each
// call warns 20142, sets STATUS() to 2 and gives one empty answer per key.
TEST(StringFunctionsTrans, AMissingFileWarnsAndGivesEmptyAnswers) {
  TempDir dir{"velmora-trans"};
  {
    // The VOC holds a single record, its own file entry, so looking up NOFILE finds nothing. The
    // inner block ends the writer's life before the engine opens the file.
    velmora::filewriter::RecordFileWriter voc(dir.str() + "/VOC", velmora::filewriter::HashedFileSpec{});
    voc.add("VOC", "F" + FM + "VOC");
    voc.write();
  }
  in_engine([&] {
    // The VOC is opened without a path being given here, so the process has to stand in the
    // account's folder first.
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    A a;
    auto r = a.arg();
    // The second operand holds two keys with a value mark between them, so two answers are
    // expected.
    a.op(kTrans, {A::in(a.const_string("NOFILE")), A::in(a.const_string("CA" + VMK + "NY")), A::in(a.const_int(1)),
                  A::in(a.const_string("X")), A::in(r)});
    a.op(174); // return
    write_file(dir.str() + "/TR", a.build());
    progdesc *p = nullptr;
    int kind = 0;
    ASSERT_EQ(velmora::catch_fatal(LAYER_COMMAND, [&] { ASSERT_EQ(loadsub(2, "TR", dir.str().c_str(), &p, &kind), 0); }),
              0);
    // The loaded program is run twice to show that the second failure to find the file warns and
    // answers just like the first.
    for (int call = 0; call < 2; ++call) {
      vdesc out{};
      vdesc *args[] = {&out};
      // Cleared before each call, so that a 2 left by the first run cannot pass for the second
      // one's.
      STATUS = 0;
      Warnmode = 0; // the warning is shown
      testing::internal::CaptureStdout();
      const int rc = velmora::catch_fatal(LAYER_COMMAND, [&] { velmora::execute(p, 0, nullptr, args, 0); });
      // The capture is ended before anything is asserted, so a failed check does not leave
      // standard output redirected.
      const std::string shown = testing::internal::GetCapturedStdout();
      ASSERT_EQ(rc, 0);
      // The number is shown padded with zeros to six digits.
      EXPECT_NE(shown.find("020142"), std::string::npos) << "call " << call << ": " << shown;
      EXPECT_EQ(STATUS, 2) << "call " << call;
      // This has to hold before the next line reads the descriptor's length and data as a string.
      // Two empty answers with a mark between them make a text of just that mark.
      ASSERT_EQ(out.type, VD_STRING);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.w1.data), out.w0.len), VMK) << "call " << call;
      rel_var(&out);
    }
    // The program is unloaded only after both runs, since each of them executes the same loaded
    // copy.
    velmora::catch_fatal(LAYER_COMMAND, [&] { unloadprog(p); });
  });
}
