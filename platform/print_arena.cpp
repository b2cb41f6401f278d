// The print arena: descriptor strings and per-process print data, taken
// from bytes 0 to 2747 of the per-process segment.
//
// A free block starts with {address of the next free block, size}; a used
// block starts with its size, and the caller gets the address after that
// word. The free list is kept in address order, its head at byte 6400.
// Requests are rounded up to a multiple of 8 plus the 4-byte header, and
// taken first fit; a block more than 16 bytes larger than needed is split
// (the front is handed out). Pfree merges a block with its free neighbours.
#include <cstring>

#include "velmora/errors.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"

namespace velmora {

uint32_t pp_addr(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

namespace {
inline uint32_t rd(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, pp_ptr(addr), 4);
  return v;
}
inline void wr(uint32_t addr, uint32_t v) {
  std::memcpy(pp_ptr(addr), &v, 4);
}

// True when [addr, addr + size) lies inside the arena.
bool in_arena(uint32_t addr, uint32_t size) {
  uint32_t base = pp_addr(ppseg_base());
  return addr >= base && size >= 4 && addr - base <= PPS_ARENA_SIZE && size <= PPS_ARENA_SIZE - (addr - base);
}
} // namespace

} // namespace velmora

using namespace velmora;

extern "C" {

KQ_EXPORT void *Pmalloc(size_t n) {
  uint32_t need = static_cast<uint32_t>(((n + 7) & ~static_cast<size_t>(7)) + 4);
  if (n > PPS_ARENA_SIZE) need = PPS_ARENA_SIZE + 1;
  uint32_t prev = 0; // address of the previous free block, 0 for the head word
  uint32_t cur = pp_word(PPS_FREE_HEAD);
  while (cur != 0) {
    uint32_t next = rd(cur);
    uint32_t size = rd(cur + 4);
    if (size >= need) {
      uint32_t given = size;
      uint32_t rest = next;
      if (size - need > 16) {
        given = need;
        rest = cur + need;
        wr(rest, next);
        wr(rest + 4, size - need);
      }
      if (prev == 0)
        pp_set(PPS_FREE_HEAD, rest);
      else
        wr(prev, rest);
      wr(cur, given);
      wr(cur + 4, 0);
      return pp_ptr(cur + 4);
    }
    prev = cur;
    cur = next;
  }
  if (pp_int(PPS_SERVER_DEPTH) != 0 || pp_int(PPS_DICT_COMPILE_LEN) == -1) return nullptr;
  fatal(KQMSG_PRINT_ARENA_FULL);
  return nullptr; // only while fatal errors are deferred
}

KQ_EXPORT void Pfree(void *p) {
  if (p == nullptr) return;
  uint32_t blk = pp_addr(p) - 4;
  uint32_t size = rd(blk);
  // A pointer that is not an arena block is refused rather than letting it
  // corrupt the free list.
  if (!in_arena(blk, size) || size < 8) return;
  uint32_t prev = 0;
  uint32_t cur = pp_word(PPS_FREE_HEAD);
  while (cur != 0 && cur < blk) {
    prev = cur;
    cur = rd(cur);
  }
  if (cur == blk) return; // already free
  // Link in after prev.
  wr(blk, cur);
  wr(blk + 4, size);
  if (prev == 0)
    pp_set(PPS_FREE_HEAD, blk);
  else
    wr(prev, blk);
  // Merge with the following block.
  if (cur != 0 && blk + size == cur) {
    wr(blk, rd(cur));
    wr(blk + 4, size + rd(cur + 4));
  }
  // Merge with the preceding block.
  if (prev != 0 && prev + rd(prev + 4) == blk) {
    wr(prev, rd(blk));
    wr(prev + 4, rd(prev + 4) + rd(blk + 4));
  }
}
}
