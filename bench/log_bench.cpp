// Log records per second through the log buffer with the log daemon
// stand-in kqlogd draining the ring into a log file, with the daemon's
// fdatasync after each drain off and on, beside the floor: a plain pwrite
// loop of the same record bytes into a file (fdatasync after each ring's
// worth when on). Prints each writer-to-floor ratio. Then logged
// transactions of one record write into a logged hashed file committed by
// one and by four sessions at once, with the daemon's fdatasync off and on:
// commits per second, each returning only once its commit record is in the
// log file. The program makes a temporary engine home of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/fdesc.h"
#include "velmora/kqprocess.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/tx.h"

namespace {

constexpr int kRecords = 100000;
constexpr size_t kDataBytes = 100;
constexpr uint32_t kLogSize = 32u * 1024 * 1024;
constexpr int kCommitsPerSession = 2000;
constexpr int kCommitLogId = 7;

velmora::test::AttachedEngine &engine() {
  // Transactions are logged (TXMODE 1) for the commit benchmark.
  static velmora::test::AttachedEngine e("TXMODE 1\n");
  return e;
}

std::string log_dir() {
  return engine().home().root() + "/logs";
}

void configure_logs() {
  static bool done = false;
  if (done) return;
  done = true;
  std::filesystem::create_directories(log_dir());
  const std::string home = velmora::ms_home(DBshmseg);
  velmora::test::HashedFileSpec spec;
  spec.modulus = 1;
  velmora::test::RecordFileWriter dict(home + "D_KQ_LOGS", spec);
  dict.add("LOGS.DIR", "X\xFE" + log_dir());
  dict.write();
}

STR str(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

// The bytes of one record as the writer appends them (header and text).
std::string record_bytes(const std::string &key, const std::string &data) {
  unsigned char *text = nullptr;
  int32_t len = 0;
  LG_build_record(&len, 1, static_cast<int32_t>(key.size()),
                  reinterpret_cast<const unsigned char *>(key.data()), static_cast<int32_t>(data.size()),
                  reinterpret_cast<const unsigned char *>(data.data()), 1000, 0, &text);
  std::string out(LG_RECORD_HEADER, '\0');
  out.append(reinterpret_cast<char *>(text), static_cast<size_t>(len));
  KQfree(text);
  return out;
}

pid_t start_daemon(int32_t log, bool sync) {
  std::vector<std::string> args{std::string(VELMORA_BUILD_DIR) + "/hosts/kqlogd", "-log",
                                std::to_string(log)};
  if (!sync) args.push_back("-nosync");
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("VELMORA_PROCESS_GROUP");
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

double g_rate[2][2]; // [sync][0 writer, 1 floor]

void BM_LogRecordsThroughTheRing(benchmark::State &state) {
  const bool sync = state.range(0) != 0;
  if (!engine().ok()) {
    state.SkipWithError("engine not attached");
    return;
  }
  configure_logs();
  static int32_t next_log = 1;
  const int32_t log = next_log++;
  if (LG_create_logfile(log, kLogSize) != 0) {
    state.SkipWithError("log file not created");
    return;
  }
  lg_control *cb = velmora::lg::control();
  const pid_t daemon = start_daemon(log, sync);
  while (velmora::lg::ld(cb->state) != LG_STATE_ACTIVE)
    usleep(1000);
  const std::string data(kDataBytes, 'd');
  std::vector<std::string> keys;
  for (int i = 0; i < kRecords; ++i)
    keys.push_back("K" + std::to_string(i));
  int i = 0;
  for (auto _ : state) {
    if (LG_log_data(str(keys[static_cast<size_t>(i++ % kRecords)]), str(data), 1000, 1) != 0) {
      state.SkipWithError("record not logged");
      break;
    }
  }
  // The records are in the file once the daemon has drained and written them.
  while (velmora::lg::ld(cb->flush_pos) != velmora::lg::ld(cb->write_pos))
    LG_clean_buf_p(0);
  LG_set_request(LG_REQUEST_STOP);
  waitpid(daemon, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(velmora::lg::ld(cb->write_pos)) - LG_FILE_HEADER);
  velmora::lg::st(cb->state, LG_STATE_NEW);
}

void BM_PlainWriteFloor(benchmark::State &state) {
  const bool sync = state.range(0) != 0;
  if (!engine().ok()) {
    state.SkipWithError("engine not attached");
    return;
  }
  const std::string path = engine().home().root() + "/floor" + std::to_string(sync);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const uint32_t ring = velmora::lg::ld(velmora::lg::control()->buf_size);
  const std::string data(kDataBytes, 'd');
  std::vector<std::string> recs;
  for (int i = 0; i < kRecords; ++i)
    recs.push_back(record_bytes("K" + std::to_string(i), data));
  off_t pos = LG_FILE_HEADER;
  off_t synced = pos;
  int i = 0;
  for (auto _ : state) {
    const std::string &r = recs[static_cast<size_t>(i++ % kRecords)];
    if (pwrite(fd, r.data(), r.size(), pos) != static_cast<ssize_t>(r.size())) {
      state.SkipWithError("write failed");
      break;
    }
    pos += static_cast<off_t>(r.size());
    if (sync && pos - synced >= static_cast<off_t>(ring)) {
      fdatasync(fd);
      synced = pos;
    }
  }
  if (sync) fdatasync(fd);
  ::close(fd);
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(pos) - LG_FILE_HEADER);
}

// The logged hashed file the commit benchmark writes: its log id is header
// field 60 (byte 276).
std::string commit_file() {
  static std::string path;
  if (!path.empty()) return path;
  path = engine().home().root() + "/C";
  velmora::test::HashedFileSpec spec;
  spec.modulus = 101;
  velmora::test::RecordFileWriter(path, spec).write();
  const int h = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const unsigned char id[4] = {kCommitLogId, 0, 0, 0};
  if (h < 0 || pwrite(h, id, 4, 276) != 4) path.clear();
  if (h >= 0) ::close(h);
  return path;
}

// One session's share: transactions of one write, committed; -1 on failure.
int commit_session(const std::string &path, int session) {
  velmora::start_new_group(); // a session of its own, with its own signature
  if (shminit(1) != 0) return -1;
  fdesc fd{};
  int status = 0;
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  if (!DBopen(&fd, p, &status, 0)) return -1;
  const std::string data(kDataBytes, 'c');
  for (int n = 0; n < kCommitsPerSession; ++n) {
    const std::string k = "S" + std::to_string(session) + "." + std::to_string(n % 500);
    if (TXbegin(TXM_USER, 1) != 0) return -1;
    if (DBwrite(&fd, str(k), str(data), 0, &status) != 0) return -1;
    if (TXcommit(TX_active) != 0) return -1;
  }
  return 0;
}

void BM_LoggedCommits(benchmark::State &state) {
  const bool sync = state.range(0) != 0;
  const int sessions = static_cast<int>(state.range(1));
  if (!engine().ok()) {
    state.SkipWithError("engine not attached");
    return;
  }
  configure_logs();
  const std::string path = commit_file();
  if (path.empty()) {
    state.SkipWithError("file not made");
    return;
  }
  static int32_t next_log = 100;
  const int32_t log = next_log++;
  if (LG_create_logfile(log, kLogSize) != 0) {
    state.SkipWithError("log file not created");
    return;
  }
  lg_control *cb = velmora::lg::control();
  const pid_t daemon = start_daemon(log, sync);
  while (velmora::lg::ld(cb->state) != LG_STATE_ACTIVE)
    usleep(1000);
  bool failed = false;
  for (auto _ : state) {
    std::vector<pid_t> children;
    for (int s = 0; s < sessions; ++s) {
      const pid_t pid = fork();
      if (pid == 0) _exit(commit_session(path, s) == 0 ? 0 : 1);
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int st = 0;
      waitpid(pid, &st, 0);
      failed = failed || !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
  }
  LG_set_request(LG_REQUEST_STOP);
  waitpid(daemon, nullptr, 0);
  velmora::lg::st(cb->state, LG_STATE_NEW);
  if (failed) state.SkipWithError("a session failed");
  state.counters["commits_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * sessions * kCommitsPerSession, benchmark::Counter::kIsRate);
}

// Keeps each run's records per second for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      if (name.find("Commits") != std::string::npos) continue;
      const int sync = name.find("/1") != std::string::npos ? 1 : 0;
      g_rate[sync][name.find("Floor") != std::string::npos ? 1 : 0] = it->second.value;
    }
  }
};

} // namespace

BENCHMARK(BM_LogRecordsThroughTheRing)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRecords)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFloor)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRecords)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LoggedCommits)
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int sync = 0; sync < 2; ++sync) {
    if (g_rate[sync][0] > 0 && g_rate[sync][1] > 0)
      std::printf(
          "fsync %s: %.0f records/s through the ring, floor %.0f records/s, ratio %.2f of the floor\n",
          sync ? "on " : "off", g_rate[sync][0], g_rate[sync][1], g_rate[sync][0] / g_rate[sync][1]);
  }
  benchmark::Shutdown();
  return 0;
}
