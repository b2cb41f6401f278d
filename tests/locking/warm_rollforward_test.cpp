// Roll-forward over a real log written by the log daemon: a committed
// transaction whose changes the files lost comes back in full (a nested
// level rolled back inside it stays out), a transaction cut off in its
// apply is taken out in full from its logged before-images, one that never
// reached its apply leaves the files alone; writes outside transactions
// and the checkpoint start are honoured.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>

#include "log_config_support.h"
#include "tx_support.h"
#include "velmora/dbhash.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/rollforward.h"
#include "velmora/service.h"
#include "velmora/fileheader.h"
#include <fcntl.h>

using namespace txtest;
using velmora::lg::ld;

namespace {

std::string home_path() {
  return velmora::ms_home(DBshmseg);
}

// The log configuration of the home (log directory `dir`) with a fresh log
// 1 and the transaction-logging entry of log id 7 naming `file`.
void configure(const std::string &dir, const std::string &file) {
  velmora::test::write_log_config(dir, 1);
  ASSERT_EQ(LG_create_logfile(1, 1 << 20), 0);
  std::ofstream(home_path() + "kqtl.entries", std::ios::binary)
      << "7\tF\xFE\xFE"
         "0\xFE"
      << file << "\n";
}

pid_t start_daemon() {
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("VELMORA_PROCESS_GROUP");
    const std::string prog = std::string(VELMORA_BUILD_DIR) + "/hosts/kqlogd";
    execl(prog.c_str(), prog.c_str(), "-nosync", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

bool wait_active() {
  lg_control *cb = velmora::lg::control();
  for (int i = 0; i < 2000; ++i) {
    if (ld(cb->state) == LG_STATE_ACTIVE) return true;
    usleep(5000);
  }
  return false;
}

void stop_daemon(pid_t pid) {
  EXPECT_EQ(LG_set_request(LG_REQUEST_STOP), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string state(File &f) {
  std::string out;
  for (const char *k : {"A", "B", "C", "D", "E", "X", "Y", "P"})
    out += std::string(k) + "=" + f.on_disk(k) + " ";
  return out;
}

} // namespace

TEST(RollForward, CommittedComeBackInFullAndCutOffAreTakenOutInFull) {
  in_engine(
      [] {
        velmora::test::TempDir dir;
        const std::string path = dir.str() + "/F";
        make_file(path, {{"A", "a0"}, {"B", "b0"}, {"C", "c0"}});
        configure(dir.str() + "/logs", path);
        const pid_t daemon = start_daemon();
        ASSERT_TRUE(wait_active());

        // Each session is a process of its own, killed where it stands.
        auto session = [&](const std::function<int(File &)> &body) {
          velmora::test::Pipe ready;
          const pid_t pid = velmora::test::start_child([&] {
            const int rc = velmora::test::as_process([&] {
              File f(path);
              f.fd()->fd_logid = 7;
              const int r = body(f);
              if (r != 0) return r;
              ready.send(1);
              pause();
              return 0;
            });
            ready.send(0);
            return rc;
          });
          EXPECT_EQ(ready.recv(), 1);
          kill(pid, SIGKILL);
          velmora::test::wait_exit(pid);
        };
        session([](File &f) {
          // Outside a transaction.
          if (f.write("P", "p") != 0) return 2;
          // Committed: A, B, C changed; a nested level rolled back (X), a
          // nested level committed (Y).
          if (TXbegin(TXM_USER, 1) != 0) return 3;
          f.write("A", "a1");
          f.erase("B");
          f.write("C", "c1");
          TXbegin(TXM_USER, 1);
          f.write("X", "x");
          if (TXrollback(TX_active) != 0) return 4;
          TXbegin(TXM_USER, 1);
          f.write("Y", "y");
          if (TXcommit(TX_active) != 0 || TXcommit(TX_active) != 0) return 5;
          // Never applied: killed before its commit.
          TXbegin(TXM_USER, 1);
          f.write("E", "e");
          return 0;
        });
        session([](File &f) {
          // Cut off: the apply refuses its third record (D) after A and C
          // were changed, and the process dies before its rollback.
          TXbegin(TXM_USER, 1);
          f.write("A", "a2");
          f.erase("C");
          f.write("D", "d2");
          TXdiag_set_failcode(KQMSG_TX_APPLY_REFUSED);
          TXdiag_set_failcount(3);
          if (fatal_of([] { TXcommit(TX_active); }) != KQMSG_FATAL_AFTER_WARNING) return 6;
          return 0;
        });
        stop_daemon(daemon);

        {
          File f(path);
          EXPECT_EQ(state(f), "A=a2 B=<missing> C=<missing> D=<missing> E=<missing> X=<missing> Y=y P=p ")
              << "the cut-off transaction changed A and C";
          // The files lose what the committed transaction and the plain
          // write did, as a machine crash may lose pages.
          int status = 0;
          EXPECT_EQ(DBwrite_type(f.fd(), str("B"), str("b0"), STR{0, nullptr}, 0, &status), 0);
          EXPECT_EQ(DBdelete_type(f.fd(), str("Y"), STR{0, nullptr}, 0), 0);
          EXPECT_EQ(DBdelete_type(f.fd(), str("P"), STR{0, nullptr}, 0), 0);
        }
        rollforward_report r{};
        EXPECT_EQ(TXrollforward(0, &r), 0);
        EXPECT_EQ(r.first_log, 1);
        EXPECT_EQ(r.last_log, 1);
        EXPECT_EQ(r.plain, 1);
        EXPECT_EQ(r.committed, 1);
        EXPECT_EQ(r.undone, 1);
        EXPECT_EQ(r.unfinished, 1);
        EXPECT_EQ(r.failures, 0);
        EXPECT_EQ(r.missing_files, 0);
        File f(path);
        EXPECT_EQ(state(f), "A=a1 B=<missing> C=c1 D=<missing> E=<missing> X=<missing> Y=y P=p ");
        // A second run finds nothing left to change.
        EXPECT_EQ(TXrollforward(0, &r), 0);
        EXPECT_EQ(state(f), "A=a1 B=<missing> C=c1 D=<missing> E=<missing> X=<missing> Y=y P=p ");
      },
      "TXMODE 1\n");
}

// The walk starts at the lowest checkpoint log of the logged files, and a
// finished walk moves the checkpoint past the logs it read; a log id
// without a file is counted, not fatal.
TEST(RollForward, StartsAtTheCheckpointAndCountsMissingFiles) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {});
    configure(dir.str() + "/logs", path);
    ASSERT_EQ(LG_create_logfile(2, 4096), 0);
    ASSERT_EQ(LG_create_logfile(3, 4096), 0);
    rollforward_report r{};
    EXPECT_EQ(TXrollforward(0, &r), 0);
    EXPECT_EQ(r.first_log, 1) << "a file without a checkpoint asks for the first log";
    EXPECT_EQ(r.last_log, 3);
    {
      File f(path);
      int status = 0;
      ASSERT_TRUE(f.ok());
      // Header word 288: the checkpoint log.
      const int h = ::open(path.c_str(), O_WRONLY);
      const unsigned char two[4] = {2, 0, 0, 0};
      ASSERT_EQ(pwrite(h, two, 4, 288), 4);
      ::close(h);
      EXPECT_EQ(DBget_fil_chkp(f.fd(), &status), 2);
    }
    EXPECT_EQ(TXrollforward(0, &r), 0);
    EXPECT_EQ(r.first_log, 2);
    std::ofstream(home_path() + "kqtl.entries", std::ios::app) << "9\tG\xFE\xFE"
                                                                  "0\xFE"
                                                               << dir.str() << "/nothing\n";
    EXPECT_EQ(TXrollforward(0, &r), 0);
    EXPECT_EQ(r.missing_files, 1);
    EXPECT_EQ(r.first_log, 4) << "a finished roll-forward moved the checkpoint past the last log";
    EXPECT_EQ(r.last_log, 0);
  });
}

// Records the walk has nothing to do with are counted and passed over and
// the rest of the log is still replayed; a record whose text cannot be read
// is counted and passed over too, the chain of the log going on past it (a
// writer killed while it streamed a record leaves one such record).
TEST(RollForward, CountsTheRecordsItCannotReadOrPassesOver) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {});
    configure(dir.str() + "/logs", path);
    const pid_t daemon = start_daemon();
    ASSERT_TRUE(wait_active());
    struct Passed {
      int op;
      int32_t txn;
      const char *key, *data;
    };
    const Passed passed[] = {
        {99, 0, "K", "v"},                   // a kind the walk does not know
        {TXLOG_COMMIT, 42, "", ""},          // a transaction that began before the walk
        {TXLOG_ROLLBACK, 43, "", ""},        // as TXLOG_COMMIT
        {LG_OP_STRUCTURE, 0, "", "ab"},      // a structure change too short for its code
        {LG_OP_WRITE, 44, "K", "v"},         // a change outside a transaction naming one
    };
    for (const Passed &p : passed)
      EXPECT_EQ(LG_log_txn(str(p.key), str(p.data), 7, p.op, p.txn, p.txn), 0) << p.op;
    EXPECT_EQ(LG_log_txn(str("P"), str("p"), 7, LG_OP_WRITE, 0, 0), 0);
    const unsigned char garbage[] = "no fields at all";
    EXPECT_EQ(LG_log_write(garbage, sizeof garbage - 1, 1, 0, LG_OP_WRITE), 0);
    EXPECT_EQ(LG_log_txn(str("Q"), str("q"), 7, LG_OP_WRITE, 0, 0), 0);
    stop_daemon(daemon);

    rollforward_report r{};
    EXPECT_EQ(TXrollforward(0, &r), 0);
    EXPECT_EQ(r.unreadable, 1);
    EXPECT_EQ(r.skipped, static_cast<int32_t>(std::size(passed)));
    EXPECT_EQ(r.records, static_cast<int32_t>(std::size(passed)) + 2);
    EXPECT_EQ(r.plain, 2);
    File f(path);
    EXPECT_EQ(f.on_disk("P"), "p");
    EXPECT_EQ(f.on_disk("Q"), "q") << "the walk goes on past the unreadable record";
  });
}

namespace {

// Whether the file's bytes hold the text (a value written into a group).
bool file_holds(const std::string &path, const std::string &text) {
  return velmora::test::TempDir::read(path).find(text) != std::string::npos;
}

// Waits until the process has slept in the kernel for a stretch of 300 ms:
// it waits in a request, not on its way to it.
bool settled(pid_t pid) {
  for (int tries = 0; tries < 100; ++tries) {
    bool still = true;
    for (int i = 0; i < 6 && still; ++i) {
      still = velmora::test::asleep(pid, 0);
      usleep(50 * 1000);
    }
    if (still) return true;
  }
  return false;
}

// A session in a process of its own on the logged file: runs body, tells
// done with its result.
pid_t session_of(const std::string &path, const velmora::test::Pipe &done, const std::function<int(File &)> &body) {
  return velmora::test::start_child([&] {
    return velmora::test::as_process([&] {
      File f(path);
      f.fd()->fd_logid = 7;
      const int r = body(f);
      done.send(r);
      return r;
    });
  });
}

// Holds the log-buffer lock until released or destroyed.
struct LogBufferHeld {
  bool held = true;
  LogBufferHeld() { LG_logbuf_lock(); }
  ~LogBufferHeld() { release(); }
  void release() {
    if (held) LG_logbuf_unlock();
    held = false;
  }
};

// The race the log order must not lose: `first` changes a record and is
// stopped while its log record waits for the log-buffer lock, held here
// (`started`, when given, runs here once the first session is on its way);
// then `second` changes the record, and `first` goes on after a while.
// The lock is taken at once, or, when `applied` is given, once the file
// shows that text and the first session has stopped (at the gate the test
// holds for it), after which `open_gate` lets it on. Both changes are
// acknowledged; the file holds what reached it last, and so must the
// roll-forward.
void two_changes(const std::string &path, const std::function<int(File &)> &first, const std::function<void()> &started,
                 const std::string &applied, const std::function<void()> &open_gate,
                 const std::function<int(File &)> &second) {
  velmora::test::Pipe first_done, second_done;
  std::optional<LogBufferHeld> held;
  if (!open_gate) held.emplace();
  const pid_t a = session_of(path, first_done, first);
  if (started) started();
  ASSERT_TRUE(velmora::test::eventually([&] { return file_holds(path, applied); }));
  if (open_gate) {
    ASSERT_TRUE(settled(a));
    held.emplace();
    open_gate();
  }
  // The first session waits for the log.
  ASSERT_TRUE(settled(a));
  kill(a, SIGSTOP);
  held->release();
  const pid_t b = session_of(path, second_done, second);
  // The second change waits for the first session as long as that one
  // still holds what orders the two; it goes on once the first does.
  usleep(1500 * 1000);
  kill(a, SIGCONT);
  EXPECT_EQ(first_done.recv(), 0);
  EXPECT_EQ(second_done.recv(), 0);
  velmora::test::wait_exit(a);
  velmora::test::wait_exit(b);
}

} // namespace

// Two writers of one record outside transactions, the first stopped while
// its log record waits: each write appends its record while it still holds
// the record's group, so the second write's record follows the first's and
// the roll-forward, replaying in log order, keeps the second value, which
// the file holds. A variant: a plain write of a record that a transaction
// has just committed, while the transaction's commit record waits; the
// commit record is appended while the transaction still holds the record's
// lock, so the plain write (waiting for that lock) is logged after it.
TEST(RollForward, TheLaterOfTwoChangesOfARecordSurvivesInLogOrder) {
  in_engine(
      [] {
        velmora::test::TempDir dir;
        const std::string path = dir.str() + "/F";
        make_file(path, {{"K", "k0"}, {"J", "j0"}});
        configure(dir.str() + "/logs", path);
        const pid_t daemon = start_daemon();
        ASSERT_TRUE(wait_active());

        two_changes(
            path, [](File &f) { return f.write("K", "first-value"); }, nullptr, "first-value", nullptr,
            [](File &f) { return f.write("K", "second-value"); });
        {
          File f(path);
          EXPECT_EQ(f.on_disk("K"), "second-value");
        }

        // The transaction locks J and Z (reading their before-images),
        // writes both and commits; Z's group is held here from then on, so
        // the apply stops after J until the gate opens.
        File here(path);
        auto group_of = [&](const std::string &k) {
          return DBhash(here.fd(), velmora::storage::hash_routine(here.fd()->fd_type)(
                                       static_cast<int>(k.size()), reinterpret_cast<const unsigned char *>(k.data())));
        };
        std::string z = "Z";
        for (int i = 0; group_of(z) == group_of("J"); ++i)
          z = "Z" + std::to_string(i);
        const int64_t gate = group_of(z);
        // No thread of this process runs while the sessions are forked: a
        // child forked beside a running thread can inherit a lock that
        // thread held and wait for it for ever.
        velmora::test::Pipe locked, go;
        auto close_gate = [&] {
          // The gate closes once the transaction holds both locks.
          if (locked.recv() != 1) return;
          DBwsemp(here.fd(), gate, str(""), 1);
          go.send(1);
        };
        two_changes(
            path,
            [&](File &f) {
              if (TXbegin(TXM_USER, 1) != 0) return 1;
              for (const std::string &k : {std::string("J"), z}) {
                int st = 0;
                STR r = DBReadLock(f.fd(), str(k), &st, LK_READU | LK_READ, 1);
                KQfree(r.data);
              }
              locked.send(1);
              if (go.recv() != 1) return 3;
              f.write("J", "from-the-transaction");
              f.write(z, "after-the-gate");
              return TXcommit(TX_active) == 0 ? 0 : 2;
            },
            close_gate, "from-the-transaction", [&] { DBwsemv(here.fd(), gate); },
            [](File &f) { return f.write("J", "plain-after-it"); });
        EXPECT_EQ(here.on_disk("J"), "plain-after-it");
        stop_daemon(daemon);

        rollforward_report r{};
        EXPECT_EQ(TXrollforward(0, &r), 0);
        EXPECT_EQ(r.failures, 0);
        EXPECT_EQ(here.on_disk("K"), "second-value") << "the later write of K";
        EXPECT_EQ(here.on_disk("J"), "plain-after-it") << "the plain write after the commit";
      },
      "TXMODE 1\n");
}
