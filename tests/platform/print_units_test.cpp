// Print units: the arena, the default definition, GETPU and SETPU.
#include <cstring>

#include "print_fixture.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"

using namespace velmora;
using namespace velmora::test;

namespace {

uint32_t head() {
  return pp_word(PPS_FREE_HEAD);
}
uint32_t rd(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, pp_ptr(addr), 4);
  return v;
}
uint32_t arena_base() {
  return pp_addr(ppseg_base());
}

class PrintArena : public PrintTest {};

TEST_F(PrintArena, TakesRoundedBlocksAndSplitsOnlyLargeRemainders) {
  // Set-up took 3 bytes (12 with the header); the rest is one free block.
  ASSERT_EQ(head(), arena_base() + 12);
  ASSERT_EQ(rd(head() + 4), 2748u - 12);
  auto *p = static_cast<unsigned char *>(Pmalloc(1));
  EXPECT_EQ(pp_addr(p), arena_base() + 16);
  EXPECT_EQ(rd(pp_addr(p) - 4), 12u); // 8 + header
  EXPECT_EQ(rd(head() + 4), 2748u - 24);

  // Leave a free block of 44 bytes between two used blocks.
  void *a = Pmalloc(36);
  void *b = Pmalloc(4);
  Pfree(a);
  ASSERT_EQ(head(), pp_addr(a) - 4);
  // 44 - 20 = 24 bytes left over: split, the rest stays free.
  void *c = Pmalloc(16);
  EXPECT_EQ(c, a);
  EXPECT_EQ(rd(pp_addr(c) - 4), 20u);
  EXPECT_EQ(rd(head() + 4), 24u);
  Pfree(c);
  // 44 - 28 = 16: handed out whole.
  void *d = Pmalloc(24);
  EXPECT_EQ(rd(pp_addr(d) - 4), 44u);
  EXPECT_NE(head(), pp_addr(d) - 4);
  Pfree(d);
  Pfree(b);
}

TEST_F(PrintArena, NeighboursMergeInEitherOrder) {
  for (int order = 0; order < 2; ++order) {
    uint32_t before = rd(head() + 4);
    void *a = Pmalloc(16);
    void *b = Pmalloc(16);
    if (order == 0) {
      Pfree(a);
      Pfree(b);
    } else {
      Pfree(b);
      Pfree(a);
    }
    EXPECT_EQ(rd(head() + 4), before) << "order " << order;
    EXPECT_EQ(rd(head()), 0u) << "one free block";
  }
}

TEST_F(PrintArena, ExhaustionIsFatalOutsideServerCalls) {
  EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [] { Pmalloc(4000); }), 20338);
  pp_set(PPS_SERVER_DEPTH, 1);
  EXPECT_EQ(Pmalloc(4000), nullptr);
  pp_set(PPS_SERVER_DEPTH, 0);
  pp_set(PPS_DICT_COMPILE_LEN, static_cast<uint32_t>(-1));
  EXPECT_EQ(Pmalloc(4000), nullptr);
  pp_set(PPS_DICT_COMPILE_LEN, 0);
}

TEST(PrintDefaults, DefaultDefinitionBytes) {
  unsigned char def[168];
  std::memset(def, 0xAA, sizeof def);
  Pdefault_def(def);
  Pchan d;
  std::memcpy(&d, def, sizeof d);
  // Bits 5, 6, 9, 12, 13 and 21 set; 17-20 and 28-31 kept from before.
  EXPECT_EQ(d.flags, 0x00203260u | (0xAAAAAAAAu & 0xF01E0000u));
  EXPECT_EQ(d.width, 132);
  EXPECT_EQ(d.length, 66);
  EXPECT_EQ(d.top, 3);
  EXPECT_EQ(d.bottom, 3);
  EXPECT_EQ(d.mode, 1);
  EXPECT_EQ(d.spacing, -1.0);
  EXPECT_EQ(d.printer_handle, -1);
  EXPECT_EQ(d.banner, 0u);
  EXPECT_EQ(d.copies, 0);
  // Little-endian golden bytes of the leading words.
  const unsigned char expect16[] = {0x84, 0x00, 0x42, 0x00, 0x03, 0x00, 0x03, 0x00};
  EXPECT_EQ(std::memcmp(def + 16, expect16, 8), 0);
}

class PrintUnits : public PrintTest {
protected:
  int get(int key, int unit, int *status) {
    vdesc v{};
    Pgetpu(key, unit, &v, status);
    int r = v.type == VD_INTEGER ? v.w0.ival : -99999;
    rel_var(&v);
    return r;
  }
  int set(int key, int unit, int value, int *status) {
    vdesc v = num(value);
    return Psetpu(key, unit, &v, status);
  }
};

TEST_F(PrintUnits, GetpuGivesTheDefaults) {
  int status = -1;
  struct {
    int key, value;
  } cases[] = {{1, 1},     {2, 132},  {3, 66},    {4, 3},  {5, 3},
               {1002, 60}, {1003, 0}, {1005, 60}, {16, 0}, {17, 0}};
  for (auto c : cases) {
    EXPECT_EQ(get(c.key, 3, &status), c.value) << "key " << c.key;
    EXPECT_EQ(status, 0);
  }
  get(1, 256, &status);
  EXPECT_EQ(status, 29);
  get(21, 3, &status);
  EXPECT_EQ(status, 28);
  // The terminal: the terminal record's sizes, one line kept for nothing.
  EXPECT_EQ(get(2, -1, &status), Terminfo->columns - 1);
  EXPECT_EQ(get(3, -1, &status), Terminfo->lines);
}

TEST_F(PrintUnits, SetpuChecksValues) {
  int status = -1;
  EXPECT_EQ(set(1, 4, 0, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(get(1, 4, &status), 1);
  // Top plus bottom equal to the length: refused, nothing changes.
  EXPECT_EQ(set(4, 4, 63, &status), 0);
  EXPECT_EQ(status, 6);
  EXPECT_EQ(get(4, 4, &status), 3);
  EXPECT_EQ(set(4, 4, 5, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(get(1005, 4, &status), 66 - 5 - 3);
  set(3, 4, 8, &status);
  EXPECT_EQ(status, 6) << "length must exceed the margins";
  set(2, 4, 0, &status);
  EXPECT_EQ(status, 6);
  set(19, 4, 256, &status);
  EXPECT_EQ(status, 6);
  set(19, 4, 7, &status);
  EXPECT_EQ(get(19, 4, &status), 7);
  set(1003, 4, 1, &status);
  EXPECT_EQ(status, 10);
  set(99, 4, 1, &status);
  EXPECT_EQ(status, 28);
  set(2, 300, 1, &status);
  EXPECT_EQ(status, 29);
  EXPECT_EQ(set(6, 4, 1, &status), 1) << "left margin is not supported";
}

TEST_F(PrintUnits, ModeRequestsAndHoldUnits) {
  int status = -1;
  // Above 3 asks for an assigned device; none is assigned to the unit.
  EXPECT_EQ(set(1, 5, 7, &status), 1);
  DEVentry dev{"LPT9", 5, 0, "/dev/null", {0, nullptr}, 1, nullptr, 0, {0, nullptr}};
  DEVhead = &dev;
  EXPECT_EQ(set(1, 5, 7, &status), 0);
  EXPECT_EQ(get(1, 5, &status), 2);
  DEVhead = nullptr;

  EXPECT_EQ(set(1, 6, 3, &status), 0);
  EXPECT_EQ(get(1, 6, &status), 3);
  vdesc banner{};
  Pgetpu(10, 6, &banner, &status);
  ASSERT_EQ(banner.type, VD_STRING);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(banner.w1.data), banner.w0.len), "P#0006");
  rel_var(&banner);
  // The option word is for printers: a hold unit takes it and stays as it was.
  int before = get(7, 6, &status);
  EXPECT_EQ(set(7, 6, 1 << 29, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(get(7, 6, &status), before);
}

} // namespace
