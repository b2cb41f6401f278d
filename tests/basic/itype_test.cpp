// Compiled I-descriptors in dictionary records: loaded in either byte
// order, run on their loader table, refused when damaged or too old.
#include "machine_fixture.h"

#include "velmora/atvar.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

constexpr uint32_t kResultAt = 70; // an @-variable no layer uses

// The program leaves its results in two neighbouring @-variables, because those can still be read
// once it has ended. 2.5 goes to a temporary first and OP_SWAP then trades it with slot 69, so the
// double arrives through an exchange, while the string is moved straight to slot 70.
A itype_source() {
  A a;
  auto t = a.temp();
  a.op(OP_MOVE, {A::in(a.const_double(2.5)), A::in(t)});
  a.op(OP_SWAP, {A::in(t), A::in(a.atvar(kResultAt - 1))});
  a.op(OP_MOVE, {A::in(a.const_string("text")), A::in(a.atvar(kResultAt))});
  return a;
}

} // namespace

TEST_F(MachineTest, ItypesLoadInEitherByteOrderAndRunOnTheirTable) {
  // The @-variables are global and reset_machine does not touch them, so each pass releases both
  // at its end.
  for (bool big : {false, true}) {
    std::string rec = itype_source().build_itype(big, 7);
    // Starts at -1 so that the 7 given to build_itype can only appear here if loaditype hands it
    // back.
    int handed = -1;
    progdesc *p = nullptr;
    ASSERT_EQ(run([&] {
                p = loaditype(static_cast<int>(rec.size()), reinterpret_cast<unsigned char *>(rec.data()),
                              &handed);
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(velmora::execute(p, 0, nullptr, nullptr, 0), 0);
              }),
              0)
        << big;
    EXPECT_EQ(handed, 7);
    EXPECT_STREQ(p->name, ".ITYPE.");
    EXPECT_EQ(p->header.flags, HDRF_ITYPE | HDRF_NO_DEBUG);
    EXPECT_EQ(p->accounted, 0);
    EXPECT_EQ(ATvar[kResultAt - 1].type, VD_DOUBLE) << big;
    EXPECT_EQ(ATvar[kResultAt - 1].w0.dval, 2.5) << big;
    // Must be an ASSERT: the next check reads w1.data and w0.len, which describe text only in a
    // VD_STRING.
    ASSERT_EQ(ATvar[kResultAt].type, VD_STRING) << big;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ATvar[kResultAt].w1.data), ATvar[kResultAt].w0.len),
              "text");
    unloadprog(p);
    rel_var(&ATvar[kResultAt]);
    rel_var(&ATvar[kResultAt - 1]);
  }
}

TEST_F(MachineTest, ConvertitypeRewritesTheAreaInTheTargetOrder) {
  A a = itype_source();
  std::string big = a.build_itype(true, 3);
  const std::string little = a.build_itype(false, 3);
  STR out{0, nullptr};
  ASSERT_EQ(run([&] {
              out = Convertitype(static_cast<int>(big.size()), reinterpret_cast<unsigned char *>(big.data()),
                                 1, 2, 16, 17);
            }),
            0);
  ASSERT_NE(out.data, nullptr);
  // Everything but field 19's machine type reads as the little-endian build.
  std::string converted(reinterpret_cast<char *>(out.data), out.length);
  // The literal is split because a hex escape takes every hex digit that follows: "\xFD16" would
  // be read as one oversized character.
  const size_t at = converted.find("\xFD"
                                   "16\xFE");
  ASSERT_NE(at, std::string::npos);
  converted.replace(at, 4,
                    "\xFD"
                    "17\xFE");
  EXPECT_EQ(converted, little);
  KQfree(out.data);
}

TEST_F(MachineTest, BadItypesAreRefused) {
  struct Case {
    const char *what;
    std::string rec;
    int msgno;
  };
  A old = itype_source();
  old.version = 0x0419;
  A damaged;
  damaged.op(OP_MOVE, {A::in(damaged.const_int(1)), A::in(A::raw_slot(40))});
  // The first number is stored as decimal text. Only its high half changes, ACE2 to ACE0, and both
  // values have ten digits (2900493594 and 2900362522), so the rest of the record keeps its place.
  std::string wrong_magic = itype_source().build_itype();
  wrong_magic.replace(wrong_magic.find(std::to_string((0xACE2u << 16) | 1306)), 10,
                      std::to_string((0xACE0u << 16) | 1306));
  std::string cut = itype_source().build_itype();
  cut.resize(cut.size() - 6);
  // A msgno of 0 means that no particular message is checked, not that none may come.
  const Case cases[] = {
      {"wrong magic", wrong_magic, 20203},
      {"old version", old.build_itype(), 20202},
      {"slot past the table", damaged.build_itype(), 0},
      {"area cut short", cut, 0},
  };
  for (const Case &c : cases) {
    // A fresh copy, since the cases are const and loaditype takes a pointer to writable bytes.
    std::string rec = c.rec;
    warned.clear();
    // A non-null start value, so the null check below passes only if loaditype really returned
    // null.
    progdesc *p = reinterpret_cast<progdesc *>(1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(run([&] {
                p = loaditype(static_cast<int>(rec.size()), reinterpret_cast<unsigned char *>(rec.data()),
                              nullptr);
              }),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, nullptr) << c.what;
    if (c.msgno) {
      EXPECT_TRUE(warned_with(c.msgno)) << c.what;
    }
    // A refused record must not stay behind in the program list, which the fixture emptied before
    // the test.
    EXPECT_EQ(Proghead, nullptr) << c.what;
  }
}
