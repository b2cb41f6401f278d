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
  if (STATUS == 4) warning(kMsgRecordUnmapped, &id.str());
  R.cond = 0;
  store_empty(target);
}

void missing(Missing m, vdesc *target) {
  R.cond = 0;
  if (!keeps_target(m)) store_empty(target);
}

// Field n of the record, or the record id for a field number below 1.
void store_field(vdesc *target, const Text &rec, const Text &id, int32_t n) {
  if (n < 1) {
    store_text(target, id.str(), false);
    return;
  }
  STR f = dyn_extract(rec.str(), n, 0, 0);
  store_text(target, f, true);
}

// The locking call of a locking read, after the level-aware forms' wait;
// false when the statement ended there (an outer level's lock with a
// LOCKED clause). A remote level-aware read takes the server's reply.
bool lock_and_read(fdesc *&fd, const LockForm &f, const Text &id, int32_t field, int *st, Text *rec) {
  const bool locked_clause = variant();
  if (f.level_aware) {
    switch (outer_level_wait(fd, id.str(), f.lock, locked_clause, st, rec)) {
    case OuterWait::Locked:
      return false;
    case OuterWait::Remote:
      return true;
    case OuterWait::Go:
      break;
    }
  }
  FieldRead fr(field);
  BasicRead br;
  rec->hold(DBReadLock(fd, id.str(), st, static_cast<int>(f.lock | kReadLatch), locked_clause ? 0 : 1), true);
  return true;
}

} // namespace

// read (163), reap (311): file, record id; target.
void op_read() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *target = fetch_slot();
  STATUS = 0;
  fdesc *fd = file_operand(file_v);
  if (fd == nullptr) return;
  Text id;
  if (!text_operand(id_v, id)) return;
  if (!fd->fd_isopen) return fatal(kMsgNotOpen);
  if (TX_active != nullptr && !isolation_check(fd, id.str(), 1, true, false)) return;
  Text rec;
  int st = 0;
  {
    BasicRead br;
    rec.hold(DBread(fd, id.str(), &st), true);
  }
  if (deferred()) return;
  if (st & kStFailures) return failed(st, id, target);
  // An unusable file is an error for the plain word of READ; under ON
  // ERROR the statement goes on as for a missing record.
  if (st == kStUnusable && opcode() == kRead && !variant()) fatal(kMsgUnreadable);
  if (st & kStMissing) return missing(opcode() == kReap ? Missing::KeepsInPlainWord : Missing::Empties, target);
  R.cond = 1;
  store_text(target, rec.release(), true);
}

// readv (168), reapv (313): file, record id, field number; target.
void op_readv() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *field_v = fetch_slot();
  vdesc *target = fetch_slot();
  STATUS = 0;
  fdesc *fd = file_operand(file_v);
  if (fd == nullptr) return;
  Text id;
  if (!text_operand(id_v, id)) return;
  const int32_t n = integer_operand(field_v);
  if (deferred()) return;
  if (TX_active != nullptr && !isolation_check(fd, id.str(), 1, true, false)) return;
  Text rec;
  int st = 0;
  {
    FieldRead fr(n);
    BasicRead br;
    rec.hold(n < 1 ? DBprobe(fd, id.str(), &st) : DBread(fd, id.str(), &st), true);
  }
  if (deferred()) return;
  if (st & (n < 1 ? kStFailuresNoMap : kStFailures)) return failed(st, id, target);
  if (st & kStMissing) return missing(opcode() == kReapv ? Missing::KeepsInPlainWord : Missing::Empties, target);
  R.cond = 1;
  store_field(target, rec, id, n);
}

// readu, readl and their reap and level-aware forms: file, record id;
// target.
void op_read_locked() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *target = fetch_slot();
  const LockForm &f = lock_form();
  STATUS = 0;
  fdesc *fd = file_operand(file_v);
  if (fd == nullptr) return;
  Text id;
  if (!text_operand(id_v, id)) return;
  if (isolation_level() == 4 && !isolation_check(fd, id.str(), 1, false, false)) return;
  Text rec;
  int st = 0;
  if (!lock_and_read(fd, f, id, -1, &st, &rec) || deferred()) return;
  if (st & kStFailures) return failed(st, id, target);
  if (st == kStUnusable) return fatal(kMsgUnreadable);
  R.lock_flag = (st & kStLocked) ? 1 : 0;
  if (st & kStLocked) STATUS = watchlock;
  if (st & kStMissing) return missing(f.missing, target);
  R.cond = 1;
  store_text(target, rec.release(), true);
}

// readvu, readvl and their reap and level-aware forms: file, record id,
// field number; target. The whole record is read and locked.
void op_readv_locked() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *field_v = fetch_slot();
  vdesc *target = fetch_slot();
  const LockForm &f = lock_form();
  STATUS = 0;
  fdesc *fd = file_operand(file_v);
  if (fd == nullptr) return;
  Text id;
  if (!text_operand(id_v, id)) return;
  const int32_t n = integer_operand(field_v);
  if (deferred()) return;
  const int failures = n < 1 ? kStFailuresNoMap : kStFailures;
  Text rec;
  int st = 0;
  for (;;) {
    if (isolation_level() == 4 && !isolation_check(fd, id.str(), 1, false, false)) return;
    if (!lock_and_read(fd, f, id, n, &st, &rec) || deferred()) return;
    if (st & failures) return failed(st, id, target);
    // An unusable file is an error for both kinds of lock: it is never
    // reported as a record locked by the last holder the lock manager saw.
    if (st == kStUnusable) return fatal(kMsgUnreadable);
    // A shared-lock read whose wait ended without the lock tries again.
    if (f.lock == kSharedLock && (st & kStLocked) && !variant()) {
      R.cond = 0;
      kqsleep(1);
      continue;
    }
    break;
  }
  R.lock_flag = (st & kStLocked) ? 1 : 0;
  if (st & kStLocked) STATUS = watchlock;
  if (st & kStMissing) return missing(f.missing, target);
  R.cond = 1;
  store_field(target, rec, id, n);
}

} // namespace velmora::basic
