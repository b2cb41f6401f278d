// Whole-variable operations as programs use them: move (same slot, copies,
// the variant that moves a handle), swap (reference chains stay sound),
// assigned and unassigned by flavour, var_copy's refusals, slot_load's
// sharing and refusals.
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

std::string text(const vdesc &v) {
  return v.type == VD_STRING ? std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len)
                             : "<not a string>";
}

void set_string(vdesc &v, const std::string &s) {
  str_store(
      STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))},
      &v, 0);
}

} // namespace

TEST_F(MachineTest, MoveCopiesAndTheSameSlotOnlyResetsTheRemovePointer) {
  A a;
  auto x = a.arg(), y = a.arg();
  a.op(OP_MOVE, {A::in(x), A::in(x)});
  a.op(OP_MOVE, {A::in(x), A::in(y)});
  put("MOVES", a.build());
  vdesc vx{}, vy{};
  set_string(vx, "a\xFE"
                 "bc");
  vx.w2.elems = reinterpret_cast<vdesc *>(vx.w1.data + 1); // a remove pointer
  vx.cache_field = 2;
  vx.cache_start = vx.w1.data + 2; // the field hint: field 2
  unsigned char *before = vx.w1.data;
  vdesc *args[] = {&vx, &vy};
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(5, "MOVES", dir.str().c_str(), &p, &kind), 0);
              velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  EXPECT_EQ(vx.w1.data, before);
  EXPECT_EQ(vx.w2.elems, nullptr);
  EXPECT_EQ(text(vy), text(vx));
  EXPECT_NE(vy.w1.data, vx.w1.data);
  EXPECT_EQ(vy.owns, 1);
  // The copy's hint points at the same field of its own buffer.
  EXPECT_EQ(vy.cache_field, 2);
  EXPECT_EQ(vy.cache_start, vy.w1.data + 2);
  rel_var(&vx);
  rel_var(&vy);
}

TEST_F(MachineTest, VarCopyCarriesEachSimpleType) {
  vdesc d{}, i{}, n{}, u{};
  d.type = VD_DOUBLE;
  d.w0.dval = 2.5;
  i.type = VD_INTEGER;
  i.w0.ival = -7;
  n.type = VD_SQLNULL;
  u.type = VD_UNASSIGNED;
  u.owns = 6; // a matrix element's mark
  struct Case {
    vdesc *src;
    unsigned char type;
    unsigned char assigned;
  } cases[] = {{&d, VD_DOUBLE, 1}, {&i, VD_INTEGER, 1}, {&n, VD_SQLNULL, 1}, {&u, VD_UNASSIGNED, 0}};
  for (const Case &c : cases) {
    vdesc out{};
    out.flag = 1; // a REUSE flag left from before
    ASSERT_EQ(run([&] { var_copy(c.src, &out); }), 0);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.imark, c.assigned);
    EXPECT_EQ(out.flag, 0);
  }
  vdesc out{};
  var_copy(&d, &out);
  EXPECT_EQ(out.w0.dval, 2.5);
  var_copy(&i, &out);
  EXPECT_EQ(out.w0.ival, -7);
  var_copy(&u, &out);
  EXPECT_EQ(out.owns, 6);
}

TEST_F(MachineTest, VarCopyOfAMatrixIsFatal) {
  vdesc m{}, out{};
  m.type = VD_MATRIX;
  EXPECT_EQ(run([&] { var_copy(&m, &out); }), KQMSG_BAD_STRUCTURE);
  m.type = VD_CALLTARGET;
  EXPECT_EQ(run([&] { var_copy(&m, &out); }), KQMSG_BAD_STRUCTURE);
}

// slot_load shares a string its value does not own and copies an owned
// one; the slot gets the REUSE flag and the assigned mark, also when it is
// loaded into itself. A value it cannot share or copy is fatal 40014 and
// leaves the slot as it was.
TEST_F(MachineTest, SlotLoadSharesWhatItCanAndRefusesOtherTypes) {
  vdesc slot{}, self{};
  vdesc *table[] = {&slot, &self};
  vdesc **saved = Vartab;
  Vartab = table;
  static unsigned char constant[] = "abc";
  vdesc shared{};
  shared.type = VD_STRING;
  shared.w0.len = 3;
  shared.w1.data = constant;
  ASSERT_EQ(run([&] { slot_load(0, &shared); }), 0);
  EXPECT_EQ(slot.w1.data, constant) << "a text the value does not own is shared";
  EXPECT_EQ(slot.owns, 0);
  EXPECT_EQ(text(slot), "abc");
  EXPECT_EQ(slot.flag, 1);
  EXPECT_EQ(slot.imark, 1);

  vdesc own{};
  set_string(own, "xyz");
  ASSERT_EQ(run([&] { slot_load(0, &own); }), 0);
  EXPECT_NE(slot.w1.data, own.w1.data) << "an owned text is copied";
  EXPECT_EQ(slot.owns, 1);
  EXPECT_EQ(text(slot), "xyz");
  EXPECT_EQ(slot.flag, 1);

  set_string(self, "me");
  unsigned char *before = self.w1.data;
  ASSERT_EQ(run([&] { slot_load(1, &self); }), 0);
  EXPECT_EQ(self.w1.data, before);
  EXPECT_EQ(self.flag, 1);
  EXPECT_EQ(self.imark, 1);

  for (unsigned char type : {VD_MATRIX, VD_SELECT, VD_SUBREF, VD_CALLTARGET}) {
    vdesc v{};
    v.type = type;
    EXPECT_EQ(run([&] { slot_load(0, &v); }), KQMSG_SLOT_LOAD_TYPE) << int(type);
    EXPECT_EQ(text(slot), "xyz") << "the slot keeps its value";
  }
  Vartab = saved;
  rel_var(&slot);
  rel_var(&self);
  rel_var(&own);
}

TEST_F(MachineTest, SwapExchangesValuesAndKeepsReferenceChainsSound) {
  A sub;
  sub.op(OP_RETURN);
  put("SUB", sub.build());
  A a;
  auto x = a.arg(), y = a.arg(), z = a.arg();
  a.op(OP_SWAP, {A::in(x), A::in(y)});
  a.op(OP_SWAP, {A::in(y), A::in(z)});
  put("SWAPS", a.build());
  progdesc *target = nullptr;
  ASSERT_EQ(run([&] {
              int kind = 0;
              ASSERT_EQ(loadsub(3, "SUB", dir.str().c_str(), &target, &kind), 0);
            }),
            0);
  // x and y refer to SUB (neighbours in its chain), z holds text.
  vdesc vx{}, vy{}, vz{};
  subr_store(target, &vy);
  subr_store(target, &vx);
  set_string(vz, "text");
  vdesc *args[] = {&vx, &vy, &vz};
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(5, "SWAPS", dir.str().c_str(), &p, &kind), 0);
              velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  EXPECT_EQ(vx.type, VD_SUBREF);
  EXPECT_EQ(vy.type, VD_STRING);
  EXPECT_EQ(vz.type, VD_SUBREF);
  // Walking the chain from the program reaches exactly the two references.
  int seen = 0;
  for (vdesc *r = target->references; r; r = r->w1.next) {
    EXPECT_TRUE(r == &vx || r == &vz);
    EXPECT_EQ(r->w0.obj, target);
    if (r->w1.next) {
      EXPECT_EQ(r->w1.next->w2.prev, r);
    }
    ASSERT_LT(++seen, 3);
  }
  EXPECT_EQ(seen, 2);
  // Unloading the program now reaches both references through the chain.
  Proghead->use_count = 0;
  while (Proghead)
    unloadprog(Proghead);
  EXPECT_EQ(text(vx), "SUB");
  EXPECT_EQ(text(vz), "SUB");
  EXPECT_EQ(text(vy), "text");
  for (vdesc *v : {&vx, &vy, &vz})
    rel_var(v);
}

TEST_F(MachineTest, AssignedFollowsTheFlavourForCommonVariables) {
  // A COMMON variable never stored, then after x = 0.
  A a;
  const uint32_t b = a.named_common("FLAGS", 1);
  auto r1 = a.arg(), r2 = a.arg(), r3 = a.arg();
  auto zero = a.const_int(0);
  a.op(OP_ASSIGNED, {A::in(a.named(b, 0)), A::in(r1)});
  a.op(OP_UNASSIGNED, {A::in(a.named(b, 0)), A::in(r2)});
  a.op(OP_MOVE, {A::in(zero), A::in(a.named(b, 0))});
  a.op(OP_ASSIGNED, {A::in(a.named(b, 0)), A::in(r3)});
  put("ASSIGNED", a.build());
  struct Case {
    int flavor;
    int before, unassigned_before, after;
  } cases[] = {{FLAVOR_PICK, 0, 1, 1}, {FLAVOR_INFORMATION, 1, 0, 1}, {FLAVOR_IDEAL, 1, 0, 1}};
  for (const Case &c : cases) {
    reset_machine();
    Flavor = c.flavor;
    vdesc v[3] = {};
    set_string(v[0], "old"); // released before the answer is stored
    vdesc *args[] = {&v[0], &v[1], &v[2]};
    ASSERT_EQ(run([&] {
                progdesc *p = nullptr;
                int kind = 0;
                ASSERT_EQ(loadsub(8, "ASSIGNED", dir.str().c_str(), &p, &kind), 0);
                velmora::execute(p, 0, nullptr, args, 0);
              }),
              0);
    EXPECT_EQ(v[0].type, VD_INTEGER);
    EXPECT_EQ(v[0].w0.ival, c.before) << c.flavor;
    EXPECT_EQ(v[1].w0.ival, c.unassigned_before) << c.flavor;
    EXPECT_EQ(v[2].w0.ival, c.after) << c.flavor;
  }
}

TEST_F(MachineTest, UnassignedVariablesAreNamedFromTheSymbolTable) {
  // FOR I = COUNT ... reads the unassigned local COUNT as a number.
  for (bool compact : {false, true}) {
    for (bool with_symbols : {true, false}) {
      for (bool big : {false, true}) {
        reset_machine();
        A a;
        a.compact = compact;
        auto i = a.local(), count = a.local();
        auto end = a.label();
        a.op(OP_FORINIT, {A::in(count)}); // forinit
        a.op(OP_FORNEXT, {A::in(i), A::in(a.const_int(0)), A::in(a.const_int(1)), A::target(end)});
        a.place(end);
        a.op(OP_RETURN);
        if (with_symbols) {
          a.symbol("I", i);
          a.symbol("COUNT", count);
        }
        put("NAMES", a.build(big));
        warned.clear();
        ASSERT_EQ(run([&] {
                    progdesc *p = nullptr;
                    int kind = 0;
                    ASSERT_EQ(loadsub(5, "NAMES", dir.str().c_str(), &p, &kind), 0);
                    velmora::execute(p, 0, nullptr, nullptr, 0);
                  }),
                  0);
        if (with_symbols) {
          EXPECT_TRUE(warned_with(KQMSG_UNASSIGNED_NAMED_NUM, "COUNT")) << compact << big;
        } else {
          EXPECT_TRUE(warned_with(KQMSG_UNASSIGNED_NUM)) << compact << big;
        }
      }
    }
  }
}
