// The hashed file the record write and read benchmarks share: 200,000
// records of 100 bytes with random keys in a type 2 file sized for them
// (modulus 14950, 2 KB groups, about 13 records a group when full).
//
// The file is made the way the engine makes its files: the header, then
// each empty group with its own write. A file laid down in one large write
// gets extents that make later 2 KB writes into it several times slower on
// ext4, which would measure the file system rather than the file layer.
//
// The floors beside the engine's figures do the same block I/O a record
// needs without the file layer: a pread of the record's group block (a
// read), a pread and a pwrite of it (a write). A benchmark that measures
// the engine reports its time per record and its ratio to the floor
// measured just before it in the same run (x_floor: the engine's time over
// the floor's; 1.5 or below is the goal). The record write and read
// benchmarks run their floor alternated with the engine's operations
// instead (AlternatedFloor), a thousand of each in turn, and report the
// floor's time beside theirs (floor_alt_ns).
//
// Where system calls are dear (a virtual machine, page tables switched on
// every call), the floor is mostly their entry and exit, and x_floor hides
// the user-space path. The write and read benchmarks therefore also give
// the ratio the same run would show where a system call costs 150 ns
// (x_floor_150ns, goal 1.33; x_goal_150ns is it over the goal, 1 or below
// meets it): the cheapest call is timed (syscall_ns, getppid), and each of
// the floor's calls a record, which the engine makes too, is taken off both
// times at that cost less 150 ns; the engine's time is charged so for each
// read or write call it makes (engine_calls, counted by the kernel's tally
// in /proc/self/io; its other calls, such as a seek, keep their cost, so
// the figure errs high).
// The call is timed during the run, in the floor's turns, so that it is
// priced on the machine as the run found it.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbhash.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"

namespace velmora::bench {

inline constexpr int kRecords = 200000;
inline constexpr int kRecordSize = 100;

inline velmora::test::HashedFileSpec hashed_spec() {
  velmora::test::HashedFileSpec spec;
  spec.type = 2;
  spec.layout = 3;
  spec.separation = 4;
  spec.modulus = 14950;
  return spec;
}

// Writes the empty file at path group by group. False on any error.
inline bool make_file_by_groups(const std::string &path, const velmora::test::HashedFileSpec &spec) {
  const int h = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (h < 0) return false;
  std::vector<unsigned char> head = velmora::test::build_header(spec);
  head.resize(static_cast<std::size_t>(spec.data_start()), 0);
  bool ok = ::write(h, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  const auto group = velmora::test::build_empty_group(spec);
  for (std::int64_t g = 0; ok && g < spec.modulus; ++g)
    ok = ::write(h, group.data(), group.size()) == static_cast<ssize_t>(group.size());
  return ::close(h) == 0 && ok;
}

// Opens the file at path through the file layer (the descriptor keeps the
// path it is given, so the path is copied into the engine's heap).
inline bool open_file(fdesc &fd, const std::string &path) {
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  return DBopen(&fd, p, &status, 0) != 0;
}

// The random keys of the records, in the order they are written, and the
// primary group offset each hashes to.
struct Keys {
  std::vector<std::string> key;
  std::vector<std::int64_t> group;

  explicit Keys(const velmora::test::HashedFileSpec &spec) {
    std::mt19937 gen(7);
    key.reserve(kRecords);
    group.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      char k[24];
      std::snprintf(k, sizeof k, "K%u", static_cast<unsigned>(gen()));
      key.emplace_back(k);
      const auto *b = reinterpret_cast<const unsigned char *>(key.back().data());
      group.push_back(
          velmora::storage::hashed_group_offset(phash[spec.type](static_cast<int>(key.back().size()), b),
                                                spec.modulus, spec.group_size(), spec.data_start()));
    }
  }
};

// An engine attached for the benchmark's process, a temporary folder and
// the keys of the shared hashed-file shape.
struct HashedEnv {
  explicit HashedEnv(const char *prefix) : dir(prefix) {}
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir;
  velmora::test::HashedFileSpec spec = hashed_spec();
  Keys keys{spec};
};

// The floor of a record update: a file of the shape's groups opened for
// plain positioned I/O, and one group block read (and written back) at the
// group of the next key.
class GroupBlockIo {
public:
  GroupBlockIo(const std::string &path, const HashedEnv &e)
      : keys_(e.keys), block_(static_cast<std::size_t>(e.spec.group_size())) {
    if (make_file_by_groups(path, e.spec)) h_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~GroupBlockIo() {
    if (h_ >= 0) ::close(h_);
  }
  GroupBlockIo(const GroupBlockIo &) = delete;
  GroupBlockIo &operator=(const GroupBlockIo &) = delete;
  bool ok() const { return h_ >= 0; }
  bool next(bool write) {
    const std::int64_t off = keys_.group[i_++ % keys_.group.size()];
    const auto n = static_cast<ssize_t>(block_.size());
    return ::pread(h_, block_.data(), block_.size(), off) == n &&
           (!write || ::pwrite(h_, block_.data(), block_.size(), off) == n);
  }
  void restart() { i_ = 0; }

private:
  const Keys &keys_;
  std::vector<unsigned char> block_;
  std::size_t i_ = 0;
  int h_ = -1;
};

inline STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Times a benchmark's loop in wall-clock nanoseconds per iteration.
class LoopClock {
public:
  LoopClock() : start_(std::chrono::steady_clock::now()) {}
  double ns_per_op(const benchmark::State &state) const {
    const auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    return state.iterations() > 0 ? ns / static_cast<double>(state.iterations()) : 0.0;
  }

private:
  std::chrono::steady_clock::time_point start_;
};

// Records a floor's time per op, or reports the engine's time and its
// ratio to the floor recorded last under the same name.
inline double &floor_ns(const std::string &name) {
  static std::vector<std::pair<std::string, double>> floors;
  for (auto &f : floors)
    if (f.first == name) return f.second;
  floors.emplace_back(name, 0.0);
  return floors.back().second;
}

inline void report(benchmark::State &state, double ns, const std::string &floor) {
  state.counters["ns_per_op"] = ns;
  const double f = floor_ns(floor);
  if (f > 0) state.counters["x_floor"] = ns / f;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The system call cost of the machine the figures are projected to, and
// the goal of the projected ratio.
inline constexpr double kCheapSyscallNs = 150.0;
inline constexpr double kCheapGoal = 1.33;

// One timed round of the cheapest system call here (getppid): its cost in
// nanoseconds a call.
inline double syscall_round_ns() {
  constexpr int kCalls = 250;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i)
    (void)::syscall(SYS_getppid);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kCalls;
}

// The read and write calls this process has made so far (the kernel's
// syscr and syscw), -1 when the tally cannot be read. The reading itself
// is one read call.
inline long long io_calls() {
  const int h = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (h < 0) return -1;
  char text[512];
  const ssize_t n = ::read(h, text, sizeof text - 1);
  ::close(h);
  if (n <= 0) return -1;
  text[n] = '\0';
  long long calls = 0;
  int found = 0;
  for (const char *name : {"syscr: ", "syscw: "}) {
    if (const char *at = std::strstr(text, name)) {
      calls += std::strtoll(at + std::strlen(name), nullptr, 10);
      ++found;
    }
  }
  return found == 2 ? calls : -1;
}

// The floor run beside an engine's loop: after every kAlternation of the
// engine's operations, as many of the floor's, with the benchmark's timer
// stopped, each side on a clock of its own. Both sides then see the machine
// in the same state over the whole run: on a loaded machine, or one writing
// dirty pages back, two figures taken a few seconds apart move by more than
// a change of the engine does.
class AlternatedFloor {
public:
  static constexpr int kAlternation = 1000;

  // calls: the floor's read and write calls an operation.
  explicit AlternatedFloor(int calls) : floor_calls_(calls), io_start_(io_calls()) {}

  // After each of the engine's operations: at every kAlternation-th, the
  // floor's turn (floor() is one floor operation, false when it failed),
  // then a timed round of the cheapest call.
  template <class Floor> bool after_engine_op(benchmark::State &state, Floor &&floor) {
    if (++engine_ops_ % kAlternation != 0) return true;
    const auto paused = Clock::now();
    engine_ += paused - mark_;
    state.PauseTiming();
    const auto start = Clock::now();
    bool ok = true;
    for (int i = 0; i < kAlternation && ok; ++i) ok = floor();
    floor_ += Clock::now() - start;
    floor_ops_ += kAlternation;
    const double round = syscall_round_ns();
    if (syscall_ns_ == 0 || round < syscall_ns_) syscall_ns_ = round;
    state.ResumeTiming();
    mark_ = Clock::now();
    return ok;
  }
  double engine_ns_per_op() const {
    const auto all = engine_ + (Clock::now() - mark_);
    return engine_ops_ > 0 ? std::chrono::duration<double, std::nano>(all).count() / engine_ops_ : 0.0;
  }
  double floor_ns_per_op() const {
    return floor_ops_ > 0 ? std::chrono::duration<double, std::nano>(floor_).count() / floor_ops_ : 0.0;
  }
  // The least of the rounds timed in the floor's turns (0 before the first).
  double syscall_ns() const { return syscall_ns_; }
  // The engine's read and write calls an operation, from the kernel's
  // tally since the loop began (the floor's count when it is unknown).
  double engine_calls() const {
    const long long now = io_calls();
    if (io_start_ < 0 || now < 0 || engine_ops_ == 0) return floor_calls_;
    // The tally's two readings are one read call each; the second's is not
    // in what it reads.
    const long long engine = now - io_start_ - 1 - floor_ops_ * floor_calls_;
    return std::max(0.0, static_cast<double>(engine) / static_cast<double>(engine_ops_));
  }
  int floor_calls() const { return floor_calls_; }

private:
  using Clock = std::chrono::steady_clock;
  int floor_calls_;
  long long io_start_;
  Clock::time_point mark_ = Clock::now();
  Clock::duration engine_{}, floor_{};
  std::int64_t engine_ops_ = 0, floor_ops_ = 0;
  double syscall_ns_ = 0;
};

// The engine's time and its ratios against the floor alternated with it
// (floor_alt_ns), and the ratio projected to system calls of
// kCheapSyscallNs (see the head of this file).
inline void report_alternated(benchmark::State &state, const AlternatedFloor &alt, const std::string &floor) {
  const double ns = alt.engine_ns_per_op();
  const double f = alt.floor_ns_per_op();
  floor_ns(floor + " alternated") = f;
  state.counters["floor_alt_ns"] = f;
  report(state, ns, floor + " alternated");
  const double call = alt.syscall_ns();
  if (f <= 0 || call <= 0) return;
  const double calls = alt.engine_calls();
  const double dear = std::max(0.0, call - kCheapSyscallNs);
  const double floor_over = dear * alt.floor_calls();
  const double engine_over = dear * calls;
  state.counters["syscall_ns"] = call;
  state.counters["engine_calls"] = calls;
  if (f - floor_over <= 0) return;
  const double x = (ns - engine_over) / (f - floor_over);
  state.counters["x_floor_150ns"] = x;
  state.counters["x_goal_150ns"] = x / kCheapGoal;
}

} // namespace velmora::bench
