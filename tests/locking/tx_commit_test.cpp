// The outermost commit: a failure part way through the apply and its undo,
// writes arriving while the cache is applied, a second process that reads
// the file while a transaction runs and after it commits, and the
// transaction log after a kill -9 at each step of a logged commit.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "../../storage/storage_internal.h"
#include "log_tap.h"
#include "tx_support.h"
#include "velmora/kqconfig.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/overflow.h"
#include "velmora/le_coding.h"
#include "velmora/replication.h"
#include "velmora/service.h"

extern "C" int AK_update;

using namespace txtest;

namespace {

const std::map<std::string, std::string> kBefore = {{"A", "a0"}, {"B", "b0"}};

// Writes A, deletes B, creates C and D: in key order the applied records
// are A, B, C, D.
void four_updates(File &f) {
  ASSERT_EQ(f.write("A", "a1"), 0);
  ASSERT_EQ(f.erase("B"), 0);
  ASSERT_EQ(f.write("C", "c1"), 0);
  ASSERT_EQ(f.write("D", "d1"), 0);
}

std::string state(File &f) {
  std::string out;
  for (const char *k : {"A", "B", "C", "D"})
    out += std::string(k) + "=" + f.on_disk(k) + " ";
  return out;
}

} // namespace

TEST(TransactionCommit, FailureAtTheThirdApplyIsUndoneByTheRollback) {
  struct Case {
    const char *what;
    int cache_limit; // -1: the configured one
  };
  for (const Case c : {Case{"records in memory", -1}, Case{"records spilled to the disk cache file", 10}}) {
    SCOPED_TRACE(c.what);
    in_engine([&] {
      velmora::test::TempDir dir;
      const std::string path = dir.str() + "/F";
      make_file(path, kBefore);
      File f(path);
      TXdiag_set_begin(c.cache_limit < 0 ? 1 << 20 : c.cache_limit);
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      transaction_record *t = TX_active;
      four_updates(f);
      EXPECT_EQ(t->disk != nullptr, c.cache_limit >= 0);
      // The typed writer refuses the third record.
      TXdiag_set_failcode(KQMSG_TX_APPLY_REFUSED);
      TXdiag_set_failcount(3);
      EXPECT_EQ(fatal_of([&] { TXcommit(t); }), KQMSG_FATAL_AFTER_WARNING);
      ASSERT_EQ(TX_active, t) << "a failed commit ended the transaction";
      EXPECT_EQ(t->applied, 3);
      EXPECT_EQ(state(f), "A=a1 B=<missing> C=<missing> D=<missing> ");
      TXdiag_reset();
      EXPECT_EQ(TXrollback(t), 0);
      EXPECT_EQ(TX_active, nullptr);
      EXPECT_EQ(state(f), "A=a0 B=b0 C=<missing> D=<missing> ");
    });
  }
}

TEST(TransactionCommit, ARecordTheUndoCannotPutBackFailsTheRollback) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kBefore);
    File f(path);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    four_updates(f);
    TXdiag_set_failcode(KQMSG_TX_APPLY_REFUSED);
    TXdiag_set_failcount(4);
    EXPECT_EQ(fatal_of([] { TXcommit(TX_active); }), KQMSG_FATAL_AFTER_WARNING);
    EXPECT_EQ(state(f), "A=a1 B=<missing> C=c1 D=<missing> ");
    // The first restore (A) is refused; the others still run, the
    // transaction ends, and the rollback reports the failure.
    TXdiag_set_failcode2(KQMSG_TX_UNDO_REFUSED);
    TXdiag_set_failcount2(1);
    EXPECT_EQ(fatal_of([] { TXrollback(TX_active); }), KQMSG_TX_UNDO_REFUSED);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(state(f), "A=a1 B=b0 C=<missing> D=<missing> ");
  });
}

TEST(TransactionCommit, AWriteWhileTheCacheIsAppliedFailsInsteadOfBeingDropped) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kBefore);
    File f(path);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("A", "a1"), 0);
    // As a trigger run by the apply would find it.
    TX_active->top->flags |= TXF_COMMITTING;
    EXPECT_EQ(fatal_of([&] { f.write("N", "n1"); }), KQMSG_TX_WRITE_IN_COMMIT);
    EXPECT_EQ(fatal_of([&] { f.erase("B"); }), KQMSG_TX_DELETE_IN_COMMIT);
    TX_active->top->flags &= ~TXF_COMMITTING;
    EXPECT_EQ(f.read("N"), "<missing>");
    EXPECT_EQ(f.read("B"), "b0");
    EXPECT_EQ(f.on_disk("N"), "<missing>");
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(state(f), "A=a1 B=b0 C=<missing> D=<missing> ");
  });
}

TEST(TransactionCommit, AReaderOutsideSeesNothingUntilTheCommitAndThenEverything) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kBefore);
    velmora::test::Pipe ask, answer;
    // The reader is a session of its own, started before any transaction.
    const pid_t reader = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        File r(path);
        if (!r.ok()) return 1;
        while (ask.recv() == 1) {
          const std::string seen = r.read("A") + "," + r.read("B") + "," + r.read("C");
          answer.send(seen == "a0,b0,<missing>" ? 0 : seen == "a1,<missing>,c1" ? 1 : 2);
        }
        return 0;
      });
    });
    File f(path);
    TXdiag_set_begin(40); // part of the cache on disk
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("A", "a1"), 0);
    ASSERT_EQ(f.erase("B"), 0);
    ASSERT_EQ(f.write("C", "c-first"), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("C", "c1"), 0);
    ASSERT_EQ(TXcommit(TX_active), 0);
    ask.send(1);
    EXPECT_EQ(answer.recv(), 0) << "the reader saw uncommitted data";
    ASSERT_EQ(TXcommit(TX_active), 0);
    ask.send(1);
    EXPECT_EQ(answer.recv(), 1) << "the reader does not see the whole commit";
    ask.send(0);
    EXPECT_EQ(velmora::test::wait_exit(reader), 0);
  });
}

TEST(TransactionCommit, TheLogAfterAKillAtEachStepOfALoggedCommit) {
  // refuse_at: the apply refuses its n-th record (0: none); rollback: the
  // session rolls back before it is killed.
  struct Case {
    const char *what;
    bool commit;
    int refuse_at;
    bool rollback;
    std::vector<int> ops; // the log operations, in order
    const char *files;
  };
  const Case cases[] = {
      {"killed before the commit", false, 0, false, {5, 11, 8, 11, 9, 15, 8}, "A=a0 B=b0 C=<missing> D=<missing> "},
      {"killed after the prepare, nothing applied",
       true,
       1,
       false,
       {5, 11, 8, 11, 9, 15, 8, 12},
       "A=a0 B=b0 C=<missing> D=<missing> "},
      {"killed after the first record was applied",
       true,
       2,
       false,
       {5, 11, 8, 11, 9, 15, 8, 12},
       "A=a1 B=b0 C=<missing> D=<missing> "},
      {"killed after the commit", true, 0, false, {5, 11, 8, 11, 9, 15, 8, 12, 6}, "A=a1 B=<missing> C=c1 D=<missing> "},
      {"killed after a failed commit was rolled back",
       true,
       2,
       true,
       {5, 11, 8, 11, 9, 15, 8, 12, 7},
       "A=a0 B=b0 C=<missing> D=<missing> "},
      {"killed after a rollback", false, 0, true, {5, 11, 8, 11, 9, 15, 8, 7}, "A=a0 B=b0 C=<missing> D=<missing> "},
  };
  in_engine(
      [&] {
        for (const Case &c : cases) {
          SCOPED_TRACE(c.what);
          velmora::test::TempDir dir;
          const std::string path = dir.str() + "/F";
          make_file(path, kBefore);
          velmora::test::LogTap tap;
          velmora::test::Pipe ready;
          const pid_t session = velmora::test::start_child([&] {
            return velmora::test::as_process([&] {
              File f(path);
              f.fd()->fd_logid = 7; // a logged file
              if (TXbegin(TXM_USER, 1) != 0) return 1;
              const int n = TX_active->number;
              if (f.write("A", "a1") != 0 || f.erase("B") != 0 || f.write("C", "c1") != 0) return 2;
              if (c.commit) {
                if (c.refuse_at != 0) {
                  TXdiag_set_failcode(KQMSG_TX_APPLY_REFUSED);
                  TXdiag_set_failcount(c.refuse_at);
                }
                if (fatal_of([] { TXcommit(TX_active); }) !=
                    (c.refuse_at != 0 ? KQMSG_FATAL_AFTER_WARNING : 0))
                  return 3;
                TXdiag_reset();
              }
              if (c.rollback && TXrollback(TX_active) != 0) return 4;
              ready.send(n);
              pause();
              return 0;
            });
          });
          const int number = ready.recv();
          ASSERT_GT(number, 0);
          kill(session, SIGKILL);
          EXPECT_EQ(velmora::test::wait_exit(session), 128 + SIGKILL);
          std::vector<int> ops;
          std::string updates;
          for (const auto &r : tap.records()) {
            ops.push_back(r.op);
            if (r.op == TXLOG_WRITE || r.op == TXLOG_DELETE) updates += r.key + "=" + r.data + " ";
            EXPECT_EQ(r.transaction, std::to_string(number)) << "op " << r.op;
            if (r.op == TXLOG_WRITE || r.op == TXLOG_DELETE) {
              EXPECT_EQ(r.logid, 7);
            }
          }
          EXPECT_EQ(ops, c.ops);
          EXPECT_EQ(updates, "A=a1 B= C=c1 ");
          File f(path);
          EXPECT_EQ(state(f), c.files);
        }
      },
      "TXMODE 1\n");
}

TEST(TransactionCommit, RecordLocksTakenInsideAreKeptUntilTheTransactionEnds) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}, {"B", "b0"}, {"C", "c0"}});
    velmora::test::Pipe ask, answer;
    // Another session tries an update lock without waiting: 1 when it got
    // it (and gives it back), 0 when the record is locked.
    const pid_t other = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        File r(path);
        for (int k = ask.recv(); k > 0; k = ask.recv()) {
          const std::string id(1, static_cast<char>('A' + k - 1));
          int status = 0;
          STR rec = DBReadLock(r.fd(), str(id), &status, LK_READU | LK_READ, 0);
          KQfree(rec.data);
          const bool got = status != 3;
          if (got) DBrelease(r.fd(), str(id));
          answer.send(got ? 1 : 0);
        }
        return 0;
      });
    });
    auto free_for_other = [&](char id) {
      ask.send(id - 'A' + 1);
      return answer.recv() == 1;
    };
    File f(path);
    int status = 0;
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    KQfree(DBReadLock(f.fd(), str("A"), &status, LK_READU | LK_READ, 0).data);
    ASSERT_EQ(f.write("B", "b1"), 0);
    EXPECT_TRUE(free_for_other('B')) << "a cached write took a lock";
    // A locked read of a record the transaction wrote is served by the
    // cache and takes the lock it asks for.
    STR b = DBReadLock(f.fd(), str("B"), &status, LK_READU | LK_READ, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.length), "b1");
    KQfree(b.data);
    EXPECT_FALSE(free_for_other('B'));
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    KQfree(DBReadLock(f.fd(), str("C"), &status, LK_READU | LK_READ, 0).data);
    EXPECT_FALSE(free_for_other('C'));
    // The child's rollback gives back the lock it took, not the parent's.
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_TRUE(free_for_other('C'));
    EXPECT_FALSE(free_for_other('A'));
    ASSERT_EQ(TXcommit(TX_active), 0);
    // The commit gives back the locks of the transaction and those its
    // apply took.
    EXPECT_TRUE(free_for_other('A'));
    EXPECT_TRUE(free_for_other('B'));
    EXPECT_EQ(f.on_disk("B"), "b1");
    ask.send(0);
    EXPECT_EQ(velmora::test::wait_exit(other), 0);
  });
}

TEST(TransactionCommit, ErrorRecoverySurvivesARollbackThatFails) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kBefore);
    File f(path);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    four_updates(f);
    TXdiag_set_failcode(KQMSG_TX_APPLY_REFUSED);
    TXdiag_set_failcount(3);
    EXPECT_EQ(fatal_of([] { TXcommit(TX_active); }), KQMSG_FATAL_AFTER_WARNING);
    TXdiag_set_failcode2(KQMSG_TX_UNDO_REFUSED);
    TXdiag_set_failcount2(2); // B cannot be put back
    EXPECT_EQ(fatal_of([] { TXErrorRecovery(TX_active); }), 0);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(state(f), "A=a0 B=<missing> C=<missing> D=<missing> ");
  });
}

TEST(TransactionCommit, LoggedTransactionsWarnOnceForAFileThatIsNotLogged) {
  in_engine(
      [] {
        velmora::test::TempDir dir;
        make_file(dir.str() + "/F", {});
        make_file(dir.str() + "/G", {});
        velmora::test::LogTap tap;
        File f(dir.str() + "/F"), g(dir.str() + "/G");
        ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
        EXPECT_TRUE(TX_active->flags & TXF_LOGGED);
        EXPECT_FALSE(TX_active->flags & TXF_UNLOGGED_WARNED);
        ASSERT_EQ(f.write("A", "a"), 0);
        EXPECT_EQ(last_msgno(), KQMSG_TX_NOT_LOGGED);
        EXPECT_TRUE(TX_active->flags & TXF_UNLOGGED_WARNED);
        const int outer = TX_active->number;
        ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
        const int inner = TX_active->number;
        ASSERT_EQ(g.write("B", "b"), 0);
        ASSERT_EQ(TXcommit(TX_active), 0);
        ASSERT_EQ(TXcommit(TX_active), 0);
        EXPECT_EQ(f.on_disk("A"), "a");
        EXPECT_EQ(g.on_disk("B"), "b");
        std::string log;
        for (const auto &r : tap.records())
          log += std::to_string(r.op) + ":" + r.transaction + ":" + r.data + " ";
        // The nested begin names its parent; each record carries its own
        // transaction's number.
        const std::string o = std::to_string(outer), i = std::to_string(inner);
        EXPECT_EQ(log, "5:" + o + ": 5:" + i + ":" + o + " 6:" + i + ": 12:" + o + ": 6:" + o + ": ");
      },
      "TXMODE 1\n");
}

TEST(TransactionCommit, ARollbackAfterTheWholeCacheWasAppliedLogsACommit) {
  in_engine(
      [] {
        velmora::test::TempDir dir;
        const std::string path = dir.str() + "/F";
        make_file(path, kBefore);
        velmora::test::LogTap tap;
        File f(path);
        f.fd()->fd_logid = 7;
        TXdiag_set_begin(1); // the records go to the disk cache file
        // The clean-up after the apply is the last step that reads the disk
        // cache file: a record that does not unpack there fails the commit
        // after the whole cache was applied.
        bool reached = false;
        for (int count = 1; count < 40 && !reached; ++count) {
          tap.clear();
          ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
          transaction_record *t = TX_active;
          ASSERT_EQ(f.write("A", "a1"), 0);
          ASSERT_EQ(f.erase("B"), 0);
          TXdiag_set_failcode(KQMSG_TX_UNPACK);
          TXdiag_set_failcount(count);
          const int rc = fatal_of([&] { TXcommit(t); });
          TXdiag_reset();
          TXdiag_set_begin(1);
          if (rc == 0) break;
          reached = (t->flags & TXF_APPLIED) != 0;
          ASSERT_EQ(TXrollback(t), 0);
          std::vector<int> ops;
          for (const auto &r : tap.records())
            ops.push_back(r.op);
          ASSERT_FALSE(ops.empty());
          EXPECT_EQ(ops.back(), reached ? TXLOG_COMMIT : TXLOG_ROLLBACK) << "fired at pass " << count;
          EXPECT_EQ(state(f), reached ? "A=a1 B=<missing> C=<missing> D=<missing> "
                                      : "A=a0 B=b0 C=<missing> D=<missing> ")
              << "fired at pass " << count;
        }
        EXPECT_TRUE(reached) << "no pass failed after the apply";
      },
      "TXMODE 1\n");
}

TEST(TransactionCommit, ACommitFailingBeforeItsFirstApplyLeavesNoUpdateSwitchBehind) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kBefore);
    File f(path);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    four_updates(f);
    TX_active->files.front()->tree.at("C")->flags &= ~TXE_MISSING; // its before-image is read again
    TXdiag_set_failcode(KQMSG_TX_PREIMAGE_CHECK);
    TXdiag_set_failcount(1);
    EXPECT_EQ(fatal_of([] { TXcommit(TX_active); }), KQMSG_FATAL_AFTER_WARNING);
    EXPECT_EQ(TX_active->applied, 0);
    EXPECT_EQ(AK_update, 1);
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(AK_update, 0);
    EXPECT_EQ(state(f), "A=a0 B=b0 C=<missing> D=<missing> ");
  });
}

TEST(TransactionCommit, ReplicatedFilesAreReportedWhenTheApplyStartsEndsAndIsUndone) {
  in_engine([] {
    velmora::test::TempDir dir;
    make_file(dir.str() + "/F", kBefore);
    make_file(dir.str() + "/G", {});
    make_file(dir.str() + "/H", {});
    File f(dir.str() + "/F"), g(dir.str() + "/G"), h(dir.str() + "/H");
    velmora::ms_set_config_word(DBshmseg, KQC_QDRMODE, 1); // replication on
    velmora::ms_set_word(DBshmseg, MS_REPL_STATE, 1);      // and ready
    f.fd()->fd_replflags |= 0x10000000u;
    f.fd()->fd_replid = 31;
    g.fd()->fd_replflags |= 0x10000000u;
    g.fd()->fd_replid = 32;
    // What reached the replication ring: a transaction boundary as
    // "phase:list", a record written as "w<file>.<tx>:<key>".
    auto phases = [&] {
      std::string out;
      unsigned char rec[QDR_RECORD_MAX];
      while (QDRread_data(rec) == 1) {
        const auto op = velmora::load_le16(rec + QDR_OP);
        const auto n = velmora::load_le32(rec + QDR_COUNT);
        const std::string text(reinterpret_cast<const char *>(rec + QDR_DATA), n);
        if (op == QDR_OP_WRITE)
          out += "w" + std::to_string(velmora::load_le32(rec + QDR_FILE)) + "." +
                 std::to_string(velmora::load_le32(rec + QDR_TXNO) != 0) + ":" + text + " ";
        else
          out += std::to_string(op) + ":" + text + " ";
      }
      return out;
    };
    // Without a replicated file no phase is reported.
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(h.write("X", "x"), 0);
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(phases(), "");
    // Two replicated files, the one attached last first.
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("A", "a1"), 0);
    ASSERT_EQ(h.write("Y", "y"), 0);
    ASSERT_EQ(g.write("B", "b1"), 0);
    ASSERT_EQ(TXcommit(TX_active), 0);
    // The apply's writes stand between the prepared and committed records.
    EXPECT_EQ(phases(), "1:32\xFE"
                        "31 w32.1:B w31.1:A 2:32\xFE"
                        "31 ");
    // An apply that fails is reported undone, once.
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("A", "a2"), 0);
    ASSERT_EQ(f.write("C", "c2"), 0);
    TXdiag_set_failcode(KQMSG_TX_APPLY_REFUSED);
    TXdiag_set_failcount(2);
    EXPECT_EQ(fatal_of([] { TXcommit(TX_active); }), KQMSG_FATAL_AFTER_WARNING);
    TXdiag_reset();
    ASSERT_EQ(TXrollback(TX_active), 0);
    // The undo reported once, then its putting back of A and removal of C.
    EXPECT_EQ(phases(), "1:31 w31.1:A 3:31 w31.1:A 5:C ");
    EXPECT_EQ(f.on_disk("A"), "a1");
    EXPECT_EQ(phases(), "");
  }, "QDRMODE 1\nQDRBLKS 10\n"); // a replication ring of the least size
}

// A session killed with SIGKILL while its commit applies the cache: the
// first two records (A written, B deleted) are in the file under the
// session's update locks, the third (C, a large record) is cut off while
// it takes its overflow buffers. A locked read by another session waits for
// the dead session's locks and must then find the file as it was before
// the transaction, not half of it.
TEST(TransactionCommit, ASessionKilledInItsApplyLeavesLockedReadersNoHalfTransaction) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, kBefore, 18);
    velmora::test::LogTap tap; // the crash-test point logs the buffer take
    const pid_t session = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        File f(path);
        if (TXbegin(TXM_USER, 1) != 0) return 1;
        if (f.write("A", "a1") != 0 || f.erase("B") != 0 || f.write("C", std::string(6000, 'c')) != 0) return 2;
        velmora::storage::crash_point_seam() = [](int) { raise(SIGKILL); };
        DBtest = 22; // the buffer take of C's apply
        TXcommit(TX_active);
        return 3; // never gets here
      });
    });
    ASSERT_EQ(velmora::test::wait_exit(session), 128 + SIGKILL);
    const pid_t reader = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        File f(path);
        int wrong = 0;
        for (const auto &[k, v] : std::map<std::string, std::string>{{"A", "a0"}, {"B", "b0"}, {"C", ""}}) {
          int status = 0;
          STR r = DBReadLock(f.fd(), str(k), &status, LK_READU | LK_READ, 1);
          const std::string got = (status & 1) ? "" : std::string(reinterpret_cast<char *>(r.data), r.length);
          KQfree(r.data);
          DBrelease(f.fd(), str(k));
          if (got != v) {
            std::fprintf(stderr, "%s: %s\n", k.c_str(), got.substr(0, 10).c_str());
            ++wrong;
          }
        }
        return wrong;
      });
    });
    EXPECT_EQ(velmora::test::wait_exit(reader), 0) << "records that a locked read found half committed";
  });
}

TEST(TransactionCommit, TheRecordsOfEachGroupReachTheFileWhole) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    std::map<std::string, std::string> want;
    for (int i = 0; i < 12; ++i) want["E" + std::to_string(i)] = std::string(20, 'e');
    make_file(path, want);
    File f(path);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    auto put = [&](const std::string &k, const std::string &v) {
      ASSERT_EQ(f.write(k, v), 0);
      want[k] = v;
    };
    // New records of every size, past what the groups' first blocks hold;
    // existing records grown and shrunk; a record larger than a group; a
    // deleted record among them.
    for (int i = 0; i < 60; ++i)
      put("N" + std::to_string(i), std::string(10 + i % 50, static_cast<char>('a' + i % 26)));
    for (int i = 0; i < 12; i += 3) put("E" + std::to_string(i), std::string(200, 'g'));
    for (int i = 1; i < 12; i += 3) put("E" + std::to_string(i), "s");
    put("L", std::string(5000, 'l'));
    ASSERT_EQ(f.erase("E2"), 0);
    want.erase("E2");
    ASSERT_EQ(TXcommit(TX_active), 0);
    for (const auto &[k, v] : want) EXPECT_EQ(f.on_disk(k), v) << k;
    EXPECT_EQ(f.on_disk("E2"), "<missing>");
  });
}
