// Task locks between real processes, taken and given back by programs:
// LOCK taken twice by its holder, LOCK ... ELSE and the wait of LOCK in
// another session, UNLOCK of another session's lock (refused, unless the
// operating-system administrator asks), UNLOCK ALL, and numbers out of range.
#include "other_user.h"
#include "file_program_support.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "velmora/errors.h"
#include "velmora/kqusers.h"
#include "velmora/session.h"

using namespace filetest;

namespace {

constexpr int kLock = 5;

// A program of one task-lock statement; with ELSE its outcome.
Program task_lock(uint16_t op, int n) {
  Program p;
  if (op == OP_UNLOCK_ALL)
    p.a.op(op);
  else
    p.a.op(op, {A::in(p.a.const_int(n))});
  if (op == OP_LOCKELSE) p.then_else();
  return p;
}

// Runs one task-lock statement; its THEN/ELSE outcome, or "" without one.
// The messages it gave are added to messages when asked for.
std::string statement(const Account &acct, const std::string &name, uint16_t op, int n = kLock,
                      std::vector<int> *messages = nullptr) {
  Program p = task_lock(op, n);
  vdesc outcome{};
  std::vector<int> given;
  EXPECT_EQ(run_recording(acct.folder(), name, p, {&outcome}, given), 0) << name;
  if (messages != nullptr) *messages = given;
  std::string out = outcome.type == VD_STRING ? text_of(outcome) : "";
  rel_var(&outcome);
  return out;
}

int16_t holder(int n) {
  int16_t v = 0;
  std::memcpy(&v, _Lattptr + 2 * n, sizeof v);
  return v;
}

// Runs fn as another session; its result comes back through a pipe.
class Other {
public:
  explicit Other(std::function<int()> fn) {
    pid_ = start_child([this, fn] { return as_process([&] { told_.send(fn()); return 0; }); });
  }
  ~Other() { EXPECT_EQ(wait_exit(pid_), 0); }
  int result() { return told_.recv(); }
  pid_t pid() const { return pid_; }

private:
  Pipe told_;
  pid_t pid_ = 0;
};

} // namespace

TEST(TaskLocks, TakenWaitedForAndGivenBack) {
  in_engine([] {
    Account acct;
    (void)DBinit(); // as a session's start, which finds the task-lock table
    ASSERT_NE(_Lattptr, nullptr);
    // The user session below writes its program into the folder too.
    ASSERT_EQ(chmod(acct.folder().c_str(), 0777), 0);
    const int16_t own = static_cast<int16_t>(signature & 0xFFFF);
    EXPECT_EQ(statement(acct, "L1", OP_LOCK), "");
    EXPECT_EQ(statement(acct, "L2", OP_LOCKELSE), "THEN") << "the holder takes its own lock again";
    EXPECT_EQ(holder(kLock), own);
    {
      // Another session: ELSE at once; then LOCK waits until UNLOCK here.
      Pipe asked;
      Other other([&] {
        const bool refused = statement(acct, "O1", OP_LOCKELSE) == "ELSE";
        asked.send(1);
        statement(acct, "O2", OP_LOCK);
        const bool now_holder = holder(kLock) == static_cast<int16_t>(signature & 0xFFFF);
        statement(acct, "O3", OP_UNLOCK);
        return refused && now_holder ? 1 : 0;
      });
      EXPECT_EQ(asked.recv(), 1);
      ASSERT_TRUE(asleep(other.pid()));
      EXPECT_EQ(holder(kLock), own) << "the other session waits";
      statement(acct, "U1", OP_UNLOCK);
      EXPECT_EQ(other.result(), 1) << "ELSE first, then the lock once given back";
    }
    EXPECT_EQ(holder(kLock), 0);
    // Another session's lock: a user refused with 20193, the
    // administrator allowed.
    statement(acct, "L3", OP_LOCK);
    {
      Other user([&] {
        velmora::test::OtherUser other_user(65534);
        if (!other_user.ok()) return -1;
        velmora::forget_user_id();
        std::vector<int> messages;
        statement(acct, "O4", OP_UNLOCK, kLock, &messages);
        return has_message(messages, KQMSG_LOCK_NOT_HOLDER) ? KQMSG_LOCK_NOT_HOLDER : 0;
      });
      EXPECT_EQ(user.result(), KQMSG_LOCK_NOT_HOLDER);
    }
    EXPECT_EQ(holder(kLock), own);
    {
      Other administrator([&] {
        statement(acct, "O5", OP_UNLOCK);
        return holder(kLock);
      });
      EXPECT_EQ(administrator.result(), 0);
    }
    // UNLOCK ALL gives back every lock of the session.
    for (int n : {0, 2, 7})
      statement(acct, "A" + std::to_string(n), OP_LOCK, n);
    statement(acct, "UA", OP_UNLOCK_ALL);
    for (int n = 0; n < _PSEMNUM; ++n)
      EXPECT_EQ(holder(n), 0) << n;
  });
}

TEST(TaskLocks, NumbersOutOfRange) {
  in_engine([] {
    Account acct;
    for (int n : {-1, _PSEMNUM}) {
      std::vector<int> messages;
      EXPECT_EQ(statement(acct, "R" + std::to_string(n + 1), OP_LOCKELSE, n, &messages), "ELSE") << n;
      EXPECT_TRUE(has_message(messages, KQMSG_LOCK_NUMBER)) << n;
    }
  });
}
