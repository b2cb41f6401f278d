// The crash test of the transaction log: a session doing logged
// transactions of writes, rewrites and deletes (in a hashed file; records
// of 10 bytes to 5 KB in a dynamic file that splits and merges and in a
// B-tree file) and the log daemon are killed outright at a random moment,
// and the roll-forward runs on a fresh installation, as after a machine's
// restart. After each cycle:
// - every transaction whose commit record reached the log is in the file
//   in full, every other one is absent in full;
// - every group chain (every node of the tree) walks soundly and no block
//   is lost.
// VELMORA_CRASH_CYCLES sets the number of cycles of each configuration
// (default 20, 10 and 10) and VELMORA_CRASH_SEED the random seed (default:
// a fresh one, printed).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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
#include "velmora/rollforward.h"
#include "velmora/service.h"
#include "velmora/tx.h"

namespace {

using velmora::lg::ld;
using velmora::test::HashedFileSpec;

constexpr int kLogId = 7;
constexpr int kKeys = 60;
constexpr uint32_t kLogSize = 16u << 20;
constexpr const char *kConfig = "TXMODE 1\n";

// Cycle results a recovery child reports as its exit status.
constexpr int kDamaged = 1;   // a group walk failed or a block was lost
constexpr int kLost = 2;      // a committed change is missing
constexpr int kHalf = 4;      // a change of an uncommitted transaction is present
constexpr int kRollFail = 8;  // the roll-forward reported a failure
constexpr int kNoEngine = 16; // the installation did not start

// One configuration of the crash test: the file and the record sizes.
struct Config {
  int type;         // 30 dynamic, 18 hashed, 25 B-tree
  int modulus;      // groups at the start
  size_t max_bytes; // records are 10 to max_bytes long
};

std::string data_part(const std::string &path, int type) {
  return type == 30 ? path + "/DATA.30" : path;
}

std::string home_path() {
  return velmora::ms_home(DBshmseg);
}

std::string key_of(int n) {
  return "K" + std::to_string(n);
}

// The home's log configuration (log directory `logs`, next log `next`) and
// the transaction-logging entry of the file.
void configure(const std::string &logs, int next, const std::string &file, int type) {
  velmora::test::write_log_config(logs, next);
  std::ofstream(home_path() + "kqtl.entries", std::ios::binary)
      << kLogId << "\tD\xFE\xFE"
      << "0\xFE" << data_part(file, type) << "\n";
}

pid_t start_daemon(int log) {
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("VELMORA_PROCESS_GROUP");
    const std::string prog = std::string(VELMORA_BUILD_DIR) + "/hosts/kqlogd";
    const std::string n = std::to_string(log);
    execl(prog.c_str(), prog.c_str(), "-log", n.c_str(), "-nosync", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

int open_file(fdesc &fd, const std::string &path) {
  int status = 0;
  return velmora::test::open_path(fd, path, &status);
}

STR s(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

// The session: transactions of one to four changes on random keys until it
// is killed. A record's text names its cycle, transaction and key.
int writer(const std::string &path, int cycle, unsigned seed, size_t max_bytes) {
  std::mt19937 gen(seed);
  fdesc fd{};
  if (open_file(fd, path) != 1) return 2;
  // A close while logging is active moves the file's checkpoint to this
  // cycle's log.
  velmora::test::close_fd(fd);
  fd = fdesc{};
  if (open_file(fd, path) != 1) return 3;
  for (int t = 0;; ++t) {
    if (TXbegin(TXM_USER, 1) != 0) return 4;
    const int changes = 1 + static_cast<int>(gen() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::string k = key_of(static_cast<int>(gen() % kKeys));
      if (gen() % 10 < 6) {
        const size_t n = 10 + gen() % (max_bytes - 9);
        std::string v = "c" + std::to_string(cycle) + "t" + std::to_string(t) + k + ":";
        v.resize(n, static_cast<char>('a' + gen() % 26));
        int status = 0;
        DBwrite(&fd, s(k), s(v), 0, &status);
      } else {
        DBdelete(&fd, s(k), 0);
      }
    }
    TXcommit(TX_active);
  }
}

// What the log says the file must hold: `model` with every outermost
// transaction whose commit record is in the log applied, in log order.
void apply_committed(int log, std::map<std::string, std::string> &model, int *commits) {
  lg_descriptor *d = nullptr;
  ASSERT_EQ(LG_open(log, &d), 0);
  std::map<std::string, std::map<std::string, std::pair<bool, std::string>>> open;
  for (;;) {
    unsigned char *text = nullptr;
    int32_t len = 0;
    uint32_t time = 0;
    if (LG_read(d, &text, &len, 0xFF, &time) != 0) break;
    velmora::test::LoggedRecord r;
    const bool whole =
        velmora::test::parse_log_text(std::string(reinterpret_cast<char *>(text), static_cast<size_t>(len)), &r);
    KQfree(text);
    ASSERT_TRUE(whole);
    if (r.op == TXLOG_WRITE) open[r.transaction][r.key] = {true, r.data};
    if (r.op == TXLOG_DELETE) open[r.transaction][r.key] = {false, ""};
    if (r.op == TXLOG_COMMIT) {
      for (const auto &[k, v] : open[r.transaction]) {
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

// One crash: the daemon on a fresh log, the session, both killed after
// `run_ms`.
int crash(const std::string &path, const std::string &logs, int cycle, unsigned seed, int run_ms,
          const Config &config) {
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
    const pid_t session = velmora::test::start_child(
        [&] { return velmora::test::as_process([&] { return writer(path, cycle, seed, config.max_bytes); }); });
    usleep(static_cast<useconds_t>(run_ms) * 1000);
    kill(session, SIGKILL);
    kill(daemon, SIGKILL);
    waitpid(session, nullptr, 0);
    waitpid(daemon, nullptr, 0);
    return 0;
  });
}

// The restart: roll forward, then compare the file with what the log says.
int recover(const std::string &path, const std::string &logs, int cycle, const std::string &model_file,
            const HashedFileSpec &spec) {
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
    apply_committed(cycle, expected, &commits);
    std::ofstream(model_file + ".commits", std::ios::app) << commits << "\n";
    fdesc fd{};
    if (open_file(fd, path) != 1) return result | kDamaged;
    for (int n = 0; n < kKeys; ++n) {
      const std::string k = key_of(n);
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
        std::fprintf(stderr, "cycle %d: key %s holds %s, the log says %s\n", cycle, k.c_str(),
                     present ? now.substr(0, 24).c_str() : "nothing",
                     want == expected.end() ? "nothing" : want->second.substr(0, 24).c_str());
      }
    }
    std::size_t walked = 0;
    if (spec.type == 25)
      walked = velmora::test::walk_tree(&fd).keys.size();
    velmora::test::close_fd(fd);
    if (spec.type != 25) walked = velmora::test::walk_file(path, spec).size();
    if (::testing::Test::HasFailure() || walked != expected.size()) result |= kDamaged;
    save_model(model_file, expected);
    return result;
  });
}

// Runs the cycles of one configuration and reports what they found.
void run_cycles(const Config &config, int default_cycles) {
  const char *env_cycles = std::getenv("VELMORA_CRASH_CYCLES");
  const int cycles = env_cycles != nullptr && std::atoi(env_cycles) > 0 ? std::atoi(env_cycles) : default_cycles;
  const char *env_seed = std::getenv("VELMORA_CRASH_SEED");
  const unsigned seed = env_seed != nullptr ? static_cast<unsigned>(std::strtoul(env_seed, nullptr, 10))
                                            : std::random_device{}();
  std::printf("crash test: %d cycles, seed %u\n", cycles, seed);
  std::fflush(stdout);
  std::mt19937 gen(seed);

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
  {
    // The file is logged under its log id (header field 60).
    const int h = ::open(data_part(path, config.type).c_str(), O_WRONLY);
    ASSERT_GE(h, 0);
    const unsigned char id[4] = {kLogId, 0, 0, 0};
    ASSERT_EQ(pwrite(h, id, 4, 276), 4);
    ::close(h);
  }
  save_model(model_file, {});

  int damaged = 0, lost = 0, half = 0, failed = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const int run_ms = 20 + static_cast<int>(gen() % 250);
    ASSERT_EQ(crash(path, logs, cycle, gen(), run_ms, config), 0) << "cycle " << cycle;
    const int r = recover(path, logs, cycle, model_file, spec);
    ASSERT_EQ(r & kNoEngine, 0) << "cycle " << cycle;
    damaged += (r & kDamaged) != 0;
    lost += (r & kLost) != 0;
    half += (r & kHalf) != 0;
    failed += (r & kRollFail) != 0;
    // The log of the cycle before is no longer needed.
    std::filesystem::remove(logs + "/lg" + std::to_string(cycle - 1));
  }
  const auto final_state = load_model(model_file);
  long commits = 0;
  {
    std::ifstream in(model_file + ".commits");
    for (long n = 0; in >> n;)
      commits += n;
  }
  EXPECT_GT(commits, 0) << "no transaction reached its commit";
  std::printf("crash test: %d cycles, %ld commits, %zu records at the end: %d damaged, %d with a lost commit, %d with half a "
              "transaction, %d roll-forward failures\n",
              cycles, commits, final_state.size(), damaged, lost, half, failed);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(half, 0);
  EXPECT_EQ(failed, 0);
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

// Records of 10 bytes to 5 KB in a B-tree file: leaves split and are given
// back, a parent left with one child takes its place, entries are shared
// with a sibling, and large records take and give back overflow pages.
TEST(RollForwardCrash, BtreeSplitsReleasesAndLargeRecordsSurviveTheKill) {
  run_cycles(Config{25, 1, 5000}, 10);
}
