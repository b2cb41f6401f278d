// The pthread mutex under a named mutex, for the engine semaphores, which
// take and give it directly on the latch path (NamedMutex::wait and
// release do the same through the object).
#pragma once

#include <pthread.h>

#pragma GCC visibility push(default)
namespace velmora::os {
class NamedMutex;
pthread_mutex_t *native_mutex(NamedMutex *m);
} // namespace velmora::os
#pragma GCC visibility pop
