// Trimming (trim, trimb, trimf, ptrim), STRspn and FIELD (xfield, field).
#include <gtest/gtest.h>

#include <string>

#include "rt_helpers.h"
#include "velmora/nlstext.h"
#include "velmora/strtext.h"

namespace {

using rt_test::heap;
using rt_test::text;

// The STR borrows the bytes of s without copying them, so it may be used only while s lives and
// keeps its buffer. The const_cast also means that a routine working in place writes straight into
// the string.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Trims a heap copy of value with the reallocate flag set and frees it.
std::string trimmed(STR (*routine)(STR, int), const std::string &value) {
  STR r = routine(heap(value), 1);
  std::string out = text(r);
  KQfree(r.data);
  return out;
}

// Only the value is a heap copy, since ptrim gets the reallocate flag for that one; c and type are
// plain views. The block to free is the one in the result, not the one passed in.
std::string ptrimmed(const std::string &value, const std::string &c, const std::string &type) {
  STR r = ptrim(heap(value), view(c), view(type), 1);
  std::string out = text(r);
  KQfree(r.data);
  return out;
}

TEST(Trim, BlanksAndTabs) {
  EXPECT_EQ(trimmed(trim, "  a  b\tc  "), "a b c");
  EXPECT_EQ(trimmed(trim, " \t  "), "");
  EXPECT_EQ(trimmed(trim, ""), "");
  EXPECT_EQ(trimmed(trimb, "  a b \t "), "  a b");
  EXPECT_EQ(trimmed(trimf, " \t a b  "), "a b  ");
}

// For "**a***b**", R strips both ends and cuts the inner run of three to one, A removes all seven
// stars, and B, L and T touch only the ends. An empty type and a lower-case r act as R, while the
// unknown Q leaves the value as it was.
TEST(Trim, CharacterAndType) {
  struct Row {
    const char *value, *c, *type, *expect;
  } rows[] = {
      {"**a***b**", "*", "R", "a*b"},
      {"**a***b**", "*", "A", "ab"},
      {"**a***b**", "*", "B", "a***b"},
      {"**a***b**", "*", "L", "a***b**"},
      {"**a***b**", "*", "T", "**a***b"},
      {"**a***b**", "*", "", "a*b"},
      {"**a***b**", "*", "r", "a*b"},
      {"**a***b**", "*", "Q", "**a***b**"},
      {"  a  b  ", "", "D", "a b"},
      {"  a  b  ", "", "E", "  a  b"},
      {"  a  b  ", "", "F", "a  b  "},
      {"**a", "", "A", "**a"},
      {"****", "*", "R", ""},
      {"xxa", "xy", "L", "a"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(ptrimmed(r.value, r.c, r.type), r.expect) << r.value << " " << r.c << " " << r.type;
}

// With the flag at 0 the text moves to the front of the caller's own buffer. The string still has
// 5 bytes afterwards, so only r.length tells where the result ends.
TEST(Trim, BufferKeptWhenNotReallocating) {
  std::string buffer = "  a  ";
  STR s = view(buffer);
  STR r = trim(s, 0);
  EXPECT_EQ(r.data, s.data);
  EXPECT_EQ(r.length, 1);
  EXPECT_EQ(buffer.size(), 5u);
  EXPECT_EQ(buffer[0], 'a');
}

TEST(Trim, MultiByteCharacterInNlsMode) {
  NLSon = 1;
  // "é" (two bytes) trimmed as one character from both ends.
  EXPECT_EQ(ptrimmed("\xC3\xA9\xC3\xA9x\xC3\xA9", "\xC3\xA9", "B"), "x");
  // NLSon is global to the process, so it must go back to 0 or later tests would count in
  // characters.
  NLSon = 0;
}

TEST(Spn, LeadingRun) {
  EXPECT_EQ(STRspn(view("aabxa"), view("ab")), 3);
  EXPECT_EQ(STRspn(view(""), view("ab")), 0);
  EXPECT_EQ(STRspn(view("xa"), view("ab")), 0);
}

// The start is a zero-based offset and the end lies one past the closing delimiter: "b.c" in
// "a.b.c.d" covers 2 to 4, its delimiter is at 5, so the end is 6. The last field ends as though a
// delimiter followed, which gives 8 for a text of 7. A field that is not there gives 0 and 0.
TEST(Field, Table) {
  struct Row {
    const char *value, *delim;
    int32_t occurrence, count;
    const char *expect;
    int32_t start, end;
  } rows[] = {
      {"a.b.c.d", ".", 2, 2, "b.c", 2, 6},
      {"a.b.c.d", ".", 5, 1, "", 0, 0},
      {"a.b.c.d", "", 2, 1, "a.b.c.d", 0, 8},
      {"a.b.c.d", ".", 1, 1, "a", 0, 2},
      {"a.b.c.d", ".", 4, 1, "d", 6, 8},
      {"a.b.c.d", ".", 3, 9, "c.d", 4, 8},
      {"a.b.c.d", ".", 0, 0, "a", 0, 2},
      {"", ".", 1, 1, "", 0, 1},
      {"", ".", 2, 1, "", 0, 0},
      {"a.b.", ".", 3, 1, "", 4, 5},
      {"a,b", ",x", 2, 1, "b", 2, 4},
  };
  for (const Row &r : rows) {
    int32_t start = -1, end = -1;
    std::string v = r.value;
    STR s = xfield(view(v), view(r.delim), r.occurrence, r.count, &start, &end);
    EXPECT_EQ(text(s), r.expect) << r.value << " " << r.occurrence << "," << r.count;
    EXPECT_EQ(start, r.start) << r.value << " " << r.occurrence << "," << r.count;
    EXPECT_EQ(end, r.end) << r.value << " " << r.occurrence << "," << r.count;
    // The result of field is a block the caller has to free, even when it is empty; the one from
    // xfield is not freed.
    STR copy = field(view(v), view(r.delim), r.occurrence, r.count, &start, &end);
    EXPECT_EQ(text(copy), r.expect);
    KQfree(copy.data);
  }
}

TEST(Field, CountsCharactersInNlsMode) {
  NLSon = 1;
  int32_t start = 0, end = 0;
  // Two characters take four bytes here, so "b" sits at byte 5 but the expected start is character
  // 3.
  std::string v = "\xC3\xA9\xC3\xA9.b.c";
  STR s = xfield(view(v), view("."), 2, 1, &start, &end);
  EXPECT_EQ(text(s), "b");
  EXPECT_EQ(start, 3);
  EXPECT_EQ(end, 5);
  NLSon = 0;
}

} // namespace
