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

#include "log_config_support.h"
#include "tx_support.h"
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
