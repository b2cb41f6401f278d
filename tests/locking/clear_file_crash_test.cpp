// The crash test of CLEARFILE: a logged file of a few hundred records is
// cleared by a process killed outright at a random moment together with
// the log daemon, and the roll-forward runs on a fresh installation, as
// after a machine's restart. After each cycle the file reads either empty
// or exactly as it was before the clear, a record written after the clear
// is there only with the clear, and every group chain walks soundly. VELMORA_CRASH_CYCLES sets the number of cycles of each file type
// and VELMORA_CRASH_SEED the random seed (default: a fresh one, printed).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "crash_cycles.h"
#include "../storage/chain_walk.h"
#include "../storage/open_read_support.h"
#include "attached_engine.h"
#include "forked_process.h"
#include "log_config_support.h"
#include "pipe.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/file_services.h"
#include "velmora/lglog.h"
#include "velmora/rollforward.h"

namespace {

using velmora::lg::ld;
using velmora::test::HashedFileSpec;

constexpr int kLogId = 9;
constexpr uint32_t kLogSize = 2u << 20;
constexpr const char *kConfig = "TXMODE 1\n";
constexpr int kRecords = 300;
constexpr const char *kAfter = "AFTER";
// A whole clear of these files takes some milliseconds to some tens of
// milliseconds (each waits for its log record to be durable).
constexpr long kKillWindowUs = 40000;

// What a recovery child reports as its exit status.
constexpr int kEmpty = 0;     // the clear took effect
constexpr int kAsBefore = 1;  // the clear never began
constexpr int kMixed = 2;     // some records went, some stayed
constexpr int kDamaged = 3;   // a group walk failed or the file did not open
constexpr int kRollFail = 4;  // the roll-forward reported a failure
constexpr int kNoEngine = 16; // the installation did not start

std::string key_of(int i) {
  return "K" + std::to_string(i);
}
std::string value_of(int i) {
  return "record " + std::to_string(i) + ":" + std::string(static_cast<std::size_t>(20 + (i * 37) % 400), 'v');
}

STR s(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

void configure(const std::string &logs, int next, const std::string &path, int type) {
  velmora::test::write_log_config(logs, next);
  velmora::test::write_logged_file_entry(kLogId, velmora::test::data_part(path, type));
}

// Writes the records with logging active, then starts a process that
// clears the file and kills it, with the daemon, after `kill_us`.
int crash(const std::string &path, const std::string &logs, int type, long kill_us) {
  return velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    configure(logs, 1, path, type);
    if (LG_create_logfile(1, kLogSize) != 0) return kNoEngine;
    const pid_t daemon = velmora::test::start_log_daemon(1);
    lg_control *cb = velmora::lg::control();
    for (int i = 0; i < 2000 && ld(cb->state) != LG_STATE_ACTIVE; ++i)
      usleep(5000);
    if (ld(cb->state) != LG_STATE_ACTIVE) return kNoEngine;
    {
      fdesc fd{};
      int status = 0;
      if (velmora::test::open_path(fd, path, &status) != 1) return kNoEngine;
      for (int i = 0; i < kRecords; ++i)
        DBwrite(&fd, s(key_of(i)), s(value_of(i)), 0, &status);
      velmora::test::close_fd(fd);
    }
    velmora::test::PipeOf<long> started, took;
    const pid_t clearer = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        fdesc fd{};
        int status = 0;
        if (velmora::test::open_path(fd, path, &status) != 1) return 2;
        started.send(1);
        const auto t0 = std::chrono::steady_clock::now();
        const int r = DBclrfl(&fd, 1);
        // A record written after the clear stays after the roll-forward.
        DBwrite(&fd, s(kAfter), s(value_of(-1)), 0, &status);
        took.send(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
        pause();
        return r == 0 ? 0 : 3;
      });
    });
    if (started.recv() != 1) return kNoEngine;
    const timespec pause_for{kill_us / 1000000, (kill_us % 1000000) * 1000};
    nanosleep(&pause_for, nullptr);
    kill(clearer, SIGKILL);
    kill(daemon, SIGKILL);
    waitpid(clearer, nullptr, 0);
    waitpid(daemon, nullptr, 0);
    // How long a whole clear took, when it finished before the kill.
    ::close(took.fd[1]);
    took.fd[1] = -1;
    const long us = took.recv();
    if (us > 0) {
      std::printf("  a whole clear took %ld µs\n", us);
      std::fflush(stdout);
    }
    return 0;
  });
}

// The restart: roll forward, then read every record and walk the file.
int recover(const std::string &path, const std::string &logs, const HashedFileSpec &spec) {
  return velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng(kConfig);
    if (!eng.ok()) return kNoEngine;
    configure(logs, 2, path, spec.type);
    rollforward_report r{};
    if (TXrollforward(0, &r) != 0) {
      std::fprintf(stderr, "roll-forward: %d failures, %d files missing\n", r.failures, r.missing_files);
      return kRollFail;
    }
    fdesc fd{};
    int status = 0;
    if (velmora::test::open_path(fd, path, &status) != 1) return kDamaged;
    int present = 0, wrong = 0;
    for (int i = 0; i < kRecords; ++i) {
      STR rec = DBread(&fd, s(key_of(i)), &status);
      if ((status & 1) == 0) {
        ++present;
        if (std::string(reinterpret_cast<char *>(rec.data), static_cast<std::size_t>(rec.length)) != value_of(i))
          ++wrong;
      }
      KQfree(rec.data);
    }
    STR after = DBread(&fd, s(kAfter), &status);
    const bool after_present = (status & 1) == 0;
    if (after_present &&
        std::string(reinterpret_cast<char *>(after.data), static_cast<std::size_t>(after.length)) != value_of(-1))
      ++wrong;
    KQfree(after.data);
    velmora::test::close_fd(fd);
    if (after_present && present != 0) {
      std::fprintf(stderr, "the record written after the clear is there, and %d from before it\n", present);
      return kMixed;
    }
    // The child inherits the failures of earlier cycles: only the walk's own count.
    const auto *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures_before = result->total_part_count();
    const std::size_t walked = velmora::test::walk_file(path, spec).size();
    if (result->total_part_count() != failures_before || wrong != 0 || walked != static_cast<std::size_t>(present + (after_present ? 1 : 0))) {
      std::fprintf(stderr, "%d records present, %d wrong, %zu walked\n", present, wrong, walked);
      return kDamaged;
    }
    return present == 0 ? kEmpty : present == kRecords ? kAsBefore : kMixed;
  });
}

void run_cycles(int type, int modulus, int default_cycles) {
  velmora::test::CrashCycles run = velmora::test::crash_cycles("clear crash test, type " + std::to_string(type), default_cycles);
  const int cycles = run.cycles;
  std::mt19937 &gen = run.gen;
  int outcomes[5] = {};
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/D";
    const std::string logs = dir.str() + "/logs";
    std::filesystem::create_directories(logs);
    HashedFileSpec spec;
    spec.type = type;
    spec.modulus = modulus;
    velmora::test::RecordFileWriter(path, spec).write();
    // The file is logged under its log id.
    velmora::test::stamp_log_id(path, type, kLogId);
    // The kill falls anywhere from the clear's first step to a little
    // after its last.
    const long kill_us = static_cast<long>(gen() % kKillWindowUs);
    ASSERT_EQ(crash(path, logs, type, kill_us), 0) << "cycle " << cycle;
    const int r = recover(path, logs, spec);
    ASSERT_LT(r, 5) << "cycle " << cycle;
    ++outcomes[r];
    EXPECT_TRUE(r == kEmpty || r == kAsBefore) << "cycle " << cycle << ", killed after " << kill_us << " µs: "
                                               << (r == kMixed ? "records partly cleared" : "damage");
  }
  std::printf("clear crash test, type %d: %d empty, %d as before, %d partly cleared, %d damaged, %d roll-forward "
              "failures\n",
              type, outcomes[kEmpty], outcomes[kAsBefore], outcomes[kMixed], outcomes[kDamaged], outcomes[kRollFail]);
}

} // namespace

TEST(ClearFileCrash, AKilledClearLeavesAHashedFileEmptyOrAsItWas) {
  run_cycles(18, 97, 10);
}

// A dynamic file: its overflow part keeps its header through every step
// of the clear, so the replay of the records written before the clear can
// take overflow buffers whatever moment the kill fell on.
TEST(ClearFileCrash, AKilledClearLeavesADynamicFileEmptyOrAsItWas) {
  run_cycles(30, 1, 10);
}
