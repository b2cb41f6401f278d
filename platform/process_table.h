// The process table: a chain of shared segments (key 0x12340000 + n, 4400
// bytes, no header) of 50 entries of 88 bytes, guarded by the named mutex
// "velMora.proclock". The offsets of an entry are an interface between
// processes.
#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <type_traits>

#define PTE_SIZE 88
#define PTE_INUSE 0
#define PTE_PID 4
#define PTE_PGRP 8
#define PTE_UID 12
#define PTE_START 16 /* local start time: eight 16-bit fields */
#define PTE_TTYTYPE 32
#define PTE_PENDING 36
#define PTE_LOGIN 44     /* 34 bytes, NUL-terminated; byte 77 always 0 */
#define PTE_LOGIN_MAX 32 /* characters kept of a login name */
#define PTE_MSGSTATE 80  /* group leader's message state: 0 none, 1 accepts, 2 refuses */
#define PTE_SIGNATURE 84
#define PT_SEGMENT_KEY 0x12340000u
#define PT_ENTRIES 50
#define PT_SEGMENT_SIZE (PT_ENTRIES * PTE_SIZE)
static_assert(PT_SEGMENT_SIZE == 4400, "a process-table segment holds 50 entries");

extern "C" {
void lock_process_table(void);
void release_process_table(void);
unsigned char *attach_segment(int n, int create);
int attach_process_table(void);
void clear_process_entry(unsigned char *entry);
void detach_process_table(void);
unsigned char *find_process_entry(int pid);
}

namespace velmora {
// The local time, to the second, at which the entry was filled.
time_t process_entry_start(const unsigned char *e);
} // namespace velmora

inline uint32_t pte_word(const unsigned char *e, int offset) {
  uint32_t v;
  memcpy(&v, e + offset, 4);
  return v;
}
inline void pte_set_word(unsigned char *e, int offset, uint32_t v) {
  memcpy(e + offset, &v, 4);
}

// Calls visit(entry) on each entry in use, segment after segment of the
// chain; a visit that returns bool ends the walk by returning false. The
// caller takes the table's lock where it needs one.
template <class Visit> void for_each_process_entry(Visit visit) {
  for (int s = 0;; ++s) {
    unsigned char *base = attach_segment(s, 0);
    if (!base) return;
    for (int i = 0; i < PT_ENTRIES; ++i) {
      unsigned char *e = base + i * PTE_SIZE;
      if (pte_word(e, PTE_INUSE) == 0) continue;
      if constexpr (std::is_same_v<decltype(visit(e)), bool>) {
        if (!visit(e)) return;
      } else {
        visit(e);
      }
    }
  }
}

// The pending-signal word of an entry, which other threads and processes
// change with atomic operations.
inline uint32_t *pte_pending(unsigned char *e) {
  return reinterpret_cast<uint32_t *>(e + PTE_PENDING);
}
