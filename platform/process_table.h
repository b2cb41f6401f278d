// The process table as the signal layer sees it: segments of 50 entries of
// 88 bytes, each entry with its in-use word, process id, process group,
// user id and pending-signal word at fixed offsets.
#pragma once

#include <stdint.h>
#include <string.h>

#define PTE_SIZE 88
#define PTE_INUSE 0
#define PTE_PID 4
#define PTE_PGRP 8
#define PTE_UID 12
#define PTE_PENDING 36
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

inline uint32_t pte_word(const unsigned char *e, int offset) {
  uint32_t v;
  memcpy(&v, e + offset, 4);
  return v;
}
inline void pte_set_word(unsigned char *e, int offset, uint32_t v) {
  memcpy(e + offset, &v, 4);
}
// The pending-signal word of an entry, which other threads and processes
// change with atomic operations.
inline uint32_t *pte_pending(unsigned char *e) {
  return reinterpret_cast<uint32_t *>(e + PTE_PENDING);
}
