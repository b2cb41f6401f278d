// Helpers shared by the hashed writer and deleter (not an interface of the
// engine): the group write latch with its polled waits for other
// processes' locks, header words written under the header latch, and the
// split/merge decision of dynamic files.
#ifndef VELMORA_STORAGE_UPDATE_COMMON_H
#define VELMORA_STORAGE_UPDATE_COMMON_H

#include <cstdint>
#include <functional>

#include "storage_internal.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

namespace velmora::storage {

// The signal hold of an update: a critical section entered at the latch
// request and left at the end.
class UpdateSignals : public CriticalSection {
public:
  UpdateSignals() : CriticalSection(false) {}
};

enum class LatchResult { Held, Refused, Locked };

struct GroupLatch {
  std::int64_t group = 0;
  bool own_lock = false; // the request met this process's own lock
  bool waited = false;   // waited at least once for another process
};

// Hashes the key (dynamic files again under the latch) and takes the
// group's write latch, waiting one second at a time (at most waits times)
// for another process's lock unless nowait. Held: latch held.
LatchResult latch_for_update(fdesc *fd, STR key, STR latch_key, bool nowait, int waits, UpdateSignals &cs,
                             GroupLatch &out);

// Writes a 32-bit header field under the header latch (nothing when the
// latch is refused).
void write_header_field(fdesc *fd, int field, std::uint32_t value);

// The split or merge decision after an update changed a dynamic file's
// item space by delta bytes (up to attempts tries, 20 ms apart when the
// split or merge could not get a latch).
// A delete runs the merge check even when it changed nothing.
void split_merge_trigger(fdesc *fd, std::int64_t delta, int attempts, bool deleting);

// Takes the record's entry off the process's chain of update-locked records
// (MFulchn), and the entry under the resize copy's serial when the file is
// being resized.
void forget_update_lock(fdesc *fd, STR id);

// The current record an update's SQL stage checks: read plainly when a
// transaction runs or the process already holds the record's update lock,
// else under an update lock that the update gives up again, also when the
// record could not be read. code is the read's status (0 found, 1 absent).
class CurrentRecord {
public:
  CurrentRecord(fdesc *fd, STR id);
  ~CurrentRecord() { let_go(); }
  CurrentRecord(const CurrentRecord &) = delete;
  CurrentRecord &operator=(const CurrentRecord &) = delete;
  // Gives up the lock the reading took and frees the record (once).
  void let_go();

  STR rec{0, nullptr};
  int code = 0;

private:
  fdesc *fd_;
  STR id_;
  bool took_ = false;
};

// Follows a resized file, checks the update there (DBpreupd mode) and repeats the update there:
// again(descriptor, caller) with caller the old descriptor whose header read latch the repeated update
// releases (null when the file was reopened in place). -1 (warning 10028) when the file cannot be followed.
int follow_resize(fdesc *fd, STR id, int mode, const std::function<int(fdesc *, fdesc *)> &again);

// The hash routine of a hashed or dynamic file, or null.
DBhashfn update_hash_routine(fdesc *fd);

} // namespace velmora::storage

#endif
