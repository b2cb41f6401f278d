// The pieces the protected row units share: the trigger context words, the
// session's referential-action code, integrity bit and statement date, the
// record copies, the roll-back to a snapshot and the change test of a
// referenced column.
#include "integrity_unit.h"

#include <cstring>

#include "row_text.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/local_statements.h"
#include "velmora/row_integrity.h"
#include "velmora/trans.h"
#include "velmora/query_block.h"
#include "velmora/tx.h"
#include "velmora/vdesc.h"

extern "C" {
// The printers of a BASIC level, which hand a message to the nearest
// enclosing layer that prints for itself.
int runtime_msgout(int channel, int msgno, va_list *args);
int runtime_fatal_msgout(int channel, int msgno, va_list *args);
}

namespace velmora::sqlcatalog {

namespace {
// The session's integrity bit: a protected unit runs.
bool g_integrity_bit = false;
constexpr std::uint32_t kMultiValued = 0x080;
constexpr int kDataPartLength = 8; // "/DATA.30"
} // namespace

// The words hang from the top record rather than the active one, so all nested levels share one
// set. The first call inside a transaction creates them, even when the caller only reads.
tx::IntegrityWords *integrity_words() {
  if (TX_active == nullptr || TX_active->top == nullptr) return nullptr;
  transaction_record *top = TX_active->top;
  if (!top->integrity) top->integrity = std::make_unique<tx::IntegrityWords>();
  return top->integrity.get();
}

std::uintptr_t context_word(int w) {
  tx::IntegrityWords *words = integrity_words();
  return words != nullptr ? (*words)[static_cast<std::size_t>(w)] : 0;
}

void set_context_word(int w, std::uintptr_t value) {
  if (tx::IntegrityWords *words = integrity_words()) (*words)[static_cast<std::size_t>(w)] = value;
}

int transaction_level() {
  return TX_active != nullptr ? TX_active->level : 0;
}

char action_code() {
  const vdesc &v = ATvar[AT_CASCADE];
  return v.type == VD_STRING && v.w0.len > 0 && v.w1.data != nullptr ? static_cast<char>(v.w1.data[0]) : ' ';
}

void set_action_code(char c) {
  vdesc &v = ATvar[AT_CASCADE];
  // The new string is built before rel_var gives up the old one, because the characters after the
  // first are carried over: setting 'D' on "CXY" stores "DXY".
  std::string text(1, c);
  if (v.type == VD_STRING && v.w0.len > 1)
    text.append(reinterpret_cast<const char *>(v.w1.data) + 1, static_cast<std::size_t>(v.w0.len - 1));
  rel_var(&v);
  str_store(STR{static_cast<std::int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())}, &v, 0);
}

bool integrity_bit() {
  return g_integrity_bit;
}

void set_integrity_bit(bool on) {
  g_integrity_bit = on;
}

void fix_statement_time() {
  if (StmtDate == 0) todaytime(&StmtDate, &StmtTime);
}

void clear_statement_time() {
  StmtDate = StmtTime = 0;
}

std::string table_path(const fdesc *fd) {
  std::string path = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  if (path.size() > static_cast<std::size_t>(kDataPartLength) &&
      path.compare(path.size() - kDataPartLength, kDataPartLength, "/DATA.30") == 0)
    path.resize(path.size() - kDataPartLength);
  return path;
}

OwnedRecord::OwnedRecord(STR from) {
  reset(from);
}

OwnedRecord::~OwnedRecord() {
  KQfree(rec.data);
}

void OwnedRecord::reset(STR from) {
  // The old copy goes first, so from must not point into this record's own bytes. An empty source
  // leaves a null record.
  KQfree(rec.data);
  rec = STR{0, nullptr};
  if (from.length <= 0 || from.data == nullptr) return;
  rec.data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(from.length)));
  std::memcpy(rec.data, from.data, static_cast<std::size_t>(from.length));
  rec.length = from.length;
}

StoredRecord::~StoredRecord() {
  if (copied) KQfree(rec.data);
}

bool StoredRecord::encrypt(fdesc *fd, STR plain) {
  if (copied) KQfree(rec.data);
  copied = 0;
  // The record starts as a borrowed view of plain, and copied tells whether U_enc_rec put an owned
  // buffer in its place. While copied is 0 nothing is freed here, and plain must outlive the use
  // of rec.
  rec = plain;
  return U_enc_rec(fd, &rec, &copied) >= 0;
}

Snapshot Snapshot::take() {
  Snapshot s;
  if (TX_active == nullptr) return s;
  s.nesting = nesting_depth();
  s.cascade = cascade_depth();
  s.level = transaction_level();
  s.integrity = integrity_bit();
  return s;
}

void roll_back_to(int level) {
  while (TX_active != nullptr && TX_active->level > level) {
    try {
      // A nonzero result ends the loop, since repeating a refused rollback could spin without end;
      // the level may then still be above the target.
      if (TXrollback(TX_active) != 0) break;
    } catch (const FatalError &) {
      // A rollback that failed left its record; the next try ends it.
      if (TX_active != nullptr && TX_active->level > level) continue;
    }
  }
}

void unwind_triggers(const Snapshot &snap) {
  if (nesting_depth() > snap.nesting) {
    DBtrigger_return(1);
    if (nesting_depth() != snap.nesting) warning(KQMSG_TRIGGER_UNWIND);
  }
  set_context_word(tx::kCascadeDepth, static_cast<std::uintptr_t>(snap.cascade));
}

int fire_if(fdesc *fd, std::uint32_t flag, int timing, int event, STR cause, int cause_event, STR newkey,
            STR *newrec, STR oldkey, STR oldrec) {
  if (!(fd->fd_trigflags & flag)) return 0;
  return DBfire_trigger(fd, timing, event, cause, cause_event, newkey, newrec, oldkey, oldrec);
}

int entry_action(const sicarefer *ref, bool on_delete) {
  const int shift = on_delete ? SICA_REF_DELETE_SHIFT : SICA_REF_UPDATE_SHIFT;
  return static_cast<int>((ref->flags >> shift) & 3u);
}

bool referenced_changed(const sicarefer *ref, STR oldkey, STR oldrec, STR newkey, STR newrec, bool keys) {
  using namespace row;
  const bool multi = (ref->flags & kMultiValued) != 0;
  for (const ListColumn &c : column_list(ref->own_cols != nullptr ? ref->own_cols : "")) {
    if (c.key) {
      // A write keeps its key; an insert half compares the two keys.
      if (!keys || view(oldkey) == view(newkey)) return false;
      return true;
    }
    const Bytes before = field(view(oldrec), c.number);
    const Bytes after = field(view(newrec), c.number);
    // A shorter field counts as changed before its values are looked at, even for a multivalued
    // column: the values A and A cut to one A return true here, though each old value could still
    // be found.
    if (after.size() < before.size()) return true;
    if (before == after) continue;
    if (!multi) return true;
    // For a multivalued column of no shorter length, only a lost value is a change. A, B becoming
    // B, A, C is unchanged because both old values are found, while A, B becoming A, C, D returns
    // true at B.
    for (Bytes v : values(before)) {
      std::int32_t f = 0, val = 0, sv = 0;
      const bool kept = v.empty() ? find_empty(str_of(after), 1, &f, &val, &sv) != 0
                                  : find(str_of(v), str_of(after), 1, &f, &val, &sv, 0) != 0;
      if (!kept) return true;
    }
  }
  return false;
}

// The snapshot is taken at construction and not in open, so the unit must be built before any
// level is begun that fail has to undo.
Unit::Unit(fdesc *fd, int *status, bool dml) : snap(Snapshot::take()), fd_(fd), status_(status), dml_(dml) {
  if (status_ != nullptr) *status_ = 0;
  restore_code = action_code();
}

Unit::~Unit() {
  KQfree(action_name);
}

kq_msg_printer outer_printer(bool fatal_kind) {
  for (const layer *l = layer_head(); l != nullptr; l = l->next) {
    const kq_msg_printer p = fatal_kind ? l->fatal_printer : l->warn_printer;
    if (p != nullptr && p != runtime_msgout && p != runtime_fatal_msgout) return p;
  }
  return nullptr;
}

void Unit::set_layer() {
  // A layer set earlier is kept, so open may follow set_layer. The printers are looked up before
  // the new layer is built, so the walk sees only the enclosing ones.
  if (layer_) return;
  // Messages print as the enclosing layers print them.
  layer_.emplace(LAYER_VERB, nullptr, outer_printer(false), outer_printer(true));
}

void Unit::open(std::int16_t mode, STR key, STR old, bool absent) {
  set_integrity_bit(true);
  // The layer comes before TXbegin, so that a fatal error while opening is caught by run_unit and
  // ends in fail.
  set_layer();
  if (TXbegin(mode, kIsolationInherit) != 0) fatal(KQMSG_TRIGGER_PHASE_FAILED, table_path(fd_).c_str());
  opened_ = true;
  if (!dml_) {
    // TXbegin has already run, so level 1 means that this unit's own sub-transaction is the
    // outermost one.
    if (transaction_level() == 1) {
      int missing = absent ? 1 : 0;
      TXbefore(fd_, key, old, &missing);
    }
    if (nesting_depth() == 0) fix_statement_time();
  }
}

void Unit::raise_isolation() {
  if (TX_active != nullptr && TX_active->isolation < 2) TXSetTransactionIsolation(TX_active, 2, 2);
}

int Unit::leave_open() {
  // The integrity bit also stays as it is. The insert half has to commit or undo this level, and
  // extra_rollbacks lets its fail reach below its own snapshot.
  layer_.reset();
  return 0;
}

int Unit::commit(STR key, bool release_lock) {
  if (!dml_ && nesting_depth() == 0) {
    clear_statement_time();
    set_integrity_bit(false);
  }
  if (TX_active == nullptr || TXcommit(TX_active) != 0) return fail(1);
  // The record lock is released only when the commit ended the outermost level; otherwise it stays
  // for the enclosing transaction.
  if (!dml_ && TX_active == nullptr && release_lock) DBrelease(fd_, key);
  layer_.reset();
  set_integrity_bit(snap.integrity);
  if (release_ri_locks) DBrelease_ri_locks();
  return 0;
}

int Unit::fail(int code, int caught) {
  // The layer ends first, so that the warnings below go to the printers of the enclosing layers.
  layer_.reset();
  if (status_ != nullptr && *status_ == 0) *status_ = -4;
  // This is worked out before unwind_triggers changes the nesting depth. A DML unit counts as
  // outermost only if the action code was blank when it began and no trigger call deeper than its
  // snapshot is still running.
  const bool outermost_statement = !dml_ || (restore_code == ' ' && nesting_depth() <= snap.nesting);
  // What the unit queued joins the current handle's diagnostics, which the
  // outermost unit delivers.
  CollectCurrentDiags();
  if (snap.level == 0) {
    set_integrity_bit(false);
    ReportCurrentDiags();
  } else {
    unwind_triggers(snap);
    if (nesting_depth() == 0 && outermost_statement) {
      if (!dml_) clear_statement_time();
      set_integrity_bit(false);
      ReportCurrentDiags();
    }
  }
  if (report) {
    if (action_name != nullptr)
      warning(KQMSG_REFACT_FAILED, action_name);
    else if (kind == ErrorKind::Referential)
      warning(KQMSG_REFACT_PHASE_FAILED, table_path(fd_).c_str());
    else if (kind == ErrorKind::Trigger)
      warning(KQMSG_TRIGGER_PHASE_FAILED, table_path(fd_).c_str());
  }
  // With a snapshot at level 3 and one extra rollback the target is 2; a result below 0 is raised
  // to 0.
  roll_back_to(snap.level - extra_rollbacks > 0 ? snap.level - extra_rollbacks : 0);
  opened_ = false;
  set_action_code(dml_ ? restore_code : ' ');
  if (release_ri_locks) DBrelease_ri_locks();
  // The end of the session is raised again only here, after the rollback and the release of the
  // locks.
  if (caught == KQMSG_END_SESSION) fatal_error(caught);
  return code != 0 ? code : 1;
}

} // namespace velmora::sqlcatalog
