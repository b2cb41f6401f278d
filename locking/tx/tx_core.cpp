// Transactions: begin, commit, rollback, error recovery, the isolation level
// chosen at begin, the transaction counter, the session's @-variables and
// the transaction's log records.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tx_internal.h"
#include "velmora/atvar.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"
#include "velmora/tx.h"
#include "velmora/vdesc.h"

extern "C" {
extern int AK_update;
void DBsuspend(void);
}

namespace velmora::tx {

namespace {

// The session's default isolation level in the per-process segment.
constexpr int kPpsDefaultIsolation = PPS_WORD_6296;

int counter_semaphore() {
  return _PSEMNUM + _USEMNUM + _FSEMNUM + 4;
}

// Holds the transaction counter's semaphore.
class CounterLock {
public:
  CounterLock() : held_(semset(counter_semaphore()) == 0) {}
  ~CounterLock() {
    if (held_) semclr(counter_semaphore());
  }
  CounterLock(const CounterLock &) = delete;
  CounterLock &operator=(const CounterLock &) = delete;
  bool held() const { return held_; }

private:
  bool held_;
};

void set_number(int at, double v) {
  rel_var(&ATvar[at]);
  num_store(v, &ATvar[at]);
}

void set_text(int at, const std::string &s) {
  rel_var(&ATvar[at]);
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  str_store(STR{static_cast<int32_t>(s.size()), p}, &ATvar[at], 1);
}

double at_number(int at) {
  const vdesc &v = ATvar[at];
  if (v.type == VD_DOUBLE) return v.w0.dval;
  if (v.type == VD_INTEGER) return v.w0.ival;
  if (v.type == VD_STRING && v.w0.len > 0)
    return std::atof(
        std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<std::size_t>(v.w0.len)).c_str());
  return 0;
}

// The four @-variables of the active transaction, or of none.
void publish(const transaction_record *t) {
  if (t != nullptr) {
    set_text(AT_TRANSACTION_ID, std::to_string(t->number));
    set_number(AT_TRANSACTION, t->number);
    set_number(AT_TRANSACTION_LEVEL, t->level);
    set_number(AT_ISOLATION, t->isolation);
  } else {
    set_text(AT_TRANSACTION_ID, "");
    set_number(AT_TRANSACTION, 0);
    set_number(AT_TRANSACTION_LEVEL, 0);
    set_number(AT_ISOLATION, TXget_isolation_default());
  }
}

int log_op(transaction_record *t, int op, const std::string &data = std::string()) {
  return TXlogdata(t, 0, nullptr, static_cast<int32_t>(data.size()),
                   reinterpret_cast<const unsigned char *>(data.data()), nullptr, op);
}

bool top_logged(const transaction_record *t) {
  return t->top != nullptr && (t->top->flags & TXF_LOGGED) != 0;
}

// The guards that commit and rollback share: not at or below the level at
// which the running SQL procedure was entered, not while an integrity check
// of this level or deeper runs.
void end_guards(int in_proc, int in_check) {
  transaction_record *a = TX_active;
  if (a == nullptr) return;
  const double proc_level = at_number(AT_SQLPROC_TX_LEVEL);
  if (proc_level > 0 && a->level <= proc_level) fail(in_proc);
  if (running_check_level(a->top) >= a->level) fail(in_check);
}

// Ends a transaction after its commit or rollback and frees its record.
void end_transaction(transaction_record *t) {
  diag_hook(DiagPoint::End);
  TXlatch_freeall(&t->latches, &t->latch_pool);
  clean_cache(t, 0);
  free_index_caches(t);
  end_integrity_context(t);
  transaction_record *p = t->parent;
  if (p != nullptr) p->child = nullptr;
  TX_active = p;
  publish(p);
  std::unique_ptr<transaction_record> owned(t);
}

} // namespace

void fail(int code) {
  fatal(code);
  // A fatal error deferred outside transactions still ends the step.
  fatal_error(code);
}

uint32_t attached_config_word(kqconfig_word w) {
  if (DBshmseg == nullptr) return 0;
  return ms_config_word(DBshmseg, w);
}

} // namespace velmora::tx

using namespace velmora;
using namespace velmora::tx;

extern "C" {

KQ_EXPORT int16_t TXget_isolation_default(void) {
  if (Pshmseg == nullptr) return 0;
  int16_t v = 0;
  std::memcpy(&v, Pshmseg + kPpsDefaultIsolation, sizeof v);
  return v;
}

KQ_EXPORT uint32_t TXset_isolation_default(uint32_t level) {
  if (TX_active != nullptr) return KQMSG_DEFAULT_IN_TX;
  if (level > 4) return KQMSG_ISOLATION_RANGE;
  const int16_t v = static_cast<int16_t>(level);
  if (Pshmseg != nullptr) std::memcpy(Pshmseg + kPpsDefaultIsolation, &v, sizeof v);
  set_number(AT_ISOLATION, v);
  return 0;
}

KQ_EXPORT int32_t TXSetTransactionIsolation(transaction_record *t, int32_t mode, uint16_t isolation) {
  for (int code : {KQMSG_ISOLATION_RANGE, KQMSG_TX_BAD_MODE, KQMSG_TX_NESTED_258, KQMSG_TX_NESTED_ISOLATION})
    if (fail_point(code, false)) return code;
  const int level = isolation;
  const bool dflt = level == TX_ISOLATION_DEFAULT;
  if (!dflt && level > 4) return KQMSG_ISOLATION_RANGE;
  const int kind = static_cast<int16_t>(mode & ~TXM_INTERNAL);
  const int session_default = TXget_isolation_default();
  int chosen = 0;
  if (t->parent != nullptr) {
    const int parent = t->parent->isolation;
    switch (kind) {
    case 1:
    case 2:
      chosen = dflt ? parent : std::max(level, parent);
      break;
    case 18:
    case 34:
    case 66: {
      if (dflt) {
        chosen = std::max(2, parent);
        break;
      }
      bool internal_chain = (mode & TXM_INTERNAL) != 0;
      for (transaction_record *p = t->parent; p != nullptr && internal_chain; p = p->parent)
        internal_chain = (p->begin_mode & TXM_INTERNAL) != 0;
      const bool checks_run = TX_active != nullptr && TX_active->top->integrity != nullptr &&
                              (*TX_active->top->integrity)[3] != 0;
      if (!checks_run || !internal_chain) return KQMSG_TX_NESTED_ISOLATION;
      chosen = (level >= parent && level >= 2) ? level : std::max(2, parent);
      break;
    }
    case 258:
      return KQMSG_TX_NESTED_258;
    default:
      return KQMSG_TX_BAD_MODE;
    }
  } else {
    switch (kind) {
    case 1:
      chosen = dflt ? session_default : level;
      break;
    case 2:
      if (dflt) return KQMSG_ISOLATION_RANGE;
      chosen = level;
      break;
    case 18:
    case 34:
    case 66:
      chosen = std::max(2, dflt ? session_default : level);
      break;
    case 258:
      if (dflt && session_default < 2) return KQMSG_ISOLATION_RANGE;
      chosen = std::max(2, dflt ? session_default : level);
      break;
    default:
      return KQMSG_TX_BAD_MODE;
    }
  }
  t->isolation = static_cast<int16_t>(chosen);
  return 0;
}

KQ_EXPORT int32_t TXbegin(int16_t mode, int16_t isolation) {
  StepTrace trace("TXbegin");
  CriticalSection cs;
  auto t = std::make_unique<transaction_record>();
  t->flags = TXF_SETUP;
  transaction_record *p = TX_active;
  if (p == nullptr) {
    t->level = 1;
    t->top = t.get();
    const int override_limit = cache_limit_override();
    t->cache_limit =
        override_limit >= 0 ? override_limit : static_cast<int32_t>(attached_config_word(KQC_TXMEM));
    if (attached_config_word(KQC_TXMODE) != 0) t->flags |= TXF_LOGGED;
  } else {
    t->parent = p;
    t->level = static_cast<int16_t>(p->level + 1);
    t->top = p->top;
    p->child = t.get();
  }
  // A begin that fails leaves the enclosing transaction as it was.
  auto discard = [&](int code) {
    if (p != nullptr) p->child = nullptr;
    t.reset();
    fail(code);
  };
  if (fail_point(KQMSG_TX_BEGIN_ALLOC, true)) discard(KQMSG_TX_BEGIN_ALLOC);
  {
    CounterLock lock;
    if (!lock.held() || DBshmseg == nullptr) discard(KQMSG_TX_BEGIN_COUNTER);
    t->number = static_cast<int32_t>(ms_word(DBshmseg, MS_TXCOUNT));
    ms_set_word(DBshmseg, MS_TXCOUNT, static_cast<uint32_t>(t->number) + 1);
  }
  if (fail_point(KQMSG_TX_BEGIN_COUNTER, true)) discard(KQMSG_TX_BEGIN_COUNTER);
  const std::string text = std::to_string(t->number);
  std::memcpy(t->xid.data, text.data(), text.size());
  t->xid.bqual_length = static_cast<int32_t>(text.size());
  t->begin_mode = mode;
  if (const int rc = TXSetTransactionIsolation(t.get(), mode, static_cast<uint16_t>(isolation)); rc != 0)
    discard(rc);
  transaction_record *rec = t.release();
  TX_active = rec;
  rec->flags &= ~TXF_SETUP;
  if (!(mode & TXM_INTERNAL) && xa_dispatch(rec, 1) != 0) fail(KQMSG_TX_RM_FAILED);
  publish(rec);
  if (rec->level == 1) rec->integrity = std::make_unique<std::array<uintptr_t, 6>>();
  cs.leave();
  if (top_logged(rec)) {
    const int rc =
        log_op(rec, TXLOG_BEGIN, rec->parent != nullptr ? std::to_string(rec->parent->number) : "");
    if (rc != 0) fail(rc);
  }
  return 0;
}

KQ_EXPORT transaction_record *TXcreate(int32_t number, transaction_record *parent) {
  auto t = std::make_unique<transaction_record>();
  t->number = number;
  t->begin_mode = TXM_CREATED;
  if (parent != nullptr) {
    t->parent = parent;
    t->top = parent->top;
    parent->child = t.get();
  } else {
    t->top = t.get();
    t->cache_limit = static_cast<int32_t>(attached_config_word(KQC_TXMEM));
  }
  return t.release();
}

KQ_EXPORT int32_t TXcommit(transaction_record *t) {
  StepTrace trace("TXcommit");
  if (t == nullptr) {
    warning(KQMSG_NO_TX_COMMIT);
    return 1;
  }
  end_guards(KQMSG_COMMIT_IN_PROC, KQMSG_COMMIT_IN_CHECK);
  diag_hook(DiagPoint::CommitStart);
  t->end_time = static_cast<int32_t>(std::time(nullptr));
  if (t->xa_mask != 0 && !(t->begin_mode & TXM_INTERNAL) && xa_dispatch(t, 4) != 0) fail(KQMSG_TX_RM_FAILED);
  if (top_logged(t) && LG_txn_before_daemon(t->top->number)) fatal(KQMSG_OLD_LOGGED_TX, t->top->number);
  CriticalSection cs;
  t->flags |= TXF_COMMITTING;
  if (t->xa_mask != 0) {
    if (!(t->begin_mode & TXM_INTERNAL) && xa_dispatch(t, 2) != 0) fail(KQMSG_TX_RM_FAILED);
    t->flags |= TXF_RM_DONE;
  }
  if (t->parent != nullptr) {
    if (const int rc = commit_child(t); rc != 0) fail(rc);
    diag_hook(DiagPoint::CommitApplied);
    if (top_logged(t)) {
      if (const int rc = log_op(t, TXLOG_COMMIT); rc != 0) fail(rc);
    }
  } else {
    if (!AK_update) DBsuspend();
    AK_update = 1;
    // A failed apply leaves AK_update set: the rollback clears it. The
    // apply is published until the transaction is whole in the files, so
    // that the releaser of this process, should it die, puts the records
    // back before its locks go.
    ApplyPublication published;
    if (const int rc = prepare(t, published); rc != 0) fail(rc);
    AK_update = 0;
    t->flags |= TXF_APPLIED;
    diag_hook(DiagPoint::CommitApplied);
    published.end();
    // The commit record is appended while the transaction still holds its
    // locks, so that no other change of its records can reach the log
    // ahead of it; the roll-forward replays in log order.
    const bool logged = top_logged(t);
    if (logged) {
      t->flags |= TXF_END_LOGGED;
      if (const int rc = log_op(t, TXLOG_COMMIT); rc != 0) fail(rc);
    }
    if (const int rc = clean_cache(t, 2); rc != 0) fail(rc);
    // A commit that returns is durable: its record is written to the log
    // file (the locks are already given back, so others go on meanwhile).
    if (logged && velmora::lg::wait_appended_written() != 0) fail(KQMSG_TX_LOG_WRITE);
  }
  end_transaction(t);
  return 0;
}

KQ_EXPORT int32_t TXrollback(transaction_record *t) {
  StepTrace trace("TXrollback", true);
  if (t == nullptr) {
    warning(KQMSG_NO_TX_ROLLBACK);
    return 1;
  }
  end_guards(KQMSG_ROLLBACK_IN_PROC, KQMSG_ROLLBACK_IN_CHECK);
  diag_hook(DiagPoint::RollbackStart);
  CriticalSection cs;
  // A record the undo could not put back is reported once the rollback has
  // ended the transaction: the files are not as they were before it.
  int undo_rc = 0;
  if (t->applied != 0 && !(t->flags & TXF_APPLIED)) {
    if (!(t->flags & TXF_UNDO)) {
      undo_rc = uncommit(t);
    } else {
      TXlatch_releaseall(&t->latches);
    }
    t->applied = 0;
    AK_update = 0;
  } else {
    TXlatch_releaseall(&t->latches);
  }
  // A commit that failed before its first record was applied left the
  // update switch set too; it must not outlive the transaction.
  if (t->parent == nullptr && (t->flags & TXF_COMMITTING)) AK_update = 0;
  if (!(t->flags & TXF_RM_ENDED)) {
    t->flags |= TXF_RM_ENDED;
    if (t->end_time == 0 && t->xa_mask != 0 && !(t->begin_mode & TXM_INTERNAL) && xa_dispatch(t, 4) != 0)
      fail(KQMSG_TX_RM_FAILED);
  }
  t->end_time = static_cast<int32_t>(std::time(nullptr));
  if (!(t->flags & TXF_CLEANED)) {
    t->flags |= TXF_CLEANED;
    if (const int rc = clean_cache(t, t->parent != nullptr ? 1 : 2); rc != 0) fail(rc);
  }
  int log_rc = 0;
  if (top_logged(t) && !(t->flags & (TXF_END_LOGGED | TXF_SETUP))) {
    t->flags |= TXF_END_LOGGED;
    log_rc = log_op(t, (t->flags & TXF_APPLIED) ? TXLOG_COMMIT : TXLOG_ROLLBACK);
  }
  if (t->xa_mask != 0 && !(t->begin_mode & TXM_INTERNAL) && !(t->flags & TXF_RM_DONE)) {
    t->flags |= TXF_RM_DONE;
    xa_dispatch(t, 3);
  }
  end_transaction(t);
  if (log_rc != 0) fail(log_rc);
  if (undo_rc != 0) fail(undo_rc);
  return 0;
}

KQ_EXPORT int32_t TXErrorRecovery(transaction_record *t) {
  clear_fail_code(1);
  int32_t result = 0;
  const int critical = Icritical;
  transaction_record *from = t;
  // Each fatal error on the way starts over from the top of the chain, with
  // the steps already done kept by the records' flags.
  for (int guard = 0; from != nullptr && guard < 64; ++guard) {
    try {
      transaction_record *cur = from;
      while (cur->child != nullptr)
        cur = cur->child;
      for (;;) {
        transaction_record *parent = cur->parent;
        const bool last = cur == from || parent == nullptr;
        result = TXrollback(cur);
        if (last) break;
        cur = parent;
      }
      from = nullptr;
    } catch (const FatalError &) {
      Icritical = critical;
      from = TX_active != nullptr ? TX_active->top : nullptr;
    }
  }
  clear_fail_code(2);
  return result;
}

KQ_EXPORT int32_t TXlogdata(transaction_record *t, int32_t keylen, const unsigned char *key, int32_t datalen,
                            const unsigned char *data, fdesc *fd, int op) {
  if (attached_config_word(KQC_TXMODE) == 0) return 0;
  if (fd != nullptr && fd->fd_logid == 0) {
    if (!(t->flags & TXF_UNLOGGED_WARNED)) {
      t->flags |= TXF_UNLOGGED_WARNED;
      warning(KQMSG_TX_NOT_LOGGED, fd->fd_mf.mf_path);
    }
    return 0;
  }
  if (fail_point(KQMSG_TX_LOG_DAEMON, false) || LG_daemon_ok() != 0) return KQMSG_TX_LOG_DAEMON;
  if (fail_point(KQMSG_TX_LOG_WRITE, false)) return KQMSG_TX_LOG_WRITE;
  const STR k{keylen, const_cast<unsigned char *>(key)};
  const STR d{datalen, const_cast<unsigned char *>(data)};
  const int rc = LG_log_txn(k, d, fd != nullptr ? fd->fd_logid : 0, op, t->number, t->top->number);
  if (rc == 0) return 0;
  if (rc != -4 && rc != -5 && rc != -7) t->top->flags &= ~TXF_LOGGED;
  return KQMSG_TX_LOG_WRITE;
}

KQ_EXPORT STR TX_get_tlfils(transaction_record *t) {
  std::string out;
  if (t != nullptr) {
    for (transaction_record *cur = t->top; cur != nullptr; cur = cur->child)
      for (const auto &fe : cur->files) {
        if (fe->enclosing != nullptr) continue;
        if (!out.empty()) out.push_back(static_cast<char>(0xFE));
        out += std::to_string(fe->log_id);
      }
  }
  auto *p = static_cast<unsigned char *>(KQmalloc(out.size()));
  if (!out.empty()) std::memcpy(p, out.data(), out.size());
  return STR{static_cast<int32_t>(out.size()), p};
}

} // extern "C"

namespace velmora::lg {
// The number of the active transaction when its outermost transaction is
// logged and no undo runs; structure-change records carry it.
int32_t logged_transaction() {
  const transaction_record *t = TX_active;
  if (t == nullptr || !(t->top->flags & TXF_LOGGED) || (t->flags & TXF_UNDO)) return 0;
  return t->number;
}
} // namespace velmora::lg
