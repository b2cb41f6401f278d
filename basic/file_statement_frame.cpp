// The frame of the file and record statements: operand conversion, the
// ON ERROR codes they record, the isolation check, the outer-level lock
// test over the process's lock chain (MFulchn) and the wait of the
// level-aware forms, the part of a partitioned file a record belongs to,
// and the words the file layer reads while a statement reads or writes.
#include <cstring>

#include "../storage/read_steps.h"
#include "file_statements.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/print_context.h"
#include "velmora/session.h"
#include "velmora/strtext.h"
#include "velmora/tx.h"

extern "C" {
// The BasicRead and BasicWrite guards reset these words to 0 and FieldRead resets the field to -1,
// not to the previous value, so guards of one kind must not be nested.
KQ_EXPORT int basic_read_active = 0;
KQ_EXPORT int basic_write_active = 0;
KQ_EXPORT int readv_field = -1;
}

namespace velmora::basic {

namespace {

// The top bit of a file-lock kind marks a shared file lock; any of the top
// five bits makes a kind a file lock.
constexpr std::uint32_t kSharedFileLock = LK_FS;
constexpr std::uint32_t kFileLockKinds = LK_FMODE_MASK;

// Device and inode identify the file, so a lock taken through another descriptor of the same file
// is still found.
bool same_file(const MFulentry *e, const fdesc *fd) {
  return e->ul_ino == fd->fd_ino && e->ul_dev == fd->fd_dev;
}

// Expects an entry already matched to the file, which is why an exclusive file lock conflicts with
// whatever is passed in.
bool conflicts(const MFulentry *e, STR id, std::uint32_t kind) {
  const auto held = static_cast<std::uint32_t>(e->ul_kind);
  const bool file_entry = e->ul_keylen == 0;
  if (kind & kFileLockKinds) {
    if (!(kind & kSharedFileLock)) return true;
    // A shared file lock tolerates shared holders of either sort: a record entry held as 0x1000
    // gives false, one held as 0x2000 gives true.
    return !(held & kSharedFileLock) && !(held & kSharedLock);
  }
  // A zero key length marks a lock on the whole file, so the id plays no part here.
  if (file_entry) return !((held & kSharedFileLock) && (kind & kSharedLock));
  if (STRdiff(STR{e->ul_keylen, e->ul_key}, id) != 0) return false;
  // The held kind is compared whole: 0x1000 against a wanted 0x1000 is compatible, but an entry
  // with any further bit conflicts even with a shared request.
  return !(held == kSharedLock && (kind & kSharedLock));
}

} // namespace

// The caller always receives a buffer of its own from KQmalloc, even for an empty text. Clearing
// the members keeps the destructor from freeing what was handed over.
STR Text::release() {
  STR out = s_;
  if (!owned_) {
    out.data = static_cast<unsigned char *>(KQmalloc(s_.length > 0 ? static_cast<std::size_t>(s_.length) : 0));
    if (s_.length > 0) std::memcpy(out.data, s_.data, static_cast<std::size_t>(s_.length));
  }
  s_ = STR{0, nullptr};
  owned_ = false;
  return out;
}

void replace_onerror_code(int code) {
  // With no error recorded the code is dropped, so this call cannot make a statement look failed.
  if (fatal_deferred != 0) fatal_deferred = code;
}

void record_onerror_code(int code) {
  if (fatal_defer && TX_active == nullptr) fatal_deferred = code;
}

bool text_operand(vdesc *v, Text &out) {
  switch (v->type) {
  case VD_STRING:
    // The text is borrowed from the variable and stays valid only while the variable keeps its
    // string.
    out.hold(STR{v->w0.len, v->w1.data}, false);
    return true;
  case VD_UNASSIGNED:
    warn_unassigned(v, 1);
    out.hold(STR{0, nullptr}, false);
    return !deferred();
  case VD_DOUBLE:
  case VD_INTEGER:
  case VD_SUBREF: {
    STR s = str_load(v);
    // sl_tem tells whether str_load made a new buffer, so it is read before another conversion can
    // change it.
    out.hold(s, sl_tem == 1);
    return true;
  }
  default:
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
}

fdesc *file_operand(vdesc *v) {
  if (v->type != VD_FILE) {
    fatal(KQMSG_BAD_TYPE);
    return nullptr;
  }
  return static_cast<fdesc *>(v->w0.obj);
}

fdesc *open_file_operand(vdesc *v) {
  fdesc *fd = file_operand(v);
  if (fd == nullptr) return nullptr;
  if (!fd->fd_isopen) {
    fatal(KQMSG_INDEX_NOT_OPEN);
    return nullptr;
  }
  return fd;
}

// With adopt the buffer passes to the target, so the caller must have given up ownership first, as
// Text::release does.
void store_text(vdesc *target, STR s, bool adopt) {
  STR value = s;
  if (adopt && value.data == nullptr) value.data = static_cast<unsigned char *>(KQmalloc(0));
  if (!adopt) {
    // A copy first: the text may be the target's own.
    value.data = static_cast<unsigned char *>(KQmalloc(s.length > 0 ? static_cast<std::size_t>(s.length) : 0));
    if (s.length > 0) std::memcpy(value.data, s.data, static_cast<std::size_t>(s.length));
  }
  rel_var(target);
  str_store(value, target, 1);
  target->imark = 1;
}

void store_empty(vdesc *target) {
  store_text(target, STR{0, nullptr}, false);
}

bool isolation_check(fdesc *fd, STR id, int access, bool take, bool wait) {
  const int rc = TXCheckIsolation(fd, id.length, id.data, access, wait ? 1 : 0, take ? 1u : 0u);
  if (rc == 0) return true;
  if (rc == KQMSG_NOT_LOCKED) {
    fatal(KQMSG_NOT_LOCKED, TX_active != nullptr ? static_cast<int>(TX_active->isolation) : 0);
  } else if (rc == KQMSG_TX_WRONG_PART || rc == KQMSG_TX_NO_PART) {
    warning(rc, &id);
    fatal(KQMSG_FATAL_AFTER_WARNING);
  } else {
    fatal(rc);
  }
  return false;
}

// The result reads opposite to the name: 0 reports a conflict. At level 2, entries of levels 0 and
// 1 count, while those of level 2 or deeper are skipped.
int lock_held(fdesc *fd, STR id, std::uint32_t kind) {
  for (const MFulentry *e = MFulchn; e != nullptr; e = e->ul_next) {
    if (e->ul_level >= EXElevel || !same_file(e, fd)) continue;
    if (conflicts(e, id, kind)) return 0;
  }
  return 1;
}

fdesc *stmt_part_fdesc(fdesc *fd, STR id) {
  std::int32_t part = 0;
  fdesc *p = storage::part_number(fd->fd_dfalg, id, &part) ? storage::part_descriptor(fd, part) : nullptr;
  if (p != nullptr) return p;
  warning(KQMSG_NO_PART, fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "");
  return fd;
}

bool remote_descriptor(fdesc *fd) {
  return storage::remote_file(fd);
}

OuterWait outer_level_wait(fdesc *&fd, STR id, std::uint32_t kind, bool locked_clause, int *status,
                           Text *record, bool remote_step) {
  // The caller's descriptor changes too, so its later file-layer calls and the lock test below
  // both work on the part.
  if (fd->fd_type == FT_PARTITIONED) fd = stmt_part_fdesc(fd, id);
  if (remote_step && remote_descriptor(fd)) {
    for (;;) {
      // Each retry replaces the previous reply, which hold frees. A caller that leaves remote_step
      // on must pass valid status and record pointers.
      record->hold(netDBReadLockEx(fd, id, status, static_cast<int>(kind | kReadLatch), locked_clause ? 0 : 1,
                                   EXElevel),
                   true);
      // With a LOCKED clause the first reply is returned even if the lock was refused, so the
      // caller has to test kStLocked itself.
      if (locked_clause || !(*status & kStLocked)) return OuterWait::Remote;
      kqsleep(1);
    }
  }
  while (lock_held(fd, id, kind) == 0) {
    if (locked_clause) {
      R.lock_flag = 1;
      STATUS = signature;
      return OuterWait::Locked;
    }
    kqsleep(1);
  }
  return OuterWait::Go;
}

bool locking_read(fdesc *&fd, STR id, const LockingRead &how, int *status, Text *record) {
  if (how.level_aware) {
    switch (outer_level_wait(fd, id, how.lock, how.locked_clause, status, record)) {
    case OuterWait::Locked:
      return false;
    case OuterWait::Remote:
      return true;
    case OuterWait::Go:
      break;
    }
  }
  // The guards start after the wait, so the words are not set while the statement sleeps, and they
  // are reset even if the read unwinds.
  FieldRead fr(how.field);
  BasicRead br;
  record->hold(DBReadLock(fd, id, status, static_cast<int>(how.lock | kReadLatch), how.locked_clause ? 0 : 1), true);
  return true;
}

bool file_and_id(vdesc *file_v, vdesc *id_v, fdesc *&fd, Text &id) {
  fd = file_operand(file_v);
  return fd != nullptr && text_operand(id_v, id);
}

void forget_voc_records(fdesc *fd) {
  if (VOC.fd_isopen && fd->fd_ino == VOC.fd_ino && fd->fd_dev == VOC.fd_dev) DBclear_reccache(&VOC);
}

// The lowest bit wins: 0x30 gives 1 and 0xC0 gives 3. Since 5 is also the answer when no tested
// bit is set, call this only after a failure bit was seen.
int32_t read_failure_status(int st) {
  if (st & 0x10) return 1;
  if (st & 0x20) return 2;
  if (st & 0x40) return 3;
  if (st & kStRecordUnmapped) return 4;
  return 5;
}

} // namespace velmora::basic
