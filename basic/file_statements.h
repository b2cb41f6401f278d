// The frame the file and record statements share, and their handlers.
//
// Contract of every handler here:
//   - It takes all its operand slots first, so the program counter is past
//     the instruction whatever happens next; operands are then converted in
//     order, and a fatal error that the ON ERROR clause took (a deferred
//     error: fatal returned) ends the statement with the remaining operands
//     passed over and the targets unchanged.
//   - Results go into STATUS(), the condition flag (R.cond), the LOCKED
//     flag (R.lock_flag) and INMAT(); targets are released before they are
//     stored into.
//   - Texts an operand conversion made, records read and records built are
//     freed on every way out, also when a fatal error unwinds.
//   - The opcode word's variant bit asks OPEN for the SQL checks; for every
//     statement that takes a lock it says that a LOCKED clause follows, so
//     the statement does not wait for a lock held elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "machine_internal.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

extern "C" {
// The words the file layer and the decryption layer read: 1 while a
// statement's record read (or write) is inside the file layer; the field a
// single-field read asks for (-1 when none).
extern int basic_read_active;
extern int basic_write_active;
extern int readv_field;
// STATUS() and INMAT().
extern int32_t STATUS;
extern int32_t INMAT;
}

namespace velmora::basic {

// Lock kinds: a record lock as the lock chain and the outer-level test name
// it, and as the locking read asks for it (with the read latch).
constexpr std::uint32_t kSharedLock = 0x1000, kUpdateLock = 0x2000;
constexpr std::uint32_t kReadLatch = 0x10000;

// File-layer status bits of a read.
constexpr int kStMissing = 0x1, kStLocked = 0x2, kStUnusable = 7, kStOwnLock = 0x8;
constexpr int kStFailures = 0x1F0;       // partitioning, mapping, decryption
constexpr int kStFailuresNoMap = 0x170;  // the same without the record-map bit
constexpr int kStRecordUnmapped = 0x80;

// Update flags passed to the file layer.
constexpr int kKeepLock = 1, kNoWait = 2;

// A counted text a statement holds: an operand's text (freed when the
// conversion made it) or a record (always freed).
class Text {
public:
  Text() = default;
  ~Text() { reset(); }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  // Holds s; owned says whether the text must be freed.
  void hold(STR s, bool owned) {
    reset();
    s_ = s;
    owned_ = owned;
  }
  // Gives the text up to a caller that frees it (a copy when not owned).
  STR release();
  void reset() {
    if (owned_) KQfree(s_.data);
    s_ = STR{0, nullptr};
    owned_ = false;
  }
  const STR &str() const { return s_; }

private:
  STR s_{0, nullptr};
  bool owned_ = false;
};

// The statement's opcode number and variant bit.
inline unsigned opcode() {
  return R.opword >> 1;
}
inline bool variant() {
  return (R.opword & 1) != 0;
}
// Whether a fatal error was recorded for the ON ERROR clause.
inline bool deferred() {
  return fatal_deferred != 0;
}
// Replaces the code a deferred error recorded with the statement's own
// small code, so that the clause sees it in STATUS().
void replace_onerror_code(int code);
// Records a code for the clause where no fatal error is raised (an
// encryption refusal): only while an ON ERROR clause is armed and no
// transaction is active.
void record_onerror_code(int code);

// Operands. A text operand: strings as they are, numbers as text, the
// unassigned value as "" after its warning; the SQL null and other types
// are fatal 40022. False when the conversion deferred an error.
bool text_operand(vdesc *v, Text &out);
// A file variable's descriptor, or null after fatal 40022 (deferred).
fdesc *file_operand(vdesc *v);
// An open file variable's descriptor; null after fatal 40022 or 40013.
fdesc *open_file_operand(vdesc *v);
// The integer operand rule (int_value); deferred() tells of an error.
inline int32_t integer_operand(vdesc *v) {
  return int_value(v);
}

// Stores text into a target (released first), adopting an owned buffer.
void store_text(vdesc *target, STR s, bool adopt);
void store_empty(vdesc *target);

// The text of a matrix element as MATWRITE and MATBUILD join it: a number
// is converted and the element becomes that text; an unassigned element
// has none.
std::string element_text(vdesc *v);
// An element that is unassigned or holds the empty string.
bool empty_element(const vdesc *v);

// The isolation check of the file statements: access 1 read, 2 write, 3
// delete; take asks the transaction layer to take the locks the level
// requires, wait lets its requests wait. False after the statement's fatal
// error (40065 with the level, 909000 after the part warnings, or the
// check's own number) was deferred.
bool isolation_check(fdesc *fd, STR id, int access, bool take, bool wait);

// 0 when this process holds, at an EXECUTE level below the current one, a
// lock that conflicts with the kind wanted on the record (or, with a file
// lock kind, on the file); 1 otherwise.
int lock_held(fdesc *fd, STR id, std::uint32_t kind);
// The part of a partitioned file that holds the record id; the file itself
// after warning 10521 when no part does.
fdesc *stmt_part_fdesc(fdesc *fd, STR id);
// Whether the descriptor is a remote file (its connection refreshed).
bool remote_descriptor(fdesc *fd);

// The outer-level wait of the level-aware forms, before their own locking
// call: the part of a partitioned file replaces the descriptor; a remote
// file takes the lock on its server (the reply's status and record come
// back in *status and *record, and the result is Remote); a local one
// waits while an outer level holds a conflicting lock, or, with a LOCKED
// clause, sets the LOCKED flag and STATUS() to this process's user number
// and answers Locked.
// Without remote_step a remote file is tested like a local one.
enum class OuterWait { Go, Locked, Remote };
OuterWait outer_level_wait(fdesc *&fd, STR id, std::uint32_t kind, bool locked_clause, int *status, Text *record,
                           bool remote_step = true);

// The locking read of a statement: for a level-aware form first the
// outer-level wait (a remote file's reply then stands for the read), then
// the file layer's locking read with the BASIC read word (and, for a
// single-field read, its field) set, waiting unless a LOCKED clause
// follows. False when the statement ended in the wait.
struct LockingRead {
  std::uint32_t lock;
  bool level_aware;
  bool locked_clause;
  int32_t field = -1;
};
bool locking_read(fdesc *&fd, STR id, const LockingRead &how, int *status, Text *record);

// The file variable and the record id, the first operands of most
// statements; false after a deferred error.
bool file_and_id(vdesc *file_v, vdesc *id_v, fdesc *&fd, Text &id);

// Empties the VOC's record cache before a write or delete of one of its
// records.
void forget_voc_records(fdesc *fd);

// STATUS() for a read whose status has one of the failure bits (the first
// in the order partitioning, part, id map, record map, decryption).
int32_t read_failure_status(int st);

// Guards of the words the file layer reads around a statement's reads and
// writes.
struct BasicRead {
  BasicRead() { basic_read_active = 1; }
  ~BasicRead() { basic_read_active = 0; }
  BasicRead(const BasicRead &) = delete;
  BasicRead &operator=(const BasicRead &) = delete;
};
struct BasicWrite {
  BasicWrite() { basic_write_active = 1; }
  ~BasicWrite() { basic_write_active = 0; }
  BasicWrite(const BasicWrite &) = delete;
  BasicWrite &operator=(const BasicWrite &) = delete;
};
struct FieldRead {
  explicit FieldRead(int32_t field) { readv_field = field; }
  ~FieldRead() { readv_field = -1; }
  FieldRead(const FieldRead &) = delete;
  FieldRead &operator=(const FieldRead &) = delete;
};

// The write and delete forms: whether the U form keeps the update lock,
// whether the form is level-aware, and whether a refusal in the plain word
// ends the program.
struct UpdateForm {
  unsigned op;
  bool keep_lock;
  bool level_aware;
  bool refusal_ends;
};
const UpdateForm &update_form();
// The steps of a level-aware write before the file layer's call (the part,
// the remote lock with remote_step, the outer-level wait). False when the
// statement ended there.
bool level_aware_steps(fdesc *&fd, const Text &id, bool remote_step);
// The file layer's write of the statement (flags from the variant word and
// keep), after the VOC record cache is emptied.
int write_record(fdesc *fd, const Text &id, STR record, bool keep);
// The statement's reaction to the file layer's write result.
enum class WriteKind { Record, Field, Matrix };
void after_write(int result, const Text &id, WriteKind kind);

// Handlers.
void op_open();
void op_read();
void op_readv();
void op_read_locked();
void op_readv_locked();
void op_matread();
void op_write();
void op_writev();
void op_matwrite();
void op_delete();
// Lock statements (lock_statements.cpp).
void op_recordlocked();
void op_recordlock();
void op_release_all();
void op_release1();
void op_release2();
void op_filelock();
void op_fileunlock();
// Transaction statements (transaction_statements.cpp).
void op_starttran();
void op_endtran();
void op_commit_rollback();
void op_set_isolation();
// Task locks (task_locks.cpp).
void op_task_lock();
// RECIO (recio_statement.cpp).
void op_recio();
// CLEARFILE (clear_file.cpp).
void op_clearfile();

} // namespace velmora::basic
