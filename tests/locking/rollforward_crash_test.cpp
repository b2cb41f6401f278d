// The crash test of the transaction log: sessions doing logged transactions
// of writes, rewrites and deletes (in a hashed file; records of 10 bytes to
// 5 KB in a dynamic file that splits and merges and in a B-tree file) and
// the log daemon are killed outright at a random moment, and the
// roll-forward runs on a fresh installation, as after a machine's restart.
// After each cycle:
// - every transaction whose commit record reached the log is in the file
//   in full, every other one is absent in full;
// - every transaction whose commit returned to its session reached the log
//   (each transaction writes a marker record naming it, and the session
//   notes each commit that returned);
// - every group chain (every node of the tree) walks soundly and no block
//   is lost.
// Configurations add: a session that kills itself and the daemon right
// after a commit returns; a B-tree of long keys whose leaf splits split
// their parents and the root, the session killing itself at a crash-test
// point of such a cascade in some cycles; several sessions on a dynamic
// file, one killed first while the others go on (and check what they read)
// before all are killed.
// VELMORA_CRASH_CYCLES sets the number of cycles of each configuration
// (defaults below) and VELMORA_CRASH_SEED the random seed (default: a fresh
// one, printed).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_cycles.h"
#include "../../storage/storage_internal.h"
#include "../storage/btree_walk.h"
#include "../storage/chain_walk.h"
#include "attached_engine.h"
#include "log_config_support.h"
#include "log_tap.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/overflow.h"
#include "velmora/rollforward.h"
#include "velmora/service.h"
#include "velmora/tx.h"

namespace {

using velmora::lg::ld;
using velmora::test::HashedFileSpec;

constexpr int kLogId = 7;
constexpr uint32_t kLogSize = 16u << 20;
constexpr const char *kConfig = "TXMODE 1\n";

// Cycle results a recovery child reports as its exit status.
constexpr int kDamaged = 1;   // a group walk failed or a block was lost
constexpr int kLost = 2;      // a committed change is missing
constexpr int kHalf = 4;      // a change of an uncommitted transaction is present
constexpr int kRollFail = 8;  // the roll-forward reported a failure
constexpr int kNoEngine = 16; // the installation did not start
constexpr int kSurvivor = 32; // a session that went on saw a record not as it committed it

// A session's exit when it read back a record not as it committed it.
constexpr int kReadBackWrong = 70;

// One configuration of the crash test: the file, the records and the
// sessions.
struct Config {
  int type;         // 30 dynamic, 18 hashed, 25 B-tree
  int modulus;      // groups at the start
  size_t max_bytes; // records are min_bytes to max_bytes long
  size_t min_bytes = 10;
  int keys = 60;   // keys of each session
  int key_pad = 0; // bytes added to each key (long B-tree keys)
  int sessions = 1;
  // The session kills the log daemon and itself as soon as a commit
  // returns after the cycle's time, instead of being killed at a random
  // moment.
  bool kill_after_commit = false;
  // In half of the cycles the session kills the daemon and itself at a
  // random crash-test point of a B-tree split cascade, should it get there
  // before the cycle's time.
  bool cascade_points = false;
  // The first session is killed at the cycle's time; the others go on a
  // while longer, reading back what they commit, before all are killed.
  bool kill_one_first = false;
};

// The crash-test points of a B-tree leaf split whose parents split too.
constexpr int kCascadePoints[] = {105, 106, 107, 108, 101, 102, 103, 104, 121, 122, 123, 124, 125};

// The keys of session w: "K<w>.<n>" and the padding.
std::string key_of(const Config &c, int w, int n) {
  std::string k = "K" + std::to_string(w) + "." + std::to_string(n);
  if (c.key_pad > 0) k.append(static_cast<size_t>(c.key_pad), 'k');
  return k;
}

// The marker record each transaction of session w writes first: its value
// names the cycle, the session and the transaction.
std::string marker_key(int w) {
  return "TXN" + std::to_string(w);
}
std::string marker_value(int cycle, int w, int t) {
  return "c" + std::to_string(cycle) + "t" + std::to_string(t) + "w" + std::to_string(w);
}

// The home's log configuration (log directory `logs`, next log `next`) and
// the transaction-logging entry of the file.
void configure(const std::string &logs, int next, const std::string &file, int type) {
  velmora::test::write_log_config(logs, next);
  velmora::test::write_logged_file_entry(kLogId, velmora::test::data_part(file, type));
}

pid_t start_daemon(int log) {
  return velmora::test::start_log_daemon(log);
}

int open_file(fdesc &fd, const std::string &path) {
  int status = 0;
  return velmora::test::open_path(fd, path, &status);
}

STR s(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

// What a session is given: its file, number, cycle and random seed, the
// files of the commits that returned to it and of what it read back wrong,
// and when a configuration stops it itself, the moment to do so and the log
// daemon to take with it.
struct Session {
  std::string path;
  int number = 0;
  int cycle = 0;
  unsigned seed = 0;
  std::string acked;
  std::string wrong;
  pid_t daemon = 0;
  int crash_point = 0;
  std::chrono::steady_clock::time_point stop_after{};
};

pid_t g_daemon_to_kill = 0;

// The seam of the crash-test points: the session ends there with the log
// daemon, as a crash would.
void die_at_crash_point(int) {
  kill(g_daemon_to_kill, SIGKILL);
  raise(SIGKILL);
}

// The session: transactions of a marker record and one to four changes on
// random keys until it is killed. A record's text names its cycle,
// transaction and session. Each commit that returned is noted in the acked
// file (by the marker's value) before the next transaction begins; a
// session that goes on after another was killed reads back what it
// committed.
int writer(const Session &ses, const Config &config) {
  const std::string &path = ses.path;
  const int cycle = ses.cycle;
  std::mt19937 gen(ses.seed);
  const int acked = ::open(ses.acked.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (acked < 0) return 5;
  fdesc fd{};
  if (open_file(fd, path) != 1) return 2;
  // A close while logging is active moves the file's checkpoint to this
  // cycle's log.
  velmora::test::close_fd(fd);
  fd = fdesc{};
  if (open_file(fd, path) != 1) return 3;
  if (ses.crash_point != 0) {
    g_daemon_to_kill = ses.daemon;
    velmora::storage::crash_point_seam() = &die_at_crash_point;
    DBtest = ses.crash_point;
  }
  for (int t = 0;; ++t) {
    if (TXbegin(TXM_USER, 1) != 0) return 4;
    std::map<std::string, std::pair<bool, std::string>> changed;
    {
      int status = 0;
      const std::string m = marker_value(cycle, ses.number, t);
      DBwrite(&fd, s(marker_key(ses.number)), s(m), 0, &status);
      changed[marker_key(ses.number)] = {true, m};
    }
    const int changes = 1 + static_cast<int>(gen() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::string k = key_of(config, ses.number, static_cast<int>(gen() % config.keys));
      if (gen() % 10 < 6) {
        const size_t n = config.min_bytes + gen() % (config.max_bytes - config.min_bytes + 1);
        std::string v = marker_value(cycle, ses.number, t) + ":";
        v.resize(n, static_cast<char>('a' + gen() % 26));
        int status = 0;
        DBwrite(&fd, s(k), s(v), 0, &status);
        changed[k] = {true, v};
      } else {
        DBdelete(&fd, s(k), 0);
        changed[k] = {false, ""};
      }
    }
    if (TXcommit(TX_active) != 0) continue;
    const std::string note = marker_value(cycle, ses.number, t) + "\n";
    if (write(acked, note.data(), note.size()) != static_cast<ssize_t>(note.size())) return 6;
    if (config.kill_after_commit && std::chrono::steady_clock::now() >= ses.stop_after) {
      // Killed right after the commit returned, with the log daemon.
      kill(ses.daemon, SIGKILL);
      raise(SIGKILL);
    }
    if (config.kill_one_first) {
      for (const auto &[k, v] : changed) {
        int status = 0;
        STR r = DBread(&fd, s(k), &status);
        const bool present = (status & 1) == 0;
        const std::string now(reinterpret_cast<char *>(r.data), present ? static_cast<size_t>(r.length) : 0u);
        KQfree(r.data);
        if (present != v.first || now != v.second) {
          std::ofstream(ses.wrong, std::ios::app)
              << "session " << ses.number << " read " << k.substr(0, 16)
              << (present ? " as " + now.substr(0, 24) : " missing") << "\n";
          return kReadBackWrong;
        }
      }
    }
  }
}

// What the log says the file must hold: `model` with every outermost
// transaction whose commit record is in the log applied, in log order;
// `markers` gets the marker values of the committed transactions.
void apply_committed(int log, std::map<std::string, std::string> &model, int *commits,
                     std::set<std::string> *markers) {
  lg_descriptor *d = nullptr;
  ASSERT_EQ(LG_open(log, &d), 0);
  std::map<std::string, std::map<std::string, std::pair<bool, std::string>>> open;
  for (;;) {
    unsigned char *text = nullptr;
    int32_t len = 0;
    uint32_t time = 0;
    if (LG_read(d, &text, &len, 0xFF, &time) != 0) break;
    velmora::test::LoggedRecord r;
    const bool whole = velmora::test::parse_log_text(
        std::string(reinterpret_cast<char *>(text), static_cast<size_t>(len)), &r);
    KQfree(text);
    ASSERT_TRUE(whole);
    if (r.op == TXLOG_WRITE) open[r.transaction][r.key] = {true, r.data};
    if (r.op == TXLOG_DELETE) open[r.transaction][r.key] = {false, ""};
    if (r.op == TXLOG_COMMIT) {
      for (const auto &[k, v] : open[r.transaction]) {
        if (k.rfind("TXN", 0) == 0) markers->insert(v.second);
        if (v.first)
          model[k] = v.second;
        else
          model.erase(k);
      }
      open.erase(r.transaction);
      ++*commits;
    }
    if (r.op == TXLOG_ROLLBACK) open.erase(r.transaction);
  }
  LG_close(&d);
}

std::map<std::string, std::string> load_model(const std::string &file) {
  std::map<std::string, std::string> m;
  std::ifstream in(file, std::ios::binary);
  std::string k;
  size_t n = 0;
  while (in >> k >> n) {
    in.get();
    std::string v(n, '\0');
    in.read(v.data(), static_cast<std::streamsize>(n));
    m[k] = v;
  }
  return m;
}

void save_model(const std::string &file, const std::map<std::string, std::string> &m) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto &[k, v] : m)
    out << k << ' ' << v.size() << ' ' << v;
}

// The files of one cycle: session w's acked file, and the file of what the
// sessions read back wrong.
std::string acked_file(const std::string &dir, int cycle, int w) {
  return dir + "/acked" + std::to_string(cycle) + "." + std::to_string(w);
}
std::string wrong_file(const std::string &dir, int cycle) {
  return dir + "/wrong" + std::to_string(cycle);
}

// One crash: the daemon on a fresh log, the sessions, all killed after
// `run_ms` (or by a session itself once a commit returns after it, or at a
// crash-test point; or the first session at `run_ms` and the others
// `more_ms` later). kSurvivor when a session that went on saw damage.
int crash(const std::string &path, const std::string &logs, const std::string &dir, int cycle,
          std::mt19937 &gen, const Config &config) {
  const int run_ms = 20 + static_cast<int>(gen() % 250);
  const int more_ms = 50 + static_cast<int>(gen() % 250);
  std::vector<unsigned> seeds;
  for (int w = 0; w < config.sessions; ++w)
    seeds.push_back(gen());
  const bool at_point = config.cascade_points && gen() % 2 == 0;
  const int point = kCascadePoints[gen() % std::size(kCascadePoints)];
  return velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    configure(logs, cycle, path, config.type);
    if (LG_create_logfile(cycle, kLogSize) != 0) return kNoEngine;
    const pid_t daemon = start_daemon(cycle);
    lg_control *cb = velmora::lg::control();
    for (int i = 0; i < 2000 && ld(cb->state) != LG_STATE_ACTIVE; ++i)
      usleep(5000);
    if (ld(cb->state) != LG_STATE_ACTIVE) return kNoEngine;
    std::vector<pid_t> sessions;
    for (int w = 0; w < config.sessions; ++w) {
      Session ses;
      ses.path = path;
      ses.number = w;
      ses.cycle = cycle;
      ses.seed = seeds[static_cast<size_t>(w)];
      ses.acked = acked_file(dir, cycle, w);
      ses.wrong = wrong_file(dir, cycle);
      ses.daemon = daemon;
      ses.crash_point = at_point ? point : 0;
      ses.stop_after = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
      sessions.push_back(velmora::test::start_child(
          [&] { return velmora::test::as_process([&] { return writer(ses, config); }); }));
    }
    int result = 0;
    if (config.kill_after_commit) {
      // The session ends itself; a session that never commits again is
      // killed after a generous wait.
      for (int i = 0; i < 3000 && waitpid(sessions[0], nullptr, WNOHANG) == 0; ++i)
        usleep(10000);
    } else {
      usleep(static_cast<useconds_t>(run_ms) * 1000);
    }
    if (config.kill_one_first) {
      kill(sessions[0], SIGKILL);
      waitpid(sessions[0], nullptr, 0);
      usleep(static_cast<useconds_t>(more_ms) * 1000);
      // A session that ended by itself met damage.
      for (size_t w = 1; w < sessions.size(); ++w) {
        int st = 0;
        if (waitpid(sessions[w], &st, WNOHANG) == sessions[w]) {
          sessions[w] = 0;
          result |= kSurvivor;
        }
      }
    }
    for (const pid_t p : sessions)
      if (p != 0) kill(p, SIGKILL);
    kill(daemon, SIGKILL);
    for (const pid_t p : sessions)
      if (p != 0) waitpid(p, nullptr, 0);
    waitpid(daemon, nullptr, 0);
    return result;
  });
}

// The restart: roll forward, then compare the file with what the log says.
int recover(const std::string &path, const std::string &logs, const std::string &dir, int cycle,
            const std::string &model_file, const HashedFileSpec &spec, const Config &config) {
  return velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    configure(logs, cycle + 1, path, spec.type);
    int result = 0;
    rollforward_report r{};
    if (TXrollforward(0, &r) != 0 || r.first_log != cycle) {
      std::fprintf(stderr, "cycle %d: roll-forward from log %d: %d failures, %d files missing\n", cycle,
                   r.first_log, r.failures, r.missing_files);
      result |= kRollFail;
    }
    std::map<std::string, std::string> expected = load_model(model_file);
    int commits = 0;
    std::set<std::string> markers;
    apply_committed(cycle, expected, &commits, &markers);
    std::ofstream(model_file + ".commits", std::ios::app) << commits << "\n";
    // Every commit that returned to a session is in the log.
    for (int w = 0; w < config.sessions; ++w) {
      std::ifstream returned(acked_file(dir, cycle, w));
      for (std::string m; returned >> m;) {
        if (markers.count(m) != 0) continue;
        std::fprintf(stderr, "cycle %d: the commit of %s returned but is not in the log\n", cycle, m.c_str());
        result |= kLost;
      }
    }
    fdesc fd{};
    if (open_file(fd, path) != 1) return result | kDamaged;
    std::vector<std::string> keys;
    for (int w = 0; w < config.sessions; ++w) {
      keys.push_back(marker_key(w));
      for (int n = 0; n < config.keys; ++n)
        keys.push_back(key_of(config, w, n));
    }
    for (const std::string &k : keys) {
      int status = 0;
      STR rec = DBread_type(&fd, s(k), &status);
      const bool present = (status & 1) == 0;
      const std::string now = present ? std::string(reinterpret_cast<char *>(rec.data), rec.length) : "";
      KQfree(rec.data);
      auto want = expected.find(k);
      if (want == expected.end() ? present : (!present || now != want->second)) {
        // A value from this cycle that the log does not commit is half a
        // transaction; anything else is a committed change lost.
        const bool from_this_cycle = present && now.rfind("c" + std::to_string(cycle) + "t", 0) == 0;
        result |= from_this_cycle ? kHalf : kLost;
        std::fprintf(stderr, "cycle %d: key %s holds %s, the log says %s\n", cycle, k.substr(0, 16).c_str(),
                     present ? now.substr(0, 24).c_str() : "nothing",
                     want == expected.end() ? "nothing" : want->second.substr(0, 24).c_str());
      }
    }
    std::size_t walked = 0;
    if (spec.type == 25) walked = velmora::test::walk_tree(&fd).keys.size();
    velmora::test::close_fd(fd);
    if (spec.type != 25) walked = velmora::test::walk_file(path, spec).size();
    if (::testing::Test::HasFailure() || walked != expected.size()) result |= kDamaged;
    save_model(model_file, expected);
    return result;
  });
}

// Runs the cycles of one configuration and reports what they found.
void run_cycles(const Config &config, int default_cycles) {
  velmora::test::CrashCycles run = velmora::test::crash_cycles("crash test", default_cycles);
  const int cycles = run.cycles;
  std::mt19937 &gen = run.gen;

  velmora::test::TempDir dir;
  const std::string path = dir.str() + "/D";
  const std::string logs = dir.str() + "/logs";
  const std::string model_file = dir.str() + "/model";
  std::filesystem::create_directories(logs);
  HashedFileSpec spec;
  spec.type = config.type;
  spec.modulus = config.modulus;
  if (config.type == 25) {
    ASSERT_EQ(velmora::test::run_in_child([&] {
                velmora::test::AttachedEngine eng(kConfig);
                if (!eng.ok()) return kNoEngine;
                return do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5);
              }),
              0);
  } else {
    velmora::test::RecordFileWriter(path, spec).write();
  }
  // The file is logged under its log id.
  velmora::test::stamp_log_id(path, config.type, kLogId);
  save_model(model_file, {});

  // The commits the logs of the cycles so far hold.
  const auto commits_logged = [&] {
    long n = 0;
    std::ifstream in(model_file + ".commits");
    for (long c = 0; in >> c;)
      n += c;
    return n;
  };
  int damaged = 0, lost = 0, half = 0, failed = 0, survivors = 0;
  // On a loaded machine a session may be killed before any commit in every
  // cycle: more cycles run, up to three times as many, until one commits.
  int cycle = 1;
  for (; cycle <= cycles || (cycle <= 3 * cycles && commits_logged() == 0); ++cycle) {
    const int c = crash(path, logs, dir.str(), cycle, gen, config);
    ASSERT_EQ(c & kNoEngine, 0) << "cycle " << cycle;
    const int r = recover(path, logs, dir.str(), cycle, model_file, spec, config);
    ASSERT_EQ(r & kNoEngine, 0) << "cycle " << cycle;
    damaged += (r & kDamaged) != 0;
    if (r & kDamaged) std::fprintf(stderr, "cycle %d: the file is damaged after the roll-forward\n", cycle);
    lost += (r & kLost) != 0;
    half += (r & kHalf) != 0;
    failed += (r & kRollFail) != 0;
    survivors += (c & kSurvivor) != 0;
    if (c & kSurvivor)
      std::fprintf(stderr, "cycle %d: %s", cycle,
                   velmora::test::TempDir::read(wrong_file(dir.str(), cycle)).c_str());
    // The log of the cycle before is no longer needed.
    std::filesystem::remove(logs + "/lg" + std::to_string(cycle - 1));
  }
  const auto final_state = load_model(model_file);
  const long commits = commits_logged();
  EXPECT_GT(commits, 0) << "no transaction reached its commit";
  std::printf("crash test: %d cycles, %ld commits, %zu records at the end: %d damaged, %d with a lost "
              "commit, %d with half a "
              "transaction, %d roll-forward failures, %d with a session that went on and read damage\n",
              cycle - 1, commits, final_state.size(), damaged, lost, half, failed, survivors);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(half, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(survivors, 0);
}

} // namespace

// Records of 10 to 400 bytes in a hashed file: group chains with overflow
// blocks taken and given back.
TEST(RollForwardCrash, KilledSessionsLoseNoCommitAndLeaveNoHalfTransaction) {
  run_cycles(Config{18, 7, 400}, 20);
}

// Records of 10 bytes to 5 KB in a dynamic file that splits and merges:
// data-buffer chains and group splits and merges cut off by the kill, and
// every rewrite of a large record giving its buffers back and taking
// others.
TEST(RollForwardCrash, SplitsMergesAndLargeRecordsSurviveTheKill) {
  run_cycles(Config{30, 1, 5000}, 10);
}

// A commit that returned is durable: the session kills the log daemon and
// itself right after a commit returns, so the last commit's record has had
// no time to reach the log file but for the commit's own wait.
TEST(RollForwardCrash, ACommitThatReturnedSurvivesTheKillRightAfterIt) {
  Config c{18, 7, 400};
  c.kill_after_commit = true;
  run_cycles(c, 8);
}

// Records of 10 bytes to 5 KB in a B-tree file: leaves split and are given
// back, a parent left with one child takes its place, entries are shared
// with a sibling, and large records take and give back overflow pages.
TEST(RollForwardCrash, BtreeSplitsReleasesAndLargeRecordsSurviveTheKill) {
  run_cycles(Config{25, 1, 5000}, 10);
}

// Keys of 200 bytes and records of 500 to 760 bytes in a B-tree file: few
// separators per internal node and few records per leaf, so that leaf
// splits split their parents and the root; in half of the cycles the
// session dies at a crash-test point of such a cascade.
TEST(RollForwardCrash, BtreeSplitCascadesSurviveTheKill) {
  Config c{25, 1, 760};
  c.min_bytes = 500;
  c.keys = 400;
  c.key_pad = 190;
  c.cascade_points = true;
  run_cycles(c, 8);
}

// Three sessions on a dynamic file that splits and merges: the first is
// killed (maybe in the middle of a split or merge, waiting for the log),
// the others go on and read back every record they commit, then all are
// killed with the daemon. The killed session may have been streaming a
// record through the log ring: the commits of the others after it stay in
// the log. The killed session may have been taking or giving back
// overflow buffers: no buffer ends in two chains or in none.
TEST(RollForwardCrash, SessionsGoOnAfterOneIsKilled) {
  Config c{30, 1, 3000};
  c.sessions = 3;
  c.kill_one_first = true;
  run_cycles(c, 8);
}
