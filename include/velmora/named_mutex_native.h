// The shared lock under a named mutex, for the engine semaphores, which
// take and give it directly on the latch path (NamedMutex::wait and
// release do the same through the object).
#pragma once

#pragma GCC visibility push(default)
namespace velmora::os {
class NamedMutex;
struct SharedLock;
SharedLock *native_lock(NamedMutex *m);
} // namespace velmora::os
#pragma GCC visibility pop
