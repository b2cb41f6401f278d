// What the triggers, the referential actions and the protected row units
// share: the trigger context of the outermost transaction, the session's
// referential-action code, integrity bit and statement date, and the
// protected unit itself (an error layer around a sub-transaction).
#ifndef VELMORA_SQLCATALOG_INTEGRITY_UNIT_H
#define VELMORA_SQLCATALOG_INTEGRITY_UNIT_H

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/errlayer.h"
#include "velmora/fdesc.h"
#include "velmora/integrity_context.h"
#include "velmora/kqstr.h"
#include "velmora/sql_triggers.h"

struct transaction_record;

namespace velmora::sqlcatalog {

// The integrity words of the outermost transaction, or null outside one.
tx::IntegrityWords *integrity_words();
// Word w of the context (0 outside a transaction) and its setter.
std::uintptr_t context_word(int w);
void set_context_word(int w, std::uintptr_t value);
inline int nesting_depth() {
  return static_cast<int>(context_word(tx::kNestingDepth));
}
inline int cascade_depth() {
  return static_cast<int>(context_word(tx::kCascadeDepth));
}
// The active transaction's level, 0 outside one.
int transaction_level();

// The new or old key and record of the innermost trigger call, borrowed
// from its frame; -1 when no call is in progress (triggers.cpp).
int running_row_image(int which, STR *key, STR *record);

// The referential-action code: the first character of @CASCADE.
char action_code();
void set_action_code(char c);

// The integrity bit: set while a protected unit runs.
bool integrity_bit();
void set_integrity_bit(bool on);

// The statement's date and time: fixed at the start of an outermost unit so
// that a chain of triggered statements sees one date and time.
void fix_statement_time();
void clear_statement_time();

// The table's path for a failure message: a dynamic file's directory
// rather than its "DATA.30" part.
std::string table_path(const fdesc *fd);

// The owned copy a BEFORE trigger may replace.
struct OwnedRecord {
  STR rec{0, nullptr};
  OwnedRecord() = default;
  explicit OwnedRecord(STR from);
  ~OwnedRecord();
  OwnedRecord(const OwnedRecord &) = delete;
  OwnedRecord &operator=(const OwnedRecord &) = delete;
  void reset(STR from);
};

// The unit's record encrypted for storage (the plain record when the file
// stores records as they are).
struct StoredRecord {
  STR rec{0, nullptr};
  int copied = 0;
  ~StoredRecord();
  // False when the record could not be encrypted.
  bool encrypt(fdesc *fd, STR plain);
};

// What the unit was doing when it failed.
enum class ErrorKind { None, Referential, Trigger };

// Sub-transaction modes of the units.
inline constexpr std::int16_t kUnitWrite = 1025;       // internal, kind 1
inline constexpr std::int16_t kUnitDml = 1026;         // internal, kind 2
inline constexpr std::int16_t kUnitRefWrite = 1042;    // internal, kind 18
inline constexpr std::int16_t kUnitRefDelete = 1058;   // internal, kind 34
inline constexpr std::int16_t kIsolationInherit = 42;  // the enclosing level's isolation

// The state a unit comes back to when it fails.
struct Snapshot {
  int nesting = 0;
  int cascade = 0;
  int level = 0;
  bool integrity = false;
  static Snapshot take();
};

// Rolls back transaction levels until the level is back at `level`.
void roll_back_to(int level);
// Unwinds the trigger calls a failure left running (950714 when some stay).
void unwind_triggers(const Snapshot &snap);

// Fires a trigger of the table when its flag is set: 0, or 1 when it
// failed (or when the flag announces a trigger whose slot has no program).
int fire_if(fdesc *fd, std::uint32_t flag, int timing, int event, STR cause, int cause_event, STR newkey,
            STR *newrec, STR oldkey, STR oldrec);

// The referential action an incoming entry asks for (REFACT_*), by its
// ON DELETE or ON UPDATE field.
int entry_action(const sicarefer *ref, bool on_delete);
// Whether the columns an incoming entry references changed between the old
// and the new row. keys: a key part compares the old and new keys (else a
// key part ends the walk unchanged).
bool referenced_changed(const sicarefer *ref, STR oldkey, STR oldrec, STR newkey, STR newrec, bool keys);

// The printer of the nearest enclosing layer that prints messages itself
// (not a BASIC level's, which hands its messages outward; inside a trigger
// call the call's queue); null for the default printer.
kq_msg_printer outer_printer(bool fatal_kind);

// One protected unit: an error layer around a sub-transaction, opened when
// the first step that needs it comes, committed at the end or rolled back
// whole on failure. A DML unit (the SQL statements' rows) runs inside the
// statement's transaction: it records no before-image and leaves the
// statement's date and record locks alone.
class Unit {
public:
  Unit(fdesc *fd, int *status, bool dml);
  ~Unit();
  Unit(const Unit &) = delete;
  Unit &operator=(const Unit &) = delete;

  bool opened() const { return opened_; }
  // The error layer alone (the insert half of a key-changing UPDATE).
  void set_layer();
  bool layered() const { return layer_.has_value(); }
  // Opens the unit: integrity bit, error layer, sub-transaction; outside
  // any transaction the before-image of the record (absent: a new record).
  void open(std::int16_t mode, STR key, STR old, bool absent);
  // Raises an open unit's isolation level to at least 2 before actions.
  void raise_isolation();
  // Ends the error layer and leaves the sub-transaction open for the
  // insert half of a key-changing UPDATE to finish: 0.
  int leave_open();
  // Commits the unit: 0, or the failure's result.
  int commit(STR key, bool release_lock);
  // Fails the unit: rolls everything back and reports; the result to
  // return (code, or 1 when code is 0).
  int fail(int code, int caught = 0);

  ErrorKind kind = ErrorKind::None;
  char *action_name = nullptr; // the referencing table of a failed action (owned)
  bool release_ri_locks = true;
  bool report = true;           // a DML insert half reports nothing of its own
  int extra_rollbacks = 0;      // levels to roll back past the snapshot's
  char restore_code = ' ';      // the action code a DML unit puts back
  const Snapshot snap;

private:
  fdesc *fd_;
  int *status_;
  bool dml_;
  bool opened_ = false;
  std::optional<ErrorLayer> layer_;
};

// Runs a unit's body: its result, or the unit's failure when a fatal error
// unwound to the unit's layer. Before the layer is set up a fatal error
// goes on to the caller's layer.
template <class F> int run_unit(Unit &u, F &&body) {
  try {
    return body();
  } catch (const FatalError &e) {
    if (!u.layered()) throw;
    return u.fail(1, e.msgno());
  }
}

} // namespace velmora::sqlcatalog

#endif
