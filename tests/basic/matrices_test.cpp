// DIM, element access, MAT assignment and copy, dimensions and file
// matrices, driven by assembled programs.
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <string>

extern "C" int32_t INMAT;

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

std::string text(const vdesc &v) {
  if (v.type == VD_STRING) return std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len);
  if (v.type == VD_INTEGER) return std::to_string(v.w0.ival);
  return v.type == VD_UNASSIGNED ? "<unassigned>" : "<other>";
}

} // namespace

TEST_F(MachineTest, RedimensioningKeepsTheSharedPositions) {
  // DIM A(5,2); A(r,c) = 10r+c for all; A(0) = 99; DIM A(3,4); DIM COMMON
  // A(9,9) leaves it; OUT = the dimensions.
  A a;
  auto m = a.arg(), dims = a.arg();
  a.op(OP_DIM, {A::in(m), A::in(a.const_int(5)), A::in(a.const_int(2))});
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 2; ++c)
      a.op(OP_MOVE_MATRIX,
           {A::in(a.const_int(10 * r + c)), A::in(a.const_int(r)), A::in(a.const_int(c)), A::in(m)});
  a.op(OP_MOVE_MATRIX, {A::in(a.const_int(99)), A::in(a.const_int(0)), A::in(a.const_int(7)), A::in(m)});
  a.op(OP_DIM, {A::in(m), A::in(a.const_int(3)), A::in(a.const_int(4))});
  a.op(OP_DIMCOM, {A::in(m), A::in(a.const_int(9)), A::in(a.const_int(9))});
  a.op(OP_GETDIM, {A::in(m), A::in(dims)});
  a.op(OP_RETURN);
  vdesc vm{}, vdims{};
  ASSERT_EQ(run_program("REDIM", a, {&vm, &vdims}), 0);
  EXPECT_EQ(text(vdims), "3\xFD"
                         "4");
  ASSERT_EQ(vm.type, VD_MATRIX);
  EXPECT_EQ(text(vm.w2.elems[0]), "99");
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) {
      const vdesc &e = vm.w2.elems[(r - 1) * 4 + c];
      EXPECT_EQ(text(e), c <= 2 ? std::to_string(10 * r + c) : "<unassigned>") << r << "," << c;
    }
  rel_var(&vm);
  rel_var(&vdims);
}

TEST_F(MachineTest, DimensionsAndIndexesAreChecked) {
  struct Case {
    const char *what;
    int32_t rows, cols, row, col;
    int fatal;
  } cases[] = {
      {"DIM A(0) is 1 x 1", 0, 0, 1, 1, 0},   {"DIM A(-1)", -1, 1, 1, 1, 40006},
      {"row beyond", 3, 2, 4, 1, 40005},      {"column beyond", 3, 2, 1, 3, 40005},
      {"row 0 is element 0", 3, 2, 0, 99, 0}, {"negative row", 3, 2, -1, 1, 40005},
  };
  for (const Case &c : cases) {
    A a;
    auto m = a.arg(), out = a.arg();
    a.op(OP_DIM, {A::in(m), A::in(a.const_int(c.rows)), A::in(a.const_int(c.cols))});
    a.op(OP_MOVE_MATRIX,
         {A::in(a.const_string("v")), A::in(a.const_int(c.row)), A::in(a.const_int(c.col)), A::in(m)});
    a.op(OP_MATRIX, {A::in(m), A::in(a.const_int(c.row)), A::in(a.const_int(c.col)), A::in(out)});
    a.op(OP_RETURN);
    vdesc vm{}, vout{};
    EXPECT_EQ(run_program("IDX", a, {&vm, &vout}), c.fatal) << c.what;
    if (c.fatal == 0) {
      EXPECT_EQ(text(vout), "v") << c.what;
    }
    rel_var(&vm);
    rel_var(&vout);
    reset_machine();
  }
}

TEST_F(MachineTest, MatAssignmentAndCopy) {
  // DIM A(2,3), B(3,2); MAT A = "x"; B(3,2) = "keep"; MAT B = MAT A: six
  // elements in storage order, element 0 of A to B's element 0.
  A a;
  auto ma = a.arg(), mb = a.arg();
  a.op(OP_DIM, {A::in(ma), A::in(a.const_int(2)), A::in(a.const_int(3))});
  a.op(OP_DIM, {A::in(mb), A::in(a.const_int(3)), A::in(a.const_int(2))});
  a.op(OP_MATSTORE, {A::in(a.const_string("x")), A::in(ma)});
  a.op(OP_MOVE_MATRIX, {A::in(a.const_string("y")), A::in(a.const_int(2)), A::in(a.const_int(3)), A::in(ma)});
  a.op(OP_MMATSTORE, {A::in(ma), A::in(mb)});
  a.op(OP_RETURN);
  vdesc va{}, vb{};
  ASSERT_EQ(run_program("MAT", a, {&va, &vb}), 0);
  EXPECT_EQ(text(va.w2.elems[0]), "");
  EXPECT_EQ(text(vb.w2.elems[0]), "");
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(text(vb.w2.elems[i]), "x") << i;
  EXPECT_EQ(text(vb.w2.elems[6]), "y");
  rel_var(&va);
  rel_var(&vb);
}

TEST_F(MachineTest, FileMatricesAddressTheProgramsVariablesWithoutElementZero) {
  // F is a 2 x 2 file matrix over four temporaries; F(2,1) = 7; OUT = F(2,1)
  // through a subroutine that gets the whole matrix; F(0,1) is fatal.
  for (int32_t row : {2, 0}) {
    A a;
    auto f = a.arg(), out = a.arg();
    auto t0 = a.temp();
    a.temp();
    a.temp();
    a.temp();
    a.op(OP_FMAKE, {A::word(2), A::word(2), A::in(t0), A::in(f)});
    a.op(OP_MOVE_FMAT, {A::word(2), A::word(2), A::in(a.const_int(7)), A::in(a.const_int(row)),
                        A::in(a.const_int(1)), A::in(t0)});
    a.op(OP_FMATRIX,
         {A::word(2), A::word(2), A::in(t0), A::in(a.const_int(2)), A::in(a.const_int(1)), A::in(out)});
    a.op(OP_RETURN);
    vdesc vf{}, vout{};
    EXPECT_EQ(run_program("FMAT", a, {&vf, &vout}), row == 0 ? 40005 : 0);
    if (row) {
      EXPECT_EQ(text(vout), "7");
    }
    reset_machine();
  }
}

// A file matrix whose last element is the last slot of the variable table
// (nvartab - 1) is sound: each file-matrix opcode reaches it.
TEST_F(MachineTest, FileMatricesMayEndAtTheLastSlot) {
  // F is the 1 x 1 file matrix over K, the last slot: READ = F(1,1); the
  // element register at F(1,1), LOADED = it; F(1,1) = 7; STORED = K.
  A a;
  auto read = a.arg(), loaded = a.arg(), stored = a.arg();
  auto one = a.const_int(1), seven = a.const_int(7);
  auto k = a.const_int(42);
  a.op(OP_FMATRIX, {A::word(1), A::word(1), A::in(k), A::in(one), A::in(one), A::in(read)});
  a.op(OP_FMAT_LOAD, {A::word(1), A::word(1), A::in(k), A::in(one), A::in(one)});
  a.op(OP_MOVE, {A::in(A::raw_slot(0)), A::in(loaded)});
  a.op(OP_MOVE_FMAT, {A::word(1), A::word(1), A::in(seven), A::in(one), A::in(one), A::in(k)});
  a.op(OP_MOVE, {A::in(k), A::in(stored)});
  a.op(OP_RETURN);
  vdesc vr{}, vl{}, vs{};
  ASSERT_EQ(run_program("FLAST", a, {&vr, &vl, &vs}), 0);
  EXPECT_EQ(text(vr), "42");
  EXPECT_EQ(text(vl), "42");
  EXPECT_EQ(text(vs), "7");
}

TEST_F(MachineTest, TooLargeADimensionSetsInmat) {
  A a;
  auto m = a.arg();
  a.op(OP_DIM, {A::in(m), A::in(a.const_int(2000000000)), A::in(a.const_int(2000000000))});
  a.op(OP_RETURN);
  vdesc vm{};
  INMAT = 0;
  EXPECT_EQ(run_program("HUGE", a, {&vm}), 0);
  EXPECT_EQ(INMAT, 1);
  EXPECT_EQ(vm.type, VD_UNASSIGNED);
}
