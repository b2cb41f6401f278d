// The per-process segment of this process, until process start-up maps
// the group's real segment.
//
// The area is a shared anonymous mapping of 6404 zeroed bytes placed below
// 4 GiB, so that the 32-bit address words kept in it hold real addresses
// and a child made by fork shares it with its parent, as the members of a
// process group share the real segment. This process counts as the group
// leader; a forked child that takes the part of a group member clears
// job_leader itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <cstdint>

#include "velmora/ppseg.h"

extern "C" {
KQ_EXPORT int job_leader = 1;
}

namespace velmora {

uint32_t ppseg_start_fork_state = 0;

namespace {
unsigned char *g_base = nullptr;

unsigned char *map_low() {
  int flags = MAP_SHARED | MAP_ANONYMOUS;
#ifdef MAP_32BIT
  flags |= MAP_32BIT;
#endif
  void *p = mmap(nullptr, PPS_SIZE, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) + PPS_SIZE > 0xFFFFFFFFu) {
    if (p != MAP_FAILED) munmap(p, PPS_SIZE);
    // Walk a window below 4 GiB for a free place.
    for (uintptr_t a = 0x20000000; a < 0xF0000000; a += 0x01000000) {
      p = mmap(reinterpret_cast<void *>(a), PPS_SIZE, PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p != MAP_FAILED) return static_cast<unsigned char *>(p);
    }
    return nullptr;
  }
  return static_cast<unsigned char *>(p);
}
} // namespace

unsigned char *ppseg_base() {
  if (g_base == nullptr) {
    g_base = map_low();
    // The creator of a segment records its effective user id.
    if (g_base != nullptr) {
      uint32_t euid = static_cast<uint32_t>(geteuid());
      std::memcpy(g_base + PPS_EUID, &euid, 4);
    }
  }
  return g_base;
}

void ppseg_detach(bool remove) {
  (void)remove; // an anonymous mapping goes with its last user
  if (g_base != nullptr) munmap(g_base, PPS_SIZE);
  g_base = nullptr;
}

} // namespace velmora
