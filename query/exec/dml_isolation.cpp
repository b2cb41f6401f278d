// Isolation locking of the rows an SQL statement reads: the per-table
// choice of lock mode and read routine, the isolation check of one key, the
// isolated row read, the release of the lock of a row that did not
// qualify, the locks of the rows that did, and the key probe.
//
// The state of a file lives in its descriptor's fd_replflags: FDR_ISOLATION
// (rows take isolation locks), FDR_UPDATELOCKS (read for update: EXCL),
// FDR_ISOPENDING with FDI_UPDATE_MODE (the last read took a row lock that is
// not kept yet; the lock manager writes both), FDR_LOCKABORTED and
// FDI_NO_WAIT. A lock conflict is never reported as an error here: it sets
// the process's lock-abort bit and the row loop retries.
#include <cstring>
#include <string>

#include "row_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/dml_isolation.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"
#include "velmora/partfile.h"
#include "velmora/ppseg.h"
#include "velmora/query_columns.h"
#include "velmora/query_rows.h"
#include "velmora/sql_views.h"
#include "velmora/tx.h"

namespace velmora::tx {
int64_t key_group(fdesc *fd, STR id);
}

namespace velmora::query {
namespace {

constexpr int kCheckRead = 1;
constexpr int kCheckUpdate = 2;
constexpr uint32_t kFileLockHeld = 0x10000u; // DBrecordlocked: the lock-state word is valid
constexpr uint32_t kFileExclusive = LK_FX;  // the process holds the whole file: no row locks needed
constexpr uint32_t kFileSharedLock = LK_FS; // a shared file lock, converted before changes
constexpr int kStatusMissing = 1;
constexpr int kStatusLock = 3;
constexpr int kStatusReadError = 7;
constexpr int kStatusNoInteger = 0x15;
constexpr int kStatusNoPart = 0x25;
// Statement kinds whose blocks read rows (SSELECT, SELECT, SORT, LIST).
constexpr int kFirstQueryKind = STMT_SSELECT;
constexpr int kLastQueryKind = STMT_LIST;
// A table reference that an enclosing block reads for update.
constexpr uint32_t kRefForUpdate = 0x4000000u;

int tx_level() {
  return TX_active != nullptr ? TX_active->isolation : 0;
}

int level_of_statement() {
  return TX_active != nullptr ? TX_active->isolation : TXget_isolation_default();
}

bool session_no_wait() {
  return (pp_word(PPS_MODE_WORD) & PPS_MODE_NOWAIT) != 0;
}

bool is_view(const fdesc *fd) {
  return fd != nullptr && fd->fd_type == FT_TYPE41;
}

bool is_directory(const fdesc *fd) {
  return fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
}

// Isolation locking on for a file, EXCL when it is read for update.
void locking_on(fdesc *fd, tableref *t, bool update) {
  fd->fd_replflags |= FDR_ISOLATION;
  if (update) fd->fd_replflags |= FDR_UPDATELOCKS;
  if (t != nullptr) t->read = IsolationReadRow;
}

void locking_off(fdesc *fd, tableref *t) {
  fd->fd_replflags &= ~(FDR_ISOLATION | FDR_ISOPENDING | FDI_UPDATE_MODE);
  // The plain read, unless the optimizer chose a read of its own (a probe).
  if (t != nullptr && (t->read == nullptr || t->read == IsolationReadRow)) t->read = DBread;
}

fdesc *part_of(fdesc *fd, STR key) {
  if (fd->fd_type != FT_PARTITIONED) return fd;
  fdesc *p = DBpart_fdesc(fd, key.length, key.data);
  return p == reinterpret_cast<fdesc *>(PART_FAILED) ? nullptr : p;
}

// Whether a block reads rows (rather than changing them).
bool reading_block(const queryblock *block) {
  const queryblock *top = block;
  while (top->parent != nullptr)
    top = top->parent;
  if (block->parent != nullptr) return true; // a sub-query
  const int kind = top->header != nullptr ? top->header->kind : 0;
  return (kind >= kFirstQueryKind && kind <= kLastQueryKind) || kind == STMT_INSERT_SELECT;
}

// The whole-file check (each part of a partitioned file).
int check_whole_file(queryblock *block, fdesc *fd, int mode) {
  if (fd->fd_type == FT_PARTITIONED) return DMLCheckPartsIsolation(fd, mode);
  return DMLCheckIsolation(mode, block, fd, fd, STR{0, nullptr});
}

void demote_pending(fdesc *fd, STR key) {
  if (!(fd->fd_replflags & FDR_ISOPENDING)) return;
  const uint32_t flags = (fd->fd_replflags & FDI_UPDATE_MODE) ? 1u : 0u;
  TXDemoteRecordLock(fd, key.length, key.data, flags, nullptr);
  fd->fd_replflags &= ~(FDR_ISOPENDING | FDI_UPDATE_MODE);
}

STR empty_record(int *status, int code) {
  *status = code;
  return STR{0, static_cast<unsigned char *>(KQmalloc(1))};
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT uint32_t DMLReadLockMode(const fdesc *file) {
  if (file == nullptr || !(file->fd_replflags & FDR_ISOLATION)) return DML_LOCK_READ;
  return (file->fd_replflags & FDR_UPDATELOCKS) ? DML_LOCK_EXCL : DML_LOCK_SHARED;
}

KQ_EXPORT int DMLSetupStatementIsolation(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  if (!cx.sql_mode || block == nullptr) return 0;
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    fdesc *fd = t->fd;
    if (fd == nullptr) continue;
    if (is_view(fd)) {
      locking_on(fd, nullptr, false);
      continue;
    }
    int owner = 0, status = 0;
    const int lock = DBrecordlocked(fd, STR{0, nullptr}, &owner, &status);
    const int r = DMLSetupTableIsolation(block, t, lock, 0);
    if (r != 0) return -1;
  }
  return 0;
}

KQ_EXPORT int DMLSetupTableIsolation(queryblock *block, tableref *table, int lockstate, int for_update) {
  fdesc *fd = table->fd;
  const int level = level_of_statement();
  if ((is_directory(fd) || fd->fd_type == FT_BTREE) && TX_active != nullptr && tx_level() >= ISO_READ_COMMITTED) {
    warning(KQMSG_ISOLATION_FILE_TYPE);
    return -1;
  }
  if (session_no_wait())
    fd->fd_replflags |= FDI_NO_WAIT;
  else
    fd->fd_replflags &= ~FDI_NO_WAIT;
  const uint32_t state = static_cast<uint32_t>(lockstate);
  const uint32_t held = (state & kFileLockHeld) ? (state & LK_FMODE_MASK) : 0;
  locking_off(fd, table);
  fd->fd_replflags &= ~FDR_UPDATELOCKS;
  if (for_update == 0 && reading_block(block)) {
    const queryblock *top = block;
    while (top->parent != nullptr)
      top = top->parent;
    bool marked = false;
    if (block->parent == nullptr && top->header != nullptr && (top->header->flags & HDR_FOR_UPDATE)) marked = true;
    if (marked) fd->fd_replflags |= FDR_UPDATELOCKS;
    if (held == 0) {
      if (level <= ISO_READ_UNCOMMITTED) {
        if (marked) locking_on(fd, table, true);
      } else if (level <= ISO_REPEATABLE_READ) {
        locking_on(fd, table, marked);
      } else if (check_whole_file(block, fd, 0) != 0) {
        return -1;
      }
    } else if (level <= ISO_REPEATABLE_READ) {
      if (marked && held != kFileExclusive) locking_on(fd, table, true);
    } else if (held != kFileExclusive && check_whole_file(block, fd, 0) != 0) {
      return -1;
    }
  } else {
    if (level <= ISO_READ_UNCOMMITTED) {
      warning(KQMSG_CHANGE_NEEDS_ISOLATION);
      return KQMSG_CHANGE_NEEDS_ISOLATION;
    }
    if (level <= ISO_REPEATABLE_READ) {
      if (held != kFileExclusive) {
        if (held == kFileSharedLock) {
          int was = 0;
          const bool wait = !session_no_wait();
          const int rc = DBfsemp(fd, LK_IX, &was, wait ? 1 : 0);
          if (rc != 0) {
            if (!wait && rc > 0) warning(KQMSG_FILE_CONFLICT, rc);
            return rc;
          }
        }
        locking_on(fd, table, true);
      }
    } else if (held != kFileExclusive && check_whole_file(block, fd, kCheckUpdate) != 0) {
      return -1;
    }
  }
  if (fd->fd_type == FT_PARTITIONED && DMLPropagatePartLocks(fd) != 0) return -1;
  return 0;
}

KQ_EXPORT int DMLCheckIsolation(int mode, queryblock *block, fdesc *file, fdesc *part, STR key) {
  if (mode == 0) mode = (file->fd_replflags & FDR_UPDATELOCKS) ? kCheckUpdate : kCheckRead;
  if (part == nullptr) part = file;
  file->fd_replflags &= ~FDR_LOCKABORTED;
  const bool wait = !(file->fd_replflags & FDI_NO_WAIT);
  // The lock layer's own warning of a refused lock is quiet in no-wait
  // mode: the conflict goes up through the lock-abort bit.
  const uint32_t saved = part->fd_replflags;
  if (!wait) part->fd_replflags |= FDR_QUIETLATCH;
  const int r = TXCheckIsolation(part, key.length, key.data, mode, wait ? 1 : 0, 1);
  part->fd_replflags = (part->fd_replflags & ~FDR_QUIETLATCH) | (saved & FDR_QUIETLATCH);
  (void)block;
  switch (r) {
  case 0:
    return 0;
  case KQMSG_FATAL_AFTER_WARNING:
    set_lock_aborted(true);
    file->fd_replflags |= FDR_LOCKABORTED;
    trace_line("    DMLCheckIsolation set lockabort", 0);
    return -1;
  case KQMSG_NOT_LOCKED:
    warning(KQMSG_NOT_LOCKED, tx_level());
    return -1;
  case KQMSG_TX_WRONG_PART:
  case KQMSG_TX_NO_PART: {
    const std::string k(reinterpret_cast<const char *>(key.data), key.data != nullptr ? key.length : 0);
    warning(r, k.c_str());
    return -1;
  }
  default:
    warning(r);
    return -1;
  }
}

KQ_EXPORT int DMLCheckPartsIsolation(fdesc *file, int mode) {
  if (file->fd_type != FT_PARTITIONED) return DMLCheckIsolation(mode, nullptr, file, file, STR{0, nullptr});
  for (int i = 0; i < file->fd_nparts; ++i) {
    fdesc *p = file->fd_parts[i].fp_fd;
    if (p == nullptr) continue;
    if (DMLCheckIsolation(mode, nullptr, file, p, STR{0, nullptr}) != 0) return -1;
  }
  return 0;
}

KQ_EXPORT int DMLPropagatePartLocks(fdesc *file) {
  const uint32_t carried = FDR_ISOLATION | FDR_UPDATELOCKS | FDI_NO_WAIT;
  for (int i = 0; i < file->fd_nparts; ++i) {
    fdesc *p = file->fd_parts[i].fp_fd;
    if (p == nullptr) continue;
    if (is_directory(p) && TX_active != nullptr && tx_level() > ISO_READ_UNCOMMITTED) {
      warning(KQMSG_ISOLATION_FILE_TYPE);
      return -1;
    }
    p->fd_replflags = (p->fd_replflags & ~carried) | (file->fd_replflags & carried);
  }
  return 0;
}

KQ_EXPORT STR IsolationRead(fdesc *file, STR key, int *status, fdesc *previous) {
  (void)previous;
  *status = 0;
  fdesc *fd = file;
  if (file->fd_type == FT_PARTITIONED) {
    const int c = DBpart_checkkey(file, key.length, key.data);
    if (c == kStatusNoInteger) return empty_record(status, kStatusNoInteger);
    fd = part_of(file, key);
    if (fd == nullptr) return empty_record(status, kStatusNoPart);
  }
  if (is_directory(fd) || fd->fd_type == FT_PARTITIONED || is_view(fd)) fatal(KQMSG_ISOLATION_FILE_TYPE);
  const bool wait = !(file->fd_replflags & FDI_NO_WAIT);
  const uint32_t mode = DMLReadLockMode(file);
  if (mode != DML_LOCK_READ && TX_active != nullptr) {
    const uint32_t saved = fd->fd_replflags;
    if (!wait) fd->fd_replflags |= FDR_QUIETLATCH;
    const int rc = TXCheckIsolation(fd, key.length, key.data, mode == DML_LOCK_EXCL ? kCheckUpdate : kCheckRead,
                                    wait ? 1 : 0, 1);
    fd->fd_replflags = (fd->fd_replflags & ~FDR_QUIETLATCH) | (saved & FDR_QUIETLATCH);
    if (rc != 0) {
      set_lock_aborted(true);
      file->fd_replflags |= FDR_LOCKABORTED;
      return empty_record(status, kStatusLock);
    }
    file->fd_replflags |= FDR_ISOPENDING;
    if (mode == DML_LOCK_EXCL) file->fd_replflags |= FDI_UPDATE_MODE;
  }
  // The plain read asks the transaction's cache first and decrypts what it
  // reads, so the isolated read gives what the plain read gives.
  int rs = 0;
  STR rec = DBread(fd, key, &rs);
  if (rs != 0) {
    demote_pending(file, key);
    KQfree(rec.data);
    return empty_record(status, (rs & kStatusMissing) ? kStatusMissing : kStatusReadError);
  }
  return rec;
}

KQ_EXPORT STR IsolationReadRow(fdesc *file, STR key, int *status) {
  return IsolationRead(file, key, status, nullptr);
}

// A row of a symmetric view read by its key: the key is mapped onto the
// base table's, the base row read (through the views beneath) and tested
// against the view's condition, and the view row built from it.
static STR read_view_row(tableref *table, STR key, int *status, int mode) {
  viewctx *ctx = ViewContextOf(table->fd);
  viewstate *s = ctx != nullptr ? ctx->view : nullptr;
  if (s == nullptr || !s->symmetric || s->base[0] == nullptr) {
    const std::string name(reinterpret_cast<const char *>(table->name.data),
                           table->name.data != nullptr ? table->name.length : 0);
    warning(KQMSG_VIEW_NO_BASE, name.c_str());
    return empty_record(status, kStatusMissing);
  }
  if (ctx->flags & VIEWCTX_UNNEST_PARENT)
    ViewResetState(s, 0, mode == DML_READ_ISOLATED ? VIEW_SAVE_THIRD : VIEW_SAVE_SECOND);
  ViewPrepareRow(s, key, STR{0, nullptr}, TM, 1);
  tableref *base = s->base[0];
  const STR base_key = base->key_buf;
  int read_status = 0;
  STR rec = DMLReadRow(base, base_key, &read_status, mode);
  if (read_status != 0) {
    KQfree(rec.data);
    return empty_record(status, read_status);
  }
  KQfree(base->record_buf.data);
  base->record_buf = rec;
  base->row_key = base->key_buf;
  base->row_record = base->record_buf;
  if (ViewCheckOption(ctx, STR{0, nullptr}) != 0) return empty_record(status, kStatusMissing);
  BuildViewRow(ctx, 1);
  STR out = ctx->row;
  ctx->row = STR{0, nullptr};
  return out;
}

KQ_EXPORT STR DMLReadRow(tableref *table, STR key, int *status, int mode) {
  *status = 0;
  ClearColumnValues(static_cast<coldesc *>(table->columns));
  fdesc *fd = table->fd;
  if (is_view(fd)) return read_view_row(table, key, status, mode);
  fdesc *part = fd;
  if (fd->fd_type == FT_PARTITIONED) {
    part = part_of(fd, key);
    if (part == nullptr) {
      const std::string k(reinterpret_cast<const char *>(key.data), key.data != nullptr ? key.length : 0);
      warning(KQMSG_TX_NO_PART, k.c_str());
      return empty_record(status, kStatusMissing);
    }
  }
  const int64_t last_block = part->fd_lastblk;
  STR rec{0, nullptr};
  if (mode == DML_READ_ROUTINE && table->read != nullptr) {
    rec = table->read(fd, key, status);
  } else if (mode == DML_READ_ISOLATED) {
    if ((fd->fd_replflags & FDR_ISOLATION) && TX_active != nullptr &&
        DMLCheckIsolation(0, nullptr, fd, part, key) != 0) {
      part->fd_lastblk = last_block;
      return empty_record(status, kStatusLock);
    }
    rec = DBread(part, key, status);
    if ((*status & kStatusMissing) && (fd->fd_replflags & FDR_ISOPENDING)) demote_pending(fd, key);
  } else {
    rec = DBread(part, key, status);
  }
  part->fd_lastblk = last_block;
  return rec;
}

KQ_EXPORT int DMLReleaseIsolationLock(tableref *table) {
  if (TX_active == nullptr || table->fd == nullptr || table->access == 'F') return 0;
  fdesc *fd = table->fd;
  if (!(fd->fd_replflags & FDR_ISOLATION)) return 0;
  if (fd->fd_type == FT_PARTITIONED) {
    fdesc *p = part_of(fd, table->row_key);
    if (p == nullptr) {
      const std::string k(reinterpret_cast<const char *>(table->row_key.data),
                          table->row_key.data != nullptr ? table->row_key.length : 0);
      warning(KQMSG_TX_NO_PART, k.c_str());
      return -1;
    }
  }
  demote_pending(fd, table->row_key);
  return 0;
}

KQ_EXPORT int DMLRowIsolationLock(queryblock *block, int wait) {
  if (TX_active == nullptr || block == nullptr) return 0;
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    fdesc *fd = t->fd;
    if (fd == nullptr) continue;
    if (is_view(fd)) {
      queryblock *inner = t->sub_statements[0];
      if (inner == nullptr) continue;
      fd->fd_replflags &= ~FDR_LOCKABORTED;
      if (DMLRowIsolationLock(inner, wait) != 0) {
        fd->fd_replflags |= FDR_LOCKABORTED;
        return -1;
      }
      continue;
    }
    if (!(fd->fd_replflags & FDR_ISOLATION)) continue;
    if (access_path(t) == 'F') {
      if (t->row_state == 0 && t->null_state == -1) continue; // the null row of an outer join
      if (t->row_key.data == nullptr) continue;
      const uint32_t kept = fd->fd_replflags & FDI_NO_WAIT;
      if (!wait) fd->fd_replflags |= FDI_NO_WAIT;
      const int r = DMLCheckIsolation(0, block, fd, part_of(fd, t->row_key), t->row_key);
      fd->fd_replflags = (fd->fd_replflags & ~FDI_NO_WAIT) | kept;
      if (r != 0) return -1;
    } else {
      fd->fd_replflags &= ~(FDR_ISOPENDING | FDI_UPDATE_MODE);
    }
  }
  return 0;
}

KQ_EXPORT int64_t DMLGroupOfKey(fdesc *file, STR key) {
  if (is_directory(file)) return 1;
  if (file->fd_type == FT_PARTITIONED) {
    fdesc *p = part_of(file, key);
    if (p == nullptr) {
      const std::string k(reinterpret_cast<const char *>(key.data), key.data != nullptr ? key.length : 0);
      fatal(KQMSG_TX_NO_PART, k.c_str());
    }
    return DMLGroupOfKey(p, key);
  }
  return velmora::tx::key_group(file, key);
}

KQ_EXPORT int DMLProbeRow(queryblock *block, tableref *table, STR key) {
  fdesc *fd = table->fd;
  // Through a view the probe row (the block's new record) is mapped onto
  // the base row, tested against the view's condition and probed there.
  if (is_view(fd)) return ViewProbeRow(table, key, block != nullptr ? block->new_record : STR{0, nullptr});
  fdesc *part = part_of(fd, key);
  if (part == nullptr) {
    const std::string k(reinterpret_cast<const char *>(key.data), key.data != nullptr ? key.length : 0);
    warning(KQMSG_TX_NO_PART, k.c_str());
    return -1;
  }
  if (TX_active != nullptr && DMLCheckIsolation(kCheckUpdate, block, fd, part, key) != 0) return -1;
  int status = 0;
  STR r = DBprobe(part, key, &status);
  KQfree(r.data);
  return (status & kStatusMissing) ? 0 : -2;
}

} // extern "C"
