// Task locks: numbered locks sessions take to serialize work among
// themselves (they guard nothing in the files), and the LOCK and UNLOCK
// statements over them.
//
// Entry n of the task-lock table in the main segment holds the user number
// of the session that holds lock n (0: free). The entry is read and changed
// only under its guard semaphore (engine semaphore F + U + n), held for
// that one step with signals held, never while a session waits for the
// lock: LOCK without ELSE tries again once a second. The guard is held by
// an object whose destructor gives it back, so a fatal error cannot leave
// it held.
#include <cstring>
#include <string>

#include "file_statements.h"
#include "velmora/administrator.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/export.h"
#include "velmora/kqlock.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/kqusers.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"


namespace velmora::basic {

namespace {

// Modes of plock.
constexpr int kUnlock = 0, kLockWait = 1, kLockNoWait = 2;

// This session's number in the table: the low 16 bits of its signature.
int16_t own_number() {
  return static_cast<int16_t>(signature & 0xFFFF);
}

// The task-lock table of the attached main segment (null when none).
unsigned char *table() {
  if (_Lattptr == nullptr && DBshmseg != nullptr) _Lattptr = ms_located(DBshmseg, MSW_PSECTIONS);
  return _Lattptr;
}

int16_t entry(int n) {
  int16_t v = 0;
  std::memcpy(&v, table() + 2 * n, sizeof v);
  return v;
}

void set_entry(int n, int16_t v) {
  std::memcpy(table() + 2 * n, &v, sizeof v);
}

// The guard semaphore of task lock n, held with signals held.
class Guard {
public:
  explicit Guard(int n) : sem_(_FSEMNUM + _USEMNUM + n) { held_ = semset(sem_) == 0; }
  ~Guard() {
    if (held_) semclr(sem_);
  }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

private:
  CriticalSection signals_;
  int sem_;
  bool held_ = false;
};

// What one pass over entry n gave.
enum class Pass { Done, Taken, Busy, NotHolder, BadMode };

Pass one_pass(int n, int mode, bool administrator) {
  Guard guard(n);
  const int16_t holder = entry(n), own = own_number();
  if (mode == kUnlock) {
    if (holder == 0) return Pass::Done;
    if (holder != own && !administrator) return Pass::NotHolder;
    set_entry(n, 0);
    return Pass::Done;
  }
  if (holder == 0 || holder == own) {
    set_entry(n, own);
    return Pass::Taken;
  }
  return mode == kLockWait || mode == kLockNoWait ? Pass::Busy : Pass::BadMode;
}

} // namespace

// lock (107), lockelse (108), unlock (222): the task-lock number.
// unlock_all (223): no operands.
void op_task_lock() {
  const unsigned op = opcode();
  if (op == OP_UNLOCK_ALL) {
    punlock();
    return;
  }
  const int32_t n = integer_operand(fetch_slot());
  if (deferred()) return;
  const int mode = op == OP_UNLOCK ? kUnlock : op == OP_LOCKELSE ? kLockNoWait : kLockWait;
  const int rc = plock(n, mode);
  if (op == OP_LOCKELSE) R.cond = rc == 0 ? 1 : 0;
}

} // namespace velmora::basic

using namespace velmora::basic;

extern "C" {

KQ_EXPORT int plock(int n, int mode) {
  // The administrator may give back another session's lock.
  const bool administrator = velmora::is_administrator();
  if (n < 0 || n >= _PSEMNUM) {
    warning(KQMSG_LOCK_NUMBER, std::to_string(n).c_str());
    return -1;
  }
  if (table() == nullptr) return -1; // no main segment, no task locks
  for (bool first = true;; first = false) {
    if (!first) kqsleep(1);
    switch (one_pass(n, mode, administrator)) {
    case Pass::Done:
    case Pass::Taken:
      return 0;
    case Pass::NotHolder:
      warning(KQMSG_LOCK_NOT_HOLDER, std::to_string(n).c_str());
      return -1;
    case Pass::BadMode:
      warning(KQMSG_LOCK_MODE, std::to_string(mode).c_str());
      return -1;
    case Pass::Busy:
      if (mode != kLockWait) return -1;
      break;
    }
  }
}

KQ_EXPORT int punlock(void) {
  // Every entry of the table that names this session, whatever its number;
  // the guards are never left held, so none is to be given back here.
  const int16_t own = own_number();
  if (table() == nullptr) return 0;
  for (int n = 0; n < _PSEMNUM; ++n) {
    if (entry(n) != own) continue;
    Guard guard(n);
    if (entry(n) == own) set_entry(n, 0);
  }
  return 0;
}
}
