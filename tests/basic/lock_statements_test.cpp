// The lock statements between real processes: RECORDLOCKED on hashed and
// B-tree files (another session's lock, this process's, none), FILELOCK's
// modes and its LOCKED clause, the level-aware RELEASE of an EXECUTEd
// program, and RELEASE inside a transaction.
#include "file_program_support.h"

#include <functional>

#include "velmora/errors.h"
#include "velmora/session.h"
#include "velmora/tx.h"

using namespace filetest;

namespace {

const std::string kBtreeVoc = "F" + kAM + "BT" + kAM + "D_F";

// Another session: it opens the files named, runs take on each, answers its
// user number and holds what it took until the test ends.
class Holder {
public:
  Holder(std::vector<std::string> paths, std::function<bool(fdesc *)> take) {
    pid_ = start_child([this, paths, take] {
      return as_process([&] {
        std::vector<fdesc> fds(paths.size());
        int st = 0;
        for (std::size_t i = 0; i < paths.size(); ++i)
          if (open_path(fds[i], paths[i], &st, 1) != 1 || !take(&fds[i])) return 3;
        told_.send(signature);
        (void)ask_.recv();
        for (fdesc &fd : fds)
          DBclose(&fd);
        return 0;
      });
    });
    user_ = told_.recv();
  }
  ~Holder() {
    ask_.send(0);
    EXPECT_EQ(wait_exit(pid_), 0);
  }
  int user() const { return user_; }

private:
  Pipe ask_, told_;
  pid_t pid_ = 0;
  int user_ = 0;
};

bool update_lock_a(fdesc *fd) {
  int st = 0;
  KQfree(DBReadLock(fd, str("A"), &st, 0x12000, 1).data);
  return st == 0 || st == 1;
}

int integer_of(const vdesc &v) {
  return v.type == VD_INTEGER ? v.w0.ival : -99;
}

// The file-lock mode this process holds on a file (0 none).
uint32_t held_mode(fdesc *fd) {
  int held = 0;
  EXPECT_EQ(DBfsemp(fd, 0, &held, 0), 0);
  return static_cast<uint32_t>(held);
}

} // namespace

TEST(LockStatements, RecordLockedTellsWhoHoldsARecord) {
  in_engine([] {
    Account acct({{"BT", kBtreeVoc}});
    ASSERT_EQ(do_mkdb(acct.path("BT").c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5), 0);
    Holder other({acct.path("F"), acct.path("BT")}, update_lock_a);
    ASSERT_GT(other.user(), 0);
    struct Case {
      const char *file, *id;
      int result;
      int status; // -1: this process's user number
    } cases[] = {
        {"F", "A", -2, other.user()}, {"F", "B", 2, -1}, {"F", "C", 0, 0},
        {"BT", "A", -2, other.user()}, {"BT", "B", 2, -1}, {"BT", "C", 0, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
      // The program update-locks B itself, then asks about the record.
      Program p;
      const auto result = p.a.arg();
      p.open(c.file);
      p.a.op(OP_RECORDLOCKU, {A::in(p.file), A::in(p.a.const_string("B"))});
      p.a.op(OP_RECORDLOCKED, {A::in(p.file), A::in(p.a.const_string(c.id)), A::in(result)});
      vdesc outcome{}, r{};
      ASSERT_EQ(run(acct.folder(), "Q" + std::to_string(++n), p, {&outcome, &r}), 0) << c.file << c.id;
      EXPECT_EQ(integer_of(r), c.result) << c.file << " " << c.id;
      EXPECT_EQ(STATUS, c.status == -1 ? signature : c.status) << c.file << " " << c.id;
      rel_var(&outcome);
      rel_var(&r);
    }
  });
}

TEST(LockStatements, FileLockModesAndTheLockedClause) {
  in_engine([] {
    Account acct;
    File f(acct);
    struct Case {
      const char *mode;
      uint32_t held;
      bool warned;
    } cases[] = {{"SHARED", LK_FS, false}, {"XU", LK_XU, false}, {"", LK_FX, false}, {"shared", LK_FX, true}};
    int n = 0;
    for (const Case &c : cases) {
      // The file stays open in the program's argument, with its lock.
      Program p;
      const auto file = p.a.arg();
      p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("F")), A::in(file)});
      p.a.op(OP_FILELOCKX, {A::in(file), A::in(p.a.const_string(c.mode))});
      vdesc outcome{}, fv{};
      std::vector<int> messages;
      ASSERT_EQ(run_recording(acct.folder(), "M" + std::to_string(++n), p, {&outcome, &fv}, messages), 0) << c.mode;
      EXPECT_EQ(has_message(messages, KQMSG_FILELOCK_MODE), c.warned) << c.mode;
      EXPECT_EQ(held_mode(f.fd()), c.held) << c.mode;
      ASSERT_NE(MFulchn, nullptr) << c.mode << ": FILELOCK records its lock in the chain";
      EXPECT_EQ(MFulchn->ul_keylen, 0);
      // FILEUNLOCK gives the lock and its chain entry back.
      Program u;
      u.a.op(OP_FILEUNLOCK, {A::in(u.a.arg())});
      vdesc o2{};
      ASSERT_EQ(run(acct.folder(), "U" + std::to_string(n), u, {&o2, &fv}), 0);
      EXPECT_EQ(held_mode(f.fd()), 0u) << c.mode;
      EXPECT_EQ(MFulchn, nullptr) << c.mode;
      for (vdesc *v : {&outcome, &fv, &o2})
        rel_var(v);
    }
    // Another session's lock: the LOCKED clause with its user number, and
    // no entry in the chain.
    Holder other({acct.path("F")}, [](fdesc *fd) { return DBfsemp(fd, LK_FX, nullptr, 0) == 0; });
    Program p;
    p.open();
    p.a.op(OP_FILELOCK, {A::in(p.file)}, true);
    p.locked_then_else();
    vdesc outcome{};
    ASSERT_EQ(run(acct.folder(), "L", p, {&outcome}), 0);
    EXPECT_EQ(text_of(outcome), "LOCKED");
    EXPECT_EQ(STATUS, other.user());
    EXPECT_EQ(MFulchn, nullptr);
    rel_var(&outcome);
  });
}

TEST(LockStatements, LevelAwareReleaseKeepsTheExecutingProgramsLocks) {
  const std::string am = kAM;
  in_engine([&] {
    TempDir objects("velmora-inner");
    const std::string inner = objects.str() + "/INNER";
    Account acct({{"INNER", "V" + am + inner + am + "B"}});
    File f(acct);
    // INNER: RECORDLOCKU B, RELEASE (level-aware), then how A and B are
    // locked into named COMMON /R/.
    {
      A a;
      const uint32_t r = a.named_common("R", 2);
      const auto file = a.temp();
      a.op(OP_OPEN, {A::in(a.const_string("")), A::in(a.const_string("F")), A::in(file)});
      a.op(OP_RECORDLOCKU, {A::in(file), A::in(a.const_string("B"))});
      a.op(OP_XREL_ALL);
      a.op(OP_RECORDLOCKED, {A::in(file), A::in(a.const_string("A")), A::in(a.named(r, 0))});
      a.op(OP_RECORDLOCKED, {A::in(file), A::in(a.const_string("B")), A::in(a.named(r, 1))});
      a.op(OP_RETURN);
      write_file(inner, a.build());
    }
    Program p;
    const uint32_t r = p.a.named_common("R", 2);
    const auto a_state = p.a.arg(), b_state = p.a.arg();
    p.open();
    p.a.op(OP_RECORDLOCKU, {A::in(p.file), A::in(p.a.const_string("A"))});
    p.a.op(OP_EXECUTE, {A::in(p.a.const_string("INNER"))});
    p.a.op(OP_MOVE, {A::in(p.a.named(r, 0)), A::in(a_state)});
    p.a.op(OP_MOVE, {A::in(p.a.named(r, 1)), A::in(b_state)});
    vdesc outcome{}, av{}, bv{};
    ASSERT_EQ(run(acct.folder(), "OUTER", p, {&outcome, &av, &bv}), 0);
    EXPECT_EQ(integer_of(av), 2) << "the outer program's lock stays";
    EXPECT_EQ(integer_of(bv), 0) << "the inner program's lock is given back";
    for (vdesc *v : {&outcome, &av, &bv})
      rel_var(v);
  });
}

TEST(LockStatements, ReleaseInsideATransactionKeepsEveryLock) {
  in_engine([] {
    Account acct;
    File f(acct);
    ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
    Program p;
    const auto file = p.a.arg();
    p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("F")), A::in(file)});
    p.a.op(OP_RECORDLOCKU, {A::in(file), A::in(p.a.const_string("A"))});
    p.a.op(OP_FILELOCK, {A::in(file)});
    p.a.op(OP_REL_ALL);
    p.a.op(OP_XREL_ALL);
    p.a.op(OP_REL2, {A::in(file), A::in(p.a.const_string("A"))});
    p.a.op(OP_REL1, {A::in(file)});
    p.a.op(OP_FILEUNLOCK, {A::in(file)});
    vdesc outcome{}, fv{};
    ASSERT_EQ(run(acct.folder(), "T", p, {&outcome, &fv}), 0);
    EXPECT_EQ(f.lock_state("A"), LK_READU | 1);
    EXPECT_EQ(held_mode(f.fd()), LK_FX);
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(f.lock_state("A"), 0) << "the transaction's end gives its locks back";
    rel_var(&outcome);
    rel_var(&fv);
  });
}
