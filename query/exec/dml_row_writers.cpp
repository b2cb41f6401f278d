// The SQL row writers and the key generator. A writer runs the table's
// triggers and row checks on the clear record, then encrypts it and hands
// the change to the transaction cache; the file itself changes when the
// outermost transaction commits. NextAvailableKey takes keys from the
// table dictionary's "&NEXT.AVAILABLE&" record under its update lock, so
// that two processes never take the same key. DMLRememberFile keeps the
// files a change opened until the statement ends (DMLCloseFiles).
#include <unistd.h>

#include <string>
#include <vector>

#include "column_text.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/query_catalog.h"
#include "velmora/query_dml.h"
#include "velmora/row_integrity.h"
#include "velmora/sql_triggers.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"
#include "velmora/trans.h"
#include "velmora/tx.h"

using namespace velmora::query::cols;

namespace {

constexpr const char *kNextAvailable = "&NEXT.AVAILABLE&";
// DBReadLock's statuses: the record is missing (the lock is held), the
// lock is held by another process.
constexpr int kReadMissing = 1, kReadRefused = 3;
// Check modes by statement kind (the row checks' kind argument).
constexpr int kInsertMode = 0, kUpdateMode = 1, kDeleteMode = 2;
// The trigger event letter of the statement's own event.
constexpr int kOwnEvent = ' ';
constexpr int kOuterLevel = 1;
constexpr unsigned kWaitSeconds = 1;

// The files the statement's changes opened.
std::vector<fdesc *> &remembered() {
  static std::vector<fdesc *> files;
  return files;
}

int check_mode(const queryblock *block) {
  const queryblock *top = block;
  while (top != nullptr && top->parent != nullptr)
    top = top->parent;
  const int kind = top != nullptr && top->header != nullptr ? top->header->kind : 0;
  if (kind == STMT_INSERT_SELECT || kind == STMT_INSERT_VALUES) return kInsertMode;
  return kind == STMT_DELETE ? kDeleteMode : kUpdateMode;
}

// The record a writer hands on: the caller's own, borrowed, unless the
// table has triggers, whose BEFORE phase may rewrite it in a copy of the
// writer's.
class RowRecord {
public:
  RowRecord(STR r, bool may_change)
      : rec(may_change ? owned(r) : r.length > 0 ? r : STR{0, nullptr}), owned_(may_change) {}
  ~RowRecord() {
    if (owned_) release(rec);
  }
  RowRecord(const RowRecord &) = delete;
  RowRecord &operator=(const RowRecord &) = delete;
  STR rec{0, nullptr};

private:
  bool owned_;
};

// A violation the row checks wrote: rendered as the constraint's
// description, then the integrity locks are given back.
struct Violation {
  STR rec{0, nullptr};
  ~Violation() { release(rec); }
  int refuse(fdesc *fd, int code, int *status) {
    DBrelease_ri_locks();
    if (rec.data != nullptr) DBconstraint_text(rec, fd);
    *status = DML_STATUS_REFUSED;
    return code;
  }
};

bool at_outer_level() {
  return TX_active != nullptr && TX_active->level == kOuterLevel;
}

// Encrypts the checked record and writes it to the cache: 0, or -1.
int cache_write(fdesc *fd, STR key, STR record, STR before, bool existed, int *status) {
  int copied = 0;
  STR stored = record;
  if (U_enc_rec(fd, &stored, &copied) != 0) {
    *status = DML_STATUS_ENCRYPT;
    return DML_STATUS_ENCRYPT;
  }
  if (at_outer_level()) {
    int st = existed ? 0 : 1;
    TXbefore(fd, key, before, &st);
  }
  trans_flush_pending = 1;
  const int written = TXwrite(fd, key, stored);
  if (copied) release(stored);
  return written != 0 ? 0 : -1;
}

// A view's file (type 41) holds no rows: its changes go to its base table
// through the view's column map.
bool is_view(const fdesc *fd) {
  return fd != nullptr && fd->fd_type == FT_TYPE41;
}

int too_many_fields(const fdesc *fd, STR record, int *status) {
  const sqlfinfo *info = fd->fd_sqlinfo;
  if (info == nullptr || info->si_sica == nullptr || info->si_ncols <= 0) return 0;
  int fields = record.length > 0 ? 1 : 0;
  for (int32_t i = 0; i < record.length; ++i)
    if (record.data[i] == AM) ++fields;
  if (fields <= info->si_ncols) return 0;
  warning(KQMSG_TOO_MANY_FIELDS, info->si_ncols);
  *status = DML_STATUS_TOO_MANY_FIELDS;
  return -1;
}

} // namespace

extern "C" {

KQ_EXPORT int DMLInsertRow(fdesc *fd, queryblock *, tableref *, STR oldkey, STR oldrec, STR key, STR record,
                           int, int *status) {
  auto &cx = velmora::query::compile_context();
  *status = 0;
  if (is_view(fd)) return ViewInsertRow(fd, cx.stmt, oldkey, oldrec, 0, status);
  const bool key_change = oldkey.length > 0;
  RowRecord r(record, fd->fd_trigflags != 0);
  if (fd->fd_trigflags != 0) {
    // The insert half of a key change finishes the unit its delete half
    // left open.
    const int done = DBcheck_insert(fd, oldkey, oldrec, key, &r.rec, status, key_change ? 1 : 0, kOwnEvent);
    if (done >= 0) return done;
  }
  Violation v;
  if (const int rc = DBcheck_refer(fd, key, r.rec, -1, &v.rec); rc != 0) return v.refuse(fd, rc, status);
  return cache_write(fd, key, r.rec, STR{0, nullptr}, false, status);
}

KQ_EXPORT int DMLUpdateRow(fdesc *fd, queryblock *block, tableref *table, STR oldkey, STR oldrec, STR key,
                           STR record, int mode, int *status) {
  if (mode == DML_WRITE_NEW) return DMLInsertRow(fd, block, table, oldkey, oldrec, key, record, mode, status);
  *status = 0;
  if (is_view(fd)) return ViewUpdateRow(fd, block, key, record, 0, status);
  if (too_many_fields(fd, record, status) != 0) return -1;
  RowRecord r(record, fd->fd_trigflags != 0);
  if (fd->fd_trigflags != 0) {
    const int done =
        DBcheck_update(fd, key, oldrec, &r.rec, status, check_mode(block), STR{0, nullptr}, kOwnEvent);
    if (done >= 0) return done;
  }
  Violation v, referenced; // each check fills a record of its own
  if (const int rc = DBcheck_refer(fd, key, r.rec, -1, &v.rec); rc != 0) return v.refuse(fd, rc, status);
  if (const int rc = DBcheck_referenced(fd, key, oldrec, key, r.rec, -1, &referenced.rec); rc != 0)
    return referenced.refuse(fd, rc, status);
  return cache_write(fd, key, r.rec, oldrec, true, status);
}

KQ_EXPORT int DMLDeleteRow(fdesc *fd, queryblock *block, tableref *, STR key, STR record, STR newkey, STR newrec,
                           int *status) {
  *status = 0;
  // The delete half of a key change through a view deletes the base row as
  // it was before the probe of the new row replaced it.
  if (is_view(fd)) return ViewDeleteRow(fd, block, newkey.length > 0 ? 1 : 0, 0, status);
  if (fd->fd_trigflags != 0) {
    // The delete half of a key change (a new key given) runs the update's
    // triggers and leaves its unit open for the insert half.
    RowRecord r(newrec, true);
    const int done = DBcheck_delete(fd, key, record, newkey, &r.rec, status, newkey.length > 0 ? 1 : 0, kOwnEvent);
    if (done >= 0) return done;
  }
  Violation v;
  if (const int rc = DBcheck_referenced(fd, key, record, STR{0, nullptr}, STR{0, nullptr}, -1, &v.rec); rc != 0)
    return v.refuse(fd, rc, status);
  if (at_outer_level()) {
    int st = 0;
    TXbefore(fd, key, record, &st);
  }
  trans_flush_pending = 1;
  return TXdelete(fd, key) != 0 ? 0 : -1;
}

KQ_EXPORT STR NextAvailableKey(tableref *table, int mode) {
  // A view takes its keys from its base table.
  for (int depth = 0; table != nullptr && is_view(table->fd) && depth < VIEW_BASE_MAX; ++depth) {
    const viewctx *ctx = ViewContextOf(table->fd);
    table = ctx != nullptr && ctx->view != nullptr ? ctx->view->base[0] : nullptr;
  }
  if (table == nullptr || table->fd == nullptr) return STR{0, nullptr};
  fdesc *dict = TableDict(table);
  if (dict == nullptr) return STR{0, nullptr};
  const std::string id = kNextAvailable;
  for (;;) {
    int status = 0;
    STR rec = DBReadLock(dict, view(id), &status, LK_READ | LK_READU, 0);
    if (status == kReadRefused) {
      // Another process is taking a key: wait for its write.
      release(rec);
      sleep(kWaitSeconds);
      continue;
    }
    const bool missing = (status & kReadMissing) != 0;
    const std::string next = missing ? std::string() : field(text(rec), 2);
    release(rec);
    if (missing && (mode & DML_KEY_NO_DEFAULT)) {
      relufil(dict);
      return STR{0, nullptr};
    }
    const long long candidate = is_integer(next) ? std::stoll(next) : 1;
    const std::string after = std::string("X") + static_cast<char>(AM) + std::to_string(candidate + 1);
    int wstatus = 0;
    if (DBwrite(dict, view(id), view(after), 0, &wstatus) != 0) {
      fatal(KQMSG_DUPLICATE_KEY_WRITE, dict->fd_mf.mf_path, after.c_str());
      return STR{0, nullptr};
    }
    const std::string key = std::to_string(candidate);
    int rstatus = 0;
    STR row = DBread(table->fd, view(key), &rstatus);
    release(row);
    if (rstatus & 1) return owned(key);
  }
}

KQ_EXPORT void DMLRememberFile(fdesc *fd) {
  if (fd != nullptr) remembered().push_back(fd);
}

KQ_EXPORT void DMLCloseFiles(void) {
  for (fdesc *fd : remembered()) {
    DBclose(fd);
    KQfree(fd);
  }
  remembered().clear();
}

} // extern "C"
