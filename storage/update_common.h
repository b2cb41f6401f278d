// Helpers shared by the hashed writer and deleter (not an interface of the
// engine): the group write latch with its polled waits for other
// processes' locks, header words written under the header latch, and the
// split/merge decision of dynamic files.
#ifndef VELMORA_STORAGE_UPDATE_COMMON_H
#define VELMORA_STORAGE_UPDATE_COMMON_H

#include <cstdint>
#include <functional>

#include "read_steps.h"
#include "storage_internal.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/fdesc.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"

namespace velmora::storage {

// The signal hold of an update: a critical section entered at the latch
// request and left at the end.
class UpdateSignals : public CriticalSection {
public:
  UpdateSignals() : CriticalSection(false) {}
};

// What a group write latch request answered. DBwsemp answers 0 both when
// it grants the latch and when another process's lock refuses it (only
// watchlock tells them apart); internal callers ask through
// request_write_latch, which says which.
enum class LatchAnswer {
  Granted,   // the latch is held
  OwnLock,   // held; the request met this process's own lock on the record
  OtherLock, // not held: another process holds a lock on the file or record
  Refused    // not held: the lock manager refused the request
};
inline LatchAnswer request_write_latch(fdesc *fd, std::int64_t group, STR key, bool wait) {
  if (DBwsemp(fd, group, key, wait ? 1 : 0) != 0) return LatchAnswer::Refused;
  if (watchlock == 0) return LatchAnswer::Granted;
  if (watchlock == NET_signature) return LatchAnswer::OwnLock;
  return LatchAnswer::OtherLock;
}

enum class LatchResult { Held, Refused, Locked };

// The group write latch of an update, given back when the guard ends, also
// while a fatal error unwinds, so that no other process waits on the group
// for ever.
class GroupLatch {
public:
  GroupLatch() = default;
  ~GroupLatch() { release(); }
  GroupLatch(const GroupLatch &) = delete;
  GroupLatch &operator=(const GroupLatch &) = delete;

  void hold(fdesc *fd, std::int64_t at) {
    fd_ = fd;
    group = at;
  }
  bool held() const { return fd_ != nullptr; }
  // Gives the latch back (DBwsemv).
  void release() {
    if (fd_ == nullptr) return;
    fdesc *fd = fd_;
    fd_ = nullptr;
    DBwsemv(fd, group);
  }
  // Gives the latch back together with any lock of this process on the
  // record (DBwsemu), for an update that does not keep its lock.
  void release_with_lock(STR key) {
    if (fd_ == nullptr) return;
    fdesc *fd = fd_;
    fd_ = nullptr;
    DBwsemu(fd, group, 0, key);
  }

  std::int64_t group = 0;
  bool own_lock = false; // the request met this process's own lock
  bool waited = false;   // waited at least once for another process

private:
  fdesc *fd_ = nullptr;
};

// The header write latch (group 0, empty key), held for the guard's life
// when the request was granted.
class HeaderLatch {
public:
  explicit HeaderLatch(fdesc *fd);
  ~HeaderLatch() { release(); }
  HeaderLatch(const HeaderLatch &) = delete;
  HeaderLatch &operator=(const HeaderLatch &) = delete;
  bool held() const { return fd_ != nullptr; }
  void release();

private:
  fdesc *fd_ = nullptr;
};

// The header read latch of the descriptor a resized file was followed from:
// the repeated update gives it back as soon as it holds its own group
// latch, and on every way out before that.
class CallerLatch {
public:
  explicit CallerLatch(fdesc *caller) : caller_(caller) {}
  ~CallerLatch() { release(); }
  CallerLatch(const CallerLatch &) = delete;
  CallerLatch &operator=(const CallerLatch &) = delete;
  void release() {
    if (caller_ != nullptr) give_back();
  }

private:
  void give_back();
  fdesc *caller_;
};

// A string an update owns (a before-image), freed when it goes out of scope.
struct OwnedStr {
  OwnedStr() = default;
  ~OwnedStr() {
    if (s.data != nullptr) KQfree(s.data);
  }
  OwnedStr(const OwnedStr &) = delete;
  OwnedStr &operator=(const OwnedStr &) = delete;
  STR s{0, nullptr};
};

// Clears the operation code (DBcurop) when the update ends, unless lock
// tracing wants it kept for the trace.
struct OperationEnd {
  OperationEnd() = default;
  ~OperationEnd() {
    if (!TRACElock) DBcurop = 0;
  }
  OperationEnd(const OperationEnd &) = delete;
  OperationEnd &operator=(const OperationEnd &) = delete;
};

// Runs the finishing step of an overflow-buffer allocation (Post_DBgetover:
// the header latch DBgetover left held is given back, the log sequence
// number stamped) or release (Post_DBrelover) when the guard ends, unless
// finish() ran it already. The stamp says the change is whole on disk, so
// the guard must outlive the writes of the blocks that name the buffers.
enum class OverflowChange { Taken, Released };
class OverflowFinish {
public:
  explicit OverflowFinish(fdesc *fd, OverflowChange change = OverflowChange::Taken) : fd_(fd), change_(change) {}
  ~OverflowFinish() { finish(); }
  OverflowFinish(const OverflowFinish &) = delete;
  OverflowFinish &operator=(const OverflowFinish &) = delete;
  void arm() { armed_ = true; }
  int finish();

private:
  fdesc *fd_;
  OverflowChange change_;
  bool armed_ = false;
};

// The log record of a record write (operation 1) or delete (2) outside a
// transaction: the record ID as the caller gave it and the record as
// stored. The record write or delete sets it up around the typed writer or
// deleter, which appends it where it hands over the replication record,
// while it still holds the record's group latch (a B-tree file: the
// leaf's); so two processes' records of one record reach the log in the
// order their changes reached the file, and the roll-forward, which replays
// in log order, keeps the later one. The set-ups nest (the last one is
// pending); each is given up when it ends.
class UpdateLogRecord {
public:
  // Nothing is set up for a file that is not logged, nor for operation 0.
  UpdateLogRecord(fdesc *fd, int op, STR id, STR data) {
    if (fd->fd_logid != 0 && op != 0) arm(fd, op, id, data);
  }
  ~UpdateLogRecord() {
    if (armed_) pending_ = outer_;
  }
  UpdateLogRecord(const UpdateLogRecord &) = delete;
  UpdateLogRecord &operator=(const UpdateLogRecord &) = delete;
  // Appends the record unless the typed writer did (a change made without
  // reaching its append point): the log writer's result, 0 once appended.
  int finish() { return armed_ ? append() : 0; }

private:
  friend void append_update_log(fdesc *fd);
  // The set-up in progress, the innermost of those that nest.
  static inline UpdateLogRecord *pending_ = nullptr;
  // The record's parts are kept only when it is set up.
  void arm(fdesc *fd, int op, STR id, STR data) {
    fd_ = fd;
    op_ = op;
    id_ = id;
    data_ = data;
    appended_ = false;
    result_ = 0;
    armed_ = true;
    outer_ = pending_;
    pending_ = this;
  }
  // Of a set-up record only.
  int append() { return appended_ ? result_ : append_now(); }
  int append_now();
  bool armed_ = false;
  bool appended_;
  int op_;
  int result_;
  fdesc *fd_;
  STR id_, data_;
  UpdateLogRecord *outer_;
};

// Appends the pending log record of the update of fd in progress (the
// typed writers and deleters, with the latch still held).
inline void append_update_log(fdesc *fd) {
  UpdateLogRecord *r = UpdateLogRecord::pending_;
  if (r != nullptr && r->fd_ == fd) r->append();
}

// The hash routine of a hashed or dynamic file, or null (update_hash_routine
// for the files that do not take this header).
inline DBhashfn file_hash_routine(fdesc *fd) {
  return fd->fd_type == FT_DYNAMIC ? t30_hash_routine(fd) : hash_routine(fd->fd_type);
}
DBhashfn update_hash_routine(fdesc *fd);

// The group offset of a key under the file's hash routine.
inline std::int64_t group_of(fdesc *fd, DBhashfn fn, STR key) {
  const std::uint64_t h = fn(key.length, key.data);
  if (fd->fd_type == FT_DYNAMIC)
    return T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32));
  return hashed_offset(fd, h);
}

// Hashes the key (dynamic files again under the latch) and takes the
// group's write latch, waiting one second at a time (at most waits times)
// for another process's lock unless nowait. Held: the latch is held by out.
// Laid into each update, whose first request is nearly always granted.
inline LatchResult latch_for_update(fdesc *fd, STR key, STR latch_key, bool nowait, int waits, UpdateSignals &cs,
                                    GroupLatch &out) {
  DBhashfn fn = file_hash_routine(fd);
  if (fn == nullptr) return LatchResult::Refused;
  for (;;) {
    cs.enter();
    const std::int64_t group = group_of(fd, fn, key);
    const LatchAnswer answer = request_write_latch(fd, group, latch_key, false);
    if (answer == LatchAnswer::Refused) return LatchResult::Refused;
    if (answer == LatchAnswer::OtherLock) {
      cs.leave();
      if (nowait || waits <= 0) return LatchResult::Locked;
      if (!out.waited) count_file_stat(fd, kStatLockWaitWrite);
      out.waited = true;
      --waits;
      kqsleep(1);
      continue;
    }
    out.hold(fd, group);
    if (answer == LatchAnswer::OwnLock) {
      out.own_lock = true;
      count_file_stat(fd, kStatOwnLockWrite);
    }
    // A split or merge may have moved the key between hashing and latching.
    if (fd->fd_type == FT_DYNAMIC && group_of(fd, fn, key) != group) {
      out.release();
      out.own_lock = false;
      cs.leave();
      continue;
    }
    return LatchResult::Held;
  }
}

// Writes a 32-bit header field under the header latch (nothing when the
// latch is refused).
void write_header_field(fdesc *fd, int field, std::uint32_t value);

// The split or merge decision after an update changed a dynamic file's
// item space by delta bytes (up to attempts tries, 20 ms apart when the
// split or merge could not get a latch).
// A delete runs the merge check even when it changed nothing.
void split_or_merge(fdesc *fd, std::int64_t delta, int attempts, bool deleting);
inline void split_merge_trigger(fdesc *fd, std::int64_t delta, int attempts, bool deleting) {
  if (fd->fd_type == FT_DYNAMIC && fd->fd_t30info != nullptr && (delta != 0 || deleting))
    split_or_merge(fd, delta, attempts, deleting);
}

// Takes the record's entry off the process's chain of update-locked records
// (MFulchn), and the entry under the resize copy's serial when the file is
// being resized. An empty chain has nothing to take off.
void forget_chained_lock(fdesc *fd, STR id);
inline void forget_update_lock(fdesc *fd, STR id) {
  if (MFulchn != nullptr) forget_chained_lock(fd, id);
}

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

// Whether updates of the file are replicated: the file is marked for it
// and replication is configured in the main segment.
inline constexpr std::uint32_t kReplicatedFile = 0x10000000u;
bool replication_configured();
inline bool replicated(const fdesc *fd) {
  return (fd->fd_replflags & kReplicatedFile) != 0 && replication_configured();
}
// The main segment's replication state word (0: not ready; 2: updates are
// not copied).
std::uint32_t replication_state();
// The number of the transaction an update belongs to for replication (the
// outermost active one's), 0 outside a transaction.
std::uint32_t replication_txno();

} // namespace velmora::storage

#endif
