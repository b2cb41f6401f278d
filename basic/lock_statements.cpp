// The statements that test, take and give back locks without reading or
// writing data: RECORDLOCKED, RECORDLOCKL, RECORDLOCKU, RELEASE, FILELOCK
// and FILEUNLOCK, each in its plain and its level-aware form (a lock this
// process took at an outer EXECUTE level counts as another user's, and a
// level gives back only what it or a deeper level took).
//
// The process's lock chain (MFulchn) records every record lock a locking
// read took and every file lock FILELOCK took (an entry with an empty id);
// the level-aware forms read and shorten it. A partitioned file's file lock
// is one entry under the partitioned file's own identity while each part
// holds its lock in the lock manager: every statement that gives the parts'
// locks back also drops that entry, so that no entry outlives its locks.
//
// Inside a transaction nothing is given back: the transaction gives its
// locks back when it ends.
#include <cstring>
#include <vector>

#include "file_statements.h"
#include "velmora/conv.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/print_context.h"
#include "velmora/seqfile.h"
#include "velmora/session.h"

namespace velmora::basic {

namespace {


// The file-lock kind of each FILELOCK mode keyword.
struct FileLockMode {
  const char *keyword;
  std::uint32_t kind;
};
constexpr FileLockMode kFileLockModes[] = {
    {"SHARED", LK_FS}, {"INTENT", LK_IX}, {"EXCLUSIVE", LK_FX}, {"CR", LK_CR}, {"XU", LK_XU}, {"XR", LK_XR},
};

// The lock-state word of the record-lock query: a file lock held by this
// process, and the record lock that is this process's.
constexpr std::uint32_t kOwnFileLock = 0x10000, kOwnRecordLock = 0x1;

bool same_file(const MFulentry *e, const fdesc *fd) {
  return e->ul_ino == fd->fd_ino && e->ul_dev == fd->fd_dev;
}
bool file_entry(const MFulentry *e) {
  return e->ul_keylen == 0;
}

// Unlinks and frees one lock-chain entry.
void unlink_entry(MFulentry **link) {
  MFulentry *e = *link;
  *link = e->ul_next;
  KQfree(e->ul_key);
  KQfree(e);
}

// Adds a file-lock entry for the file at the current level, unless the
// chain has one for it already.
void add_file_entry(const fdesc *fd, std::uint32_t kind) {
  for (const MFulentry *e = MFulchn; e != nullptr; e = e->ul_next)
    if (file_entry(e) && same_file(e, fd)) return;
  MFul_push(fd, STR{0, nullptr}, static_cast<int>(kind));
}

// The descriptors whose locks stand for the file: each open part of a
// partitioned file in order, otherwise the file itself.
std::vector<fdesc *> lock_parts(fdesc *fd) {
  std::vector<fdesc *> out;
  if (fd->fd_type != FT_PARTITIONED) {
    out.push_back(fd);
    return out;
  }
  for (int i = 0; i < fd->fd_nparts; ++i)
    if (fd->fd_parts[i].fp_fd != nullptr) out.push_back(fd->fd_parts[i].fp_fd);
  return out;
}

// The partitioned file's whole-file entry of the current level or deeper:
// unlinked and every part's file lock given back. An entry of an outer
// level stays with its locks; false then.
bool drop_whole_file_entry(fdesc *fd) {
  for (MFulentry **link = &MFulchn; *link != nullptr; link = &(*link)->ul_next) {
    MFulentry *e = *link;
    if (!file_entry(e) || !same_file(e, fd)) continue;
    if (e->ul_level < EXElevel) return false;
    unlink_entry(link);
    for (fdesc *p : lock_parts(fd))
      DBfsemv(p);
    return true;
  }
  return false;
}

// Drops every file-lock entry of the file (and, for a partitioned file, of
// its parts) once its file lock has been given back.
void forget_file_entries(fdesc *fd) {
  std::vector<fdesc *> files = lock_parts(fd);
  if (fd->fd_type == FT_PARTITIONED) files.push_back(fd);
  for (MFulentry **link = &MFulchn; *link != nullptr;) {
    bool gone = false;
    for (const fdesc *f : files)
      gone = gone || (file_entry(*link) && same_file(*link, f));
    if (gone)
      unlink_entry(link);
    else
      link = &(*link)->ul_next;
  }
}

// The level-aware release of one descriptor's entries: each entry of the
// current level or deeper is unlinked and its lock given back (a record
// with DBrelease, a file lock with DBfsemv); with records false only file
// locks go. A file-lock entry of an outer level clears the descriptor's
// file-lock flag and keeps its lock.
void release_level_entries(fdesc *fd, bool records) {
  for (MFulentry **link = &MFulchn; *link != nullptr;) {
    MFulentry *e = *link;
    if (!same_file(e, fd) || (!records && !file_entry(e))) {
      link = &e->ul_next;
      continue;
    }
    if (e->ul_level < EXElevel) {
      if (file_entry(e)) fd->fd_filelock = 0;
      link = &e->ul_next;
      continue;
    }
    if (file_entry(e)) {
      unlink_entry(link);
      DBfsemv(fd);
      if (!records) return; // FILEUNLOCK gives back the first entry only
      continue;
    }
    const std::string id(reinterpret_cast<const char *>(e->ul_key), static_cast<std::size_t>(e->ul_keylen));
    unlink_entry(link);
    DBrelease(fd, STR{static_cast<std::int32_t>(id.size()),
                      reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))});
  }
}

// The result of RECORDLOCKED for the query's state word.
std::int32_t lock_state(std::uint32_t word, bool outer_counts, fdesc *part, STR id) {
  if (word & LK_FMODE_MASK) return (word & kOwnFileLock) ? 3 : -3;
  if (!(word & (kSharedLock | kUpdateLock))) return 0;
  if (word & kSharedLock) return (word & kOwnRecordLock) ? 1 : -1;
  if (!(word & kOwnRecordLock)) return -2;
  // A lock an outer EXECUTE level took looks like another user's.
  return !outer_counts || lock_held(part, id, kUpdateLock) == 1 ? 2 : -2;
}

// The kind of a FILELOCK mode operand.
std::uint32_t file_lock_kind(vdesc *mode) {
  if (mode == nullptr || mode->type == VD_SQLNULL) return LK_FX;
  Text text;
  if (!text_operand(mode, text)) return LK_FX;
  const STR &s = text.str();
  if (s.length == 0) return LK_FX;
  for (const FileLockMode &m : kFileLockModes)
    if (std::strlen(m.keyword) == static_cast<std::size_t>(s.length) &&
        std::memcmp(m.keyword, s.data, static_cast<std::size_t>(s.length)) == 0)
      return m.kind;
  warning(KQMSG_FILELOCK_MODE);
  return LK_FX;
}

// The level-aware release of one record: in the part that holds it, on
// the server of a remote file, else only when the lock chain holds it at
// the current level or deeper (the entry unlinked, the lock given back).
void release_record_at_level(fdesc *fd, STR id) {
  if (fd->fd_type == FT_PARTITIONED) fd = stmt_part_fdesc(fd, id);
  if (remote_descriptor(fd)) {
    netDBreleaseEx(fd, id, EXElevel);
    return;
  }
  for (MFulentry **link = &MFulchn; *link != nullptr; link = &(*link)->ul_next) {
    MFulentry *e = *link;
    if (file_entry(e) || !same_file(e, fd) || STRdiff(STR{e->ul_keylen, e->ul_key}, id) != 0) continue;
    if (e->ul_level < EXElevel) return;
    unlink_entry(link);
    DBrelease(fd, id);
    return;
  }
}

// RELEASE of one record id in the default file.
void release_default_record(vdesc *id_v, bool level_aware) {
  Text id;
  if (!text_operand(id_v, id)) return;
  fdesc *fd = open_file_operand(&ATvar[AT_STDFIL]);
  if (fd == nullptr || TX_active != nullptr) return;
  if (!level_aware) {
    DBrelease(fd, id.str());
    return;
  }
  release_record_at_level(fd, id.str());
}

} // namespace

// recordlocked (410), xrecordlocked (471): file, record id; the lock state.
void op_recordlocked() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *out = fetch_slot();
  STATUS = 0;
  fdesc *fd = nullptr;
  Text id;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  const bool level_aware = opcode() == OP_XRECORDLOCKED;
  int owner = 0, status = 0;
  fdesc *part = level_aware && fd->fd_type == FT_PARTITIONED ? stmt_part_fdesc(fd, id.str()) : fd;
  const bool remote = level_aware && remote_descriptor(part);
  // A remote server applies the level rule itself; every other query asks
  // about the file the statement names.
  const auto word = static_cast<std::uint32_t>(remote ? netDBrecordlockedEx(part, id.str(), &owner, &status, EXElevel)
                                                      : DBrecordlocked(fd, id.str(), &owner, &status));
  STATUS = owner;
  store_int(out, lock_state(word, level_aware && !remote, part, id.str()));
}

// recordlockl (407), recordlocku (408), xrecordlockl (608), xrecordlocku
// (465): file, record id.
void op_recordlock() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  STATUS = 0;
  fdesc *fd = nullptr;
  Text id;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  const unsigned op = opcode();
  const std::uint32_t kind = op == OP_RECORDLOCKL || op == OP_XRECORDLOCKL ? kSharedLock : kUpdateLock;
  const bool level_aware = op == OP_XRECORDLOCKL || op == OP_XRECORDLOCKU;
  int st = 0;
  Text rec;
  if (!locking_read(fd, id.str(), LockingRead{kind, level_aware, variant()}, &st, &rec) || deferred()) return;
  // The record's data is not kept; its lock and chain entry stay.
  rec.reset();
  if (st & 0x70) {
    STATUS = (st & 0x10) ? 1 : (st & 0x20) ? 2 : 3;
    R.cond = 0;
    R.lock_flag = 0;
    return;
  }
  if (st == kStUnusable) {
    fatal(KQMSG_BEFORE_IMAGE);
    return;
  }
  R.lock_flag = (st & kStLocked) ? 1 : 0;
  if (st & kStLocked) STATUS = watchlock;
}

// rel_all (172), xrel_all (611): no operands.
void op_release_all() {
  if (TX_active != nullptr) return;
  if (opcode() == OP_REL_ALL) {
    DBclrlock(nullptr, 0, nullptr);
    return;
  }
  static const char kAnyPath[] = "";
  for (MFulentry **link = &MFulchn; *link != nullptr;) {
    MFulentry *e = *link;
    if (e->ul_level < EXElevel) {
      link = &e->ul_next;
      continue;
    }
    const std::string id(reinterpret_cast<const char *>(e->ul_key), static_cast<std::size_t>(e->ul_keylen));
    const std::uint32_t ino = e->ul_ino, dev = e->ul_dev;
    unlink_entry(link);
    CriticalSection cs;
    DBclrrlocks(kAnyPath, ino, dev, static_cast<int>(id.size()),
                id.empty() ? nullptr : reinterpret_cast<const unsigned char *>(id.data()));
  }
}

// rel1 (170), xrel1 (469): a file, a sequential file or a record id of the
// default file.
void op_release1() {
  vdesc *v = fetch_slot();
  const bool level_aware = opcode() == OP_XREL1 && !variant();
  switch (v->type) {
  case VD_FILE: {
    fdesc *fd = open_file_operand(v);
    if (fd == nullptr || TX_active != nullptr || variant()) return;
    if (!level_aware) {
      relufil(fd);
      forget_file_entries(fd);
      return;
    }
    if (fd->fd_type == FT_PARTITIONED) drop_whole_file_entry(fd);
    for (fdesc *p : lock_parts(fd))
      release_level_entries(p, true);
    return;
  }
  case VD_SEQFILE: {
    auto *seq = static_cast<seqdesc *>(v->w0.obj);
    if (TX_active == nullptr && seq != nullptr && seq->state != 0) DB1unlock(seq->directory, seq->name, seq->locks);
    return;
  }
  case VD_SQLNULL:
    fatal(KQMSG_BAD_TYPE);
    return;
  default:
    release_default_record(v, level_aware);
  }
}

// rel2 (171), xrel2 (470): file, record id.
void op_release2() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  fdesc *fd = nullptr;
  Text id;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  if (!fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  if (TX_active != nullptr) return;
  if (opcode() != OP_XREL2 || variant()) {
    DBrelease(fd, id.str());
    return;
  }
  release_record_at_level(fd, id.str());
}

// filelock (68), xfilelock (616): file. filelockx (419), xfilelockx (617):
// file, mode.
void op_filelock() {
  const unsigned op = opcode();
  const bool with_mode = op == OP_FILELOCKX || op == OP_XFILELOCKX;
  const bool level_aware = op == OP_XFILELOCK || op == OP_XFILELOCKX;
  vdesc *file_v = fetch_slot();
  vdesc *mode_v = with_mode ? fetch_slot() : nullptr;
  const bool locked_clause = variant();
  STATUS = 0;
  fdesc *fd = file_operand(file_v);
  if (fd == nullptr) return;
  const std::uint32_t kind = file_lock_kind(mode_v);
  if (deferred()) return;
  if (!fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  if (level_aware) {
    while (lock_held(fd, STR{0, nullptr}, kind) == 0) {
      if (locked_clause) {
        R.lock_flag = 1;
        STATUS = signature;
        return;
      }
      kqsleep(1);
    }
  }
  CriticalSection cs;
  std::vector<fdesc *> taken; // parts this statement locked that were not this process's before
  bool stopped = false;
  for (fdesc *p : lock_parts(fd)) {
    int held = 0;
    if (locked_clause) {
      const int r = DBfsemp(p, kind, &held, 0);
      R.lock_flag = r != 0 ? 1 : 0;
      STATUS = watchlock;
      if (r != 0) {
        stopped = true;
        break;
      }
    } else {
      while (DBfsemp(p, kind, &held, 1) != 0)
        kqsleep(1);
    }
    if (watchlock != NET_signature) taken.push_back(p);
  }
  // A partitioned file stopped on a locked part keeps none of the locks
  // this statement took.
  if (stopped && fd->fd_type == FT_PARTITIONED)
    for (fdesc *p : taken)
      DBfsemv(p);
  if (STATUS == 0) add_file_entry(fd, kind);
}

// fileunlock (70), xfileunlock (618): file.
void op_fileunlock() {
  vdesc *file_v = fetch_slot();
  fdesc *fd = file_operand(file_v);
  if (fd == nullptr) return;
  if (!fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  if (TX_active != nullptr) return;
  CriticalSection cs;
  if (opcode() == OP_XFILEUNLOCK && !variant()) {
    if (fd->fd_type == FT_PARTITIONED && drop_whole_file_entry(fd)) return;
    for (fdesc *p : lock_parts(fd))
      release_level_entries(p, false);
    return;
  }
  for (fdesc *p : lock_parts(fd))
    DBfsemv(p);
  // The locks are gone: their entries go with them, so that no outer-level
  // test waits for a lock nobody holds.
  forget_file_entries(fd);
}

} // namespace velmora::basic
