// Isolation locks: the record and file locks that a transaction's isolation
// level requires before a read, write or delete (TXCheckIsolation checks
// them or takes them), the escalation from many record locks on one file to
// one file lock, the recording of every file lock granted inside a
// transaction (TXFileLock) and the demotion or release of one cached record
// lock (TXDemoteRecordLock and the clean-up of the cache).
#include <string>
#include <vector>

#include "../../storage/read_steps.h"
#include "../lock/lock_tables.h"
#include "tx_internal.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/remote_locks.h"
#include "velmora/tx.h"

namespace velmora::tx {

namespace {

// Operations of the checks.
constexpr int kOpRead = 1;
constexpr int kOpWrite = 2;
constexpr int kOpDelete = 3;

// The lock manager's answer when the record section has no free entry.
constexpr int kNoRoom = -17;
// Attempts at a file lock while waiting before the request gives up.
constexpr int kFileLockAttempts = 1800;
// Statuses of the record-lock query that explain a record not covered.
constexpr int kStatusRan = 3;
constexpr int kStatusNotWhole = 21;
constexpr int kStatusUnmapped = 65;
constexpr int kStatusNoPart = 37;

// Bits of the record-lock query's answer.
constexpr uint32_t kProbeFileMine = 0x10000u;
constexpr uint32_t kProbeRecordMine = 0x1u;

// Descriptor flag bits that quieten the warnings of refused requests.
constexpr uint32_t kFlagQuietConflict = 0x800u;
constexpr uint32_t kFlagSqlLock = 0x40u;
constexpr uint32_t kFlagWarnFileConflict = 0x2000000u;

bool is_file_mode(uint32_t m) {
  return m == LK_FS || m == LK_IX || m == LK_FX;
}

bool records_file_lock(const FileEntry *fe, uint32_t mode) {
  return fe != nullptr && (fe->lock_now == mode || fe->lock_before == mode);
}

bool records_record_lock(const CacheEntry *e, uint32_t mode) {
  return e != nullptr && (e->lock_now == mode || e->lock_before == mode);
}

// The file entry of the descriptor in the active or an enclosing transaction.
FileEntry *nearest_file_entry(transaction_record *t, const fdesc *fd) {
  for (; t != nullptr; t = t->parent)
    if (FileEntry *fe = entry_of_identity(t, fd->fd_ino, fd->fd_dev)) return fe;
  return nullptr;
}

int escalation_threshold() {
  const int o = escalation_override();
  return o >= 0 ? o : _MAXRLOCK;
}

// Whether every entry of the record section of the group is a lock of this
// process on the descriptor's file (counted under the section's semaphore).
bool section_all_mine(const fdesc *fd, int64_t group) {
  using namespace velmora::lk;
  if (_USEMNUM <= 0 || RUCHUNK <= 0) return false;
  const int r = record_section(fd, group), S = _FSEMNUM + r;
  Critical critical;
  if (sem_take(S) != 0) return false;
  int mine = 0;
  for (int i = 0; i < RUCHUNK; ++i) {
    const unsigned char *e = record_entry(r, i);
    if (!entry_used(e)) break;
    if (u32(e, RL_INODE) != fd->fd_ino || u32(e, RL_DEV) != fd->fd_dev) continue;
    const bool update = (u32(e, RL_STATE) & 0x7FFF) == 0;
    const bool own = update ? i32(e, RL_OWNER) == my_sig()
                            : DBlist_find(record_list(r), static_cast<int>(u32(e, RL_OWNER)), my_sig()) == 1;
    if (own) ++mine;
  }
  sem_give(S);
  return mine >= RUCHUNK;
}

// Takes a file lock of mode FS, IX or FX for the checks: 0 or 909000.
int isolation_file_lock(fdesc *fd, uint32_t mode, int wait) {
  if (!is_file_mode(mode)) return KQMSG_TX_UNKNOWN_MODE;
  int rc = 0;
  for (int attempt = 1;; ++attempt) {
    int held = 0;
    rc = DBfsemp(fd, mode, &held, (wait & 1) ? 1 : 0);
    if (rc == 0) return 0;
    if (rc < 0 || !(wait & 1) || attempt >= kFileLockAttempts) break;
  }
  if ((fd->fd_replflags & kFlagWarnFileConflict) && rc > 0)
    warning(KQMSG_FILE_CONFLICT, rc);
  else
    DBlockerr(rc, 0);
  return KQMSG_FATAL_AFTER_WARNING;
}

// One record-lock request with the group READ latch, which is given back
// once the lock is granted; a dynamic file's request is repeated until the
// key still hashes to the locked group.
int request_record(fdesc *fd, int64_t &group, STR id, uint32_t mode, int flags) {
  const bool dynamic = fd->fd_type == FT_DYNAMIC;
  for (;;) {
    const int rc = DBrsemp(fd, group, id, static_cast<int>(mode | LK_READ), flags);
    if (rc != 0) return rc;
    if (dynamic) {
      const int64_t now = key_group(fd, id);
      if (now >= 0 && now != group) {
        DBrsemv(fd, group, id, static_cast<int>(mode | LK_READ));
        group = now;
        continue;
      }
    }
    DBrsemv(fd, group, STR{0, nullptr}, LK_READ);
    return 0;
  }
}

// The isolation lock request for a record (READL, READU) or a file (FS,
// IX, FX): 0, -17 (the caller escalates) or a message number.
int isolation_lock(fdesc *fd, int64_t group, STR id, uint32_t mode, int wait) {
  if (is_file_mode(mode)) return isolation_file_lock(fd, mode, wait);
  if (mode != LK_READL && mode != LK_READU) return KQMSG_TX_UNKNOWN_MODE;
  if (fd->fd_type == FT_TYPE41) return 0;
  if (group <= 0) group = key_group(fd, id);
  if (group < 0) return KQMSG_TX_UNKNOWN_MODE;
  // While an SQL statement runs the first attempt carries the SQL lock bit.
  const uint32_t saved = fd->fd_replflags;
  if (SQLmode) fd->fd_replflags |= kFlagSqlLock;
  int rc = request_record(fd, group, id, mode, 0);
  fd->fd_replflags = saved;
  if ((rc > 0 || rc == kNoRoom) && (wait & 1)) {
    // A section filled with this process's own locks never empties by
    // waiting.
    if (!(rc == kNoRoom && section_all_mine(fd, group))) rc = request_record(fd, group, id, mode, LK_WAIT);
  }
  if (rc == 0) return 0;
  if (rc > 0) {
    if (!(fd->fd_replflags & kFlagQuietConflict)) warning(KQMSG_LATCH_BUSY, rc);
    return KQMSG_FATAL_AFTER_WARNING;
  }
  if (rc == kNoRoom) {
    if (SQLmode && section_all_mine(fd, group)) return kNoRoom;
    if (!(saved & kFlagSqlLock)) warning(KQMSG_NO_ROOM, text(id.length, id.data).c_str());
    return KQMSG_FATAL_AFTER_WARNING;
  }
  DBlockerr(rc, 0);
  return KQMSG_FATAL_AFTER_WARNING;
}

// The message for a record that the check found not covered.
int not_covered(int status) {
  switch (status) {
  case kStatusNotWhole:
  case kStatusNoPart:
    return KQMSG_TX_WRONG_PART;
  case kStatusUnmapped:
    return KQMSG_UNMAPPED_KEY;
  case kStatusRan:
    return KQMSG_NOT_LOCKED;
  default:
    return KQMSG_NOT_LOCKED_OTHER;
  }
}

// The file's current lock mode as the lock manager answers without locking.
uint32_t current_file_mode(fdesc *fd) {
  int held = 0;
  DBfsemp(fd, 0, &held, 0);
  return static_cast<uint32_t>(held) & LK_FMODE_MASK;
}

// What the checks know of the file and key.
struct Lookup {
  FileEntry *file = nullptr;
  CacheEntry *entry = nullptr;
  std::unique_ptr<CacheEntry> disk_copy; // an entry read back from the disk cache
  int64_t group() const {
    if (entry == nullptr) return 0;
    return static_cast<int64_t>(entry->group[0]) | (static_cast<int64_t>(entry->group[1]) << 32);
  }
};

// 0, or the code of a failed cache lookup.
int look_up(transaction_record *t, fdesc *fd, const std::string &key, Lookup &l) {
  if (t == nullptr) return 0;
  l.file = nearest_file_entry(t, fd);
  const int rc = find(t, fd, key, &l.entry, &l.disk_copy);
  if (rc > 0) return rc;
  if (rc != 0) l.entry = nullptr;
  return 0;
}

// The descriptor that holds the key: the part of a partitioned file, the
// part file itself when the key belongs to it. 0, or 909055 (no part holds
// the key) or 909054 (the key belongs to another part).
int resolve_part(fdesc **fd, STR id) {
  fdesc *d = *fd;
  if (d->fd_type == FT_PARTITIONED) {
    int32_t part = 0;
    fdesc *p = storage::part_number(d->fd_dfalg, id, &part) ? storage::part_descriptor(d, part) : nullptr;
    if (p == nullptr) return KQMSG_TX_NO_PART;
    *fd = p;
    return 0;
  }
  if (d->fd_partno != 0 && d->fd_partalg != nullptr) {
    int32_t part = 0;
    if (!storage::part_number(d->fd_partalg, id, &part) || part != d->fd_partno) return KQMSG_TX_WRONG_PART;
  }
  return 0;
}

// The parts a level-4 check covers: every part of a partitioned file, the
// file itself otherwise.
std::vector<fdesc *> parts_of(fdesc *fd) {
  std::vector<fdesc *> out;
  if (fd->fd_type == FT_PARTITIONED) {
    for (int i = 0; i < fd->fd_nparts && fd->fd_parts != nullptr; ++i)
      if (fd->fd_parts[i].fp_fd != nullptr) out.push_back(fd->fd_parts[i].fp_fd);
  } else {
    out.push_back(fd);
  }
  return out;
}

// Takes the file lock on every part that needs it; when a later part
// refuses, the locks this call took on the earlier ones are given back.
int lock_parts(fdesc *fd, uint32_t mode, int wait, const std::vector<bool> &needed) {
  const std::vector<fdesc *> parts = parts_of(fd);
  std::vector<fdesc *> taken;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!needed[i]) continue;
    if (const int rc = isolation_file_lock(parts[i], mode, wait); rc != 0) {
      for (fdesc *p : taken)
        DBfsemv(p);
      return rc;
    }
    taken.push_back(parts[i]);
  }
  return 0;
}

int check_read(transaction_record *t, fdesc *fd, STR id, const std::string &key, int level, int wait,
               bool take) {
  if (level <= 1) return 0;
  if (level == 4) {
    const std::vector<fdesc *> parts = parts_of(fd);
    std::vector<bool> needed(parts.size(), false);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const FileEntry *fe = t != nullptr ? nearest_file_entry(t, parts[i]) : nullptr;
      if (records_file_lock(fe, LK_FS) || records_file_lock(fe, LK_IX) || records_file_lock(fe, LK_FX))
        continue;
      if (!take) {
        if (!is_file_mode(current_file_mode(parts[i]))) return KQMSG_NOT_LOCKED;
        continue;
      }
      needed[i] = true;
    }
    return take ? lock_parts(fd, LK_IX, wait, needed) : 0;
  }
  // Levels 2 and 3.
  if (const int rc = resolve_part(&fd, id); rc != 0) return rc;
  Lookup l;
  if (const int rc = look_up(t, fd, key, l); rc != 0) fail(rc);
  if (l.file != nullptr && (l.file->lock_now != 0 || l.file->lock_before != 0)) return 0;
  if (l.entry != nullptr && (l.entry->lock_now != 0 || l.entry->lock_before != 0)) return 0;
  if (!take) {
    int owner = 0, status = 0;
    const uint32_t r = static_cast<uint32_t>(DBrecordlocked(fd, id, &owner, &status));
    const bool file_mine = (r & LK_FMODE_MASK) != 0 && (r & kProbeFileMine) != 0;
    const bool record_mine = (r & LK_KIND_MASK) != 0 && (r & kProbeRecordMine) != 0;
    return file_mine || record_mine ? 0 : not_covered(status);
  }
  const uint32_t escalate = l.file != nullptr && l.file->readu > 0 ? LK_IX : LK_FS;
  if (l.file != nullptr && l.file->readl + l.file->readu >= escalation_threshold())
    return isolation_lock(fd, 0, id, escalate, wait);
  const int rc = isolation_lock(fd, l.group(), id, LK_READL, wait);
  if (rc == kNoRoom) return isolation_lock(fd, 0, id, escalate, wait);
  return rc;
}

int check_update(transaction_record *t, fdesc *fd, STR id, const std::string &key, int level, int wait,
                 bool take) {
  if (level == 0) {
    const int o = write_check_override();
    const int policy = o >= 0 ? o : static_cast<int>(attached_config_word(KQC_ISOMODE));
    if (policy == 0 || (policy == 1 && t == nullptr)) return 0;
    level = 1;
  }
  // Outside a transaction the locks are only checked.
  if (t == nullptr) take = false;
  if (level == 4) {
    fdesc *holder = fd;
    if (fd->fd_type == FT_PARTITIONED && resolve_part(&holder, id) != 0) holder = nullptr;
    const std::vector<fdesc *> parts = parts_of(fd);
    std::vector<bool> needed(parts.size(), false);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      fdesc *p = parts[i];
      Lookup l;
      if (const int rc = look_up(t, p, key, l); rc != 0) fail(rc);
      if (records_file_lock(l.file, LK_FX)) continue;
      if (records_file_lock(l.file, LK_IX) && records_record_lock(l.entry, LK_READU)) continue;
      if (take) {
        needed[i] = true;
        continue;
      }
      const uint32_t m = current_file_mode(p);
      if (p != holder) {
        if (!is_file_mode(m)) return KQMSG_NOT_LOCKED;
        continue;
      }
      if (m == LK_FX) continue;
      int owner = 0, status = 0;
      const uint32_t r = static_cast<uint32_t>(DBrecordlocked(p, id, &owner, &status));
      if (m == LK_IX && (r & LK_KIND_MASK) == LK_READU && (r & kProbeRecordMine)) continue;
      return KQMSG_NOT_LOCKED;
    }
    return take ? lock_parts(fd, LK_FX, wait, needed) : 0;
  }
  if (const int rc = resolve_part(&fd, id); rc != 0) return rc;
  Lookup l;
  if (const int rc = look_up(t, fd, key, l); rc != 0) return rc;
  if (records_file_lock(l.file, LK_FX)) return 0;
  if (records_record_lock(l.entry, LK_READU)) return 0;
  if (!take) {
    int owner = 0, status = 0;
    const uint32_t r = static_cast<uint32_t>(DBrecordlocked(fd, id, &owner, &status));
    const bool file_mine = (r & LK_FMODE_MASK) == LK_FX && (r & kProbeFileMine);
    const bool record_mine = (r & LK_KIND_MASK) == LK_READU && (r & kProbeRecordMine);
    return file_mine || record_mine ? 0 : not_covered(status);
  }
  if (l.file != nullptr && l.file->readl + l.file->readu >= escalation_threshold())
    return isolation_lock(fd, 0, id, LK_FX, wait);
  const int rc = isolation_lock(fd, l.group(), id, LK_READU, wait);
  if (rc == kNoRoom) return isolation_lock(fd, 0, id, LK_FX, wait);
  return rc;
}

// Adjusts the file entry's counts for a record lock that goes.
void uncount(FileEntry *fe, uint32_t mode) {
  if (fe == nullptr) return;
  if (mode == LK_READU && fe->readu > 0) --fe->readu;
  if (mode == LK_READL && fe->readl > 0) --fe->readl;
}

} // namespace

int release_cached_lock(fdesc *fd, const std::string &key, CacheEntry &e, int mode) {
  const auto is_record = [](uint32_t m) { return m == LK_READL || m == LK_READU; };
  if (!is_record(e.lock_now) && !is_record(e.lock_before)) return 0;
  if (fd == nullptr || !fd->fd_isopen) return 0;
  STR id{static_cast<int32_t>(key.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(key.data()))};
  const bool nested = (mode & 1) != 0, demote = (mode & 4) != 0, counts = (mode & 8) != 0;
  const bool has_before = e.lock_before != 0;
  if ((!nested || !has_before) && !demote) {
    // Full release of the record's lock.
    if (counts) uncount(e.file, e.lock_now);
    e.lock_now = 0;
    if (mode & 2) e.lock_before = 0;
    DBrelease(fd, id);
    return 0;
  }
  // Back to the lock held before this level, or down to READL.
  if (!is_record(e.lock_now)) return 0;
  int64_t group = static_cast<int64_t>(e.group[0]) | (static_cast<int64_t>(e.group[1]) << 32);
  if (fd->fd_type == FT_DYNAMIC || fd->fd_type == FT_BTREE || group <= 0) group = key_group(fd, id);
  if (group < 0) {
    warning(KQMSG_TX_FILE_TYPE, fd->fd_type, fd->fd_mf.mf_path);
    return KQMSG_FATAL_AFTER_WARNING;
  }
  const uint32_t was = e.lock_now;
  const uint32_t target = has_before ? e.lock_before : LK_READL;
  const int flags = fd->fd_type == FT_BTREE ? 0 : LK_NOFILECHECK;
  if (const int rc = request_record(fd, group, id, target, flags); rc != 0) {
    DBlockerr(rc, 0);
    return KQMSG_FATAL_AFTER_WARNING;
  }
  e.lock_now = has_before ? 0 : LK_READL;
  if (counts && was == LK_READU && target == LK_READL && e.file != nullptr) {
    if (e.file->readu > 0) --e.file->readu;
    ++e.file->readl;
  }
  return 0;
}

} // namespace velmora::tx

using namespace velmora;
using namespace velmora::tx;

extern "C" {

KQ_EXPORT int32_t TXCheckIsolation(fdesc *fd, int32_t keylen, const unsigned char *key, int32_t op,
                                   int32_t wait, uint32_t flags) {
  transaction_record *t = TX_active;
  const int level = t != nullptr ? t->isolation : 0;
  if (t != nullptr && velmora::lock::remote_locks_on() && fd->fd_mf.mf_remote) {
    if (op == kOpWrite) return KQMSG_REMOTE_WRITE_IN_TX;
    if (op == kOpDelete) return KQMSG_REMOTE_DELETE_IN_TX;
    return 0;
  }
  if (level < 0 || level > 4) return KQMSG_NOT_LOCKED;
  const std::string k = text(keylen, key);
  STR id{static_cast<int32_t>(k.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(k.data()))};
  const bool take = (flags & 1) != 0;
  if (op == kOpRead) return check_read(t, fd, id, k, level, wait, take);
  if (op == kOpWrite || op == kOpDelete) return check_update(t, fd, id, k, level, wait, take);
  return KQMSG_NOT_LOCKED;
}

KQ_EXPORT int TXFileLock(fdesc *fd, uint32_t granted, uint32_t previous) {
  transaction_record *t = TX_active;
  if (t == nullptr || fd->fd_notx) return 0;
  if (fail_point(KQMSG_TX_FILE_TYPE, true) || fd->fd_type == FT_PARTITIONED || fd->fd_type == FT_TYPE41) {
    warning(KQMSG_TX_FILE_TYPE, fd->fd_type, fd->fd_mf.mf_path);
    fail(KQMSG_FATAL_AFTER_WARNING);
  }
  FileEntry *fe = attach(t, fd);
  if (fe->lock_now == 0 && fe->lock_before == 0) fe->lock_before = previous & LK_FMODE_MASK;
  fe->lock_now = granted & LK_FMODE_MASK;
  return 0;
}

KQ_EXPORT int32_t TXDemoteRecordLock(fdesc *fd, int32_t keylen, const unsigned char *key, uint32_t flags,
                                     void *entry) {
  transaction_record *t = TX_active;
  if (t == nullptr) return 0;
  const std::string k = text(keylen, key);
  auto *e = static_cast<CacheEntry *>(entry);
  std::unique_ptr<CacheEntry> disk_copy;
  if (e == nullptr) {
    CacheEntry *found = nullptr;
    const int rc = find(t, fd, k, &found, &disk_copy);
    if (rc != 0) return 0;
    e = found;
  }
  // Only an entry of the active transaction is changed here.
  if (e->file == nullptr || e->file->owner != t) return 0;
  const int mode = (flags & 1) ? (1 | 4 | 8) : (1 | 8);
  if (const int rc = release_cached_lock(fd, k, *e, mode); rc != 0) fail(rc);
  if (!(flags & 2) && disk_copy) {
    if (const int rc = put_diskcache(t, e->file, k, *e); rc != 0) fail(rc);
  }
  return 0;
}
}
