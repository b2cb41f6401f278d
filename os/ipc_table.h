// The namespace's control table: one shared-memory object per namespace
// holding the published region addresses, the named mutexes, the processes
// that use the namespace and the records of the segments made in it.
// Changes to the table are made under a CtlLock: a process-local mutex
// against the process's other threads plus flock() of the table's
// descriptor against other processes, which the kernel drops when a
// process dies.
//
// The table is a fixed part (this header and the named mutexes) followed by
// the users and the segment records, as many as the process that created
// the table was given (ipc_set_capacity_source); the counts are kept in the
// fixed part and every process reads them from there. The object is sized
// once, at creation; a tmpfs object takes memory only for the pages written.
//
//   offset                      content
//   0                           CtlTable (magic, version, regions, counts)
//   sizeof(CtlTable)            UserRecord[max_users]
//   ... + 16 * max_users        SegmentRecord[max_segments]
#pragma once

#include "velmora/shared_lock.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::os::detail {

inline constexpr uint32_t kCtlMagic = 0x564D4354; // "VMCT"
inline constexpr uint32_t kCtlVersion = 4;
inline constexpr int kMaxMutexes = 8192;
inline constexpr int kMutexNameMax = 63;

// A process using the namespace: its id and its start time (clock ticks
// since boot), so that a process id reused since does not pass for it.
struct UserRecord {
  int32_t pid;
  uint32_t pad;
  uint64_t start_ticks;
};
static_assert(sizeof(UserRecord) == 16);

// Flags of a segment record.
// The segment lives only as long as processes use it: once its creator has
// ended and no process holds it open, its record may be reclaimed and the
// object removed.
inline constexpr uint32_t kSegmentTransient = 1;

struct SegmentRecord {
  uint32_t in_use;
  uint32_t key;
  uint32_t size;
  int32_t creator_pid;
  uint32_t creator_uid;
  uint32_t owner_uid;
  uint32_t created;
  uint32_t attaches;
  uint64_t creator_start; // the creator's start time, clock ticks since boot
  uint32_t flags;
  uint32_t pad;
};
static_assert(sizeof(SegmentRecord) == 48);

// A named mutex. Each record starts a line pair of its own, its lock first:
// a process taking one lock never pulls another lock's line away from the
// process that uses it, and the name and state beside it are written only
// when the record is made.
inline constexpr std::size_t kMutexRecordAlign = 128;
struct alignas(kMutexRecordAlign) MutexRecord {
  SharedLock lock;
  uint32_t state; // 0 free, 2 ready
  uint32_t pad;
  char name[kMutexNameMax + 1];
};
static_assert(sizeof(MutexRecord) == kMutexRecordAlign && offsetof(MutexRecord, lock) == 0);

// The fixed fields that open the table, as a process reads them before it
// maps the table.
struct CtlHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t regions[4];
  uint32_t max_users;
  uint32_t max_segments;
  uint64_t size;
};

struct CtlTable {
  uint32_t magic;
  uint32_t version;
  uint32_t regions[4];
  uint32_t max_users;
  uint32_t max_segments;
  uint64_t size; // bytes of the whole table
  MutexRecord mutexes[kMaxMutexes];

  std::span<UserRecord> users() {
    return {reinterpret_cast<UserRecord *>(reinterpret_cast<unsigned char *>(this) + sizeof(CtlTable)),
            max_users};
  }
  std::span<SegmentRecord> segments() {
    return {reinterpret_cast<SegmentRecord *>(reinterpret_cast<unsigned char *>(this) + sizeof(CtlTable) +
                                              sizeof(UserRecord) * max_users),
            max_segments};
  }
  static uint64_t size_for(uint32_t users, uint32_t segments) {
    return sizeof(CtlTable) + sizeof(UserRecord) * uint64_t{users} +
           sizeof(SegmentRecord) * uint64_t{segments};
  }
};
static_assert(offsetof(CtlTable, size) == offsetof(CtlHeader, size) && sizeof(CtlHeader) <= offsetof(CtlTable, mutexes));
static_assert(sizeof(CtlTable) % alignof(UserRecord) == 0 &&
              sizeof(UserRecord) % alignof(SegmentRecord) == 0);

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

// Frees the records of transient segments whose creator has ended and that
// no process holds open, removing their objects; the caller holds the
// CtlLock. Returns how many were freed.
int segments_reclaim();

} // namespace velmora::os::detail
