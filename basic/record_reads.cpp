// READ and READV, plain and with a shared (L) or update (U) record lock, in
// their reap forms (which may leave the target as it was when the record
// is missing) and their level-aware forms (a lock this process took at an
// outer EXECUTE level counts as another user's).
//
// A read fills the target and takes THEN (condition 1) when the record is
// found, and takes ELSE with the target emptied (or kept) when it is
// missing. A read the file layer could not do sets STATUS() to the failure
// (1 partitioning, 2 no part, 3 id not mappable, 4 record not mappable, 5
// not decryptable) and takes ELSE. A locking read that found the record
// locked elsewhere without waiting sets the LOCKED flag and STATUS() to the
// holder's user number.
#include "file_statements.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dirfile.h"
#include "velmora/dynarray.h"
#include "velmora/kqlock.h"
#include "velmora/tx.h"

namespace velmora::basic {

namespace {

enum Op : unsigned {
  kRead = 163,
  kReap = 311,
  kReadv = 168,
  kReapv = 313,
};

// What a missing record leaves in the target.
enum class Missing { Empties, KeepsInPlainWord, Keeps };

// One locking read form.
struct LockForm {
  unsigned op;
  std::uint32_t lock;
  bool level_aware;
  Missing missing;
};

constexpr LockForm kLockForms[] = {
    {167, kUpdateLock, false, Missing::Empties}, // readu
    {312, kUpdateLock, false, Missing::Keeps},   // reapu
    {461, kUpdateLock, true, Missing::Empties},  // xreadu
    {463, kUpdateLock, true, Missing::Keeps},    // xreapu
    {360, kSharedLock, false, Missing::Empties}, // readl
    {361, kSharedLock, false, Missing::Keeps},   // reapl
    {604, kSharedLock, true, Missing::Empties},  // xreadl
    {605, kSharedLock, true, Missing::Keeps},    // xreapl
    {169, kUpdateLock, false, Missing::Empties}, // readvu
    {314, kUpdateLock, false, Missing::Keeps},   // reapvu
    {462, kUpdateLock, true, Missing::Empties},  // xreadvu
    {464, kUpdateLock, true, Missing::Keeps},    // xreapvu
    {401, kSharedLock, false, Missing::Empties}, // readvl
    {402, kSharedLock, false, Missing::Keeps},   // reapvl
    {606, kSharedLock, true, Missing::Empties},  // xreadvl
    {607, kSharedLock, true, Missing::Keeps},    // xreapvl
};

const LockForm &lock_form() {
  for (const LockForm &f : kLockForms)
    if (f.op == opcode()) return f;
  return kLockForms[0];
}

bool keeps_target(Missing m) {
  return m == Missing::Keeps || (m == Missing::KeepsInPlainWord && !variant());
}

// The isolation level of the active transaction, -1 outside one.
int isolation_level() {
  return TX_active != nullptr ? TX_active->isolation : -1;
}

// A read the file layer could not do: STATUS(), ELSE, an empty target.
void failed(int st, const Text &id, vdesc *target) {
  STATUS = read_failure_status(st);
  if (STATUS == 4) warning(KQMSG_RECORD_UNMAPPABLE, &id.str());
  R.cond = 0;
  store_empty(target);
}

void missing(Missing m, vdesc *target) {
  R.cond = 0;
  if (!keeps_target(m)) store_empty(target);
}

// What a read delivers: the whole record, or one field (the record id for
// a field number below 1).
struct Wanted {
  bool single_field = false;
  int32_t n = 0;
  int failures() const { return single_field && n < 1 ? kStFailuresNoMap : kStFailures; }
  // The field the decryption layer is told of (-1: the whole record).
  int32_t field() const { return single_field ? n : -1; }
};

void deliver(vdesc *target, Text &rec, const Text &id, const Wanted &w) {
  R.cond = 1;
  if (!w.single_field) return store_text(target, rec.release(), true);
  if (w.n < 1) return store_text(target, id.str(), false);
  store_text(target, dyn_extract(rec.str(), w.n, 0, 0), true);
}

// READ and READV: the file, the id and, for READV, the field number;
// then the target.
void plain_read(bool single_field) {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *field_v = single_field ? fetch_slot() : nullptr;
  vdesc *target = fetch_slot();
  STATUS = 0;
  fdesc *fd = nullptr;
  Text id;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  Wanted w{single_field, single_field ? integer_operand(field_v) : 0};
  if (deferred()) return;
  // READV reads through a descriptor that is not open as the file layer
  // answers it; READ refuses one.
  if (!single_field && !fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  if (TX_active != nullptr && !isolation_check(fd, id.str(), 1, true, false)) return;
  Text rec;
  int st = 0;
  {
    FieldRead fr(w.field());
    BasicRead br;
    rec.hold(single_field && w.n < 1 ? DBprobe(fd, id.str(), &st) : DBread(fd, id.str(), &st), true);
  }
  if (deferred()) return;
  if (st & w.failures()) return failed(st, id, target);
  // An unusable file is an error for the plain word of READ; under ON
  // ERROR the statement goes on as for a missing record.
  if (!single_field && st == kStUnusable && opcode() == kRead && !variant()) fatal(KQMSG_FILE_UNREADABLE);
  if (st & kStMissing) {
    const bool reap = opcode() == kReap || opcode() == kReapv;
    return missing(reap ? Missing::KeepsInPlainWord : Missing::Empties, target);
  }
  deliver(target, rec, id, w);
}

// The locking reads: the file, the id and, for READVU and READVL, the field
// number; then the target. The whole record is read and locked.
void locked_read(bool single_field) {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *field_v = single_field ? fetch_slot() : nullptr;
  vdesc *target = fetch_slot();
  const LockForm &f = lock_form();
  STATUS = 0;
  fdesc *fd = nullptr;
  Text id;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  Wanted w{single_field, single_field ? integer_operand(field_v) : 0};
  if (deferred()) return;
  Text rec;
  int st = 0;
  for (;;) {
    if (isolation_level() == 4 && !isolation_check(fd, id.str(), 1, false, false)) return;
    if (!locking_read(fd, id.str(), LockingRead{f.lock, f.level_aware, variant(), w.field()}, &st, &rec) ||
        deferred())
      return;
    if (st & w.failures()) return failed(st, id, target);
    // An unusable file is an error for every locking read: it is never
    // reported as a record locked by the last holder the lock manager saw.
    if (st == kStUnusable) return fatal(KQMSG_FILE_UNREADABLE);
    // READVL whose wait ended without the lock tries again.
    if (single_field && f.lock == kSharedLock && (st & kStLocked) && !variant()) {
      R.cond = 0;
      kqsleep(1);
      continue;
    }
    break;
  }
  R.lock_flag = (st & kStLocked) ? 1 : 0;
  if (st & kStLocked) STATUS = watchlock;
  if (st & kStMissing) return missing(f.missing, target);
  deliver(target, rec, id, w);
}

} // namespace

// read (163), reap (311): file, record id; target.
void op_read() {
  plain_read(false);
}

// readv (168), reapv (313): file, record id, field number; target.
void op_readv() {
  plain_read(true);
}

// readu, readl and their reap and level-aware forms: file, record id;
// target.
void op_read_locked() {
  locked_read(false);
}

// readvu, readvl and their reap and level-aware forms: file, record id,
// field number; target.
void op_readv_locked() {
  locked_read(true);
}

} // namespace velmora::basic
