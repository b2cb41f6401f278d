// The rows of SQL INSERT, UPDATE and DELETE statements in a table with
// triggers or referential actions: the statement's row writers hand each
// row to DBcheck_insert, DBcheck_update or DBcheck_delete, which run its
// triggers, checks, change and actions as one unit inside the statement's
// transaction. An UPDATE that changes a row's key is a delete of the old
// row and an insert under the new key; the delete half leaves its
// sub-transaction open and the insert half commits or rolls back both.
// DBconstraint_text turns a failed row check's violation record into its
// message.
#include <string>

#include "integrity_unit.h"
#include "row_text.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/row_integrity.h"
#include "velmora/sql_triggers.h"
#include "velmora/sqlinfo.h"
#include "velmora/trans.h"
#include "velmora/tx.h"

namespace velmora::sqlcatalog {
namespace {

// Runs one row change in stages: BEFORE triggers, checks, the write or delete, referential
// actions, AFTER triggers, commit. The unit is opened only when a trigger flag or a first acting
// entry needs it; with neither, the function returns -1 and has changed nothing. The row itself is
// changed once, either just ahead of the first action or in the plain step after the walk, and the
// acted flag keeps the two apart. The action code and the cascade depth are shared state, altered
// on the way and put back. For a key change DBcheck_delete has to run before DBcheck_insert.
constexpr STR kNone{0, nullptr};
// These three go to the caller through status and are separate from the return value, though
// kNotEncrypted is also returned as such when no unit is open.
constexpr int kRowCheckFailed = -3;
constexpr int kInReferentialPhase = -5;
constexpr int kNotEncrypted = -9;
// Values of DBcheck_update's kind. They choose between ON UPDATE and ON DELETE only while code is
// blank, but kInsertKind rules out referential actions whatever the code.
constexpr int kInsertKind = 0, kUpdateKind = 1, kDeleteKind = 2;

// A violation record the checks fill; freed with the object.
struct Violation {
  STR rec{0, nullptr};
  ~Violation() { KQfree(rec.data); }
  // Frees the record of the check before, so one object can serve several checks in a row. Pass
  // the object by reference, since a copy would free the same record again.
  STR *out() {
    KQfree(rec.data);
    rec = STR{0, nullptr};
    return &rec;
  }
  // Reports the violation (when the check left one).
  void report(fdesc *fd) const {
    if (rec.data != nullptr) DBconstraint_text(rec, fd);
  }
};

// Gives 0 for a table without SQL information or without a SICA, so the walk over its entries ends
// before it starts.
int refer_count(const fdesc *fd) {
  const sqlfinfo *info = fd->fd_sqlinfo;
  return info != nullptr && info->si_sica != nullptr ? info->si_nrefer : 0;
}

// Walks the incoming entries that ask for an action of the kind (ON DELETE
// or ON UPDATE), calling f(ref, action) until it returns false.
template <class F> bool each_acting_entry(fdesc *fd, bool on_delete, F f) {
  for (int n = 1; n <= refer_count(fd); ++n) {
    const row::ReferEntry entry(fd->fd_sqlinfo, n);
    const sicarefer *ref = entry.get();
    // A missing entry ends the walk early but still counts as a full walk. Callers learn of a
    // failure from their own variable, not from this result.
    if (ref == nullptr) break;
    const int action = entry_action(ref, on_delete);
    if (!(ref->flags & SICA_REF_INCOMING) || action == REFACT_NONE) continue;
    if (!f(ref, action)) return false;
  }
  return true;
}

// Picks the mode for DBref_action on a delete: a cascade deletes the referencing rows, and every
// other action goes as REFACT_SET_DELETE.
int delete_mode(int action) {
  return action == REFACT_CASCADE ? REFACT_DELETE : REFACT_SET_DELETE;
}

// The checks before the first referential action refused the change: the
// violation is reported; outside an open unit the action code is put back
// and -1 returned, inside one the unit fails.
int refuse_first_action(Unit &u, Violation &v, fdesc *fd, int *st, int code) {
  v.report(fd);
  *st = kRowCheckFailed;
  if (u.opened()) return u.fail(1);
  set_action_code(static_cast<char>(code));
  return -1;
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora;
using namespace velmora::sqlcatalog;

extern "C" {

// Changes a row whose key stays the same. A non-blank code decides by itself whether ON UPDATE or
// ON DELETE entries apply; a blank one leaves that to kind. Returns -1 when nothing was written
// here, 1 when the first checks refuse the row outside an open unit, and otherwise what the unit's
// fail or commit gives.
KQ_EXPORT int DBcheck_update(fdesc *fd, STR key, STR oldrec, STR *newrec, int *status, int kind, STR cause,
                             int code) {
  // Declared ahead of the unit, which may be given its address, so that it outlives the unit.
  int ignored = 0;
  Unit u(fd, status != nullptr ? status : &ignored, true);
  u.restore_code = static_cast<char>(code);
  int *st = status != nullptr ? status : &ignored;
  const std::uint32_t tf = fd->fd_trigflags;
  const bool update_like = code == 'U' || (code == ' ' && kind == kUpdateKind);
  const bool delete_like = code == 'D' || (code == ' ' && kind == kDeleteKind);
  StoredRecord stored;
  Violation v;
  bool acted = false;
  return run_unit(u, [&]() -> int {
    // An AFTER trigger alone also opens the unit: the write must then happen here, so that a
    // failing trigger can still undo it.
    if (tf & (TRIGF_BEFORE_UPDATE | TRIGF_AFTER_UPDATE)) {
      u.open(kUnitDml, key, oldrec, false);
      u.kind = ErrorKind::Trigger;
      if (fire_if(fd, TRIGF_BEFORE_UPDATE, TRIG_BEFORE, TRIG_UPDATE, cause, kind, key, newrec, key, oldrec))
        return u.fail(1);
      u.kind = ErrorKind::None;
    }
    // Done after the BEFORE trigger, which gets newrec by pointer and may change the record. The
    // checks and actions go on using *newrec; only TXwrite gets the stored form.
    if (!stored.encrypt(fd, *newrec)) {
      *st = kNotEncrypted;
      return u.opened() ? u.fail(kNotEncrypted) : kNotEncrypted;
    }
    if (kind != kInsertKind && ((update_like && (tf & TRIGF_ON_UPDATE)) || (delete_like && (tf & TRIGF_ON_DELETE)))) {
      int failure = 0;
      each_acting_entry(fd, !update_like, [&](const sicarefer *ref, int action) {
        // Entries whose referenced values stay the same are passed over. If that holds for all of
        // them, acted stays false and the plain step below does the work.
        if (!referenced_changed(ref, key, oldrec, key, *newrec, false)) return true;
        if (!acted) {
          if (code == ' ') set_action_code(kind == kDeleteKind ? 'D' : 'U');
          // Both checks must pass before the row is written. They run once, at the first entry
          // that acts, and not again for later entries.
          if (DBcheck_referenced(fd, key, oldrec, key, *newrec, -1, v.out()) != 0 ||
              DBcheck_refer(fd, key, *newrec, -1, v.out()) != 0) {
            failure = refuse_first_action(u, v, fd, st, code);
            return false;
          }
          u.kind = ErrorKind::Referential;
          if (!u.opened()) u.open(kUnitDml, key, oldrec, false);
          trans_flush_pending = 1;
          // The row is written before the first action, so the actions run with the new row
          // already in the table.
          if (TXwrite(fd, key, stored.rec) == 0) {
            failure = u.fail(1);
            return false;
          }
          // The actions start from depth 0; the depth saved in the unit's snapshot comes back
          // after the walk.
          set_context_word(tx::kCascadeDepth, 0);
          acted = true;
        }
        const int mode = update_like ? REFACT_UPDATE : delete_mode(action);
        // A returned name means that the action failed. The unit keeps the name for its report.
        if (char *name = DBref_action(fd, ref, key, oldrec, key, *newrec, mode)) {
          u.action_name = name;
          failure = u.fail(1);
          return false;
        }
        return true;
      });
      // The refusal's -1 is turned into 1, because -1 from this function tells the caller that no
      // change was tried.
      if (failure == -1) return 1;
      if (failure != 0) return failure;
      if (acted) {
        u.kind = ErrorKind::None;
        if (code == ' ') set_action_code(' ');
        set_context_word(tx::kCascadeDepth, static_cast<std::uintptr_t>(u.snap.cascade));
      }
    }
    if (!acted && u.opened()) {
      // The code is 'D' only during the check of rows that refer to this one and is blank again
      // before DBcheck_refer, whatever the first check answers.
      const bool mark = kind == kDeleteKind && code == ' ';
      if (mark) set_action_code('D');
      const int referenced = DBcheck_referenced(fd, key, oldrec, key, *newrec, -1, v.out());
      if (mark) set_action_code(' ');
      if (referenced != 0 || DBcheck_refer(fd, key, *newrec, -1, v.out()) != 0) {
        v.report(fd);
        *st = kRowCheckFailed;
        return u.fail(1);
      }
      trans_flush_pending = 1;
      if (TXwrite(fd, key, stored.rec) == 0) return u.fail(1);
    }
    u.kind = ErrorKind::Trigger;
    if (fire_if(fd, TRIGF_AFTER_UPDATE, TRIG_AFTER, TRIG_UPDATE, cause, kind, key, newrec, key, oldrec))
      return u.fail(1);
    u.kind = ErrorKind::None;
    if (!u.opened() && !acted) return -1;
    return u.commit(key, false);
  });
}

// Inserts a row, or finishes a key change that DBcheck_delete began. Referential actions run only
// with code 'U' or 'D'; unlike in the other two functions, a blank code starts none. The old key
// and record serve to find changed references and to feed the AFTER UPDATE trigger.
KQ_EXPORT int DBcheck_insert(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR *newrec, int *status, int is_update,
                             int code) {
  int ignored = 0;
  int *st = status != nullptr ? status : &ignored;
  Unit u(fd, st, true);
  u.restore_code = static_cast<char>(code);
  if (is_update) {
    // The second half of a key-changing UPDATE reports nothing of its own
    // and takes back the delete half with it.
    u.report = false;
    u.extra_rollbacks = 1;
  }
  const std::uint32_t tf = fd->fd_trigflags;
  StoredRecord stored;
  Violation v;
  bool acted = false;
  // An insert that fails reports the trigger phase whatever failed.
  auto fail = [&](int rc) {
    if (!is_update) {
      u.kind = ErrorKind::Trigger;
      KQfree(u.action_name);
      u.action_name = nullptr;
    }
    return u.fail(rc);
  };
  return run_unit(u, [&]() -> int {
    if (!is_update && (tf & (TRIGF_BEFORE_INSERT | TRIGF_AFTER_INSERT))) {
      u.open(kUnitDml, newkey, kNone, true);
      u.kind = ErrorKind::Trigger;
      if (fire_if(fd, TRIGF_BEFORE_INSERT, TRIG_BEFORE, TRIG_INSERT, kNone, 0, newkey, newrec, kNone, kNone))
        return fail(1);
      u.kind = ErrorKind::None;
    } else if (is_update && (tf & (TRIGF_BEFORE_UPDATE | TRIGF_AFTER_UPDATE))) {
      // The delete half opened the unit under these same flags and has run the BEFORE UPDATE
      // trigger, so this half joins that layer and does not fire it again.
      u.set_layer();
    }
    if (!stored.encrypt(fd, *newrec)) {
      *st = kNotEncrypted;
      return u.layered() ? fail(kNotEncrypted) : kNotEncrypted;
    }
    const bool on_delete = code == 'D' && (tf & TRIGF_ON_DELETE);
    const bool on_update = code == 'U' && (tf & TRIGF_ON_UPDATE);
    if (on_delete || on_update) {
      int failure = 0;
      each_acting_entry(fd, on_delete, [&](const sicarefer *ref, int action) {
        if (!referenced_changed(ref, oldkey, oldrec, newkey, *newrec, true)) return true;
        if (!acted) {
          if (DBcheck_refer(fd, newkey, *newrec, -1, v.out()) != 0) {
            v.report(fd);
            *st = kRowCheckFailed;
            // This unit has no layer of its own yet, so its fail cannot be used: the active
            // transaction is rolled back directly, and -1 becomes a return of 1 below.
            if (!u.layered()) {
              if (TX_active != nullptr) TXrollback(TX_active);
              failure = -1;
            } else {
              failure = fail(1);
            }
            return false;
          }
          *st = kInReferentialPhase;
          u.kind = ErrorKind::Referential;
          // Joins the layer only after the check has passed; from here on a failure goes through
          // fail. Status holds kInReferentialPhase until the last action is done and is then set
          // to 0.
          u.set_layer();
          trans_flush_pending = 1;
          if (TXwrite(fd, newkey, stored.rec) == 0) {
            failure = fail(1);
            return false;
          }
          set_context_word(tx::kCascadeDepth, 0);
          acted = true;
        }
        const int mode = on_update ? REFACT_UPDATE : delete_mode(action);
        if (char *name = DBref_action(fd, ref, oldkey, oldrec, newkey, *newrec, mode)) {
          // The name is dropped here, not handed to the unit as in the other two functions.
          KQfree(name);
          failure = fail(1);
          return false;
        }
        return true;
      });
      if (failure == -1) return 1;
      if (failure != 0) return failure;
      if (acted) {
        u.kind = ErrorKind::None;
        set_context_word(tx::kCascadeDepth, static_cast<std::uintptr_t>(u.snap.cascade));
        *st = 0;
      }
    }
    if (!acted && u.layered()) {
      if (DBcheck_refer(fd, newkey, *newrec, -1, v.out()) != 0) {
        v.report(fd);
        *st = kRowCheckFailed;
        return fail(1);
      }
      trans_flush_pending = 1;
      if (TXwrite(fd, newkey, stored.rec) == 0) return fail(1);
    }
    u.kind = ErrorKind::Trigger;
    // A key change fires the UPDATE trigger with the old and new row, a plain insert the INSERT
    // trigger with no old row.
    const int failed =
        is_update
            ? fire_if(fd, TRIGF_AFTER_UPDATE, TRIG_AFTER, TRIG_UPDATE, kNone, 0, newkey, newrec, oldkey, oldrec)
            : fire_if(fd, TRIGF_AFTER_INSERT, TRIG_AFTER, TRIG_INSERT, kNone, 0, newkey, newrec, kNone, kNone);
    if (failed) return fail(1);
    u.kind = ErrorKind::None;
    if (!u.layered() && !acted) return -1;
    return u.commit(newkey, false);
  });
}

// Deletes a row, either for good or as the first half of a key change. In the second case a
// successful delete returns through leave_open, without AFTER triggers or commit, and
// DBcheck_insert has to follow to end the sub-transaction.
KQ_EXPORT int DBcheck_delete(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR *newrec, int *status, int is_update,
                             int code) {
  int ignored = 0;
  int *st = status != nullptr ? status : &ignored;
  Unit u(fd, st, true);
  u.restore_code = static_cast<char>(code);
  const std::uint32_t tf = fd->fd_trigflags;
  const bool update_like = code == 'U' || (code == ' ' && is_update);
  const bool delete_like = code == 'D' || (code == ' ' && !is_update);
  Violation v;
  bool acted = false;
  return run_unit(u, [&]() -> int {
    if (!is_update && (tf & (TRIGF_BEFORE_DELETE | TRIGF_AFTER_DELETE))) {
      u.open(kUnitDml, oldkey, oldrec, false);
      u.kind = ErrorKind::Trigger;
      if (fire_if(fd, TRIGF_BEFORE_DELETE, TRIG_BEFORE, TRIG_DELETE, kNone, 0, newkey, newrec, oldkey, oldrec))
        return u.fail(1);
      u.kind = ErrorKind::None;
    } else if (is_update && (tf & (TRIGF_BEFORE_UPDATE | TRIGF_AFTER_UPDATE))) {
      u.open(kUnitDml, oldkey, oldrec, false);
      u.kind = ErrorKind::Trigger;
      if (fire_if(fd, TRIGF_BEFORE_UPDATE, TRIG_BEFORE, TRIG_UPDATE, kNone, 0, newkey, newrec, oldkey, oldrec))
        return u.fail(1);
      u.kind = ErrorKind::None;
    }
    if ((delete_like && (tf & TRIGF_ON_DELETE)) || (update_like && (tf & TRIGF_ON_UPDATE))) {
      int failure = 0;
      bool handed_on = false;
      each_acting_entry(fd, delete_like, [&](const sicarefer *ref, int action) {
        // A real delete takes away every referenced value, so each acting entry counts; a key
        // change counts only where the referenced value differs.
        if (update_like && !referenced_changed(ref, oldkey, oldrec, newkey, *newrec, true)) return true;
        if (!acted) {
          if (code == ' ') set_action_code(is_update ? 'U' : 'D');
          if (DBcheck_referenced(fd, oldkey, oldrec, kNone, kNone, -1, v.out()) != 0) {
            failure = refuse_first_action(u, v, fd, st, code);
            return false;
          }
          u.kind = ErrorKind::Referential;
          if (!u.opened()) u.open(kUnitDml, oldkey, oldrec, false);
          trans_flush_pending = 1;
          if (TXdelete(fd, oldkey) == 0) {
            failure = u.fail(1);
            return false;
          }
          // For an update the depth is left alone, as DBcheck_insert sets it to 0 before its own
          // actions.
          if (action_code() != 'U') set_context_word(tx::kCascadeDepth, 0);
          acted = true;
          // Example: is_update with a blank code sets the action code to 'U', deletes the old row
          // and stops the walk at this first entry. No action has run yet; they need the new key,
          // which only the insert half writes.
          if (action_code() == 'U' || is_update) {
            // The insert half finishes the unit.
            handed_on = true;
            return false;
          }
        }
        if (char *name = DBref_action(fd, ref, oldkey, oldrec, kNone, kNone, delete_mode(action))) {
          u.action_name = name;
          failure = u.fail(1);
          return false;
        }
        return true;
      });
      if (failure == -1) return 1;
      if (failure != 0) return failure;
      if (handed_on) return u.leave_open();
      if (acted) {
        u.kind = ErrorKind::None;
        if (code == ' ') set_action_code(' ');
        set_context_word(tx::kCascadeDepth, static_cast<std::uintptr_t>(u.snap.cascade));
      }
    }
    if (!acted && u.opened()) {
      const bool mark = !is_update && code == ' ';
      if (mark) set_action_code('D');
      const int referenced = DBcheck_referenced(fd, oldkey, oldrec, kNone, kNone, -1, v.out());
      if (mark) set_action_code(' ');
      if (referenced != 0) {
        v.report(fd);
        *st = kRowCheckFailed;
        return u.fail(1);
      }
      trans_flush_pending = 1;
      if (TXdelete(fd, oldkey) == 0) return u.fail(1);
      // Reached when triggers opened the unit but no entry acted: the delete is done and the
      // commit is left to the insert half.
      if (is_update || code == 'U') return u.leave_open();
    }
    u.kind = ErrorKind::Trigger;
    if (!is_update &&
        fire_if(fd, TRIGF_AFTER_DELETE, TRIG_AFTER, TRIG_DELETE, kNone, 0, newkey, newrec, oldkey, oldrec))
      return u.fail(1);
    u.kind = ErrorKind::None;
    if (!u.opened() && !acted) return -1;
    return u.commit(oldkey, false);
  });
}

// Field 1 of the record is the violation code, field 2 the column number, field 3 an extra name or
// text. Example: 8, 3 and QTY_OK give "CHECK QTY_OK" with the name of column 3. The table's form
// picks the message: 0 names the column, 1 leaves it out, 2 uses the wording for a value. Always
// returns 0.
KQ_EXPORT int DBconstraint_text(STR violation, fdesc *fd) {
  using row::field;
  using row::view;
  const row::Bytes rec = view(violation);
  const std::string code = row::text(field(rec, 1));
  std::string column = row::text(field(rec, 2));
  std::string extra = row::text(field(rec, 3));
  struct Kind {
    const char *code, *text;
    int form;
  };
  static const Kind kinds[] = {{"1", "SINGLEVALUED", 0}, {"2", "NOT NULL", 0},          {"3", "NOT EMPTY", 0},
                               {"4", "ROWUNIQUE", 0},    {"5", "UNIQUE", 0},            {"6", "UNIQUE", 0},
                               {"7", "JOINT ROWUNIQUE", 1}, {"8", "CHECK", 0},          {"9", "TOO MANY KEY PARTS", 0},
                               {"10", "REFERENCES", 0},  {"11", "INVALID REFERENCED VALUE", 2}};
  // A code that is not in the table keeps this text and form 0.
  std::string kind_text = "Unknown";
  int form = 0;
  for (const Kind &k : kinds) {
    if (code == k.code) {
      kind_text = k.text;
      form = k.form;
      break;
    }
  }
  if (code == "7") extra = "in ASSOC " + extra;
  if (column == "0") {
    column = "Primary Key";
  } else if (column.size() == 2 && column[0] == '-') {
    // A two-character negative number such as -1 stands for no single column, so form 0 becomes 1
    // and the message leaves the column out; form 2 stays.
    if (form == 0) form = 1;
  } else if (fd != nullptr && fd->fd_sqlinfo != nullptr && fd->fd_sqlinfo->si_sica != nullptr) {
    std::int32_t a = 0, b = 0;
    char *name = DBlookup_sica_column(fd->fd_sqlinfo->si_sica, std::atoi(column.c_str()), 0, nullptr, 2, &a, &b);
    // The result is used and freed only when SICA_RC gives 1; otherwise the message shows the
    // column's number.
    if (SICA_RC(name) == 1) {
      column = name;
      KQfree(name);
    }
  }
  // The constraint's kind and, when the violation names one, its name or
  // the text that tells it apart.
  if (!extra.empty()) kind_text += " " + extra;
  // Both refer to the local strings, which must stay unchanged until the warning is given.
  const STR k = row::str_of(kind_text), c = row::str_of(column);
  if (form == 0)
    warning(KQMSG_RI_VIOLATION, &k, &c);
  else if (form == 1)
    warning(KQMSG_RI_VIOLATION_ROW, &k);
  else
    warning(KQMSG_RI_VIOLATION_VALUE, &k, &c);
  return 0;
}

} // extern "C"
