// MATBUILD and MATPARSE over dimensioned and file matrices, driven by
// assembled programs.
#include "dyn_program.h"
#include "string_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Runs MATPARSE and MATBUILD on matrices that each program first creates itself, with DIM or
// FMAKE. A test assembles the program for a table row, runs it on caller-owned descriptors, then
// compares the matrix elements or the joined text. INMAT is the engine's global count, read after
// a parse, so it must be checked before another program changes it. Each round releases the
// descriptors it filled and resets the machine before the next program is loaded.
extern "C" int32_t INMAT;

using namespace velmora::test;
using namespace velmora::test::strfn;
using dynarr::marks;
using A = ObjectAssembler;

namespace {

class DynMatrices : public StringProgramTest {};

// Reads straight from the descriptor's element array, where index 0 is element zero and the rows
// of a one-column matrix follow from 1.
std::string element(const vdesc &m, int i) {
  return show(m.w2.elems[i]);
}

} // namespace

TEST_F(DynMatrices, MatparseFillsTheElementsAndElementZero) {
  // A matrix of `rows` x 1 holding z0 ... zn; MATPARSE S, D, F, L.
  struct Case {
    const char *s, *d;
    // An L of 0 stands for the last element, so F 1 and L 0 fill the whole matrix. With F 3 and L
    // 2 the range is empty and nothing changes, not even element zero.
    int f, l, rows;
    std::vector<std::string> after; // elements 0 ... rows
    // The number of parts when they all fit, 3 for a^b^c in four rows, but 0 when some text is
    // left over for element zero. With two delimiter characters the delimiters are parts too: a.;b
    // gives a, ., an empty part, ; and b, so 5, while the run in a..b stays one part and gives 3.
    int inmat;
  } cases[] = {
      {"a^b^c", "^", 1, 0, 4, {"", "a", "b", "c", ""}, 3},
      {"a^b^c^d^e^f", "^", 1, 0, 4, {"e^f", "a", "b", "c", "d"}, 0},
      {"a^b^c", "^", 2, 3, 4, {"c", "z1", "a", "b", ""}, 0},
      {"a^^c", "^", 1, 0, 4, {"", "a", "", "c", ""}, 3},
      {"abcdef", "", 1, 0, 4, {"ef", "a", "b", "c", "d"}, 0},
      {"a.;b", ".;", 1, 0, 6, {"", "a", ".", "", ";", "b", ""}, 5},
      {"a..b", ".;", 1, 0, 4, {"", "a", "..", "b", ""}, 3},
      {"@^b", "^", 1, 0, 4, {"", "<null>", "b", "", ""}, 2},
      {"a^b^@", "^", 1, 2, 2, {"<null>", "a", "b"}, 0},
      {"a^b", "^", 3, 2, 4, {"z0", "z1", "z2", "z3", "z4"}, 0},
      {"", "^", 1, 0, 2, {"", "", ""}, 0},
  };
  for (const Case &c : cases) {
    A a;
    auto m = a.arg();
    a.op(OP_DIM, {A::in(m), A::in(a.const_int(c.rows)), A::in(a.const_int(1))});
    // The z values tell untouched elements from cleared ones. With F 2 and L 3, a^b^c puts a and b
    // in elements 2 and 3 and the rest, c, in element 0; element 1 keeps z1, but element 4 after
    // the range becomes empty.
    for (int i = 0; i <= c.rows; ++i)
      a.op(OP_MOVE_MATRIX, {A::in(a.const_string("z" + std::to_string(i))), A::in(a.const_int(i)),
                            A::in(a.const_int(1)), A::in(m)});
    // Only a delimiter written as ^ goes through marks; the others, such as .; and the empty one,
    // are passed as they are. An empty delimiter splits the text into single characters.
    a.op(OP_MATPARSE, {A::in(a.const_string(marks(c.s))), A::in(a.const_string(c.d[0] == '^' ? marks(c.d) : c.d)),
                       A::in(a.const_int(c.f)), A::in(a.const_int(c.l)), A::in(m)});
    a.op(OP_RETURN);
    vdesc vm{};
    // A value no row expects, so that a 0 afterwards proves MATPARSE stored it.
    INMAT = 99;
    ASSERT_EQ(run_program("MATPARSE", a, {&vm}), 0) << c.s;
    for (int i = 0; i <= c.rows; ++i)
      EXPECT_EQ(element(vm, i), marks(c.after[static_cast<size_t>(i)])) << c.s << " element " << i;
    EXPECT_EQ(INMAT, c.inmat) << c.s;
    rel_var(&vm);
    reset_machine();
  }
}

TEST_F(DynMatrices, MatparseIntoAFileMatrixAppendsTheRestToTheLastElement) {
  struct Case {
    int l;
    // With L 0 the third element takes the rest as c^d^e^f. With L 2 the range stops at b, and the
    // rest is added to the empty third element behind a delimiter, hence the leading mark.
    std::vector<std::string> after;
  } cases[] = {{0, {"a", "b", "c^d^e^f"}}, {2, {"a", "b", "^c^d^e^f"}}};
  for (const Case &c : cases) {
    A a;
    auto f = a.arg(), o1 = a.arg(), o2 = a.arg(), o3 = a.arg();
    auto t0 = a.temp();
    a.temp();
    a.temp();
    // The matrix is 3 by 1 and is named by its first temporary alone, so the two temporaries
    // allocated after t0 belong to it although their slots aren't kept.
    a.op(OP_FMAKE, {A::word(3), A::word(1), A::in(t0), A::in(f)});
    a.op(OP_MATPARSE, {A::in(a.const_string(marks("a^b^c^d^e^f"))), A::in(a.const_string(marks("^"))),
                       A::in(a.const_int(1)), A::in(a.const_int(c.l)), A::in(f)});
    int row = 1;
    for (auto o : {o1, o2, o3})
      a.op(OP_FMATRIX, {A::word(3), A::word(1), A::in(t0), A::in(a.const_int(row++)), A::in(a.const_int(1)),
                        A::in(o)});
    a.op(OP_RETURN);
    vdesc vf{}, v[3] = {};
    ASSERT_EQ(run_program("FMATPARSE", a, {&vf, &v[0], &v[1], &v[2]}), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(show(v[i]), marks(c.after[static_cast<size_t>(i)])) << c.l << " element " << i + 1;
      rel_var(&v[i]);
    }
    EXPECT_EQ(INMAT, 0);
    reset_machine();
  }
}

TEST_F(DynMatrices, MatbuildJoinsTheElements) {
  // Elements 0 ... 4 of a 4 x 1 matrix (an empty optional: unassigned);
  // MATBUILD with F, L and ^; the text of element 3 afterwards.
  struct Case {
    std::vector<Val> elements;
    int f, l;
    // Trailing empty elements are dropped, so a, b, c and an empty one give a^b^c. A non-empty
    // element zero is appended when L is 0, and then the empty fourth element keeps its place:
    // a^b^c^^Z. An explicit L of 4 leaves Z out.
    const char *result, *third;
  } cases[] = {
      {{Val::unset(), "a", "b", "c", ""}, 1, 0, "a^b^c", "c"},
      {{"Z", "a", "b", "c", ""}, 1, 0, "a^b^c^^Z", "c"},
      {{"Z", "a", "b", "c", ""}, 1, 4, "a^b^c", "c"},
      {{"", Val::unset(), "a", Val::unset(), ""}, 1, 0, "^a", "<unassigned>"},
      {{"", "a", Val::null(), 7, "d"}, 1, 0, "a^@^7^d", "7"},
      {{"", "a", "b", "c", "d"}, 2, 3, "b^c", "c"},
      {{"", "", "", "", ""}, 1, 0, "", ""},
      {{"Z", "a", "b", "c", "d"}, 3, 2, "kept", "c"},
  };
  for (const Case &c : cases) {
    A a;
    auto m = a.arg(), out = a.arg();
    std::vector<ObjectAssembler::Slot> ins;
    // Unassigned elements get an argument too, which keeps the slots in step with the descriptors
    // pushed onto args below; only their MOVE is left out.
    for (size_t i = 0; i < c.elements.size(); ++i)
      ins.push_back(a.arg());
    a.op(OP_DIM, {A::in(m), A::in(a.const_int(4)), A::in(a.const_int(1))});
    for (size_t i = 0; i < c.elements.size(); ++i)
      if (c.elements[i].kind != Val::Unset)
        a.op(OP_MOVE_MATRIX,
             {A::in(ins[i]), A::in(a.const_int(static_cast<int>(i))), A::in(a.const_int(1)), A::in(m)});
    a.op(OP_MATBUILD, {A::in(m), A::in(a.const_int(c.f)), A::in(a.const_int(c.l)),
                       A::in(a.const_string(marks("^"))), A::in(out)});
    a.op(OP_RETURN);
    vdesc vm{}, vout{};
    std::vector<vdesc> vin(c.elements.size());
    std::vector<vdesc *> args{&vm, &vout};
    for (size_t i = 0; i < c.elements.size(); ++i) {
      put_value(vin[i], c.elements[i]);
      args.push_back(&vin[i]);
    }
    // Shows whether MATBUILD wrote at all: with F 3 and L 2 this text must survive.
    put_value(vout, "kept");
    ASSERT_EQ(run_program("MATBUILD", a, args), 0) << c.result;
    EXPECT_EQ(show(vout), marks(c.result));
    // Building must not alter its source: an unassigned element counts as empty in the result but
    // stays unassigned, and the 7 is still there.
    EXPECT_EQ(element(vm, 3), c.third) << c.result;
    rel_var(&vm);
    rel_var(&vout);
    for (vdesc &v : vin)
      rel_var(&v);
    reset_machine();
  }
}

TEST_F(DynMatrices, NullOrWrongOperandsAreFatal) {
  // Round 0 uses a matrix that was never dimensioned, round 1 a null delimiter for MATBUILD, round
  // 2 a null source string for MATPARSE.
  for (int which = 0; which < 3; ++which) {
    A a;
    auto m = a.arg(), out = a.arg(), n = a.arg();
    if (which != 0) a.op(OP_DIM, {A::in(m), A::in(a.const_int(2)), A::in(a.const_int(1))});
    if (which == 2)
      a.op(OP_MATPARSE, {A::in(n), A::in(a.const_string(",")), A::in(a.const_int(1)), A::in(a.const_int(0)),
                         A::in(m)});
    else
      a.op(OP_MATBUILD, {A::in(m), A::in(a.const_int(1)), A::in(a.const_int(0)),
                         A::in(which == 0 ? a.const_string(",") : n), A::in(out)});
    a.op(OP_RETURN);
    vdesc vm{}, vout{}, vn{};
    put_value(vn, Val::null());
    EXPECT_EQ(run_program("MATBAD", a, {&vm, &vout, &vn}), KQMSG_BAD_TYPE) << which;
    rel_var(&vm);
    rel_var(&vout);
    reset_machine();
  }
}
