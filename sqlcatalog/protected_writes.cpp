// The protected write and delete of a row of an SQL table with triggers or
// referential actions, as the file layer hands them over for BASIC
// programs and every other writer that is not an SQL statement: the BEFORE
// trigger, the row checks, the write or delete, the actions on the
// referencing rows and the AFTER trigger run as one unit, which rolls back
// whole when any of them fails.
#include "integrity_unit.h"
#include "row_text.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/row_integrity.h"
#include "velmora/sql_triggers.h"
#include "velmora/sqlinfo.h"
#include "velmora/trans.h"

namespace velmora::sqlcatalog {
namespace {

// Changes one row together with its triggers, checks and referential actions inside a Unit, or
// returns -1 without touching the row when none of that applies. The write and the delete take the
// same path: BEFORE trigger, then a loop over the incoming entries, then the AFTER trigger and the
// commit. The first entry that calls for an action also runs the checks and changes the row; if no
// entry does, an opened unit makes the checked change after the loop. The flag acted links the two
// places, so that the row is changed once.
constexpr STR kNone{0, nullptr};
constexpr int kRowCheckFailed = -3;
// Unlike kRowCheckFailed, which goes into *status while the unit fails with 1, this code is the
// return value as well.
constexpr int kNotEncrypted = -9;

// The incoming entries of the table (none for a view's second slot).
int refer_count(const fdesc *fd) {
  const sqlfinfo *info = fd->fd_sqlinfo;
  return info != nullptr && info->si_sica != nullptr ? info->si_nrefer : 0;
}

// The first action opens the referential phase: the row's checks, then
// the unit (or its isolation raised) and the change itself.
template <class Change> bool begin_actions(Unit &u, std::int16_t mode, STR key, STR old, Change change) {
  u.kind = ErrorKind::Referential;
  if (!u.opened())
    u.open(mode, key, old, false);
  else
    u.raise_isolation();
  trans_flush_pending = 1;
  if (!change()) return false;
  // Reached only once the change has succeeded. The actions start from depth zero, and the callers
  // put u.snap.cascade back when their loop is done.
  set_context_word(tx::kCascadeDepth, 0);
  return true;
}

int write_unit(fdesc *fd, STR key, STR old, STR record, bool update, int flags, int *status) {
  Unit u(fd, status, false);
  const std::uint32_t tf = fd->fd_trigflags;
  // The triggers get the address of this record, so everything after the BEFORE trigger must read
  // rec.rec and not the record parameter, or it would miss what the trigger left there.
  OwnedRecord rec(record);
  StoredRecord stored;
  bool acted = false;
  return run_unit(u, [&]() -> int {
    // An insert opens the unit even without triggers, so its row is written here. An update
    // without them stays unopened until an entry needs an action.
    if (!update || (tf & (TRIGF_BEFORE_UPDATE | TRIGF_AFTER_UPDATE))) {
      u.open(kUnitWrite, key, old, !update);
      u.kind = ErrorKind::Trigger;
      const int failed = update ? fire_if(fd, TRIGF_BEFORE_UPDATE, TRIG_BEFORE, TRIG_UPDATE, kNone, 0, key, &rec.rec,
                                          key, old)
                                : fire_if(fd, TRIGF_BEFORE_INSERT, TRIG_BEFORE, TRIG_INSERT, kNone, 0, key, &rec.rec,
                                          kNone, kNone);
      if (failed) return u.fail(1);
      u.kind = ErrorKind::None;
    }
    // Only TXwrite takes stored.rec; checks, actions and triggers keep working on the unencrypted
    // rec.rec.
    if (!stored.encrypt(fd, rec.rec)) {
      *status = kNotEncrypted;
      return u.opened() ? u.fail(kNotEncrypted) : kNotEncrypted;
    }
    if (update && (tf & TRIGF_ON_UPDATE)) {
      for (int n = 1; n <= refer_count(fd); ++n) {
        const row::ReferEntry entry(fd->fd_sqlinfo, n);
        const sicarefer *ref = entry.get();
        if (ref == nullptr) break;
        if (!(ref->flags & SICA_REF_INCOMING) || entry_action(ref, false) == REFACT_NONE) continue;
        // The key is the same on both sides, since a write does not rename the row; only a change
        // in the record's referenced columns can call for an action.
        if (!referenced_changed(ref, key, old, key, rec.rec, false)) continue;
        // With three entries of which the first has no action, entry 2 runs the checks, writes the
        // row and starts its own action, and entry 3 runs just its action.
        if (!acted) {
          set_action_code('U');
          if (DBcheck_referenced(fd, key, old, key, rec.rec, -1, nullptr) != 0 ||
              DBcheck_refer(fd, key, rec.rec, -1, nullptr) != 0) {
            *status = kRowCheckFailed;
            return u.fail(1);
          }
          if (!begin_actions(u, kUnitRefWrite, key, old, [&] { return TXwrite(fd, key, stored.rec) != 0; }))
            return u.fail(1);
          acted = true;
        }
        // A null result means success; otherwise it is the name of the referencing table, kept in
        // the unit for the failure.
        if (char *name = DBref_action(fd, ref, key, old, key, rec.rec, REFACT_UPDATE)) {
          u.action_name = name;
          return u.fail(1);
        }
      }
      if (acted) {
        // The referential phase ends here: error kind, action code and cascade depth go back
        // before the AFTER trigger runs.
        u.kind = ErrorKind::None;
        set_action_code(' ');
        set_context_word(tx::kCascadeDepth, static_cast<std::uintptr_t>(u.snap.cascade));
      }
    }
    if (!acted && u.opened()) {
      // An insert skips the first check because it has no old row that others could reference;
      // both kinds check the references the new row makes.
      if ((update && DBcheck_referenced(fd, key, old, key, rec.rec, -1, nullptr) != 0) ||
          DBcheck_refer(fd, key, rec.rec, -1, nullptr) != 0) {
        *status = kRowCheckFailed;
        return u.fail(1);
      }
      trans_flush_pending = 1;
      if (TXwrite(fd, key, stored.rec) == 0) return u.fail(1);
    }
    u.kind = ErrorKind::Trigger;
    const int failed =
        update ? fire_if(fd, TRIGF_AFTER_UPDATE, TRIG_AFTER, TRIG_UPDATE, kNone, 0, key, &rec.rec, key, old)
               : fire_if(fd, TRIGF_AFTER_INSERT, TRIG_AFTER, TRIG_INSERT, kNone, 0, key, &rec.rec, kNone, kNone);
    if (failed) return u.fail(1);
    u.kind = ErrorKind::None;
    // No trigger opened the unit and no entry acted, so the row is still unwritten and -1 tells
    // the caller so.
    if (!u.opened() && !acted) return -1;
    return u.commit(key, !(flags & DBU_KEEPLOCK));
  });
}

int delete_unit(fdesc *fd, STR key, STR old, int flags) {
  Unit u(fd, nullptr, false);
  u.release_ri_locks = false;
  const std::uint32_t tf = fd->fd_trigflags;
  // A delete has no new row, so the triggers get this empty record and an empty new key.
  OwnedRecord none;
  bool acted = false;
  return run_unit(u, [&]() -> int {
    if (tf & (TRIGF_BEFORE_DELETE | TRIGF_AFTER_DELETE)) {
      u.open(kUnitWrite, key, old, false);
      u.kind = ErrorKind::Trigger;
      if (fire_if(fd, TRIGF_BEFORE_DELETE, TRIG_BEFORE, TRIG_DELETE, kNone, 0, kNone, &none.rec, key, old))
        return u.fail(1);
      u.kind = ErrorKind::None;
    }
    if (tf & TRIGF_ON_DELETE) {
      for (int n = 1; n <= refer_count(fd); ++n) {
        const row::ReferEntry entry(fd->fd_sqlinfo, n);
        const sicarefer *ref = entry.get();
        if (ref == nullptr) break;
        const int action = entry_action(ref, true);
        if (!(ref->flags & SICA_REF_INCOMING) || action == REFACT_NONE) continue;
        if (!acted) {
          set_action_code('D');
          if (const int r = DBcheck_referenced(fd, key, old, kNone, kNone, -1, nullptr); r != 0) {
            // Without an open unit there is nothing to roll back: the action code is reset and the
            // check's own result returned.
            if (!u.opened()) {
              set_action_code(' ');
              return r;
            }
            return u.fail(r);
          }
          // The row goes before its referencing rows are handled, the same order as in write_unit.
          if (!begin_actions(u, kUnitRefDelete, key, old, [&] { return TXdelete(fd, key) != 0; }))
            return u.fail(1);
          acted = true;
        }
        // Cascade deletes the referencing rows. The other actions become an UPDATE, for which
        // ref_action_text looks up again whether to set NULL or the default.
        const int mode = action == REFACT_CASCADE ? REFACT_DELETE : REFACT_SET_DELETE;
        if (char *name = DBref_action(fd, ref, key, old, kNone, kNone, mode)) {
          u.action_name = name;
          return u.fail(1);
        }
      }
      if (acted) {
        u.kind = ErrorKind::None;
        set_action_code(' ');
        set_context_word(tx::kCascadeDepth, static_cast<std::uintptr_t>(u.snap.cascade));
      }
    }
    if (!acted && u.opened()) {
      // The code 'D' is in force only during the check and is cleared before its result is looked
      // at, so that both outcomes leave it blank.
      set_action_code('D');
      const int r = DBcheck_referenced(fd, key, old, kNone, kNone, -1, nullptr);
      set_action_code(' ');
      if (r != 0) return u.fail(r);
      trans_flush_pending = 1;
      if (TXdelete(fd, key) == 0) return u.fail(1);
    }
    u.kind = ErrorKind::Trigger;
    if (fire_if(fd, TRIGF_AFTER_DELETE, TRIG_AFTER, TRIG_DELETE, kNone, 0, kNone, &none.rec, key, old))
      return u.fail(1);
    u.kind = ErrorKind::None;
    if (!u.opened() && !acted) return -1;
    return u.commit(key, !(flags & DBU_KEEPLOCK));
  });
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

namespace {
// A descriptor without SQL information is no SQL table: nothing to do.
bool sql_table(const fdesc *fd) {
  return fd->fd_sqlinfo != nullptr || fd->fd_sqlview != nullptr;
}
} // namespace

extern "C" {

// A nonzero mode means update, zero insert. A null status is allowed: the code then lands in a
// local.
KQ_EXPORT int DBcheck_write_integrity(fdesc *fd, STR id, STR current, STR record, int mode, int flags,
                                      int *status) {
  if (!sql_table(fd)) return -1;
  int ignored = 0;
  return write_unit(fd, id, current, record, mode != 0, flags, status != nullptr ? status : &ignored);
}

KQ_EXPORT int DBcheck_delete_integrity(fdesc *fd, STR id, STR current, STR, int flags) {
  if (!sql_table(fd)) return -1;
  return delete_unit(fd, id, current, flags);
}

} // extern "C"
