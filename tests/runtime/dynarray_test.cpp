// Dynamic arrays through the exported routines: extract, replace with its
// padding and SQL-null rules, insert, remove, locate, find, find_empty,
// raise, the delimited parts, the locator's cache and bad positions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "rt_helpers.h"
#include "velmora/atvar.h"
#include "velmora/dynarray.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/vdesc.h"

using namespace rt_test;

namespace {
// The text is copied into the returned string before a goes out of scope, so the result does not
// depend on the array's storage.
std::string xtract(const std::string &arr, int f, int v, int s) {
  Owned a(arr);
  return textm(dyn_xtract(a.s, f, v, s));
}

// A row of the replace and insert tables: which form is called (the
// non-consuming one, its twin, or the pointer form), on which array and
// position, and the array expected back.
enum Form { X, XI, P };
struct UpdateCase {
  Form form;
  const char *arr;
  int f, v, s;
  const char *want;
};
} // namespace

// Position 0 has two meanings here. Field 0 or a negative index yields nothing, while a value of 0
// with subvalue 1 means the first value, so a|x]b at 1,0,1 gives a. A segment mark ends the text
// of an element but does not count as a field separator: in a^b~c^d field 2 is b and field 3 is
// still d.
TEST(DynExtract, Table) {
  struct Case {
    const char *arr;
    int f, v, s;
    const char *want;
  } cases[] = {
      {"a^b^c", 2, 0, 0, "b"},   {"a^b^c", 5, 0, 0, ""},       {"a^b^c", 0, 0, 0, ""},
      {"a]b", 1, 2, 0, "b"},     {"a|x]b", 1, 0, 1, "a"},      {"a|x]b", 1, 1, 2, "x"},
      {"a^b]c|d", 2, 2, 2, "d"}, {"a^b]c|d", 2, 3, 0, ""},     {"a^b]c|d", 2, 2, 3, ""},
      {"a^b^c", -1, 0, 0, ""},   {"a^b^c", INT_MIN, 0, 0, ""}, {"a^b^c", INT_MAX, 0, 0, ""},
      {"a^b^c", 1, -5, 0, ""},   {"a^b^c", 1, 1, INT_MIN, ""}, {"", 1, 0, 0, ""},
      {"", 3, 2, 1, ""},         {"^^", 2, 0, 0, ""},          {"^^", 3, 0, 0, ""},
      {"^^", 4, 0, 0, ""},       {"a^", 1, 0, 0, "a"},         {"a^b~c^d", 1, 0, 0, "a"},
      {"a^b~c^d", 2, 0, 0, "b"}, {"a^b~c^d", 3, 0, 0, "d"},    {"ab", 1, 1, 1, "ab"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xtract(marks(c.arr), c.f, c.v, c.s), c.want)
        << c.arr << " <" << c.f << "," << c.v << "," << c.s << ">";
}

// dyn_nullflag describes the latest extraction, so it is read before the next call overwrites it:
// 1 after the null in field 2, back to 0 after y.
TEST(DynExtract, CopyAndNullFlag) {
  Owned a("x^@^y");
  STR e = dyn_extract(a.s, 2, 0, 0);
  EXPECT_EQ(dyn_nullflag, 1);
  EXPECT_EQ(take(e), "@");
  STR f = dyn_extract(a.s, 3, 0, 0);
  EXPECT_EQ(dyn_nullflag, 0);
  EXPECT_EQ(take(f), "y");
  STR g = dyn_extract(a.s, 9, 0, 0);
  EXPECT_EQ(g.length, 0);
  // This equality holds only if zero-length requests share one address, so a missing element has
  // to come back with that shared pointer rather than a block of its own.
  EXPECT_EQ(g.data, KQmalloc(0));
}

TEST(DynExtract, ConstantsAndSentinelAreNeverWritten) {
  // The constant area and the sentinel live in read-only memory: a stop byte
  // written there would fault.
  EXPECT_EQ(textm(dyn_xtract(kwotes, 2, 0, 0)), "");
  EXPECT_EQ(text(dyn_xtract(kwotes, 1, 0, 0)), "\\\"'");
  EXPECT_EQ(textm(dyn_xtract(SAVLST, 2, 0, 0)), "");
  STR empty{0, static_cast<unsigned char *>(KQmalloc(0))};
  EXPECT_EQ(dyn_xtract(empty, 3, 0, 0).length, 0);
  // An empty array may also carry a null pointer; the lookup has to report length zero without
  // reading through it.
  STR nul{0, nullptr};
  EXPECT_EQ(dyn_xtract(nul, 2, 1, 1).length, 0);
}

TEST(DynExtract, BufferIsRestoredAfterTheStopByte) {
  for (const char *t : {"a^b", "a^b^", "^", "abc", "a^bcdefghijklmnopqrstuvwxyz0123456789^z"}) {
    Owned a(t);
    std::string before = text(a.s);
    // The longest of these arrays has three fields, so asking for 1 to 5 covers positions that
    // exist as well as missing ones before the bytes are compared.
    for (int f = 1; f < 6; ++f)
      dyn_xtract(a.s, f, 0, 0);
    EXPECT_EQ(text(a.s), before) << t;
  }
}

// dyn_findpos returns 0 for a position that exists and 1 for one that does not. dyn_level then
// tells at which level the search ended, counting fields as 0, values as 1 and subvalues as 2, and
// dyn_remain at that level tells how many elements were lacking.
TEST(DynLocator, LevelResults) {
  Owned a("a^b]c");
  unsigned char *st, *en;
  EXPECT_EQ(dyn_findpos(&st, &en, &a.s, 2, 2, 0), 0);
  EXPECT_EQ(dyn_level, 2);
  // st rests one byte before the element and en one byte after its last, so the text starts at st
  // + 1 and its length is en - st - 1.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(st + 1), en - st - 1), "c");
  EXPECT_EQ(dyn_findpos(&st, &en, &a.s, 4, 0, 0), 1);
  EXPECT_EQ(dyn_level, 0);
  // Field 4 was asked for and the array has two, which leaves 2. The value search below works out
  // the same way: value 4 of a field with two values leaves 2 in dyn_remain[1].
  EXPECT_EQ(dyn_remain[0], 2);
  EXPECT_EQ(dyn_findpos(&st, &en, &a.s, 2, 4, 0), 1);
  EXPECT_EQ(dyn_level, 1);
  EXPECT_EQ(dyn_remain[1], 2);
  EXPECT_EQ(st, en);
  EXPECT_EQ(dyn_findpos(&st, &en, &a.s, 0, 0, 0), 0);
  // Position 0,0,0 is the whole array, and by the same convention st lies one byte before the
  // data. It serves for arithmetic and must not be read through.
  EXPECT_EQ(st, a.s.data - 1);
  EXPECT_EQ(en, a.s.data + a.s.length);
}

TEST(DynLocator, CacheWalksForwardAndBackward) {
  std::string rec;
  for (int i = 1; i <= 50; ++i)
    rec += (i > 1 ? "^" : "") + std::to_string(i);
  Owned a(rec);
  vdesc v{};
  for (int i = 1; i <= 50; ++i) {
    // The locator knows the pair only by the addresses passed here, so it is armed ahead of each
    // lookup. A hit leaves the number of the found field in it.
    dyn_setcache(&v.cache_field, &v.cache_start);
    ASSERT_EQ(text(dyn_xtract(a.s, i, 0, 0)), std::to_string(i));
    EXPECT_EQ(v.cache_field, i);
  }
  // Going down, the remembered field lies after the wanted one, so a plain forward scan from the
  // cached start would miss it.
  for (int i = 50; i >= 1; --i) {
    dyn_setcache(&v.cache_field, &v.cache_start);
    ASSERT_EQ(text(dyn_xtract(a.s, i, 0, 0)), std::to_string(i));
  }
  // A stale cache that points at no field start is ignored.
  v.cache_field = 7;
  // Field 7 really begins at offset 12, while offset 1 is the first mark. Counting on from there
  // as if it were field 7 would return 3 for field 9.
  v.cache_start = a.s.data + 1;
  dyn_setcache(&v.cache_field, &v.cache_start);
  EXPECT_EQ(text(dyn_xtract(a.s, 9, 0, 0)), "9");
  // A missing position clears the armed pair.
  dyn_setcache(&v.cache_field, &v.cache_start);
  dyn_xtract(a.s, 99, 0, 0);
  EXPECT_EQ(v.cache_field, 0);
  EXPECT_EQ(v.cache_start, nullptr);
}

// A position past the end is padded with marks of its level: field 3 of a gives a^^new, and 1,2,3
// in an empty array gives ]||new. Index -1 appends, but dyn_xreplace fills an empty last element
// instead of adding one, so a^ becomes a^new, where dyn_xireplace gives a^^new. Field 0 puts the
// element in front.
TEST(DynReplace, Table) {
  // A field that is just the SQL null stays null when a value inside it is replaced, so @ at 1,1,0
  // is unchanged. Replacing the whole field works, and so does 1,1,0 in @]b, where the null is one
  // value among others. dyn_replacep does not apply the rule and gives new.
  const UpdateCase cases[] = {
      {X, "a", 3, 0, 0, "a^^new"},
      {X, "a", -1, 0, 0, "a^new"},
      {X, "a^", -1, 0, 0, "a^new"},
      {XI, "a^", -1, 0, 0, "a^^new"},
      {X, "", -1, 0, 0, "new"},
      {X, "", 1, 2, 3, "]||new"},
      {X, "@", 1, 1, 0, "@"},
      {X, "@", 1, 0, 0, "new"},
      {P, "@", 1, 1, 0, "new"},
      {X, "@]b", 1, 1, 0, "new]b"},
      {X, "x^@", 2, 2, 0, "x^@"},
      {X, "a^b^c", 2, 0, 0, "a^new^c"},
      {X, "a^b]c^d", 2, 2, 0, "a^b]new^d"},
      {X, "a^b]c^d", 2, 3, 0, "a^b]c]new^d"},
      {X, "a^b]c^d", 2, 2, 2, "a^b]c|new^d"},
      {X, "a^b", 1, -1, 0, "a]new^b"},
      {X, "a]^b", 1, -1, 0, "a]new^b"},
      {X, "a", 3, 0, 2, "a^^|new"},
      {X, "a", 2, -1, 0, "a^new"},
      {X, "a", 0, 0, 0, "new^a"},
      {X, "a^b", 1, 1, -1, "a|new^b"},
  };
  for (const auto &c : cases) {
    Owned a(c.arr);
    STR e = heap("new");
    // dyn_replacep takes over the array passed to it, so it gets a heap copy of its own while a.s
    // stays with a. The element is not taken over by any of the three forms and is freed below.
    STR r = c.form == X    ? dyn_xreplace(a.s, c.f, c.v, c.s, &e)
            : c.form == XI ? dyn_xireplace(a.s, c.f, c.v, c.s, &e)
                           : dyn_replacep(heapm(c.arr), c.f, c.v, c.s, e.length, e.data);
    EXPECT_EQ(take(r), c.want) << c.arr << " <" << c.f << "," << c.v << "," << c.s << ">";
    KQfree(e.data);
  }
}

// The array is passed as a temporary and nothing here keeps a pointer to it, so dyn_replace has to
// release it. The element remains the caller's to free.
TEST(DynReplace, ConsumingFormFreesItsInput) {
  STR e = heap("n");
  STR r = dyn_replace(heapm("a^b"), 2, 0, 0, &e);
  EXPECT_EQ(take(r), "a^n");
  KQfree(e.data);
}

// Inserting moves later elements along, but an empty last element is filled: a^ at field 2 gives
// a^new, while a^^c gives a^new^^c because the empty field is not the last. A null field again
// refuses an insert below field level, except through dyn_insertp, which yields new]@.
TEST(DynInsert, Table) {
  const UpdateCase cases[] = {
      {X, "a^b", 2, 0, 0, "a^new^b"},  {X, "a^", 2, 0, 0, "a^new"},      {X, "a", 0, 0, 0, "new^a"},
      {X, "", 0, 0, 0, "new"},         {X, "a", 1, 1, 0, "new]a"},       {X, "a]b", 1, 2, 0, "a]new]b"},
      {X, "a]^x", 1, 2, 0, "a]new^x"}, {X, "a", 4, 0, 0, "a^^^new"},     {X, "a", -1, 0, 0, "a^new"},
      {X, "a^b", 1, -1, 0, "a]new^b"}, {X, "@", 1, 1, 0, "@"},           {P, "@", 1, 1, 0, "new]@"},
      {X, "a]@", 1, 2, 1, "a]@"},      {X, "a^^c", 2, 0, 0, "a^new^^c"}, {XI, "a^", -1, 0, 0, "a^^new"},
  };
  for (const auto &c : cases) {
    Owned a(c.arr);
    STR e = heap("new");
    STR r = c.form == X    ? dyn_xinsert(a.s, c.f, c.v, c.s, e)
            : c.form == XI ? dyn_xiinsert(a.s, c.f, c.v, c.s, e)
                           : dyn_insertp(heapm(c.arr), c.f, c.v, c.s, e.length, e.data);
    EXPECT_EQ(take(r), c.want) << c.arr << " <" << c.f << "," << c.v << "," << c.s << ">";
    KQfree(e.data);
  }
  // The element is a string literal here, so the consuming form may free its array but must
  // neither free nor write to the element.
  STR r = dyn_insert(heapm("a"), -1, 0, 0, STR{1, (unsigned char *)"z"});
  EXPECT_EQ(take(r), "a^z");
}

// The position carries over from call to call and must start at 0. Code 0 already comes with the
// last element, so a loop should stop on the code and not on empty text; one more call just
// returns empty text and 0 again.
TEST(DynRemove, WalksElementsWithCodes) {
  Owned a("a]b");
  int32_t p = 0;
  int code = -1;
  EXPECT_EQ(take(dyn_remove(a.s, &p, &code, 0xFC)), "a");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(take(dyn_remove(a.s, &p, &code, 0xFC)), "b");
  EXPECT_EQ(code, 0);
  STR last = dyn_remove(a.s, &p, &code, 0xFC);
  EXPECT_EQ(last.length, 0);
  EXPECT_EQ(code, 0);
  Owned b("x^y|z~w");
  p = 0;
  std::string got;
  for (int i = 0; i < 4; ++i) {
    got += textm(dyn_xremove(b.s, &p, &code, 0xFC));
    got += std::to_string(code);
  }
  // The code is 256 minus the byte of the mark that ended the element: ^ is 0xFE and gives 2, |
  // gives 4, ~ gives 1, and the end of the array gives 0.
  EXPECT_EQ(got, "x2y4z1w0");
  p = -7; // a position before the start reads from the start
  EXPECT_EQ(textm(dyn_xremove(b.s, &p, &code, 0xFE)), "x");
}

TEST(DynLocate, OrdersAndLevels) {
  struct Case {
    const char *x, *arr;
    // The last nonzero index sets both the level searched and the element to start at: 3,0,0
    // searches fields from field 3 and so misses a b in field 2, and 2,1,1 searches the subvalues
    // of field 2, value 1.
    int f, v, s;
    // A or D gives the direction, and L, R or P how elements compare. As text 10 sorts before 9
    // and belongs at 1; with R it compares as a number and belongs at 2. R also decides equality,
    // so 010 matches 10 even without a direction.
    const char *order;
    // On a miss this is where the element would have to be inserted to keep the order. Without an
    // order it points past the end, so q in a^b^c gives 4, and a start already beyond the end,
    // such as value 5 of a]b, comes back as it is.
    int pos, found;
  } cases[] = {
      {"b", "a]c", 1, 1, 0, "AL", 2, 0},
      {"c", "a]c", 1, 1, 0, "AL", 2, 1},
      {"d", "a]c", 1, 1, 0, "AL", 3, 0},
      {"10", "9]11", 1, 1, 0, "AR", 2, 0},
      {"10", "9]11", 1, 1, 0, "AL", 1, 0},
      {"b", "c]a", 1, 1, 0, "DL", 2, 0},
      {"b", "a^b^c", 1, 0, 0, "", 2, 1},
      {"q", "a^b^c", 1, 0, 0, "", 4, 0},
      {"b", "a^b^c", 3, 0, 0, "", 4, 0},
      {"c", "a^b^c", 3, 0, 0, "", 3, 1},
      {"y", "a^x|y", 2, 1, 1, "", 2, 1},
      {"", "", 1, 1, 0, "AL", 1, 1},
      {"", "a]", 1, 1, 0, "", 2, 1},
      {"z", "a]", 1, 1, 0, "AL", 3, 0},
      {"z", "a]", 1, 1, 0, "DL", 1, 0},
      {"x", "a^b", 5, 1, 0, "AL", 1, 0},
      {"x", "a]b", 1, 5, 0, "", 5, 0},
      {"b", "a|b]c", 0, 0, 0, "", 2, 0},
      {"z", "a|b]c", 0, 0, 0, "", 2, 0},
      {"aaa", "zz]aaa", 1, 1, 0, "AP", 2, 1},
      // A search of the whole array splits only at the level's own mark.
      {"y", "a]x]y^b", 0, 1, 0, "", 4, 0},
      {"y\xFE"
       "b",
       "a]x]y^b", 0, 1, 0, "", 3, 1},
      {"x", "a]x]y^b", 1, 2, 0, "", 2, 1},
      {"b\xFD"
       "c",
       "a|b]c", 0, 0, 0, "", 2, 1},
      // Lower-case comparison letters.
      {"10", "9]11", 1, 1, 0, "ar", 2, 0},
      {"10", "11]9", 1, 1, 0, "dr", 2, 0},
      {"aaa", "zz]aaa", 1, 1, 0, "ap", 2, 1},
      {"010", "9]10", 1, 1, 0, "r", 2, 1},
  };
  for (const auto &c : cases) {
    Owned a(c.arr);
    int32_t pos = -1;
    // c.x goes in as raw bytes, without the translation of readable marks, which is why rows that
    // search for a mark spell it as a hex escape.
    int r = locate(STR{(int32_t)std::strlen(c.x), (unsigned char *)c.x}, a.s, c.f, c.v, c.s,
                   (int)std::strlen(c.order), c.order, &pos);
    EXPECT_EQ(r, c.found) << c.x << " in " << c.arr << " " << c.order;
    EXPECT_EQ(pos, c.pos) << c.x << " in " << c.arr << " " << c.order;
  }
}

// n selects the occurrence: 0 counts as 1, and a negative number finds nothing. A hit reports
// value and subvalue as at least 1, even where the field has no inner marks; a miss sets the three
// outputs to 0. Empty search text does not match, and ~ does not split, so c is not found in a~c.
TEST(DynFind, ElementsAndSubstrings) {
  struct Case {
    const char *x, *arr;
    int n, sub, found, f, v, s;
  } cases[] = {
      {"b", "a^x]b", 1, 0, 1, 2, 2, 1},   {"", "a^b", 1, 0, 0, 0, 0, 0},
      {"abc", "ab", 1, 0, 0, 0, 0, 0},    {"b", "b^b", 2, 0, 1, 2, 1, 1},
      {"b", "b^b", 0, 0, 1, 1, 1, 1},     {"b", "b^b", 3, 0, 0, 0, 0, 0},
      {"b", "b^b", -1, 0, 0, 0, 0, 0},    {"ll", "he|hello", 1, 1, 1, 1, 1, 2},
      {"ll", "hello", 1, 0, 0, 0, 0, 0},  {"c", "a~c", 1, 0, 0, 0, 0, 0},
      {"a~c", "x^a~c", 1, 0, 1, 2, 1, 1},
  };
  for (const auto &c : cases) {
    Owned a(c.arr);
    // The descriptor passed to find points into this string, so it has to outlive the call.
    std::string x = marks(c.x);
    int32_t f = -1, v = -1, s = -1;
    int r = find(STR{(int32_t)x.size(), (unsigned char *)x.data()}, a.s, c.n, &f, &v, &s, c.sub);
    EXPECT_EQ(r, c.found) << c.x << " in " << c.arr;
    EXPECT_EQ(f, c.f) << c.x << " in " << c.arr;
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(s, c.s);
  }
}

// An empty array counts as having no empty element, yet a lone mark creates them: ^^^ has four,
// and the mark at the end of a]]b^ makes field 2 the second one. Occurrence 0 again acts as 1.
TEST(DynFind, EmptyElements) {
  struct Case {
    const char *arr;
    int n, found, f, v, s;
  } cases[] = {
      {"a]]b", 1, 1, 1, 2, 1},  {"", 1, 0, 0, 0, 0},    {"^a", 1, 1, 1, 1, 1},  {"a^", 1, 1, 2, 1, 1},
      {"a]]b^", 2, 1, 2, 1, 1}, {"a]b", 1, 0, 0, 0, 0}, {"^^^", 4, 1, 4, 1, 1}, {"^^^", 0, 1, 1, 1, 1},
  };
  for (const auto &c : cases) {
    Owned a(c.arr);
    int32_t f = -1, v = -1, s = -1;
    EXPECT_EQ(find_empty(a.s, c.n, &f, &v, &s), c.found) << c.arr;
    EXPECT_EQ(f, c.f) << c.arr;
    EXPECT_EQ(v, c.v) << c.arr;
    EXPECT_EQ(s, c.s) << c.arr;
  }
}

// Each mark moves up one byte value, and 0xFF stays because there is nothing above it. The two
// routines differ in how far down they reach: KQraise still turns 0xF8 into 0xF9, while
// KQraisemarks leaves 0xFA alone.
TEST(DynRaise, InPlace) {
  Owned a(std::string("\xFD\xFC\xFB\xFF\xF8x"), false);
  KQraise(a.s);
  EXPECT_EQ(text(a.s), std::string("\xFE\xFD\xFC\xFF\xF9x"));
  Owned b(std::string("\xFD\xFB\xFA\xFE"), false);
  KQraisemarks(b.s);
  EXPECT_EQ(text(b.s), std::string("\xFE\xFC\xFA\xFF"));
}

// The third member of DLMSPEC decides who owns the result: with 1 it is only read, with 0 it is a
// copy that take disposes of. Missing parts are padded as in dynamic arrays, so part 4 of a,b
// becomes a,b,,new. Unlike dyn_xinsert, dlminsert does not fill an empty last part: a, at part 2
// gives a,,new.
TEST(Delimited, ExtractReplaceInsert) {
  auto S = [](const char *t) { return STR{(int32_t)std::strlen(t), (unsigned char *)t}; };
  Owned s("a,b,,d", false);
  EXPECT_EQ(text(dlmextract(s.s, DLMSPEC{',', 2, 1})), "b");
  EXPECT_EQ(text(dlmextract(s.s, DLMSPEC{',', 3, 1})), "");
  EXPECT_EQ(take(dlmextract(s.s, DLMSPEC{',', 4, 0})), "d");
  EXPECT_EQ(take(dlmextract(s.s, DLMSPEC{',', 9, 0})), "");
  struct Case {
    bool insert;
    const char *in;
    int n;
    const char *want;
  } cases[] = {
      {false, "a,b", 4, "a,b,,new"}, {false, "a,b", 1, "new,b"},   {false, "a,b,", 2, "a,new"},
      {false, "", 1, "new"},         {false, "", 3, ",,new"},      {false, "a,b,c", 2, "a,new,c"},
      {true, "a,b", 2, "a,new,b"},   {true, "a,b", 4, "a,b,,new"}, {true, "", 1, "new"},
      {true, "a,", 2, "a,,new"},     {true, "a,b", 0, "new,a,b"},
  };
  for (const auto &c : cases) {
    STR in = heap(c.in);
    STR r = c.insert ? dlminsert(in, S("new"), ',', c.n) : dlmreplace(in, S("new"), ',', c.n);
    EXPECT_EQ(take(r), c.want) << c.in << " part " << c.n;
  }
}

// The counters keep the value and subvalue marks of the source and replace each text by its
// number. In a|b]c the values number 1|1]2 and the subvalues 1|2]1. A field mark adds no position,
// so x^y yields a single 1.
TEST(Positions, MvpositionsShapesTheCounters) {
  Owned f("a|b]c");
  velmora::mvpositions(f.s);
  vdesc *nv = &ATvar[AT_NV], *ns = &ATvar[AT_NS];
  EXPECT_EQ(readable(std::string((char *)nv->w1.data, nv->w0.len)), "1|1]2");
  EXPECT_EQ(readable(std::string((char *)ns->w1.data, ns->w0.len)), "1|2]1");
  Owned one("x^y");
  velmora::mvpositions(one.s);
  EXPECT_EQ(std::string((char *)nv->w1.data, nv->w0.len), "1");
  Owned narrow("a"), wide("a]b|c");
  // The array copies only the descriptors; the text still belongs to narrow and wide. The counters
  // take the shape of the operand with the most positions, hence 1]2|2.
  STR stack[] = {narrow.s, wide.s};
  velmora::mvpositions_widest(stack);
  EXPECT_EQ(readable(std::string((char *)nv->w1.data, nv->w0.len)), "1]2|2");
  // The counters live in global variables that outlast the test, so their storage is released
  // here.
  rel_var(nv);
  rel_var(ns);
}

// The third argument picks the comparison: 0 is plain text, 1 compares runs of digits as numbers,
// so A2 comes before A10 and 007 equals 7, and 2 puts the shorter text first, so zz comes before
// aaa.
TEST(Comp, Orders) {
  auto S = [](const char *t) { return STR{(int32_t)std::strlen(t), (unsigned char *)t}; };
  EXPECT_LT(comp(S("9"), S("10"), 1), 0);
  EXPECT_LT(comp(S("A2"), S("A10"), 1), 0);
  EXPECT_LT(comp(S("-5"), S("3"), 1), 0);
  EXPECT_LT(comp(S("-10"), S("-9"), 1), 0);
  EXPECT_EQ(comp(S("007"), S("7"), 1), 0);
  EXPECT_LT(comp(S("abc"), S("abd"), 1), 0);
  EXPECT_LT(comp(S("10"), S("9"), 0), 0);
  EXPECT_LT(comp(S("zz"), S("aaa"), 2), 0);
  EXPECT_LT(comp(S(""), S("a"), 1), 0);
}

TEST(BadInput, MarksOnlyAndEdges) {
  for (const char *arr : {"", "^", "^^^", "]]", "||", "~", "a^", "^a", "]^|~"}) {
    for (int f : {INT_MIN, -2, -1, 0, 1, 2, 3, 1000, INT_MAX}) {
      for (int v : {INT_MIN, -1, 0, 1, 2, INT_MAX}) {
        for (int s : {-1, 0, 1, 3}) {
          Owned a(arr);
          std::string before = text(a.s);
          dyn_xtract(a.s, f, v, s);
          EXPECT_EQ(text(a.s), before);
          // Replace and insert pad up to the position asked for, so INT_MAX would need about two
          // billion marks. Such positions go only to the routines that do not build an array; 1000
          // is still built.
          bool huge = f > 100000 || v > 100000;
          if (!huge) {
            STR e = heap("n");
            // Results are freed without a look at their content. What counts is that each call
            // returns and leaves a.s and e usable for the next one.
            KQfree(dyn_xreplace(a.s, f, v, s, &e).data);
            KQfree(dyn_xinsert(a.s, f, v, s, e).data);
            KQfree(dyn_xireplace(a.s, f, v, s, &e).data);
            KQfree(e.data);
          }
          int32_t p = 0;
          int code;
          KQfree(dyn_remove(a.s, &p, &code, 0xFC).data);
          int32_t pos, F, V, S2;
          locate(STR{1, (unsigned char *)"x"}, a.s, f, v, s, 2, "AR", &pos);
          find(STR{1, (unsigned char *)"x"}, a.s, f, &F, &V, &S2, 1);
          find_empty(a.s, f, &F, &V, &S2);
        }
      }
    }
  }
}

// Field INT_MAX after a needs 2147483646 marks; with a and n that makes 2147483648 bytes, one more
// than a 32-bit signed length can hold.
TEST(BadInput, PositionTooLargeToBuildIsAClearError) {
  Owned a("a");
  STR e = heap("n");
  try {
    velmora::ErrorLayer layer(LAYER_VERB); // a fatal error unwinds to it
    dyn_xreplace(a.s, INT_MAX, 0, 0, &e);
    ADD_FAILURE() << "no error";
  } catch (const velmora::FatalError &err) {
    EXPECT_EQ(err.msgno(), KQMSG_NO_MEMORY);
  }
  // e was allocated outside the try block, so it is released here whether the call returned or
  // threw.
  KQfree(e.data);
}

TEST(DynExtract, SegmentMarkIsDataWhenConfigured) {
  velmora::RuntimeTunables t;
  t.smisdata = true;
  velmora::runtime_setup(t);
  Owned a("a~b^c]d~e");
  EXPECT_EQ(textm(dyn_xtract(a.s, 1, 0, 0)), "a~b");
  EXPECT_EQ(textm(dyn_xtract(a.s, 2, 2, 0)), "d~e");
  // The setting is global to the process, so the defaults must be restored for later tests. The
  // checks above are EXPECTs, which carry on after a failure, so this line is still reached; an
  // ASSERT would skip it.
  velmora::runtime_setup(velmora::RuntimeTunables{});
  EXPECT_EQ(textm(dyn_xtract(a.s, 1, 0, 0)), "a");
  EXPECT_EQ(textm(dyn_xtract(a.s, 2, 2, 0)), "d");
}
