// BASIC variables in the SQL client: the per-level registry of variables
// bound to statement parameters and result columns, their detachment when
// a program level ends, the holders of handle values and the release of a
// handle when its last holder lets it go, the test that keeps DIM from
// moving bound or holding elements, the debugger's display of a handle,
// the snapshot of connected connections and the session's rollback hook.
//
// A level's registry is two list heads (result columns, parameters), made
// when the level binds its first variable and kept in the run machine's
// level record. A node is unlinked through the place that points at it (the
// previous node's next, or the head's), so the first node needs no special
// case. Every change of a list holds signals (Icritical) until it is done.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "client_records.h"
#include "driver_manager.h"
#include "velmora/basic.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/mainseg.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/sql_client_hooks.h"
#include "velmora/tx.h"

struct SqlBinding {
  SqlStmtHandle *stmt = nullptr;
  vdesc *variable = nullptr;
  SqlBinding *next = nullptr;
  SqlBinding **prev = nullptr; // the place that points at this node
};

extern "C" {
extern unsigned char *DBshmseg;
}

namespace velmora::sqlclient {
namespace {

constexpr int kColumnKind = 0;
constexpr int kParamKind = 1;
constexpr int kStmtBound = 2; // statements from this state on have a text
constexpr int kConnectedState = 3;
constexpr uint32_t kColumnBound = bit(23);
constexpr uint32_t kColumnUnbound = bit(24);
constexpr int kInput = 1, kInputOutput = 2, kOutput = 4;
constexpr std::size_t kSnapshotName = 32, kSnapshotType = 16, kSnapshotHost = 16;

bool g_rollback_spent = false;

bool in_range(const void *p, const vdesc *first, const vdesc *last) {
  const std::less_equal<const void *> le;
  return le(first, p) && le(p, last);
}

// Unlinks a node from whatever list holds it.
void unlink(SqlBinding *n) {
  if (n->prev != nullptr) *n->prev = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  n->next = nullptr;
  n->prev = nullptr;
}

// Appends a node at the end of the list under head.
void append(SqlBinding *head, SqlBinding *n) {
  SqlBinding **at = &head->next;
  while (*at != nullptr)
    at = &(*at)->next;
  *at = n;
  n->prev = at;
  n->next = nullptr;
}

SqlBinding *&head_slot(void **slot) {
  return *reinterpret_cast<SqlBinding **>(slot);
}

SqlBinding *head_of(void **slot) {
  SqlBinding *&h = head_slot(slot);
  if (h == nullptr) h = std::make_unique<SqlBinding>().release();
  return h;
}

void free_head(void **slot) {
  std::unique_ptr<SqlBinding> owned(head_slot(slot));
  *slot = nullptr;
}

// The previous holder of a released statement, connection or environment
// is told through the callback; nothing else of the variable is touched.
void tell_holders(SqlHandleHead &h, SqlReleaseCallback release) {
  const std::vector<vdesc *> holders = std::move(h.holders);
  h.holders.clear();
  for (vdesc *v : holders)
    if (release != nullptr) release(v);
}

// Releases one holding of a handle; true when the record is gone.
bool release_one(SqlHandleHead &h, SqlReleaseCallback release, vdesc *holder) {
  if (holder == nullptr || h.holders.size() < 2) return false;
  auto it = std::find(h.holders.begin(), h.holders.end(), holder);
  if (it != h.holders.end()) h.holders.erase(it);
  if (release != nullptr) release(holder);
  return true;
}

void run_rollback_hook() {
  void (*hook)() = rollback_hook();
  if (hook == nullptr || g_rollback_spent) return;
  g_rollback_spent = true;
  hook();
}

void release_statement(SqlStmtHandle *s, SqlReleaseCallback release, vdesc *holder) {
  if (release_one(*s, release, holder)) return;
  s->stmt_flags |= kReleasing;
  tell_holders(*s, release);
  if (KQSQLFreeStmt(s, SQLCLIENT_DROP, nullptr) != 0) std::fputs(">>>>> KqRelvar failed calling FreeStmt\n", stdout);
}

void release_connection(SqlConnHandle *c, SqlReleaseCallback release, vdesc *holder) {
  if (release_one(*c, release, holder)) return;
  run_rollback_hook();
  c->flags_b |= kDisconnecting;
  if (c->flags_b & kTxOpen) {
    if (c->flags_b & kServer) {
      int32_t status = 0;
      while (c->tx_depth > 0)
        if (KQSQLSrvTxRollback(c, &status) != 0) break;
    } else if (c->flags_b & kOdbc) {
      dm::transact(c->env->dm_env, c->dm_conn, dm::kRollback);
    } else {
      KQSQLWorkEnd(c);
    }
  }
  while (SqlStmtHandle *s = c->statements) {
    s->stmt_flags &= ~kLocalStmt;
    release_statement(s, release, nullptr);
    if (c->statements == s) {
      // A statement that would not go is unlinked so the release ends.
      KQSQLListRemove(c->statements, s);
      --c->statement_count;
    }
  }
  if (c->state == kConnectedState && KQSQLDisconnect(c) != 0) {
    std::fputs(">>>>> KQRelVar failed to Disconnect\n", stdout);
    c->state = kConnectedState - 1;
  }
  tell_holders(*c, release);
  KQSQLFreeConnect(c, nullptr);
}

void release_environment(SqlEnvHandle *e, SqlReleaseCallback release, vdesc *holder) {
  if (release_one(*e, release, holder)) return;
  run_rollback_hook();
  while (SqlConnHandle *c = e->connections) {
    release_connection(c, release, nullptr);
    if (e->connections == c) break;
  }
  tell_holders(*e, release);
  KQSQLFreeEnv(e, nullptr);
}

// Detaches every node of the list whose variable lies in one of the
// ranges; with keep_all every node goes, the statements keeping their
// variables.
void unbind_list(SqlBinding *head, int kind, std::span<const hooks::VarRange> own, bool keep_all) {
  if (head == nullptr) return;
  velmora::CriticalSection hold;
  for (SqlBinding *n = head->next; n != nullptr;) {
    SqlBinding *next = n->next;
    bool ends = keep_all;
    for (const hooks::VarRange &r : own)
      ends = ends || in_range(n->variable, r.first, r.last);
    if (ends) {
      KQSQLUnbindVar(kind, n->stmt, n->variable, keep_all ? 1 : 0);
      unlink(n);
      std::unique_ptr<SqlBinding> owned(n);
    }
    n = next;
  }
}

// The remaining nodes go to the end of the caller's list, or at the
// outermost level stay with their statements; the level's head is freed.
void merge_list(void **slot, void **caller_slot, int kind) {
  SqlBinding *head = head_slot(slot);
  if (head == nullptr) return;
  if (caller_slot == nullptr) {
    unbind_list(head, kind, {}, true);
  } else {
    velmora::CriticalSection hold;
    SqlBinding *to = head->next != nullptr ? head_of(caller_slot) : nullptr;
    while (SqlBinding *n = head->next) {
      unlink(n);
      append(to, n);
    }
  }
  free_head(slot);
}

void level_end(void **columns, void **params, void **caller_columns, void **caller_params,
               std::span<const hooks::VarRange> own) {
  unbind_list(head_slot(columns), kColumnKind, own, false);
  unbind_list(head_slot(params), kParamKind, own, false);
  merge_list(columns, caller_columns, kColumnKind);
  merge_list(params, caller_params, kParamKind);
}

bool holds_in_range(const SqlHandleHead &h, const vdesc *first, const vdesc *last) {
  for (const vdesc *v : h.holders)
    if (in_range(v, first, last)) return true;
  return false;
}

void put_name(unsigned char *at, std::size_t size, const std::string &text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(at, text.data(), n);
  std::memset(at + n, 0, size - n);
}

} // namespace

// The level hooks the run machine calls (installed by layer_hooks.cpp).
void install_level_hooks(hooks::SqlClientRoutines &r) {
  r.level_end = level_end;
  r.bound_in_range = KQSQLIsBoundVar;
  r.add_handle_ref = KQSQLAddHandleRef;
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT SqlBinding *KQSQLAddBinding(int kind, SqlStmtHandle *stmt, vdesc *variable) {
  velmora::CriticalSection hold;
  void **slot = kind == kColumnKind ? &Domain.sql_columns : &Domain.sql_params;
  SqlBinding *head = head_of(slot);
  SqlBinding *n = std::make_unique<SqlBinding>().release();
  n->stmt = stmt;
  n->variable = variable;
  n->next = head->next;
  n->prev = &head->next;
  if (head->next != nullptr) head->next->prev = &n->next;
  head->next = n;
  return n;
}

KQ_EXPORT void KQSQLRemoveBinding(void *binding) {
  if (binding == nullptr) return;
  velmora::CriticalSection hold;
  auto *n = static_cast<SqlBinding *>(binding);
  unlink(n);
  std::unique_ptr<SqlBinding> owned(n);
}

KQ_EXPORT int KQSQLUnbindVar(int kind, SqlStmtHandle *stmt, vdesc *variable, int keep) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  if (kind == kColumnKind) {
    for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next) {
      if (col->bound != variable) continue;
      col->cookie = nullptr;
      col->release = nullptr;
      if (!keep) {
        col->flags = (col->flags & ~kColumnBound) | kColumnUnbound;
        col->bound = nullptr;
        if (s->columns_bound > 0) --s->columns_bound;
      }
      return kOk;
    }
    return kError;
  }
  for (SqlParamNode *p = s->params; p != nullptr; p = p->next) {
    if (p->bound != variable) continue;
    p->cookie = nullptr;
    p->release = nullptr;
    if (!keep) {
      const bool was_bound = (p->flags & kParamBound) != 0;
      p->flags &= ~kParamBound;
      p->bound = nullptr;
      if (was_bound && (p->direction == kInput || p->direction == kInputOutput) && s->input_params > 0)
        --s->input_params;
      if (was_bound && (p->direction == kOutput || p->direction == kInputOutput) && s->output_params > 0)
        --s->output_params;
    }
    return kOk;
  }
  return kError;
}

KQ_EXPORT int KQSQLIsBoundVar(vdesc *first, vdesc *last) {
  for (SqlEnvHandle *e = environment_chain(); e != nullptr; e = e->next) {
    if (holds_in_range(*e, first, last)) return 1;
    for (SqlConnHandle *c = e->connections; c != nullptr; c = c->next) {
      if (holds_in_range(*c, first, last)) return 1;
      for (SqlStmtHandle *s = c->statements; s != nullptr; s = s->next) {
        if (holds_in_range(*s, first, last)) return 1;
        for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next)
          if (col->bound != nullptr && in_range(col->bound, first, last)) return 1;
        for (SqlParamNode *p = s->params; p != nullptr; p = p->next)
          if (p->bound != nullptr && in_range(p->bound, first, last)) return 1;
      }
    }
  }
  return 0;
}

KQ_EXPORT int KQSQLAddHandleRef(void *handle, vdesc *variable) {
  return KQSQLAddVarRef(handle, variable);
}

KQ_EXPORT void KqRelvar(void *handle, SqlReleaseCallback release, vdesc *holder) {
  SqlHandleHead *h = valid_handle(handle);
  if (h == nullptr) return;
  switch (h->tag) {
  case kTagStmt:
    release_statement(static_cast<SqlStmtHandle *>(h), release, holder);
    break;
  case kTagConn:
    release_connection(static_cast<SqlConnHandle *>(h), release, holder);
    break;
  default:
    release_environment(static_cast<SqlEnvHandle *>(h), release, holder);
    break;
  }
}

KQ_EXPORT void KQSQLReleaseHook(void *handle, vdesc *variable, SqlReleaseCallback release) {
  KqRelvar(handle, release, variable);
}

KQ_EXPORT void KQSQLMarkUnassigned(vdesc *variable) {
  if (variable == nullptr) return;
  variable->type = VD_UNASSIGNED;
  variable->w0.obj = nullptr;
  variable->imark = 0;
}

KQ_EXPORT void KQSQLRollbackHook(void) {
  if (TX_active != nullptr) TXrollback(TX_active);
}

KQ_EXPORT void KQSQLInitEnvironment(void) {
  g_rollback_spent = false;
  KQSQLRegisterRM(KQSQLRollbackHook);
}

KQ_EXPORT void KQSQLShowHandle(vdesc *variable) {
  if (variable == nullptr || variable->type != VD_SQLHANDLE) return;
  SqlHandleHead *h = valid_handle(variable->w0.obj);
  if (h == nullptr) return;
  if (h->tag == kTagEnv) {
    Pprintmsg(0, KQMSG_SQL_SHOW_ENV, static_cast<SqlEnvHandle *>(h)->connection_count);
  } else if (h->tag == kTagConn) {
    auto *c = static_cast<SqlConnHandle *>(h);
    if (c->state < kConnectedState)
      Pprintmsg(0, KQMSG_SQL_SHOW_CONN_IDLE);
    else
      Pprintmsg(0, KQMSG_SQL_SHOW_CONN, c->dsn.c_str(), c->statement_count);
  } else {
    auto *s = static_cast<SqlStmtHandle *>(h);
    if (s->state >= kStmtBound)
      Pprintmsg(0, KQMSG_SQL_SHOW_STMT, s->text.c_str());
    else
      Pprintmsg(0, KQMSG_SQL_SHOW_STMT_IDLE);
  }
}

KQ_EXPORT void KQSQLConnSnapshot(unsigned char *table) {
  if (table == nullptr) return;
  std::memset(table, 0, KQSQL_SNAPSHOT_BYTES);
  uint32_t count = 0;
  for (SqlEnvHandle *e = environment_chain(); e != nullptr; e = e->next) {
    for (SqlConnHandle *c = e->connections; c != nullptr && count < KQSQL_SNAPSHOT_MAX; c = c->next) {
      if (c->state != kConnectedState) continue;
      unsigned char *entry = table + 4 + count * KQSQL_SNAPSHOT_ENTRY;
      put_name(entry, kSnapshotName, c->dsn);
      put_name(entry + kSnapshotName, kSnapshotType, c->dbms_type);
      put_name(entry + kSnapshotName + kSnapshotType, kSnapshotHost,
               c->network != nullptr ? c->network->host : std::string());
      ++count;
    }
  }
  velmora::store_le32(table, count);
}

KQ_EXPORT void KQSQLReportConnections(void) {
  if (DBshmseg == nullptr) return;
  static_assert(INSP_DATA + KQSQL_SNAPSHOT_BYTES <= INSP_END, "the snapshot fits the answer data");
  KQSQLConnSnapshot(velmora::ms_area(DBshmseg, INSP_DATA));
}
}
