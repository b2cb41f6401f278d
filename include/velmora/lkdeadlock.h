/*
 * Deadlock detection over the lock manager's waiter tables, as the lock
 * daemon kqdlockd runs it.
 *
 * A blocked lock request registers a waiter slot {waiter signature and
 * process id, owner signature and process id} in the waiter table of its
 * file section or record section. LK_deadlock_scan reads every waiter table
 * of the main segment (without taking the section semaphores: the tables
 * are only read), builds the wait-for graph between lock owners and, for
 * each cycle, marks one waiting process of the cycle as the victim by
 * setting the deadlock-victim word of its per-process segment to 1. The
 * victim's next blocked wait then stops with "Deadlock Detected" (error
 * 50011) and its locks as they were, which lets the others go on.
 *
 * Victim choice (the configuration's resolution setting):
 *   LK_VICTIM_YOUNGEST (0)  the process of the cycle that started last
 *   LK_VICTIM_OLDEST   (1)  the process of the cycle that started first
 *   LK_VICTIM_FEWEST   (2)  the process holding the fewest record locks
 * Ties go to the higher signature. Slots of processes that no longer run
 * are ignored; a cycle one of whose processes is already marked is left to
 * that mark; every slot of a cycle is read again just before the mark, so
 * a wait that ended meanwhile is not mistaken for a deadlock.
 */
#ifndef VELMORA_LKDEADLOCK_H
#define VELMORA_LKDEADLOCK_H

#include <stdint.h>

#include "velmora/export.h"

#define LK_VICTIM_YOUNGEST 0
#define LK_VICTIM_OLDEST 1
#define LK_VICTIM_FEWEST 2

/* Processes of a cycle recorded in an LK_deadlock (a longer cycle is
 * counted in full but recorded only up to this many). */
#define LK_CYCLE_MAX 16

/* One deadlock broken by a scan: the marked victim and the cycle's
 * processes in wait-for order (each waits for the next; the last for the
 * first). */
typedef struct LK_deadlock {
  int32_t victim_sig;
  int32_t victim_pid;
  int32_t count;
  int32_t sig[LK_CYCLE_MAX];
  int32_t pid[LK_CYCLE_MAX];
} LK_deadlock;

KQ_EXTERN_C_BEGIN

/* Scans the waiter tables once and marks a victim in every deadlock found.
 * Records at most max_found deadlocks in found (which may be null when
 * max_found is 0). Returns the number of victims marked, or -1 when the
 * main segment is not attached. */
KQ_EXPORT int LK_deadlock_scan(int resolution, LK_deadlock *found, int max_found);

/* Sets the deadlock-victim word of the process with the given signature:
 * 1 marked, 0 when it was already marked, -1 when its per-process segment
 * cannot be found. */
KQ_EXPORT int LK_mark_victim(int32_t signature);

KQ_EXTERN_C_END

#endif
