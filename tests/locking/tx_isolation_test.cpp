// Isolation locks: what each level requires of reads and writes, checked
// and taken through TXCheckIsolation as the file statements call it, the
// escalation to one file lock once a file holds the threshold of record
// locks (seen by another process's lock query), the level-0 write check,
// the file locks a transaction records and gives back, and the record
// locks given back or demoted at a nested rollback.
#include <unistd.h>

#include "tx_support.h"


using namespace txtest;

namespace {

constexpr int kRead = 1, kWrite = 2, kDelete = 3;
constexpr uint32_t kTake = 1, kCheck = 0;

int check(File &f, const std::string &key, int op, uint32_t flags) {
  return TXCheckIsolation(f.fd(), static_cast<int32_t>(key.size()),
                          reinterpret_cast<const unsigned char *>(key.data()), op, 0, flags);
}

// Another session on the same engine that answers, for a key it is sent,
// how the record is locked (the lock query's answer word, with the bits of
// "mine" cleared since it never holds a lock itself).
class Observer {
public:
  explicit Observer(const std::string &path) {
    pid_ = velmora::test::start_child([this, path] {
      return velmora::test::as_process([&] {
        File r(path);
        for (int k = ask_.recv(); k > 0; k = ask_.recv()) {
          const std::string id(1, static_cast<char>(k));
          int owner = 0, status = 0;
          answer_.send(DBrecordlocked(r.fd(), str(id), &owner, &status));
        }
        return 0;
      });
    });
  }
  ~Observer() {
    ask_.send(0);
    EXPECT_EQ(velmora::test::wait_exit(pid_), 0);
  }
  // The file-lock mode and record-lock kind another process sees.
  uint32_t sees(char key) {
    ask_.send(key);
    return static_cast<uint32_t>(answer_.recv()) & (LK_FMODE_MASK | LK_KIND_MASK);
  }

private:
  velmora::test::Pipe ask_, answer_;
  pid_t pid_ = 0;
};

const std::map<std::string, std::string> kRecords = {
    {"A", "a"}, {"B", "b"}, {"C", "c"}, {"D", "d"}, {"E", "e"}};

} // namespace

TEST(IsolationLocks, TheFourthReadAtLevelTwoTakesAFileLockOtherSessionsSee) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kRecords);
    File f(path);
    Observer other(path);
    _MAXRLOCK = 3;
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    for (const char *k : {"A", "B", "C"})
      ASSERT_EQ(check(f, k, kRead, kTake), 0) << k;
    EXPECT_EQ(other.sees('A'), LK_READL);
    EXPECT_EQ(other.sees('D'), 0u);
    ASSERT_EQ(check(f, "D", kRead, kTake), 0);
    EXPECT_EQ(other.sees('D'), LK_FS) << "the fourth read took the file lock";
    EXPECT_EQ(other.sees('E'), LK_FS);
    // Every record of the file is now covered, locked or not.
    EXPECT_EQ(check(f, "E", kRead, kCheck), 0);
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(other.sees('D'), 0u) << "the end of the transaction gives the file lock back";
    EXPECT_EQ(other.sees('A'), 0u);
  });
}

TEST(IsolationLocks, EscalationAfterAnUpdateLockIsIntentExclusive) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kRecords);
    File f(path);
    Observer other(path);
    // The diagnostic override stands in for the configured threshold.
    ASSERT_EQ(TXdiag_set_iso2(3), 0);
    _MAXRLOCK = 100;
    ASSERT_EQ(TXbegin(TXM_USER, 3), 0);
    ASSERT_EQ(check(f, "A", kWrite, kTake), 0);
    EXPECT_EQ(other.sees('A'), LK_READU);
    ASSERT_EQ(check(f, "B", kRead, kTake), 0);
    ASSERT_EQ(check(f, "C", kRead, kTake), 0);
    ASSERT_EQ(check(f, "D", kRead, kTake), 0);
    EXPECT_EQ(other.sees('D'), LK_IX);
    // A write once the threshold is reached takes the file exclusively.
    ASSERT_EQ(check(f, "E", kWrite, kTake), 0);
    EXPECT_EQ(other.sees('E') & LK_FMODE_MASK, LK_FX);
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(other.sees('E'), 0u);
    EXPECT_EQ(other.sees('A'), 0u);
  });
}

TEST(IsolationLocks, WhatEachLevelRequires) {
  struct Case {
    int level; // 0: no transaction
    int op;
    const char *lock; // what the session holds before the check: "", "READL", "READU"
    int checked;      // the check's answer
  };
  const Case cases[] = {
      {1, kRead, "", 0},           {2, kRead, "", 40065},   {2, kRead, "READL", 0},
      {3, kRead, "READU", 0},      {1, kWrite, "", 40065},  {1, kWrite, "READL", 40065},
      {2, kDelete, "READU", 0},    {3, kWrite, "READU", 0}, {4, kRead, "READU", 40065},
      {4, kWrite, "READU", 40065}, {2, 9, "", 40065},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " op " + std::to_string(c.op) + " " + c.lock);
    in_engine([&] {
      velmora::test::TempDir dir;
      const std::string path = dir.str() + "/F";
      make_file(path, kRecords);
      File f(path);
      ASSERT_EQ(TXbegin(TXM_USER, static_cast<int16_t>(c.level)), 0);
      const std::string lock = c.lock;
      if (!lock.empty()) {
        int status = 0;
        const int kind = lock == "READU" ? LK_READU : LK_READL;
        KQfree(DBReadLock(f.fd(), str("A"), &status, kind | LK_READ, 0).data);
      }
      EXPECT_EQ(check(f, "A", c.op, kCheck), c.checked);
      if (c.op <= kDelete) {
        // Taking the locks makes the check pass.
        EXPECT_EQ(check(f, "A", c.op, kTake), 0);
        EXPECT_EQ(check(f, "A", c.op, kCheck), 0);
      }
      ASSERT_EQ(TXcommit(TX_active), 0);
    });
  }
}

TEST(IsolationLocks, LevelFourLocksTheWholeFile) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kRecords);
    File f(path);
    Observer other(path);
    ASSERT_EQ(TXbegin(TXM_USER, 4), 0);
    ASSERT_EQ(check(f, "A", kRead, kTake), 0);
    EXPECT_EQ(other.sees('C'), LK_IX);
    EXPECT_EQ(check(f, "C", kRead, kCheck), 0);
    EXPECT_EQ(check(f, "C", kWrite, kCheck), 40065) << "IX without READU on the record";
    ASSERT_EQ(check(f, "C", kWrite, kTake), 0);
    EXPECT_EQ(other.sees('B'), LK_FX);
    EXPECT_EQ(check(f, "B", kDelete, kCheck), 0);
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(other.sees('B'), 0u);
  });
}

TEST(IsolationLocks, TheWriteCheckOutsideTransactions) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kRecords);
    File f(path);
    struct Case {
      int policy;
      int unlocked; // the check of a record the session has not locked
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 40065}}) {
      SCOPED_TRACE(c.policy);
      ASSERT_EQ(TXdiag_set_iso1(c.policy), 0);
      EXPECT_EQ(check(f, "A", kWrite, kTake), c.unlocked) << "outside a transaction locks are only checked";
      int status = 0;
      KQfree(DBReadLock(f.fd(), str("A"), &status, LK_READU | LK_READ, 0).data);
      EXPECT_EQ(check(f, "A", kDelete, kCheck), 0);
      DBrelease(f.fd(), str("A"));
    }
    // Inside a level-0 transaction policy 1 checks as level 1 does.
    ASSERT_EQ(TXdiag_set_iso1(1), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 0), 0);
    EXPECT_EQ(check(f, "B", kWrite, kCheck), 40065);
    EXPECT_EQ(check(f, "B", kWrite, kTake), 0);
    ASSERT_EQ(TXcommit(TX_active), 0);
  });
}

TEST(IsolationLocks, OnlyTheAdministratorOverridesTheLockSettings) {
  in_engine([] {
    ASSERT_EQ(geteuid(), 0u) << "the test runs as the administrator";
    ASSERT_EQ(seteuid(65534), 0);
    EXPECT_EQ(TXdiag_set_iso1(0), -1);
    EXPECT_EQ(TXdiag_set_iso2(1), -1);
    ASSERT_EQ(seteuid(0), 0);
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kRecords);
    File f(path);
    // The refused overrides left the configured write check in force
    // (2 checks always); the administrator's override takes effect.
    ASSERT_EQ(TXdiag_set_iso1(2), 0);
    EXPECT_EQ(check(f, "A", kWrite, kCheck), 40065);
    ASSERT_EQ(TXdiag_set_iso1(0), 0);
    EXPECT_EQ(check(f, "A", kWrite, kCheck), 0);
  });
}

TEST(IsolationLocks, ANestedRollbackGivesAnUpgradedRecordBackToItsSharedLock) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kRecords);
    File f(path);
    Observer other(path);
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    ASSERT_EQ(check(f, "A", kRead, kTake), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    ASSERT_EQ(check(f, "A", kWrite, kTake), 0);
    ASSERT_EQ(check(f, "B", kWrite, kTake), 0);
    EXPECT_EQ(other.sees('A'), LK_READU);
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(other.sees('A'), LK_READL) << "the parent's shared lock is back";
    EXPECT_EQ(other.sees('B'), 0u);
    EXPECT_EQ(check(f, "A", kRead, kCheck), 0);
    // A demotion inside one level keeps a shared lock; a release none.
    ASSERT_EQ(check(f, "C", kWrite, kTake), 0);
    ASSERT_EQ(TXDemoteRecordLock(f.fd(), 1, reinterpret_cast<const unsigned char *>("C"), 1, nullptr), 0);
    EXPECT_EQ(other.sees('C'), LK_READL);
    ASSERT_EQ(TXDemoteRecordLock(f.fd(), 1, reinterpret_cast<const unsigned char *>("C"), 0, nullptr), 0);
    EXPECT_EQ(other.sees('C'), 0u);
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(other.sees('A'), 0u);
  });
}

TEST(IsolationLocks, AKeyNoPartHoldsOrThatBelongsToAnotherPartIsRefused) {
  in_engine([] {
    // Without a partitioning evaluator no part can be found for a key.
    fdesc whole{};
    whole.fd_type = FT_PARTITIONED;
    static int algorithm = 0;
    fdesc part{};
    part.fd_type = 2;
    part.fd_partno = 2;
    part.fd_partalg = &algorithm;
    const auto key = reinterpret_cast<const unsigned char *>("K1");
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    EXPECT_EQ(TXCheckIsolation(&whole, 2, key, kRead, 0, kTake), 909055);
    EXPECT_EQ(TXCheckIsolation(&whole, 2, key, kWrite, 0, kCheck), 909055);
    EXPECT_EQ(TXCheckIsolation(&part, 2, key, kRead, 0, kCheck), 909054);
    EXPECT_EQ(TXCheckIsolation(&part, 2, key, kDelete, 0, kTake), 909054);
    ASSERT_EQ(TXcommit(TX_active), 0);
  });
}
