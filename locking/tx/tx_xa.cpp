// Resource managers that take part in the session's transactions through
// their XA switch: registration in a process-wide table of three slots and
// the dispatch of start, end, commit and rollback to every branch a
// transaction started. The engine acts only as transaction manager: it never
// calls the switches' open, close, prepare, recover, forget or complete.
#include <cstring>

#include "tx_internal.h"
#include "velmora/errors.h"

namespace velmora::tx {

namespace {

// Return codes of the resource managers that the dispatch tells apart.
constexpr int32_t kXaOk = 0;
constexpr int32_t kXaReadOnly = 3;
constexpr int32_t kXaNotKnown = -4;
constexpr int32_t kXaRmFail = -7;
constexpr int32_t kXaRollbackFirst = 100;
constexpr int32_t kXaRollbackLast = 107;

// Dispatch actions.
constexpr int kStart = 1;
constexpr int kCommit = 2;
constexpr int kRollback = 3;
constexpr int kEnd = 4;

struct Slot {
  int32_t rmid = 0; // 0: free; else the slot's position 1..3
  TXxa_switch sw{};
};

// Filled in order, never freed, for the life of the process.
Slot g_slots[TXXA_SLOTS];

bool rollback_only(int32_t rc) {
  return rc >= kXaRollbackFirst && rc <= kXaRollbackLast;
}

uint32_t bit_of(int slot) {
  return 1u << slot;
}

} // namespace

int xa_dispatch(transaction_record *t, int action) {
  int result = 0;
  if (action == kStart) {
    for (int i = 0; i < TXXA_SLOTS && g_slots[i].rmid != 0; ++i) {
      const Slot &s = g_slots[i];
      if (s.sw.flags & 1) continue;
      const int32_t rc = s.sw.xa_start(&t->xid, s.rmid, 0);
      if (rc == kXaOk) {
        t->xa_mask |= bit_of(i);
      } else if (rc != kXaRmFail) {
        // A resource manager that cannot serve now is left out silently.
        warning(KQMSG_TX_RM_ENTRY, rc, "xa_start");
        result = 1;
      }
    }
    return result;
  }
  for (int i = 0; i < TXXA_SLOTS; ++i) {
    if (!(t->xa_mask & bit_of(i)) || g_slots[i].rmid == 0) continue;
    const Slot &s = g_slots[i];
    if (action == kEnd) {
      const int32_t rc = s.sw.xa_end(&t->xid, s.rmid, 0);
      if (rc == kXaOk || rc == kXaReadOnly) continue;
      if (rc == kXaNotKnown) {
        // The branch is unknown there: not called again.
        t->xa_mask &= ~bit_of(i);
      } else if (rollback_only(rc)) {
        result = 1;
      } else {
        warning(KQMSG_TX_RM_ENTRY, rc, "xa_end");
        result = 1;
      }
    } else if (action == kCommit) {
      const int32_t rc = s.sw.xa_commit(&t->xid, s.rmid, 0);
      if (rc != kXaOk) {
        warning(KQMSG_TX_RM_ENTRY, rc, "xa_commit");
        result = 1;
      }
    } else if (action == kRollback) {
      // A rollback that fails is reported; the transaction still ends.
      const int32_t rc = s.sw.xa_rollback(&t->xid, s.rmid, 0);
      if (rc != kXaOk && !rollback_only(rc)) warning(KQMSG_TX_RM_ENTRY, rc, "xa_rollback");
    }
  }
  return result;
}

} // namespace velmora::tx

using velmora::tx::g_slots;

extern "C" KQ_EXPORT int32_t TXregister_xa(const TXxa_switch *sw) {
  if (sw == nullptr || sw->flags != 0 || sw->xa_start == nullptr || sw->xa_end == nullptr ||
      sw->xa_rollback == nullptr || sw->xa_commit == nullptr)
    return 0;
  for (int i = 0; i < TXXA_SLOTS; ++i) {
    auto &s = g_slots[i];
    if (s.rmid == 0) {
      s.rmid = i + 1;
      std::memcpy(&s.sw, sw, sizeof s.sw);
      return s.rmid;
    }
    // The same name again is the same resource manager.
    if (std::strncmp(s.sw.name, sw->name, sizeof s.sw.name) == 0) return s.rmid;
  }
  return 0;
}
