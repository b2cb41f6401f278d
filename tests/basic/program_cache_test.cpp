// The program cache and COMMON: named and unnamed blocks bound through
// their masks, size refusals, instances at deeper EXECUTE levels, trimming
// to the cache limit, unloading, references, CLEARCOMMON.
#include "machine_fixture.h"

#include "velmora/print_context.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

// Gives nullptr for every non-zero result of loadsub, so a refused load reaches the tests as a
// null pointer; the kind that loadsub reports is dropped. The tests call it inside run(), whose
// own result shows whether the machine aborted.
progdesc *load(const std::string &dir, const char *name) {
  progdesc *p = nullptr;
  int kind = 0;
  return loadsub(static_cast<int>(std::strlen(name)), name, dir.c_str(), &p, &kind) == 0 ? p : nullptr;
}

} // namespace

// FIRST creates the block with 3 variables, so SECOND, asking for 4, must be refused. run() still
// gives 0: the refusal is a warning and a null program, not an abort.
TEST_F(MachineTest, NamedBlockDeclaredWithAnotherSizeRefusesTheLoad) {
  A first;
  first.named_common("B", 3);
  first.op(OP_RETURN);
  put("FIRST", first.build());
  A second;
  second.named_common("B", 4);
  second.op(OP_RETURN);
  put("SECOND", second.build());
  progdesc *p1 = nullptr, *p2 = nullptr;
  ASSERT_EQ(run([&] {
              p1 = load(dir.str(), "FIRST");
              p2 = load(dir.str(), "SECOND");
            }),
            0);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p2, nullptr);
  EXPECT_TRUE(warned_with(KQMSG_COMMON_SIZE, "SECOND"));
  // The refused load must neither resize the existing block nor add a second one to the list.
  ASSERT_NE(Commonhead, nullptr);
  EXPECT_EQ(Commonhead->count, 3u);
  EXPECT_EQ(Commonhead->next, nullptr);
}

TEST_F(MachineTest, CommonMasksMapSkipAndMapTheRest) {
  // Mask 3, 0xFE over 8 variables: map 0-2, skip 3-4, map 5-7.
  for (bool compact : {true, false}) {
    // Both passes use the names MASK and MASKED, so the state of the first has to go before the
    // second loads its own object file.
    reset_machine();
    A a;
    a.compact = compact;
    const uint32_t b = a.named_common("MASKED", 8, {3, 0xFE});
    auto k = a.const_int(7);
    // The 6 is a position in the block, not among the mapped variables. In the compact form it has
    // to reach loader entry 4, which the run below proves by finding the 7 in vars[6].
    a.op(OP_MOVE, {A::in(k), A::in(a.named(b, 6))});
    put("MASK", a.build());
    progdesc *p = nullptr;
    ASSERT_EQ(run([&] { p = load(dir.str(), "MASK"); }), 0);
    ASSERT_NE(p, nullptr);
    common_block *blk = Commonhead;
    ASSERT_NE(blk, nullptr);
    if (compact) {
      // The compact form carries the mask: six variables are mapped.
      ASSERT_EQ(p->loader.size(), 7u);
      // Skipped variables take no loader entry, so the entries close up: entry 3 points at
      // vars[5], not vars[3].
      const int expect[] = {0, 1, 2, 5, 6, 7};
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(p->loader[i], &blk->vars[expect[i]]);
      ASSERT_EQ(run([&] { velmora::execute(p, 0, nullptr, nullptr, 0); }), 0);
      EXPECT_EQ(blk->vars[6].w0.ival, 7);
      EXPECT_EQ(blk->vars[6].imark, 1);
      EXPECT_EQ(blk->vars[3].imark, 0);
    } else {
      // The 36-byte form has no masks: every variable is mapped.
      ASSERT_EQ(p->loader.size(), 9u);
    }
  }
}

TEST_F(MachineTest, UnnamedCommonBindsAPrefixAndRefusesALargerDeclaration) {
  auto program = [](uint32_t n) {
    A a;
    a.unnamed_common(n);
    a.op(OP_RETURN);
    return a.build();
  };
  // The load order matters: EIGHT comes first and fixes the size at 8, so 5 fits as a prefix and 9
  // does not.
  put("EIGHT", program(8));
  put("FIVE", program(5));
  put("NINE", program(9));
  progdesc *p8 = nullptr, *p5 = nullptr, *p9 = nullptr;
  ASSERT_EQ(run([&] {
              p8 = load(dir.str(), "EIGHT");
              p5 = load(dir.str(), "FIVE");
              p9 = load(dir.str(), "NINE");
            }),
            0);
  ASSERT_NE(p8, nullptr);
  ASSERT_NE(p5, nullptr);
  EXPECT_EQ(p9, nullptr);
  EXPECT_TRUE(warned_with(KQMSG_COMMON_SIZE, "NINE"));
  ASSERT_NE(Unnamed, nullptr);
  // Comparing addresses shows that FIVE shares the block's storage instead of holding copies.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(p5->loader[i], &Unnamed->vars[i]);
}

TEST_F(MachineTest, DeeperExecuteLevelRunsAnInstanceThatReturnsItsCountWhenUnloaded) {
  A a;
  a.unnamed_common(2);
  a.op(OP_RETURN);
  put("SHARED", a.build());
  progdesc *base = nullptr, *inst = nullptr;
  ASSERT_EQ(run([&] { base = load(dir.str(), "SHARED"); }), 0);
  ASSERT_NE(base, nullptr);
  // Both figures are taken before the instance exists, so that unloading it can be checked to
  // restore them exactly.
  const int32_t total = progcache_total;
  const int32_t count = base->use_count;
  // The level is raised just for this load; at the same level the look-up would find the base
  // program itself.
  EXElevel = 1;
  ASSERT_EQ(run([&] { inst = load(dir.str(), "SHARED"); }), 0);
  EXElevel = 0;
  ASSERT_NE(inst, nullptr);
  EXPECT_NE(inst, base);
  EXPECT_EQ(inst->base, base);
  EXPECT_EQ(inst->code, base->code);
  EXPECT_EQ(base->use_count, count + 1);
  // The instance shares the base's code, so nothing is charged to the cache for it and unloading
  // it must not lower the total.
  EXPECT_EQ(inst->accounted, 0);
  unloadprog(inst);
  EXPECT_EQ(base->use_count, count);
  EXPECT_EQ(progcache_total, total);
}

TEST_F(MachineTest, CacheLimitUnloadsTheOldestIdleProgramsFirst) {
  // Three idle programs of 2 KB each, one of them in use; then 8 KB more
  // under a 10 KB limit.
  auto sized = [](uint32_t bytes) {
    // Each OP_RETURN takes 2 bytes, so 2048 bytes are 1024 instructions. The total of 8192 for
    // four such programs shows that code bytes alone are counted.
    A a;
    for (uint32_t i = 0; i + 2 <= bytes; i += 2)
      a.op(OP_RETURN);
    return a.build();
  };
  for (const char *n : {"OLD1", "OLD2", "BUSY", "OLD3"})
    put(n, sized(2048));
  put("BIG", sized(8192));
  progdesc *busy = nullptr;
  ASSERT_EQ(run([&] {
              load(dir.str(), "OLD1");
              load(dir.str(), "OLD2");
              busy = load(dir.str(), "BUSY");
              load(dir.str(), "OLD3");
            }),
            0);
  ASSERT_NE(busy, nullptr);
  // Set by hand to make the program look as if it were running, which must protect it from
  // trimming; put back to 0 at the end.
  busy->use_count = 1;
  EXPECT_EQ(progcache_total, 8192);
  progcache_limit = 10 * 1024;
  ASSERT_EQ(run([&] { ASSERT_NE(load(dir.str(), "BIG"), nullptr); }), 0);
  // The list runs from the newest program to the oldest, hence BIG before BUSY.
  std::vector<std::string> left;
  for (progdesc *p = Proghead; p; p = p->next)
    left.push_back(p->name);
  // 8 + 8 > 10: OLD1 goes; 6 + 8 > 10: OLD2 goes; BUSY is in use, so OLD3
  // goes; 2 + 8 fits.
  EXPECT_EQ(left, (std::vector<std::string>{"BIG", "BUSY"}));
  EXPECT_EQ(progcache_total, 2048 + 8192);
  busy->use_count = 0;
}

TEST_F(MachineTest, UnloadingAProgramTurnsItsReferencesIntoItsName) {
  A a;
  a.op(OP_RETURN);
  put("SUB", a.build());
  progdesc *p = nullptr;
  ASSERT_EQ(run([&] { p = load(dir.str(), "SUB"); }), 0);
  ASSERT_NE(p, nullptr);
  vdesc r1{}, r2{}, copy{};
  subr_store(p, &r1);
  subr_store(p, &r2);
  // The copy is a third reference that subr_store never saw, so unloading must find references
  // made by copying too.
  ASSERT_EQ(run([&] { var_copy(&r1, &copy); }), 0);
  unloadprog(p);
  for (vdesc *v : {&r1, &r2, &copy}) {
    ASSERT_EQ(v->type, VD_STRING);
    // The length is passed explicitly, so the check does not depend on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v->w1.data), v->w0.len), "SUB");
    rel_var(v);
  }
}

TEST_F(MachineTest, ClearcommonRefusesWhileProgramsAreLoaded) {
  A a;
  a.named_common("KEEP", 2);
  a.unnamed_common(1);
  a.op(OP_RETURN);
  put("HOLDER", a.build());
  progdesc *p = nullptr;
  ASSERT_EQ(run([&] { p = load(dir.str(), "HOLDER"); }), 0);
  ASSERT_NE(p, nullptr);
  // Keeps the refusal's message out of the test output; its text is not checked.
  testing::internal::CaptureStdout();
  EXPECT_EQ(clearcommon_verb(), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(Commonhead, nullptr);
  // With the only program gone nothing points into the blocks, and the same verb now removes both
  // the named and the unnamed one.
  unloadprog(p);
  EXPECT_EQ(clearcommon_verb(), 0);
  EXPECT_EQ(Commonhead, nullptr);
  EXPECT_EQ(Unnamed, nullptr);
}

TEST_F(MachineTest, UnloadcommonKeepsNamedBlocks) {
  A a;
  a.named_common("NAMED", 1);
  a.unnamed_common(1);
  a.op(OP_RETURN);
  put("PAIR", a.build());
  progdesc *p = nullptr;
  ASSERT_EQ(run([&] { p = load(dir.str(), "PAIR"); }), 0);
  ASSERT_NE(p, nullptr);
  unloadcommon(0); // a program is loaded: nothing happens
  EXPECT_NE(Unnamed, nullptr);
  unloadprog(p);
  // The same call now takes effect, but on the unnamed block alone, unlike clearcommon_verb, which
  // drops named blocks as well.
  unloadcommon(0);
  EXPECT_EQ(Unnamed, nullptr);
  ASSERT_NE(Commonhead, nullptr);
  EXPECT_EQ(Commonhead->name, "NAMED");
  EXPECT_EQ(Commonhead->next, nullptr);
}

TEST_F(MachineTest, PickFlavourRebindsUnnamedCommonOnEveryLookUp) {
  A a;
  a.unnamed_common(2);
  a.op(OP_RETURN);
  put("REBIND", a.build());
  A other; // starts a new unnamed block of its own
  other.flags = 1;
  other.unnamed_common(3);
  other.op(OP_RETURN);
  put("OTHER", other.build());
  for (int flavor : {FLAVOR_PICK, FLAVOR_INFORMATION}) {
    reset_machine();
    Flavor = flavor;
    progdesc *p = nullptr;
    ASSERT_EQ(run([&] { p = load(dir.str(), "REBIND"); }), 0);
    ASSERT_NE(p, nullptr);
    common_block *first = Unnamed;
    ASSERT_EQ(run([&] { EXPECT_NE(load(dir.str(), "OTHER"), nullptr); }), 0);
    // Without two distinct blocks the checks below could not tell rebinding from keeping.
    ASSERT_NE(Unnamed, first);
    // The look-up must return the program already loaded, so a changed loader entry can only come
    // from rebinding it in place.
    ASSERT_EQ(run([&] { EXPECT_EQ(load(dir.str(), "REBIND"), p); }), 0);
    if (flavor == FLAVOR_PICK) {
      EXPECT_EQ(p->loader[0], &Unnamed->vars[0]) << "rebound to the current block";
    } else {
      EXPECT_EQ(p->loader[0], &first->vars[0]) << "kept its block";
    }
  }
}
