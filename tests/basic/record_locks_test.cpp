// Record locks of the BASIC statements between real processes: a LOCKED
// clause meets another session's update lock (STATUS() its user number,
// nothing read or written), READU without one waits for that session's
// WRITE; the lock after READU then WRITE or WRITEU; the level-aware read
// that treats the EXECUTEing program's lock as another user's; and the
// isolation locks a program's reads take in a transaction at level 2.
#include "file_program_support.h"

#include <sys/wait.h>

#include "velmora/session.h"
#include "velmora/tx.h"

using namespace filetest;

namespace {

// Commands to the other session.
constexpr int kQuit = 0, kWriteOnceAsleep = 1, kSeeLock = 2;

// Another session on the engine: it update-locks record A of F at its
// start and answers its user number; told to, it writes A ("new", which
// gives the lock up) once this process sleeps in a lock wait, or answers
// how another session sees a record's lock.
class OtherSession {
public:
  explicit OtherSession(const std::string &path, bool lock_a = true) {
    pid_ = start_child([this, path, lock_a] {
      return as_process([&] {
        fdesc fd{};
        int st = 0;
        if (open_path(fd, path, &st, 1) != 1) return 3;
        if (lock_a) KQfree(DBReadLock(&fd, str("A"), &st, 0x12000, 1).data);
        told_.send(signature);
        for (int cmd = ask_.recv(); cmd > 0; cmd = ask_.recv()) {
          if (cmd == kWriteOnceAsleep) {
            if (!asleep(getppid())) return 4;
            DBwrite(&fd, str("A"), str("new"), 0, &st);
            told_.send(0);
          } else {
            const std::string id(1, static_cast<char>(ask_.recv()));
            int owner = 0, status = 0;
            told_.send(DBrecordlocked(&fd, str(id), &owner, &status) & (LK_FMODE_MASK | LK_KIND_MASK));
          }
        }
        DBclose(&fd);
        return 0;
      });
    });
    user_ = told_.recv();
  }
  ~OtherSession() {
    ask_.send(kQuit);
    EXPECT_EQ(wait_exit(pid_), 0);
  }
  int user() const { return user_; }
  void write_once_asleep() { ask_.send(kWriteOnceAsleep); }
  int written() const { return told_.recv(); }
  // The file-lock mode and record-lock kind this session sees on a record.
  uint32_t sees(char id) {
    ask_.send(kSeeLock);
    ask_.send(id);
    return static_cast<uint32_t>(told_.recv());
  }

private:
  Pipe ask_, told_;
  pid_t pid_ = 0;
  int user_ = 0;
};

} // namespace

TEST(RecordLocks, ALockedClauseMeetsAnotherSessionsLock) {
  in_engine([] {
    Account acct;
    File f(acct);
    f.put("A", "old");
    OtherSession other(acct.path("F"));
    ASSERT_GT(other.user(), 0);
    ASSERT_NE(other.user(), signature);
    struct Case {
      const char *what;
      uint16_t op;
      bool reads;
    } cases[] = {{"READU", OP_READU, true}, {"xreadu", OP_XREADU, true}, {"WRITE", OP_WRITE, false}, {"DELETE", OP_DELETE, false}};
    int n = 0;
    for (const Case &c : cases) {
      Program p;
      p.open();
      const auto target = p.a.arg();
      if (c.op == OP_WRITE)
        p.a.op(c.op, {A::in(p.a.const_string("mine")), A::in(p.file), A::in(p.a.const_string("A"))}, true);
      else if (c.op == OP_DELETE)
        p.a.op(c.op, {A::in(p.file), A::in(p.a.const_string("A"))}, true);
      else
        p.a.op(c.op, {A::in(p.file), A::in(p.a.const_string("A")), A::in(target)}, true);
      p.locked_then_else();
      vdesc outcome{}, t = text_value("before");
      STATUS = 0;
      ASSERT_EQ(run(acct.folder(), "L" + std::to_string(++n), p, {&outcome, &t}), 0) << c.what;
      EXPECT_EQ(text_of(outcome), "LOCKED") << c.what;
      // DELETE leaves STATUS() as OPEN left it (the file's type); the others
      // tell the holder.
      EXPECT_EQ(STATUS, c.op == OP_DELETE ? kOpenedF : other.user()) << c.what;
      if (c.reads) {
        EXPECT_EQ(text_of(t), "") << c.what;
      }
      EXPECT_EQ(f.get("A"), "old") << c.what << ": nothing written or deleted";
      rel_var(&outcome);
      rel_var(&t);
    }
    // A locking read that was refused leaves no entry in the lock chain, so
    // that a level-aware read of an EXECUTEd program never takes it for a
    // lock of this process.
    int st = 0;
    KQfree(DBReadLock(f.fd(), str("A"), &st, 0x12000, 0).data);
    EXPECT_EQ(st, 3);
    EXPECT_EQ(MFulchn, nullptr);
    // Without a LOCKED clause READU waits until the holder's WRITE.
    other.write_once_asleep();
    Program p;
    p.open();
    p.a.op(OP_READU, {A::in(p.file), A::in(p.a.const_string("A")), A::in(p.a.arg())});
    p.then_else();
    vdesc outcome{}, t{};
    ASSERT_EQ(run(acct.folder(), "WAIT", p, {&outcome, &t}), 0);
    EXPECT_EQ(other.written(), 0);
    EXPECT_EQ(text_of(outcome), "THEN");
    EXPECT_EQ(text_of(t), "new") << "the record as the holder wrote it";
    rel_var(&outcome);
    rel_var(&t);
  });
}

TEST(RecordLocks, AWriteGivesTheLockUpAndAUFormKeepsOneHeldBefore) {
  in_engine([] {
    Account acct;
    File f(acct);
    f.put("A", "old");
    struct Case {
      const char *what;
      bool readu_first;
      uint16_t write;
      int lock; // the lock left on A
    } cases[] = {
        {"READU then WRITE", true, OP_WRITE, 0},
        {"READU then WRITEU", true, OP_WRITEU, LK_READU | 1},
        {"WRITEVU alone gives up the lock it took", false, OP_WRITEVU, 0},
        {"READU then WRITEVU", true, OP_WRITEVU, LK_READU | 1},
    };
    int n = 0;
    for (const Case &c : cases) {
      // The program's file stays open in its argument after it ends.
      Program p;
      const auto file = p.a.arg();
      p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("F")), A::in(file)});
      if (c.readu_first) p.a.op(OP_READU, {A::in(file), A::in(p.a.const_string("A")), A::in(p.a.temp())});
      if (c.write == OP_WRITEVU)
        p.a.op(c.write, {A::in(p.a.const_string("changed")), A::in(file), A::in(p.a.const_string("A")),
                         A::in(p.a.const_int(1))});
      else
        p.a.op(c.write, {A::in(p.a.const_string("changed")), A::in(file), A::in(p.a.const_string("A"))});
      p.then_else();
      vdesc outcome{}, fv{};
      ASSERT_EQ(run(acct.folder(), "W" + std::to_string(++n), p, {&outcome, &fv}), 0) << c.what;
      EXPECT_EQ(text_of(outcome), "THEN") << c.what;
      EXPECT_EQ(f.get("A"), "changed") << c.what;
      EXPECT_EQ(f.lock_state("A"), c.lock) << c.what;
      rel_var(&outcome);
      rel_var(&fv);
      EXPECT_EQ(f.lock_state("A"), 0) << c.what << ": the close gives every lock of the file up";
      f.put("A", "old");
    }
  });
}

TEST(RecordLocks, TheLevelAwareReadSeesTheExecutingProgramsLock) {
  const std::string am = kAM;
  in_engine([&] {
    TempDir objects("velmora-inner");
    const std::string inner = objects.str() + "/INNER";
    Account acct({{"INNER", "V" + am + inner + am + "B"}});
    File f(acct);
    f.put("A", "rec");
    // INNER: READU A, then xreadu A with a LOCKED clause; the outcomes in
    // named COMMON /R/.
    {
      A a;
      const uint32_t r = a.named_common("R", 2);
      const auto file = a.temp();
      a.op(OP_OPEN, {A::in(a.const_string("")), A::in(a.const_string("F")), A::in(file)});
      a.op(OP_READU, {A::in(file), A::in(a.const_string("A")), A::in(a.temp())});
      const uint32_t plain_else = a.label(), next = a.label();
      a.op(OP_JUMPF, {A::target(plain_else)});
      a.op(OP_MOVE, {A::in(a.const_string("THEN")), A::in(a.named(r, 0))});
      a.op(OP_JUMP, {A::target(next)});
      a.place(plain_else);
      a.op(OP_MOVE, {A::in(a.const_string("ELSE")), A::in(a.named(r, 0))});
      a.place(next);
      a.op(OP_XREADU, {A::in(file), A::in(a.const_string("A")), A::in(a.temp())}, true);
      const uint32_t not_locked = a.label(), end = a.label();
      a.op(OP_JUMPLOK, {A::target(not_locked)});
      a.op(OP_MOVE, {A::in(a.const_string("LOCKED")), A::in(a.named(r, 1))});
      a.op(OP_JUMP, {A::target(end)});
      a.place(not_locked);
      a.op(OP_MOVE, {A::in(a.const_string("not locked")), A::in(a.named(r, 1))});
      a.place(end);
      a.op(OP_RETURN);
      write_file(inner, a.build());
    }
    // The outer program: READU A, EXECUTE "INNER", the outcomes out.
    Program p;
    const uint32_t r = p.a.named_common("R", 2);
    const auto plain = p.a.arg(), level_aware = p.a.arg();
    p.open();
    p.a.op(OP_READU, {A::in(p.file), A::in(p.a.const_string("A")), A::in(p.a.temp())});
    p.a.op(OP_EXECUTE, {A::in(p.a.const_string("INNER"))});
    p.a.op(OP_MOVE, {A::in(p.a.named(r, 0)), A::in(plain)});
    p.a.op(OP_MOVE, {A::in(p.a.named(r, 1)), A::in(level_aware)});
    vdesc outcome{}, pv{}, lv{};
    STATUS = 0;
    ASSERT_EQ(run(acct.folder(), "OUTER", p, {&outcome, &pv, &lv}), 0);
    EXPECT_EQ(text_of(pv), "THEN") << "readu passes the process's own lock";
    EXPECT_EQ(text_of(lv), "LOCKED") << "xreadu meets the outer level's lock";
    EXPECT_EQ(STATUS, signature) << "with this process's own user number";
    for (vdesc *v : {&outcome, &pv, &lv})
      rel_var(v);
  });
}

TEST(RecordLocks, ReadsInATransactionAtLevelTwoEscalateToAFileLock) {
  in_engine([] {
    Account acct;
    File f(acct);
    for (const char *id : {"A", "B", "C", "D", "E"})
      f.put(id, id);
    OtherSession other(acct.path("F"), false);
    _MAXRLOCK = 3;
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    // Three reads, then a fourth, through one file variable.
    vdesc fv{};
    auto reads = [&](const char *name, std::initializer_list<const char *> ids, bool open) {
      Program p;
      const auto file = p.a.arg();
      if (open) p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("F")), A::in(file)});
      for (const char *id : ids)
        p.a.op(OP_READ, {A::in(file), A::in(p.a.const_string(id)), A::in(p.a.temp())});
      p.then_else();
      vdesc outcome{};
      EXPECT_EQ(run(acct.folder(), name, p, {&outcome, &fv}), 0) << name;
      EXPECT_EQ(text_of(outcome), "THEN") << name;
      rel_var(&outcome);
    };
    reads("THREE", {"A", "B", "C"}, true);
    EXPECT_EQ(other.sees('A'), LK_READL);
    EXPECT_EQ(other.sees('D'), 0u);
    reads("FOURTH", {"D"}, false);
    EXPECT_EQ(other.sees('D'), LK_FS) << "the fourth read took the file lock";
    EXPECT_EQ(other.sees('E'), LK_FS);
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(other.sees('E'), 0u) << "the commit gives it back";
    rel_var(&fv);
  });
}
