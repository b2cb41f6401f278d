// The engine-context swap of the SQL statement layer: the session's current
// compiled statement, query block, statement-layer statement, output select
// list (and, for a CALL statement, the @HSTMT handle) kept aside in a block
// while another statement runs, and the open sort's key description kept
// aside and reopened. The swap runs with signal delivery held, so that a
// handler never sees half of one context and half of another.
#include <cstring>

#include "velmora/atvar.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/select.h"
#include "velmora/sql_statement.h"
#include "velmora/vdesc.h"

extern "C" {

KQ_EXPORT sqlstmt *CurSqlStmt = nullptr;

KQ_EXPORT void SaveEngineContext(enginectx *block, int call_statement) {
  velmora::CriticalSection held;
  block->stmt = Curstmt;
  block->block = Curqblock;
  block->layer = CurSqlStmt;
  block->outsel = Outselptr;
  Outselptr = nullptr;
  if (call_statement) {
    // The handle word moves whole into the block; the variable is left
    // empty for the statement's own handle.
    auto *saved = static_cast<vdesc *>(KQmalloc(sizeof(vdesc)));
    std::memcpy(saved, &ATvar[AT_HSTMT], sizeof(vdesc));
    ATvar[AT_HSTMT] = vdesc{};
    block->hstmt = saved;
  }
}

KQ_EXPORT void RestoreEngineContext(enginectx *block, int call_statement) {
  velmora::CriticalSection held;
  Curstmt = block->stmt;
  Curqblock = block->block;
  CurSqlStmt = block->layer;
  Outselptr = block->outsel;
  block->stmt = block->block = nullptr;
  block->layer = nullptr;
  block->outsel = nullptr;
  if (call_statement && block->hstmt != nullptr) {
    rel_var(&ATvar[AT_HSTMT]);
    std::memcpy(&ATvar[AT_HSTMT], block->hstmt, sizeof(vdesc));
    KQfree(block->hstmt);
    block->hstmt = nullptr;
  }
}

KQ_EXPORT void SaveSortState(enginectx *block) {
  const int32_t n = srtkey;
  // A state kept before (a statement prepared again) gives way to this one.
  KQfree(block->dir);
  KQfree(block->just);
  KQfree(block->comptype);
  block->sort_keys = n;
  const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(int32_t);
  block->dir = static_cast<int32_t *>(KQmalloc(bytes));
  block->just = static_cast<int32_t *>(KQmalloc(bytes));
  block->comptype = static_cast<int32_t *>(KQmalloc(bytes));
  if (n > 0) {
    std::memcpy(block->dir, Qdir, static_cast<size_t>(n) * sizeof(int32_t));
    std::memcpy(block->just, Qjust, static_cast<size_t>(n) * sizeof(int32_t));
    std::memcpy(block->comptype, Qcomptype, static_cast<size_t>(n) * sizeof(int32_t));
  }
  sortfin();
}

KQ_EXPORT void RestoreSortState(enginectx *block) {
  if (block->dir == nullptr) return;
  sortinit();
  const int32_t n = block->sort_keys;
  srtkey = n;
  if (n > 0) {
    std::memcpy(Qdir, block->dir, static_cast<size_t>(n) * sizeof(int32_t));
    std::memcpy(Qjust, block->just, static_cast<size_t>(n) * sizeof(int32_t));
    std::memcpy(Qcomptype, block->comptype, static_cast<size_t>(n) * sizeof(int32_t));
  }
  KQfree(block->dir);
  KQfree(block->just);
  KQfree(block->comptype);
  block->dir = block->just = block->comptype = nullptr;
  block->sort_keys = 0;
}

} // extern "C"
