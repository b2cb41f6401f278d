// Placeholder of the process table: one segment of 50 entries private to
// the process, in which attach_process_table fills an entry for this
// process and points ntiflags at its pending-signal word. The lock is a
// process-local recursive mutex. The shared segments, the named mutex
// "velMora.proclock", the counts in the main segment and the mailslot of a
// group leader come with the process table; until then signals reach only
// the own process.
#include "process_table.h"

#include <unistd.h>

#include <mutex>

extern "C" uint32_t *ntiflags;

namespace {
alignas(8) unsigned char g_segment[PT_SEGMENT_SIZE];
unsigned char *g_own = nullptr;
std::recursive_mutex &table_lock() {
  static std::recursive_mutex m;
  return m;
}
} // namespace

extern "C" {

void lock_process_table(void) {
  table_lock().lock();
}
void release_process_table(void) {
  table_lock().unlock();
}

unsigned char *attach_segment(int n, int create) {
  (void)create;
  return n == 0 ? g_segment : nullptr;
}

int attach_process_table(void) {
  lock_process_table();
  if (!g_own) {
    for (int i = 0; i < PT_ENTRIES && !g_own; ++i) {
      unsigned char *e = g_segment + i * PTE_SIZE;
      if (pte_word(e, PTE_INUSE) == 0) g_own = e;
    }
  }
  if (g_own) {
    memset(g_own, 0, PTE_SIZE);
    pte_set_word(g_own, PTE_INUSE, 1);
    pte_set_word(g_own, PTE_PID, static_cast<uint32_t>(getpid()));
    pte_set_word(g_own, PTE_PGRP, static_cast<uint32_t>(getpgrp()));
    pte_set_word(g_own, PTE_UID, static_cast<uint32_t>(getuid()));
    ntiflags = pte_pending(g_own);
  }
  release_process_table();
  return g_own ? 1 : 0;
}

void clear_process_entry(unsigned char *entry) {
  pte_set_word(entry, PTE_INUSE, 0);
}

void detach_process_table(void) {
  lock_process_table();
  if (g_own) {
    clear_process_entry(g_own);
    g_own = nullptr;
  }
  release_process_table();
}

unsigned char *find_process_entry(int pid) {
  for (int i = 0; i < PT_ENTRIES; ++i) {
    unsigned char *e = g_segment + i * PTE_SIZE;
    if (pte_word(e, PTE_INUSE) && static_cast<int>(pte_word(e, PTE_PID)) == pid) return e;
  }
  return nullptr;
}
}
