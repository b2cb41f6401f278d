/*
 * Engine semaphores and the shared-segment calls.
 *
 * The engine semaphores are the named mutexes "KQ_MUTEX_00000" onwards,
 * FSEMNUM + GSEMNUM + PSEMNUM + 9 of them, opened once per process. Their
 * states (first word 1 while held) live in the main segment from the
 * offset in header word 67101. The sm_ calls give segments System V-like
 * semantics over kqutil: a key and a size give an id, an id maps at an
 * address, failures set errno.
 */
#ifndef VELMORA_KQSEM_H
#define VELMORA_KQSEM_H

#include <stdint.h>
#include <stdio.h>

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* Creates the n engine semaphores; 0 or -1. */
int seminit(int n);
/* Releases and closes every semaphore handle. */
void semfin(void);
/* Acquires semaphore n and marks it held; 0, or -1 when the wait failed
 * (reported; the semaphore is then neither held nor marked). */
int semset(int n);
/* Marks semaphore n free and releases it. */
void semclr(int n);
/* The number of engine semaphores of this process (0 before seminit). */
int semcount(void);

KQ_EXPORT int sm_get_shm(uint32_t key, uint32_t size, int permissions, int create);
KQ_EXPORT void *sm_attach_shm(int id, void *address, int flags);
KQ_EXPORT void sm_detach_shm(void *base);
KQ_EXPORT int sm_remove_shm(int id);
KQ_EXPORT int sm_shm_getinfo(int id, uint32_t result[7]);
KQ_EXPORT int sm_set_owner(int id, const uint32_t *info);
KQ_EXPORT int sm_show_shm(FILE *stream, int id);

KQ_EXTERN_C_END

/* sm_attach_shm's failure value. */
#define SM_ATTACH_FAILED ((void *)-1)

#ifdef __cplusplus
#include <cstddef>

namespace velmora {
namespace os {
class NamedMutex;
struct SharedLock;
}
namespace sem_detail {
// The shared lock of each engine semaphore, a plain array and its length,
// so that a take or give reads two words to find its lock.
extern os::SharedLock *const *g_locks;
extern std::size_t g_lock_count;
} // namespace sem_detail
// The shared lock of engine semaphore n (null when out of range), for a
// caller that takes and gives it on a fast path of its own, marking its
// state word as semset and semclr do (which remain the way for any other
// case).
inline os::SharedLock *semlock(int n) {
  return static_cast<std::size_t>(n) < sem_detail::g_lock_count ? sem_detail::g_locks[n] : nullptr;
}
// Waits for an object while staying responsive to the engine's signals:
// 0 when signalled, 128 when it was an abandoned mutex, anything else as the
// wait gave it (258 time-out, -1 failure).
int kq_wait_for_object(os::NamedMutex *handle);
// The handle of engine semaphore n (null when out of range).
os::NamedMutex *semhandle(int n);
// The published address of a fixed-address region slot (0 when none),
// with this process's reservation of it released so that a segment can be
// attached there.
uint32_t region_slot_take(int slot);
} // namespace velmora
#endif

#endif
