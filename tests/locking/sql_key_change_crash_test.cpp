// The crash test of key-changing SQL UPDATEs: a session renames the rows
// of the SQL table ORDERS one at a time (UPDATE ORDERS SET @ID = 'R<n>.<g+1>'
// WHERE @ID = 'R<n>.<g>', each in a logged transaction of its own, the
// change deleting the old row and inserting the new one) and is killed
// outright with the log daemon at a random moment; the roll-forward runs on
// a fresh installation, as after a machine's restart. After each cycle
// every row is under exactly one key, never both its old and new key, never
// neither, and no rename whose commit returned to the session is lost.
// VELMORA_CRASH_CYCLES sets the number of cycles (default below) and
// VELMORA_CRASH_SEED the random seed (default: a fresh one, printed).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crash_cycles.h"
#include "../query_statement/statement_cursor.h"
#include "attached_engine.h"
#include "forked_process.h"
#include "log_config_support.h"
#include "query_account.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/rollforward.h"
#include "velmora/sql_execute.h"
#include "velmora/tx.h"

using namespace qtest;

namespace {

using velmora::lg::ld;

constexpr int kLogId = 9;
constexpr uint32_t kLogSize = 16u << 20;
constexpr const char *kConfig = "TXMODE 1\n";
constexpr int kRows = 12;
// The log id of a hashed file is its header's word at this offset.
constexpr off_t kLogIdOffset = 276;

// Cycle results a child reports as its exit status.
constexpr int kNoEngine = 16;
constexpr int kRollFail = 8;
constexpr int kTwoKeys = 4; // a row under its old and its new key
constexpr int kNoKey = 2;   // a row under neither
constexpr int kLost = 1;    // a rename whose commit returned is missing

std::string row_key(int n, int g) {
  return "R" + std::to_string(n) + "." + std::to_string(g);
}

// The generation of each row, one a line (the model between cycles).
std::vector<int> load_generations(const std::string &file) {
  std::vector<int> g(kRows, 0);
  std::ifstream in(file);
  for (int n = 0; n < kRows && (in >> g[static_cast<size_t>(n)]); ++n) {
  }
  return g;
}
void save_generations(const std::string &file, const std::vector<int> &g) {
  std::ofstream out(file, std::ios::trunc);
  for (int v : g)
    out << v << "\n";
}

// The installation's log configuration and the logging entry of ORDERS.
void configure(const std::string &logs, int next, const std::string &orders) {
  velmora::test::write_log_config(logs, next);
  velmora::test::write_logged_file_entry(kLogId, orders);
}

// The message catalogue in a fresh installation's home.
void install_messages() {
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        std::string(getkqhome(1)) + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
}

// The account in the test's folder, entered by each process.
void enter(const std::string &acct) {
  EXPECT_EQ(chdir(acct.c_str()), 0);
  EXPECT_EQ(DBopenvoc(&VOC), 1);
}

// A step of the session refused: said on standard error with its warnings.
int refused(const char *step, const std::string &text, const std::vector<int> &warnings, int code) {
  std::fprintf(stderr, "%s of %s:", step, text.c_str());
  for (int n : warnings)
    std::fprintf(stderr, " %d", n);
  std::fprintf(stderr, "\n");
  return code;
}

// The session: renames random rows until it is killed; each rename whose
// commit returned is noted ("n g") before the next begins.
int renamer(const std::string &acct, const std::string &acked_file, const std::vector<int> &start, unsigned seed,
            const velmora::test::SessionReady &ready) {
  enter(acct);
  std::vector<int> gen = start;
  std::mt19937 rnd(seed);
  const int acked = ::open(acked_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (acked < 0) return 5;
  ready.ready();
  for (;;) {
    const int n = static_cast<int>(rnd() % kRows);
    const int g = gen[static_cast<size_t>(n)];
    const std::string text =
        "UPDATE ORDERS SET @ID = '" + row_key(n, g + 1) + "' WHERE @ID = '" + row_key(n, g) + "';";
    Cursor c;
    int r = 0;
    std::vector<int> w = warned([&] { r = prepare(&c.s, text); });
    if (r != 0) return refused("prepare", text, w, 6);
    if (TXbegin(TXM_USER, 2) != 0) return 7;
    w = warned([&] { r = StmtExecute(&c.s); });
    if (r != 0 || c.s.rows_processed != 1) return refused("execute", text, w, 8);
    if (TXcommit(TX_active) != 0) return 9;
    gen[static_cast<size_t>(n)] = g + 1;
    const std::string note = std::to_string(n) + " " + std::to_string(g + 1) + "\n";
    if (write(acked, note.data(), note.size()) != static_cast<ssize_t>(note.size())) return 10;
  }
}

// One crash: the daemon on a fresh log, the session, both killed a random
// time after the session is ready.
int crash(const std::string &acct, const std::string &logs, const std::string &acked, int cycle,
          const std::vector<int> &start, std::mt19937 &gen) {
  const int run_ms = 30 + static_cast<int>(gen() % 300);
  const unsigned seed = gen();
  return velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    install_messages();
    configure(logs, cycle, acct + "/ORDERS");
    if (LG_create_logfile(cycle, kLogSize) != 0) return kNoEngine;
    const pid_t daemon = velmora::test::start_log_daemon(cycle);
    lg_control *cb = velmora::lg::control();
    for (int i = 0; i < 2000 && ld(cb->state) != LG_STATE_ACTIVE; ++i)
      usleep(5000);
    if (ld(cb->state) != LG_STATE_ACTIVE) return kNoEngine;
    velmora::test::SessionReady ready;
    const pid_t session = velmora::test::start_child(
        [&] { return velmora::test::as_process([&] { return renamer(acct, acked, start, seed, ready); }); });
    ready.wait();
    usleep(static_cast<useconds_t>(run_ms) * 1000);
    int st = 0;
    const bool ended = waitpid(session, &st, WNOHANG) == session;
    if (!ended) kill(session, SIGKILL);
    kill(daemon, SIGKILL);
    if (!ended) waitpid(session, &st, 0);
    waitpid(daemon, nullptr, 0);
    if (ended) std::fprintf(stderr, "cycle %d: the session ended by itself (%d)\n", cycle, WEXITSTATUS(st));
    return ended ? kRollFail : 0;
  });
}

// The restart: roll forward, then find each row's one key. The model gets
// each row's generation now.
int recover(const std::string &acct, const std::string &logs, const std::string &acked, int cycle,
            const std::string &model) {
  return velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    install_messages();
    configure(logs, cycle + 1, acct + "/ORDERS");
    int result = 0;
    rollforward_report r{};
    if (TXrollforward(0, &r) != 0 || r.first_log != cycle) result |= kRollFail;
    std::vector<int> gens = load_generations(model);
    std::vector<int> last_acked = gens;
    {
      std::ifstream in(acked);
      for (int n = 0, g = 0; in >> n >> g;)
        if (n >= 0 && n < kRows && g > last_acked[static_cast<size_t>(n)]) last_acked[static_cast<size_t>(n)] = g;
    }
    enter(acct);
    fdesc fd{};
    if (DBopenfile(&fd, 0, "", 6, "ORDERS") != 0) return result | kNoEngine;
    for (int n = 0; n < kRows; ++n) {
      // A rename in flight can only have taken the row one generation past
      // the last that returned.
      std::vector<int> present;
      for (int g = gens[static_cast<size_t>(n)]; g <= last_acked[static_cast<size_t>(n)] + 1; ++g) {
        int status = 0;
        STR rec = DBread(&fd, str(row_key(n, g)), &status);
        if (rec.data != nullptr) KQfree(rec.data);
        if ((status & 1) == 0) present.push_back(g);
      }
      if (present.size() != 1) {
        std::fprintf(stderr, "cycle %d: row %d is under %zu keys\n", cycle, n, present.size());
        result |= present.empty() ? kNoKey : kTwoKeys;
        continue;
      }
      if (present[0] < last_acked[static_cast<size_t>(n)]) result |= kLost;
      gens[static_cast<size_t>(n)] = present[0];
    }
    DBclose(&fd);
    save_generations(model, gens);
    return result;
  });
}

} // namespace

// Key-changing UPDATEs killed at random: after the roll-forward each row is
// under its old key or its new one, never both, never neither.
TEST(RollForwardCrash, KeyChangingUpdatesLeaveEachRowUnderOneKey) {
  velmora::test::CrashCycles run = velmora::test::crash_cycles("crash test", 4);
  const int cycles = run.cycles;
  std::mt19937 &gen = run.gen;

  velmora::test::TempDir dir;
  const std::string logs = dir.str() + "/logs";
  const std::string model = dir.str() + "/model";
  std::filesystem::create_directories(logs);
  std::string acct;
  // The account with ORDERS, its rows R<n>.0, and the statement verbs.
  ASSERT_EQ(velmora::test::run_in_child([&] {
              velmora::test::AttachedEngine eng(kConfig);
              if (!eng.ok()) return kNoEngine;
              QueryFixture f = make_query_fixture(dir.str());
              install_shipped_verbs_and_messages();
              fdesc fd{};
              if (DBopenfile(&fd, 0, "", 6, "ORDERS") != 0) return 1;
              for (int n = 0; n < kRows; ++n) {
                int status = 0;
                if (DBwrite(&fd, str(row_key(n, 0)), str(std::to_string(n)), 0, &status) != 0) return 1;
              }
              DBclose(&fd);
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
  acct = dir.str() + "/ACCT";
  {
    // ORDERS is logged under its log id.
    const int h = ::open((acct + "/ORDERS").c_str(), O_WRONLY);
    ASSERT_GE(h, 0);
    const unsigned char id[4] = {kLogId, 0, 0, 0};
    ASSERT_EQ(pwrite(h, id, 4, kLogIdOffset), 4);
    ::close(h);
  }
  save_generations(model, std::vector<int>(kRows, 0));

  int renames = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const std::vector<int> before = load_generations(model);
    const std::string acked = dir.str() + "/acked" + std::to_string(cycle);
    const int c = crash(acct, logs, acked, cycle, before, gen);
    ASSERT_EQ(c, 0) << "cycle " << cycle;
    const int r = recover(acct, logs, acked, cycle, model);
    EXPECT_EQ(r, 0) << "cycle " << cycle << ": " << ((r & kTwoKeys) ? "a row under two keys " : "")
                    << ((r & kNoKey) ? "a row under no key " : "") << ((r & kLost) ? "a returned rename lost " : "")
                    << ((r & kRollFail) ? "the roll-forward failed" : "");
    const std::vector<int> after = load_generations(model);
    for (int n = 0; n < kRows; ++n)
      renames += after[static_cast<size_t>(n)] - before[static_cast<size_t>(n)];
    std::filesystem::remove(logs + "/lg" + std::to_string(cycle - 1));
  }
  std::printf("crash test: %d cycles, %d renames kept\n", cycles, renames);
  EXPECT_GT(renames, 0) << "no rename reached its commit";
}
