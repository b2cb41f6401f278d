// The namespace's control table: one shared-memory object per namespace
// holding the published region addresses, the records of the segments made
// in the namespace, the named mutexes and the processes that use it.
// Changes to the table are made under a CtlLock: a process-local mutex
// against the process's other threads plus flock() of the table's
// descriptor against other processes, which the kernel drops when a
// process dies.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

namespace velmora::os::detail {

inline constexpr uint32_t kCtlMagic = 0x564D4354; // "VMCT"
inline constexpr uint32_t kCtlVersion = 1;
inline constexpr int kMaxUsers = 1024;
inline constexpr int kMaxSegments = 64;
inline constexpr int kMaxMutexes = 8192;
inline constexpr int kMutexNameMax = 63;

struct SegmentRecord {
  uint32_t in_use;
  uint32_t key;
  uint32_t size;
  int32_t creator_pid;
  uint32_t creator_uid;
  uint32_t owner_uid;
  uint32_t created;
  uint32_t attaches;
};

struct MutexRecord {
  char name[kMutexNameMax + 1];
  uint32_t state; // 0 free, 2 ready
  uint32_t pad;
  pthread_mutex_t mutex;
};

struct CtlTable {
  uint32_t magic;
  uint32_t version;
  uint32_t regions[4];
  int32_t users[kMaxUsers];
  SegmentRecord segments[kMaxSegments];
  MutexRecord mutexes[kMaxMutexes];
};

// The mapped table of this process (joins on first use); null on failure.
CtlTable *ctl();
// Holds the table against the other threads of this process and, through
// the exclusive flock of its descriptor, against other processes.
class CtlLock {
public:
  CtlLock();
  ~CtlLock();
  CtlLock(const CtlLock &) = delete;
  CtlLock &operator=(const CtlLock &) = delete;
};

} // namespace velmora::os::detail
