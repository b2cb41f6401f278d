// The per-process segment: 6404 bytes shared by the processes of one process
// group, key 0xBBDC7478 + NET_signature, mapped in every process of the
// group at the per-process region's address (main-segment byte 3684), so
// that the 32-bit address words kept in it hold real addresses.
//
// The session start-up (shminit) joins the group's segment or, in the
// group's first process, creates it (that process is the group's leader:
// job_leader). A group leader removes it at its end.
//
// Code that runs before any start-up (the print layer's own tests, tools)
// gets a private zeroed area of the same size below 4 GiB from
// ppseg_base(), and counts as the leader of a group of its own.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "attach_state.h"

#include "velmora/kqlock.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"

extern "C" {
KQ_EXPORT int job_leader = 1;
KQ_EXPORT unsigned char *Pshmseg = nullptr;
KQ_EXPORT int Pmemkey = -1;
}

namespace velmora {

uint32_t ppseg_start_fork_state = 0;
void release_group_signature();
bool signature_inserted();

namespace {
unsigned char *g_private = nullptr; // the stand-alone area, when used
constexpr uint32_t kKeyBase = 0xBBDC7478u;

unsigned char *map_low() {
  int flags = MAP_SHARED | MAP_ANONYMOUS;
#ifdef MAP_32BIT
  flags |= MAP_32BIT;
#endif
  void *p = mmap(nullptr, PPS_SIZE, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) + PPS_SIZE > 0xFFFFFFFFu) {
    if (p != MAP_FAILED) munmap(p, PPS_SIZE);
    for (uintptr_t a = 0x20000000; a < 0xF0000000; a += 0x01000000) {
      p = mmap(reinterpret_cast<void *>(a), PPS_SIZE, PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p != MAP_FAILED) return static_cast<unsigned char *>(p);
    }
    return nullptr;
  }
  return static_cast<unsigned char *>(p);
}

void set_euid(unsigned char *base) {
  const auto euid = static_cast<uint32_t>(geteuid());
  std::memcpy(base + PPS_EUID, &euid, 4);
}

// Gives the per-process region back to the reservation after an unmapping,
// so that nothing else of the process is placed there.
void release_region_reservation() {
  AttachState &g = attach_state();
  if (g.reserved[3]) {
    os::release_region(g.region[3], os::kRegionSize);
    g.reserved[3] = false;
  }
}
// Whether the group's segment was left by a group that has no process any
// more: its creator (the old leader) is gone (or its process id is now
// this process's own) and no live process uses the lock tables under the
// signature.
bool left_by_dead_group(int id) {
  kqu_shm_info_rec info{};
  if (kqu_shm_info(id, &info) != 0) return false;
  const auto creator = static_cast<pid_t>(info.w[1]);
  if (creator != getpid() && os::process_alive(creator)) return false;
  return LK_signature_live(NET_signature) == 0;
}
} // namespace

unsigned char *ppseg_base() {
  if (Pshmseg) return Pshmseg;
  if (g_private == nullptr) {
    g_private = map_low();
    if (g_private != nullptr) set_euid(g_private);
  }
  return g_private;
}

void ppseg_detach(bool remove) {
  print_forget_segment();
  if (Pshmseg) {
    kqu_shm_detach(Pshmseg);
    Pshmseg = nullptr;
    if (remove && Pmemkey >= 0) {
      kqu_shm_remove(Pmemkey);
      release_group_signature();
    }
    Pmemkey = -1;
    return;
  }
  if (g_private != nullptr) munmap(g_private, PPS_SIZE);
  g_private = nullptr;
}

// Joins the group's segment or creates it. 0 on success; otherwise errno's
// value (ENOENT never: a missing segment is created), or EPERM when the
// segment exists but this process was not started as a member of the group.
int ppseg_startup() {
  const uint32_t key = kKeyBase + static_cast<uint32_t>(NET_signature);
  const uint32_t address = ms_word(DBshmseg, MS_PERPROC_REGION);
  // A process made by fork from a session has its parent's mapping: it
  // joins afresh (or leads a group of its own). The print layer's pointers
  // into the old mapping go with it.
  if (Pshmseg || g_private) print_forget_segment();
  if (Pshmseg) {
    kqu_shm_detach(Pshmseg);
    Pshmseg = nullptr;
    Pmemkey = -1;
  }
  if (g_private) {
    munmap(g_private, PPS_SIZE);
    g_private = nullptr;
  }
  int created = 0;
  int id = kqu_shm_get(key, 0, 1, &created);
  if (id >= 0) {
    release_region_reservation();
    auto *base = static_cast<unsigned char *>(kqu_shm_attach(id, address, 2));
    if (!base) return errno ? errno : EFAULT;
    uint32_t fork_state;
    std::memcpy(&fork_state, base + PPS_FORK_STATE, 4);
    if (fork_state & 1) {
      ppseg_start_fork_state = fork_state;
      const uint32_t zero = 0;
      std::memcpy(base + PPS_FORK_STATE, &zero, 4);
      Pshmseg = base;
      Pmemkey = id;
      job_leader = 0;
      return 0;
    }
    kqu_shm_detach(base);
    // A segment left by a group whose signature is free again (its leader
    // was killed) is stale: this group takes the signature afresh. So is one
    // left by a killed group whose number this new group now has: no other
    // process is in the group.
    if (!signature_inserted() && !left_by_dead_group(id)) return EPERM;
    kqu_shm_remove(id);
  } else if (errno != ENOENT) {
    return errno;
  }
  release_region_reservation();
  id = kqu_shm_get(key, PPS_SIZE, 3, &created);
  if (id < 0) return errno ? errno : EEXIST;
  // The group's segment goes with the group: left by a group that has
  // ended, its record is reclaimed when the namespace needs the room.
  os::segment_set_transient(id);
  auto *base = static_cast<unsigned char *>(kqu_shm_attach(id, address, 2));
  if (!base) {
    const int e = errno;
    kqu_shm_remove(id);
    return e ? e : EFAULT;
  }
  std::memset(base, 0, PPS_SIZE);
  set_euid(base);
  Pshmseg = base;
  Pmemkey = id;
  job_leader = 1;
  ppseg_start_fork_state = 0;
  return 0;
}

} // namespace velmora
