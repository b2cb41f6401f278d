// Remote locks: the file locks, group latches and record locks of a file on
// another host are held by that host's lock manager. Each routine here
// turns one lock request into one call in the descriptor frame and the
// reply back into what the local caller expects.
//
// Argument layouts follow the host's revision: before 0x8131 the lock
// operation sends six values and takes three back (only the intent file
// lock and the group read latch are known there); from 0x9521 the group
// address travels as decimal text. The lock watch word of a granted or
// refused request names the holder; a holder on this host (the watch
// word's node byte equal to this host's last address byte) is stored
// without its node byte.
#include <cerrno>
#include <cstring>
#include <string>

#include "remote_dbfile.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"
#include "velmora/netdblocks.h"

namespace velmora::net {
namespace {

constexpr int32_t kLockOp = 1;
constexpr int32_t kReadU = 36;
constexpr int32_t kRelease = 45;
constexpr int32_t kSingleUser = 57;
constexpr int32_t kRecordLocked = 66;
constexpr int32_t kReadL = 68;
constexpr int32_t kReadLock = 70;
constexpr int32_t kReadLockLevel = 74;
constexpr int32_t kReleaseLevel = 76;
constexpr int32_t kRecordLockedLevel = 78;

constexpr int32_t kRevRecordLocked = 0x8121;
constexpr int32_t kRevLockState = 0x8131;
constexpr int32_t kRevReadWait = 0x8141;
constexpr int32_t kRevReadBits = 0x8331;
constexpr int32_t kRevClearAll = 0x8331; // strictly above takes part
constexpr int32_t kRevLevels = 0x9311;

constexpr int kKindFileLock = 1;
constexpr int kKindLatch = 3;
constexpr int kKindWriteLatch = 5;
constexpr int kKindClear = 8;

constexpr int kIdRoom = 256;
constexpr int32_t kIntentMode = 0x40000000;
constexpr int32_t kNodeMask = 0xFF0000;

void arg_id(int index, const unsigned char *id, int length) {
  arg_bytes(index, id, length > 0 ? length : 0);
}

// A reply value copied into a new counted string (a zero length gives the
// shared empty object).
STR copy_reply(int index) {
  const kqrpc_arg &a = netreply[index];
  const int32_t n = a.value.block.data != nullptr && a.value.block.count > 0 ? a.value.block.count : 0;
  if (n == 0) return nulstr;
  auto *p = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n)));
  std::memcpy(p, a.value.block.data, static_cast<size_t>(n));
  return STR{n, p};
}

bool all_ints(int count) {
  if (net_reply_count != count) return false;
  for (int i = 0; i < count; ++i)
    if (!reply_int(i)) return false;
  return true;
}

// The watch word of a reply as this host stores it.
int32_t local_watch(int32_t word) {
  const uint32_t node = (static_cast<uint32_t>(word) & kNodeMask) >> 16;
  if (node != 0 && node == (own_address_word() & 0xFFu)) return word & ~kNodeMask;
  return word;
}

// A failed call that no retry may follow (kind 8, the single-user lock).
int report_once(int status, int connection) {
  (void)connection; // a lost connection was closed and marked closed by the call
  if (status == KQRPC_NOT_OPEN) {
    warning(KQMSG_RPC_NOT_OPEN);
  } else if (status == KQRPC_TIMEOUT) {
    warning(KQMSG_RPC_TIMEOUT);
  } else if (status == KQMSG_REMOTE_BAD_REPLY) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    errno = 0;
  } else {
    warning(status);
  }
  clear_all();
  return -1;
}

// Kind 8: this process's locks on one file (or all files) of a host.
int clear_on_host(int connection, const char *path, int idlen, const unsigned char *id) {
  const int path_length = path != nullptr ? static_cast<int>(std::strlen(path)) : 0;
  if (idlen < 0) idlen = 0;
  if (path_length + 1 + idlen + 1 > kIdRoom) return -1;
  if (connection <= 0 || connection >= NETCONN_COUNT) return -1;
  int tries = 0;
  for (;;) {
    arg_int(0, kKindClear);
    arg_int(1, 0);
    arg_int(2, 0);
    arg_int(3, path != nullptr ? path_length + 1 : 0);
    arg_bytes(4, path, path_length);
    if (path != nullptr)
      arg_id(5, id, idlen);
    else
      arg_int(5, 0);
    arg_int(6, kLockOp);
    const int status = send_call(connection, 7);
    if (status == 0) break;
    if (status == KQRPC_TIMEOUT && tries < retry_limit(connection)) {
      warning(KQMSG_RPC_TIMEOUT);
      clear_all();
      ++tries;
      continue;
    }
    if (status == KQRPC_NOT_OPEN) {
      clear_all();
      return -1;
    }
    return report_once(status, connection);
  }
  if (net_reply_count != 4) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    clear_all();
    return -1;
  }
  const int32_t word = reply_i(0);
  const int32_t result = reply_i(1);
  db_message_word(word);
  clear_used(7);
  return result;
}

// The entry checks and revision gate of the client routines that take a descriptor.
bool enter(fdesc *fd, const char *name, int32_t needed) {
  if (frame_begin(fd, name) == nullptr) {
    clear_all();
    return false;
  }
  const int32_t revision = db_revision(fd);
  if (revision < needed) {
    warning(KQMSG_REMOTE_TOO_OLD, revision);
    clear_all();
    return false;
  }
  return true;
}

// The record of a locking read's reply (read status, message word, bytes).
STR read_reply(int nargs, int *status) {
  if (net_reply_count != 3 || !reply_int(0) || !reply_int(1) || !reply_bytes(2)) {
    bad_reply();
    return STR{0, nullptr};
  }
  *status = reply_i(0);
  const int32_t word = reply_i(1);
  if (word == 0)
    errno = 0;
  else
    apply_message_word(word);
  const STR record = copy_reply(2);
  clear_used(nargs);
  return record;
}

int release_reply(int nargs) {
  if (!all_ints(2)) {
    bad_reply();
    return -1;
  }
  const int32_t result = reply_i(0);
  db_message_word(reply_i(1));
  clear_used(nargs);
  return result;
}

int locked_reply(int nargs, int *first, int *second) {
  if (!all_ints(4)) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    clear_all();
    return 0;
  }
  const int32_t word = reply_i(0);
  if (second != nullptr) *second = reply_i(3);
  if (first != nullptr) *first = reply_i(2);
  const int32_t state = reply_i(1);
  if (word > kLastErrno) {
    const int saved = errno;
    warning(word);
    errno = saved;
  }
  clear_used(nargs);
  return state;
}

} // namespace
} // namespace velmora::net

using namespace velmora::net;

extern "C" {

KQ_EXPORT int netsemop(int kind, fdesc *fd, int flags, int *state, int wait, int64_t group, const char *path,
                       int idlen, const unsigned char *id) {
  if (kind == kKindClear) return clear_on_host(flags, path, idlen, id);
  if (frame_begin(fd, "semop") == nullptr) {
    clear_all();
    return -1;
  }
  if (idlen < 0) idlen = 0;
  if (idlen + 1 > kIdRoom) {
    clear_all();
    return -1;
  }
  const int32_t revision = db_revision(fd);
  const bool old = revision < kRevLockState;
  if (old && ((kind == kKindFileLock && flags != kIntentMode) || (kind == kKindLatch && flags != LK_READ))) {
    warning(KQMSG_REMOTE_TOO_OLD, revision);
    clear_all();
    return -1;
  }
  std::string group_text;
  const int nargs = frame_call(fd, [&] {
    const int32_t rev = db_revision(fd);
    if (rev < kRevLockState) {
      arg_int(0, kind);
      arg_int(1, flags);
      arg_int(2, fd->fd_mf.mf_rfno);
      arg_int(3, static_cast<int32_t>(group));
      arg_id(4, id, idlen);
      arg_int(5, kLockOp);
      return 6;
    }
    arg_int(0, kind);
    arg_int(1, fd->fd_mf.mf_rfno);
    arg_int(2, flags);
    arg_int(3, wait);
    if (rev >= kRevWideOffsets) {
      group_text = std::to_string(group);
      arg_bytes(4, group_text.data(), static_cast<int32_t>(group_text.size()));
    } else {
      arg_int(4, static_cast<int32_t>(group));
    }
    arg_id(5, id, idlen);
    arg_int(6, kLockOp);
    return 7;
  });
  if (nargs == 0) return -1;
  if (net_reply_count != (old ? 3 : 4)) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    clear_all();
    return -1;
  }
  const int32_t word = reply_i(0);
  const int32_t result = reply_i(1);
  if (kind == kKindFileLock || kind == kKindLatch || kind == kKindWriteLatch) watchlock = local_watch(reply_i(2));
  if (state != nullptr) *state = kind == kKindFileLock && !old ? reply_i(3) : kIntentMode;
  db_message_word(word);
  clear_used(nargs);
  return result;
}

KQ_EXPORT int netclrlocks(void) {
  int last = 0;
  for (int i = 1; i < NETCONN_COUNT; ++i) {
    const netconn &c = netconns[i];
    if (!c.in_use || c.generation == 0 || c.handle == -1 || c.revision <= kRevClearAll) continue;
    const int r = netsemop(kKindClear, nullptr, i, nullptr, 0, 0, nullptr, 0, nullptr);
    if (r != 0) last = r;
  }
  return last;
}

KQ_EXPORT STR netDBReadLock(fdesc *fd, STR id, int *status, int kinds, int wait) {
  int scratch = 0;
  if (status == nullptr) status = &scratch;
  *status = 1;
  if (frame_begin(fd, "DBReadLock") == nullptr) {
    clear_all();
    return STR{0, nullptr};
  }
  const int32_t revision = db_revision(fd);
  const int lock = kinds & LK_KIND_MASK;
  if ((revision < kRevReadWait && lock != LK_READU) ||
      (revision < kRevReadBits && lock != LK_READU && lock != LK_READL)) {
    warning(KQMSG_REMOTE_TOO_OLD, revision);
    clear_all();
    return STR{0, nullptr};
  }
  const int nargs = frame_call(fd, [&] {
    const int32_t rev = db_revision(fd);
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_id(1, id.data, id.length);
    if (rev >= kRevReadBits) {
      arg_int(2, wait);
      arg_int(3, kinds);
      arg_int(4, kReadLock);
      return 5;
    }
    if (rev >= kRevReadWait) {
      arg_int(2, wait);
      arg_int(3, lock == LK_READL ? kReadL : kReadU);
      return 4;
    }
    arg_int(2, kReadU);
    return 3;
  });
  if (nargs == 0) return STR{0, nullptr};
  return read_reply(nargs, status);
}

KQ_EXPORT STR netDBReadLockEx(fdesc *fd, STR id, int *status, int kinds, int wait, int level) {
  int scratch = 0;
  if (status == nullptr) status = &scratch;
  *status = 1;
  if (!enter(fd, "DBReadLock", kRevLevels)) return STR{0, nullptr};
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_id(1, id.data, id.length);
    arg_int(2, level);
    arg_int(3, wait);
    arg_int(4, kinds);
    arg_int(5, kReadLockLevel);
    return 6;
  });
  if (nargs == 0) return STR{0, nullptr};
  return read_reply(nargs, status);
}

KQ_EXPORT int netDBrelease(fdesc *fd, STR id) {
  if (!enter(fd, "DBrelease", 0)) return -1;
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_id(1, id.data, id.length);
    arg_int(2, kRelease);
    return 3;
  });
  return nargs == 0 ? -1 : release_reply(nargs);
}

KQ_EXPORT int netDBreleaseEx(fdesc *fd, STR id, int level) {
  if (!enter(fd, "DBrelease", kRevLevels)) return -1;
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_id(1, id.data, id.length);
    arg_int(2, level);
    arg_int(3, kReleaseLevel);
    return 4;
  });
  return nargs == 0 ? -1 : release_reply(nargs);
}

KQ_EXPORT int netDBrecordlocked(fdesc *fd, STR id, int *first, int *second) {
  if (!enter(fd, "DBrecordlocked", kRevRecordLocked)) return 0;
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_id(1, id.data, id.length);
    arg_int(2, kRecordLocked);
    return 3;
  });
  return nargs == 0 ? 0 : locked_reply(nargs, first, second);
}

KQ_EXPORT int netDBrecordlockedEx(fdesc *fd, STR id, int *first, int *second, int level) {
  if (!enter(fd, "DBrecordlocked", kRevLevels)) return 0;
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_id(1, id.data, id.length);
    arg_int(2, level);
    arg_int(3, kRecordLockedLevel);
    return 4;
  });
  return nargs == 0 ? 0 : locked_reply(nargs, first, second);
}

KQ_EXPORT int netDB1lock(const char *path, const char *name, int connection, int operation, int wait) {
  if (connection <= 0 || connection >= NETCONN_COUNT || path == nullptr || name == nullptr) return -1;
  const char *after = server_path(path);
  arg_int(0, operation);
  arg_int(1, wait);
  arg_bytes(2, after, static_cast<int32_t>(std::strlen(after)));
  arg_bytes(3, name, static_cast<int32_t>(std::strlen(name)));
  arg_int(4, kSingleUser);
  const int status = send_call(connection, 5);
  if (status != 0) return report_once(status, connection);
  if (!all_ints(2)) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    clear_all();
    return -1;
  }
  const int32_t word = reply_i(0);
  const int32_t result = reply_i(1);
  if (word == 0)
    errno = 0;
  else
    apply_message_word(word);
  clear_used(5);
  return result;
}

} // extern "C"
