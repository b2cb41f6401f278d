// The crash test of a cascading delete: a session on two logged SQL
// tables, PARENTS and CHILDREN (whose PID references a parent with ON
// DELETE CASCADE), adds a parent with two children in one transaction and
// deletes parents through the file layer, whose protected delete removes
// the children through the referential action's statement (run here by a
// stand-in of the statement layer that deletes the rows the statement
// names). The session and the log daemon are killed outright at a random
// moment; the roll-forward runs on a fresh installation. After each cycle
// every parent is present with both its children or gone with both.
// VELMORA_CRASH_CYCLES sets the number of cycles (default 20) and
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
#include "../locking/log_config_support.h"
#include "attached_engine.h"
#include "forked_process.h"
#include "sica_support.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/lglog.h"
#include "velmora/ppseg.h"
#include "velmora/query_block.h"
#include "velmora/rollforward.h"
#include "velmora/row_integrity.h"
#include "velmora/sql_triggers.h"
#include "velmora/sqlinfo.h"
#include "velmora/tx.h"

extern "C" {
extern void (*hook_cursor_alloc)(void), (*hook_stmt_execute)(void), (*hook_cursor_free)(void);
extern void (*hook_stmt_prepare)(void), (*hook_stmt_free)(void);
}

namespace {

using velmora::lg::ld;
using velmora::test::column;

constexpr int kParentLog = 7, kChildLog = 8;
constexpr uint32_t kLogSize = 16u << 20;
constexpr const char *kConfig = "TXMODE 1\n";
constexpr int kOwner = 5;
constexpr int kParents = 40;

constexpr int kNoEngine = 16;
constexpr int kRollFail = 8;
constexpr int kHalf = 4;

STR s(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

std::string child_key(int n, int c) {
  return "P" + std::to_string(n) + "." + std::to_string(c);
}

// The file paths of the cycle's tables.
struct Tables {
  std::string parents, children;
};

bool open_table(fdesc *fd, const std::string &path) {
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  velmora::pp_set(PPS_EUID, kOwner);
  if (DBopen(fd, p, &status, 0) == 1) return true;
  KQfree(p);
  return false;
}

// The logging entries of both tables.
void configure(const std::string &logs, int next, const Tables &t) {
  velmora::test::write_log_config(logs, next);
  std::ofstream(velmora::test::log_home() + "kqtl.entries", std::ios::binary)
      << kParentLog << "\tD\xFE\xFE" << "0\xFE" << t.parents << "\n"
      << kChildLog << "\tD\xFE\xFE" << "0\xFE" << t.children << "\n";
}

// The statement layer's stand-in: the cascading delete's text names the
// parent's key between its last pair of quotes; the children of that
// parent are deleted through the file layer, inside the unit's
// transaction, by the session's open descriptor of CHILDREN (the
// transaction keeps using a descriptor until it ends).
fdesc *g_children = nullptr;
sqlstmt g_cursor{};
std::string g_text;
sqlstmt *stand_in_alloc(int32_t, const unsigned char *, STR *, int32_t *) {
  g_cursor = sqlstmt{};
  return &g_cursor;
}
int stand_in_prepare(sqlstmt *, STR text, STR, int32_t, int32_t *) {
  g_text.assign(reinterpret_cast<const char *>(text.data), static_cast<std::size_t>(text.length));
  return 0;
}
int stand_in_execute(sqlstmt *) {
  const std::size_t close = g_text.rfind('\'');
  const std::size_t open = close == std::string::npos ? close : g_text.rfind('\'', close - 1);
  if (open == std::string::npos) return 1;
  const std::string parent = g_text.substr(open + 1, close - open - 1);
  int rc = 0;
  for (int c = 1; c <= 2; ++c) {
    const std::string key = parent + "." + std::to_string(c);
    if (DBdelete(g_children, s(key), 0) != 0) rc = 1;
  }
  return rc;
}
int stand_in_zero(sqlstmt *) {
  return 0;
}
void install_stand_in() {
  hook_cursor_alloc = reinterpret_cast<void (*)()>(stand_in_alloc);
  hook_stmt_prepare = reinterpret_cast<void (*)()>(stand_in_prepare);
  hook_stmt_execute = reinterpret_cast<void (*)()>(stand_in_execute);
  hook_stmt_free = reinterpret_cast<void (*)()>(stand_in_zero);
  hook_cursor_free = reinterpret_cast<void (*)()>(stand_in_zero);
}

STR no_eval(void *, int, const unsigned char *, int, const unsigned char *, int, int *mustfree) {
  *mustfree = 0;
  return STR{0, nullptr};
}

// The session: adds parents with their children and deletes parents at
// random until it is killed.
int session(const Tables &t, unsigned seed, const velmora::test::SessionReady &ready) {
  std::mt19937 gen(seed);
  AKeval = no_eval;
  install_stand_in();
  fdesc parents{}, children{};
  if (!open_table(&parents, t.parents) || !open_table(&children, t.children)) return 2;
  g_children = &children;
  ready.ready();
  for (;;) {
    const int n = static_cast<int>(gen() % kParents);
    const std::string key = "P" + std::to_string(n);
    int status = 0;
    STR r = DBread(&parents, s(key), &status);
    KQfree(r.data);
    if ((status & 1) != 0) {
      if (TXbegin(TXM_USER, 1) != 0) return 3;
      DBwrite(&parents, s(key), s("parent " + key), 0, &status);
      for (int c = 1; c <= 2; ++c)
        DBwrite(&children, s(child_key(n, c)), s(key), 0, &status);
      TXcommit(TX_active);
    } else {
      DBdelete(&parents, s(key), 0);
    }
  }
}

bool present(fdesc *fd, const std::string &key) {
  int status = 0;
  STR r = DBread(fd, s(key), &status);
  KQfree(r.data);
  return (status & 1) == 0;
}

Tables make_tables(const std::string &dir) {
  Tables t{dir + "/PARENTS", dir + "/CHILDREN"};
  const int rc = velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    velmora::test::Sica parent(DBcreate_sica(kOwner, "S1", "PARENTS"));
    sicacol pid = column("PID", SICA_COL_KEY, 2, 10, "", "10L");
    parent.apply(DBadd_sica_column(parent.get(), &pid), "PID");
    sicarefer in{const_cast<char *>("FK_PARENT"), const_cast<char *>("CHILDREN"), nullptr, const_cast<char *>("1"),
                 const_cast<char *>("0 1"), nullptr, SICA_REF_INCOMING | (REFACT_CASCADE << SICA_REF_DELETE_SHIFT)};
    parent.apply(DBadd_sica_refer(parent.get(), &in), "incoming");
    velmora::test::make_sica_table(t.parents, parent.get());
    velmora::test::Sica child(DBcreate_sica(kOwner, "S1", "CHILDREN"));
    sicacol cid = column("CID", SICA_COL_KEY, 2, 10, "", "10L");
    child.apply(DBadd_sica_column(child.get(), &cid), "CID");
    sicacol ref = column("PID", 0, 2, 10, "", "10L");
    child.apply(DBadd_sica_column(child.get(), &ref), "PID");
    velmora::test::make_sica_table(t.children, child.get());
    // Each table is logged under its log id (header field 60).
    for (const auto &[path, id] : {std::pair{t.parents, kParentLog}, std::pair{t.children, kChildLog}}) {
      fdesc fd{};
      if (!open_table(&fd, path)) return 2;
      int offset = -1, size = -1, kind = 0;
      const bool found = filehdr_get_offsize(&fd, 60, &offset, &size, &kind) == 0;
      DBclose(&fd);
      if (!found) return 3;
      const int h = ::open(path.c_str(), O_WRONLY);
      const unsigned char word[4] = {static_cast<unsigned char>(id), 0, 0, 0};
      const bool written = h >= 0 && pwrite(h, word, 4, offset) == 4;
      if (h >= 0) ::close(h);
      if (!written) return 4;
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the tables could not be made";
  return t;
}

// One crash: the daemon on a fresh log and the session, killed a random
// time after the session is ready.
int crash(const Tables &t, const std::string &logs, int cycle, std::mt19937 &gen) {
  const int run_ms = 30 + static_cast<int>(gen() % 300);
  const unsigned seed = gen();
  return velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    configure(logs, cycle, t);
    if (LG_create_logfile(cycle, kLogSize) != 0) return kNoEngine;
    const pid_t daemon = velmora::test::start_log_daemon(cycle);
    lg_control *cb = velmora::lg::control();
    for (int i = 0; i < 2000 && ld(cb->state) != LG_STATE_ACTIVE; ++i)
      usleep(5000);
    if (ld(cb->state) != LG_STATE_ACTIVE) return kNoEngine;
    velmora::test::SessionReady ready;
    const pid_t pid = velmora::test::start_child(
        [&] { return velmora::test::as_process([&] { return session(t, seed, ready); }); });
    ready.wait();
    usleep(static_cast<useconds_t>(run_ms) * 1000);
    kill(pid, SIGKILL);
    kill(daemon, SIGKILL);
    waitpid(pid, nullptr, 0);
    waitpid(daemon, nullptr, 0);
    return 0;
  });
}

// The restart: roll forward, then every parent with both children or none.
int recover(const Tables &t, const std::string &logs, int cycle) {
  return velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    configure(logs, cycle + 1, t);
    int result = 0;
    // The roll-forward opens the tables as their owner.
    velmora::pp_set(PPS_EUID, kOwner);
    rollforward_report r{};
    if (TXrollforward(0, &r) != 0 || r.first_log != cycle) {
      std::fprintf(stderr, "cycle %d: roll-forward from log %d: %d failures, %d files missing\n", cycle,
                   r.first_log, r.failures, r.missing_files);
      result |= kRollFail;
    }
    fdesc parents{}, children{};
    if (!open_table(&parents, t.parents) || !open_table(&children, t.children)) return result | kRollFail;
    int seen = 0;
    for (int n = 0; n < kParents; ++n) {
      const bool p = present(&parents, "P" + std::to_string(n));
      const bool c1 = present(&children, child_key(n, 1)), c2 = present(&children, child_key(n, 2));
      seen += p;
      if (p != c1 || p != c2) {
        std::fprintf(stderr, "cycle %d: parent P%d %s, children %d %d\n", cycle, n, p ? "present" : "gone", c1, c2);
        result |= kHalf;
      }
    }
    DBclose(&parents);
    DBclose(&children);
    std::ofstream(logs + "/seen", std::ios::app) << seen << "\n";
    return result;
  });
}

} // namespace

TEST(CascadeCrash, AParentAndItsChildrenAreAllPresentOrAllGoneAfterTheRollForward) {
  velmora::test::CrashCycles run = velmora::test::crash_cycles("cascade crash test", 20);
  const int cycles = run.cycles;
  std::mt19937 &gen = run.gen;
  velmora::test::TempDir dir;
  const std::string logs = dir.str() + "/logs";
  std::filesystem::create_directories(logs);
  const Tables t = make_tables(dir.str());
  ASSERT_FALSE(::testing::Test::HasFailure());
  int half = 0, failed = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    ASSERT_EQ(crash(t, logs, cycle, gen) & kNoEngine, 0) << "cycle " << cycle;
    const int r = recover(t, logs, cycle);
    ASSERT_EQ(r & kNoEngine, 0) << "cycle " << cycle;
    half += (r & kHalf) != 0;
    failed += (r & kRollFail) != 0;
    std::filesystem::remove(logs + "/lg" + std::to_string(cycle - 1));
  }
  // The session did work: some cycle ended with parents present, and some
  // cycle with fewer than the one before (cascading deletes committed).
  int most = 0, drops = 0;
  {
    std::ifstream in(logs + "/seen");
    for (int n = 0, before = 0; in >> n; before = n) {
      most = std::max(most, n);
      drops += n < before;
    }
  }
  std::printf("cascade crash test: %d cycles, at most %d parents present, %d cycles ending with fewer: %d with half a "
              "cascade, %d roll-forward failures\n",
              cycles, most, drops, half, failed);
  EXPECT_GT(most, 0) << "no parent was ever committed";
  EXPECT_GT(drops, 0) << "no cascading delete was ever committed";
  EXPECT_EQ(half, 0);
  EXPECT_EQ(failed, 0);
}
