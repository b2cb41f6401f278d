// Delimited substrings as one-instruction programs: FIELD with the columns
// COL1 and COL2 read afterwards, FIELDSTORE and EREPLACE in both words.
#include "string_program.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;
using namespace velmora::test::strfn;
using A = ObjectAssembler;

namespace {

constexpr uint16_t kField = 66, kFieldstore = 67, kEreplace = 293, kCol1 = 27, kCol2 = 28, kReturn = 174;

class DynDelimited : public StringProgramTest {
protected:
  // FIELD on the operands, then COL1 and COL2: "result col1 col2".
  std::string field(const Val &s, const Val &d, int n, int m) {
    // All three instructions must be in one program, because COL1 and COL2 report on the FIELD
    // that ran before them. Slots are taken in the order in which values is filled below.
    A a;
    const A::Slot sv = a.arg(), dv = a.arg(), r = a.arg(), c1 = a.arg(), c2 = a.arg();
    a.op(kField, {A::in(sv), A::in(dv), A::in(a.const_int(n)), A::in(a.const_int(m)), A::in(r)});
    a.op(kCol1, {A::in(c1)});
    a.op(kCol2, {A::in(c2)});
    a.op(kReturn);
    // Sized once and never grown, because args holds pointers to its elements.
    std::vector<vdesc> values(5);
    put_value(values[0], s);
    put_value(values[1], d);
    std::vector<vdesc *> args;
    for (vdesc &v : values)
      args.push_back(&v);
    // The counter gives each program a name of its own, such as F1 and then F2.
    EXPECT_EQ(run_program("F" + std::to_string(++programs_), a, args), 0);
    const std::string out = show(values[2]) + " " + show(values[3]) + " " + show(values[4]);
    // The values are released after show() has turned them into text and before the machine is
    // reset.
    for (vdesc &v : values)
      rel_var(&v);
    reset_machine();
    return out;
  }
};

} // namespace

TEST_F(DynDelimited, FieldAndItsColumns) {
  // The columns are the 1-based positions of the delimiters around the result: in a.b.c.d field 2
  // lies between 2 and 4. A result that reaches the end has the length plus one as its second
  // column, here 8. A field that does not exist gives 0 and 0. Only the first character of a
  // longer delimiter counts, and an empty delimiter returns the whole string.
  struct Row {
    Val s, d;
    int n, m;
    const char *out;
  } rows[] = {
      {"a.b.c.d", ".", 2, 1, "b #2 #4"},   {"a.b.c.d", ".", 2, 2, "b.c #2 #6"}, {"a.b.c.d", ".", 0, 0, "a #0 #2"},
      {"a.b.c.d", ".", 4, 1, "d #6 #8"},   {"a.b.c.d", ".", 5, 1, " #0 #0"},    {"a.b.c.d", ".", 2, 9, "b.c.d #2 #8"},
      {"a;b.c", ".;", 2, 1, "c #4 #6"},    {"", ".", 1, 1, " #0 #1"},           {"", ".", 2, 1, " #0 #0"},
      {"a.b", "", 2, 1, "a.b #0 #4"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(field(r.s, r.d, r.n, r.m), r.out) << r.s.text << " " << r.n << "," << r.m;
  EXPECT_EQ(op(kField, false, {Val::null(), ".", 1, 1}), "<null>");
  // A null string gives a null result, but a null delimiter is fatal with 40022 and leaves the
  // result unassigned.
  EXPECT_EQ(op(kField, false, {"a", Val::null(), 1, 1}), "<unassigned>");
  EXPECT_EQ(fatal_, 40022);
}

TEST_F(DynDelimited, FieldstoreInBothWords) {
  // With m 2 and the single value X, the plain word empties field 3 while the variant keeps c. An
  // m of 0 inserts, and -2 replaces two fields with all of X.Y.Z. A negative n acts as 1 in the
  // plain word. The variant uses its magnitude, so -2 means field 2, and with m -1 it removes that
  // field without storing X.
  struct Row {
    const char *s;
    int n, m;
    const char *x, *plain, *variant;
  } rows[] = {
      {"a.b.c.d", 2, 1, "X", "a.X.c.d", "a.X.c.d"},         {"a.b.c.d", 2, 2, "X", "a.X..d", "a.X.c.d"},
      {"a.b.c.d", 2, 2, "X.Y.Z", "a.X.Y.d", "a.X.Y.d"},     {"a.b.c.d", 2, 0, "X", "a.X.b.c.d", "a.X.b.c.d"},
      {"a.b.c.d", 2, -2, "X.Y.Z", "a.X.Y.Z.d", "a.X.Y.Z.d"}, {"a.b.c.d", 6, 1, "X", "a.b.c.d..X", "a.b.c.d..X"},
      {"a.b.c.d", 1, 5, "X", "X....", "X.b.c.d"},           {"a.b.c.d", -2, 1, "X", "X.b.c.d", "a.X.c.d"},
      {"a.b.c.d", -2, -1, "X", "X.b.c.d", "a.c.d"},         {"a.b.c.d", -4, -1, "X", "X.b.c.d", "a.b.c."},
      {"a.b.c.d", -5, -1, "X", "X.b.c.d", "a.b.c.d"},       {"a.b.c.d", -6, -1, "X", "X.b.c.d", "a.b.c.d."},
      {"", 3, 1, "X", "..X", "..X"},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(op(kFieldstore, false, {r.s, ".", r.n, r.m, r.x}), r.plain) << r.s << " " << r.n << "," << r.m;
    EXPECT_EQ(op(kFieldstore, true, {r.s, ".", r.n, r.m, r.x}), r.variant) << r.s << " " << r.n << "," << r.m;
  }
  EXPECT_EQ(op(kFieldstore, false, {Val::null(), ".", 1, 1, "X"}), "<null>");
  EXPECT_EQ(fatal_, 0);
}

TEST_F(DynDelimited, EreplaceInBothWords) {
  // k limits the replacements, with 0 for no limit, and b is the first occurrence to replace, with
  // 0 acting as 1. In aXbXcXd, k 2 and b 2 give aXb--c--d. Matches do not overlap, so aaaa holds
  // aa twice. An empty search string puts the new text in front in the plain word and changes
  // nothing in the variant.
  struct Row {
    bool variant;
    Val s, o, x;
    int k, b;
    const char *out;
  } rows[] = {
      {false, "aXbXcXd", "X", "--", 0, 0, "a--b--c--d"}, {false, "aXbXcXd", "X", "--", 1, 0, "a--bXcXd"},
      {false, "aXbXcXd", "X", "--", 2, 2, "aXb--c--d"},  {false, "aXbXcXd", "X", "--", 0, 5, "aXbXcXd"},
      {false, "aaaa", "aa", "b", 0, 1, "bb"},            {false, "abc", "", "Z", 0, 1, "Zabc"},
      {true, "abc", "", "Z", 0, 1, "abc"},               {false, Val::null(), "a", "b", 0, 1, "<null>"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(op(kEreplace, r.variant, {r.s, r.o, r.x, r.k, r.b}), r.out) << r.s.text << " " << r.k << "," << r.b;
  EXPECT_EQ(fatal_, 0);
}
