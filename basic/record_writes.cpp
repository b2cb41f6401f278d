// WRITE, WRITEV and DELETE with their U forms (which keep the record's
// update lock), their rels forms (a refusal takes ELSE instead of ending
// the program) and their level-aware forms.
//
// A write or delete that was done takes THEN. One that found the record
// locked elsewhere while it had a LOCKED clause sets the LOCKED flag and
// STATUS() to the holder. A refusal of the file layer ends the program in
// the plain forms (fatal 40019, DELETE 40066) and takes ELSE in the others;
// under ON ERROR the clause sees a small code in STATUS(): 1 the
// partitioning gave no part number, 2 no part has it, 3 the id or 4 the
// record cannot be mapped, -9 the record could not be encrypted.
#include "file_statements.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/encryption.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"

namespace velmora::basic {

namespace {

constexpr UpdateForm kForms[] = {
    {260, false, false, true},  // write
    {264, true, false, true},   // writeu
    {303, false, false, false}, // wrels
    {304, true, false, false},  // wrelsu
    {609, false, true, false},  // xwrite
    {610, true, true, false},   // xwriteu
    {265, false, false, true},  // writev
    {266, true, false, true},   // writevu
    {305, false, false, false}, // wrelsv
    {306, true, false, false},  // wrelsvu
    {467, false, true, true},   // xwritev
    {468, true, true, true},    // xwritevu
    {119, false, false, true},  // matwrite
    {118, true, false, true},   // matuwrite
    {302, false, false, false}, // matwrels
    {301, true, false, false},  // matuwrels
    {614, false, true, false},  // xmatwrite
    {615, true, true, false},   // xmatuwrite
    {42, false, false, true},   // delete
    {350, true, false, true},   // deleteu
    {349, false, false, false}, // deletels
    {351, true, false, false},  // deletelsu
    {619, false, true, false},  // xdelete
    {620, true, true, false},   // xdeleteu
};

// Switches field encryption off for the read of a file encrypted by field,
// so that the record is read as stored, and back on when it ends.
class StoredFormRead {
public:
  explicit StoredFormRead(fdesc *fd) {
    if (get_enctype(fd) != 2) return;
    active_ = true;
    saved_ = U_encryption_on;
    U_encryption_on = 0;
    if (remote_descriptor(fd)) {
      connection_ = fd->fd_mf.mf_conn;
      netencinfo(connection_, 0);
    }
  }
  ~StoredFormRead() {
    if (!active_) return;
    U_encryption_on = saved_;
    if (connection_ > 0) netencinfo(connection_, 1);
  }
  StoredFormRead(const StoredFormRead &) = delete;
  StoredFormRead &operator=(const StoredFormRead &) = delete;

private:
  bool active_ = false;
  int saved_ = 0;
  int connection_ = 0;
};

} // namespace

const UpdateForm &update_form() {
  for (const UpdateForm &f : kForms)
    if (f.op == opcode()) return f;
  return kForms[0];
}

bool level_aware_steps(fdesc *&fd, const Text &id, bool remote_step) {
  int st = 0;
  Text reply; // a remote reply's record is not needed
  switch (outer_level_wait(fd, id.str(), kUpdateLock, variant(), &st, &reply, remote_step)) {
  case OuterWait::Locked:
    return false;
  case OuterWait::Remote:
    if ((st & kStLocked) && variant()) {
      STATUS = watchlock;
      R.lock_flag = 1;
      return false;
    }
    return true;
  case OuterWait::Go:
    return true;
  }
  return true;
}

int write_record(fdesc *fd, const Text &id, STR record, bool keep) {
  forget_voc_records(fd);
  BasicWrite bw;
  return DBwrite(fd, id.str(), record, (variant() ? kNoWait : 0) | (keep ? kKeepLock : 0), &STATUS);
}

void after_write(int result, const Text &id, WriteKind kind) {
  const bool locked = result > 0 && (result & kStLocked);
  R.lock_flag = locked ? 1 : 0;
  if (locked && kind != WriteKind::Matrix) STATUS = watchlock;
  R.cond = 1;
  const bool matrix = kind == WriteKind::Matrix;
  switch (result) {
  case DBR_DONE:
    return;
  case DBR_NOT_WHOLE:
  case DBR_NO_PART:
    STATUS = result == DBR_NOT_WHOLE ? 1 : 2;
    fatal(KQMSG_BEFORE_IMAGE);
    if (!matrix) replace_onerror_code(STATUS);
    return;
  case DBR_MAP_ID:
  case DBR_MAP_REC: {
    STATUS = result == DBR_MAP_ID ? 3 : 4;
    const int msg = result == DBR_MAP_ID ? KQMSG_ID_UNMAPPABLE : KQMSG_RECORD_UNMAPPABLE;
    if (matrix) {
      warning(msg, &id.str());
      fatal(KQMSG_FATAL_AFTER_WARNING);
    } else {
      fatal(msg, &id.str());
      replace_onerror_code(STATUS);
    }
    return;
  }
  case DBR_ENCRYPT:
    R.cond = 0;
    if (kind == WriteKind::Field) STATUS = DBR_ENCRYPT;
    record_onerror_code(DBR_ENCRYPT);
    return;
  default:
    break;
  }
  // Any other result is a refusal (a negative one too: the file layer
  // refused the id or the file); a record locked elsewhere is one only when
  // the statement had no LOCKED clause to take.
  const bool refused = result < 0 || (result & 1) || (!variant() && (result & kStLocked));
  if (!refused) return;
  if (update_form().refusal_ends && !variant())
    fatal(KQMSG_BEFORE_IMAGE);
  else
    R.cond = 0;
}

// write, writeu, wrels, wrelsu, xwrite, xwriteu: record, file, record id.
void op_write() {
  vdesc *rec_v = fetch_slot();
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  const UpdateForm &f = update_form();
  Text rec, id;
  if (!text_operand(rec_v, rec)) return;
  fdesc *fd = nullptr;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  if (!fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  if (!isolation_check(fd, id.str(), 2, true, false)) return;
  if (f.level_aware && !level_aware_steps(fd, id, true)) return;
  after_write(write_record(fd, id, rec.str(), f.keep_lock), id, WriteKind::Record);
}

// writev, writevu, wrelsv, wrelsvu, xwritev, xwritevu: value, file, record
// id, field number. The record is read under an update lock, the field
// replaced and the record written.
void op_writev() {
  vdesc *value_v = fetch_slot();
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *field_v = fetch_slot();
  const UpdateForm &f = update_form();
  Text value, id;
  if (value_v->type == VD_SQLNULL)
    value.hold(STR{1, SQLNUL}, false);
  else if (!text_operand(value_v, value))
    return;
  fdesc *fd = nullptr;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  const int32_t n = integer_operand(field_v);
  if (deferred()) return;
  if (!fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  if (!isolation_check(fd, id.str(), 2, false, false)) return;
  Text rec;
  int st = 0;
  {
    StoredFormRead stored(fd);
    if (!locking_read(fd, id.str(), LockingRead{kUpdateLock, f.level_aware, variant()}, &st, &rec)) return;
  }
  if (deferred()) return;
  bool keep = f.keep_lock;
  if (st & kStFailures) {
    STATUS = read_failure_status(st);
    fatal(KQMSG_BEFORE_IMAGE);
    replace_onerror_code((st & 0x10) ? 1 : (st & 0x20) ? 2 : (st & 0x40) ? 3 : 4);
    return;
  }
  if (st == kStUnusable) fatal_error(KQMSG_BEFORE_IMAGE);
  STATUS = (st & (kStLocked | kStOwnLock)) ? 0 : -2;
  // The lock this statement took is given up by its write; one the process
  // held before stays with the U forms.
  if (!(st & kStOwnLock)) keep = false;
  if ((st & kStLocked) && variant()) {
    R.lock_flag = 1;
    STATUS = watchlock;
    return;
  }
  STR current = (st & kStMissing) ? STR{0, nullptr} : rec.release();
  if (current.data == nullptr) current.data = static_cast<unsigned char *>(KQmalloc(0));
  STR piece = value.str();
  Text updated;
  updated.hold(dyn_replace(current, n, 0, 0, &piece), true);
  after_write(write_record(fd, id, updated.str(), keep), id, WriteKind::Field);
}

// delete, deleteu, deletels, deletelsu, xdelete, xdeleteu: file, record id.
void op_delete() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  const UpdateForm &f = update_form();
  Text id;
  fdesc *fd = nullptr;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  if (!fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  if (!isolation_check(fd, id.str(), 3, true, false)) return;
  if (f.level_aware && !level_aware_steps(fd, id, false)) return;
  forget_voc_records(fd);
  const int result = DBdelete(fd, id.str(), (variant() ? kNoWait : 0) | (f.keep_lock ? kKeepLock : 0));
  if (deferred()) return;
  R.lock_flag = result > 0 && (result & kStLocked) ? 1 : 0;
  R.cond = 1;
  if (result == DBR_NOT_WHOLE || result == DBR_NO_PART) {
    STATUS = result == DBR_NOT_WHOLE ? 1 : 2;
    return fatal(KQMSG_BEFORE_IMAGE);
  }
  // A delete refused, or not done because the record stayed locked while
  // the statement had no LOCKED clause to take, is not a success.
  const bool refused = result < 0 || (result > 0 && (result & 1)) || (!variant() && result > 0 && (result & kStLocked));
  if (!refused) return;
  if (f.refusal_ends && !variant())
    fatal(KQMSG_DELETE_REFUSED);
  else
    R.cond = 0;
}

} // namespace velmora::basic
