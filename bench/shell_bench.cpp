// The shell kqsh at the prompt, run as a user runs it (sentences piped in,
// its output into a pipe read to the end), beside the sqlite3 shell run the
// same way in the same run:
//   - Sentences: 10,000 "DISPLAY x" beside 10,000 "SELECT 1;", each the run
//     of 10,000 lines less the run of one (x_sqlite, goal at most 3);
//   - List: LIST T NAME AMOUNT of 100,000 records beside the sqlite3 shell's
//     ".mode column" output of SELECT ID, NAME, AMOUNT FROM T on the same
//     rows, each less the run without the query (x_sqlite, goal at most 3);
//   - SortedList: LIST T BY AMOUNT NAME AMOUNT less LIST T NAME AMOUNT,
//     beside SSELECT T BY AMOUNT less SELECT T (x_sselect: the time the sort
//     adds to the listing over the time it adds to the selection; goal at
//     most 1.5). x_sselect_whole gives it over the whole SSELECT's time.
// Each command runs once an iteration (five iterations), and each figure
// is worked out from its runs' least times. Each figure is also given in
// processor time of the shell (user and system), the steadier figure on a
// loaded machine (the *_cpu counters).
// VELMORA_SHELL_BENCH_LINES and VELMORA_SHELL_BENCH_RECORDS set other
// counts; VELMORA_SHELL_BENCH_WRAPPER gives words put before kqsh in each
// of its runs (a profiler: "valgrind --tool=callgrind"). Runs without a
// sqlite3 program skip the comparisons with it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hashed_file_builder.h"
#include "query_bench_file.h"
#include "ratio_lines.h"
#include "test_home.h"

extern char **environ;

namespace {

using namespace velmora;

const int kLines = bench::records_from_env("VELMORA_SHELL_BENCH_LINES", 10000);
const int kRecords = bench::records_from_env("VELMORA_SHELL_BENCH_RECORDS", 100000);
constexpr double kSentenceGoal = 3, kListGoal = 3, kSortGoal = 1.5;
constexpr const char *kSqlite = "/usr/bin/sqlite3";
const std::string kFm = "\xFE";

// A program's run: wall-clock and processor seconds, and the bytes it wrote.
struct Timing {
  double wall = 0, cpu = 0;
  size_t out = 0;
  bool ok = false;
};

// Runs program (argv) in folder with input written into its standard input
// through a pipe, its standard output and error read from a pipe to the end.
Timing run(const std::vector<std::string> &argv, const std::string &folder, const std::string &input) {
  Timing t;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return t;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return t;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return t;
  }
  std::thread writer([fd = in[1], &input] {
    for (size_t off = 0; off < input.size();) {
      const ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    t.out += static_cast<size_t>(n);
  close(out[0]);
  writer.join();
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
          static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

std::string repeated(const std::string &line, int n) {
  std::string s;
  s.reserve(line.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    s += line;
  return s;
}

std::string name_of(int i) {
  return "name " + std::to_string((i * 7919) % 100003) + " of row";
}
long amount_of(int i) {
  return (static_cast<long>(i) * 48271) % 1000003;
}

// The home, the account with its file T (NAME, AMOUNT) and the same rows in
// an SQLite database.
struct Env {
  test::TestHome home;
  std::string account, lite;
  bool ok = false, have_sqlite = false;
  Env() {
    const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
    std::error_code ec;
    std::filesystem::copy(source + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive, ec);
    account = home.root() + "/ACCT";
    std::filesystem::create_directories(account);
    {
      test::RecordFileWriter dict(account + "/D_T", test::HashedFileSpec{});
      dict.add("@ID", "D" + kFm + "0" + kFm + kFm + "ID" + kFm + "10R" + kFm + "S");
      dict.add("NAME", "D" + kFm + "1" + kFm + kFm + "NAME" + kFm + "24L" + kFm + "S");
      dict.add("AMOUNT", "D" + kFm + "2" + kFm + kFm + "AMOUNT" + kFm + "10R" + kFm + "S");
      dict.write();
      test::RecordFileWriter file(account + "/T", bench::query_file_spec(kRecords, 3, 40));
      for (int i = 1; i <= kRecords; ++i)
        file.add(std::to_string(i), name_of(i) + kFm + std::to_string(amount_of(i)));
      file.write();
    }
    std::string records;
    std::ifstream voc(source + "/command/voc_template.tsv");
    records.assign(std::istreambuf_iterator<char>(voc), std::istreambuf_iterator<char>());
    records += "T\tF\tT\tD_T\n";
    const Timing made = run({build + "/hosts/kqmkvoc", account + "/VOC"}, account, records);
    ok = made.ok;
    have_sqlite = access(kSqlite, X_OK) == 0;
    if (have_sqlite) {
      lite = home.root() + "/lite.db";
      std::string sql = "CREATE TABLE T(ID INTEGER PRIMARY KEY, NAME TEXT, AMOUNT INTEGER);\nBEGIN;\n";
      for (int i = 1; i <= kRecords; ++i)
        sql += "INSERT INTO T VALUES(" + std::to_string(i) + ",'" + name_of(i) + "'," + std::to_string(amount_of(i)) +
               ");\n";
      sql += "COMMIT;\n";
      have_sqlite = run({kSqlite, lite}, home.root(), sql).ok;
    }
  }
  Timing kqsh(const std::string &input) const {
    std::vector<std::string> argv;
    if (const char *w = std::getenv("VELMORA_SHELL_BENCH_WRAPPER"); w != nullptr) {
      std::string word;
      for (const char *p = w;; ++p) {
        if (*p == ' ' || *p == 0) {
          if (!word.empty()) argv.push_back(word);
          word.clear();
          if (*p == 0) break;
        } else {
          word += *p;
        }
      }
    }
    argv.push_back(std::string(VELMORA_BUILD_DIR) + "/hosts/kqsh");
    return run(argv, account, input);
  }
  Timing sqlite(const std::string &input) const { return run({kSqlite, lite}, home.root(), input); }
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

// The difference of two runs.
struct Net {
  double wall = 0, cpu = 0;
};
Net less(const Timing &a, const Timing &b) {
  return Net{a.wall - b.wall, a.cpu - b.cpu};
}

// The least wall-clock and the least processor time of one command's runs
// over the benchmark's iterations: a difference of two single runs moves
// with whatever else the machine did meanwhile by more than the figure.
struct Least {
  Timing t;
  Timing add(const Timing &x) {
    if (!t.ok) {
      t = x;
    } else {
      t.wall = std::min(t.wall, x.wall);
      t.cpu = std::min(t.cpu, x.cpu);
      t.ok = x.ok;
    }
    return x;
  }
};

// One iteration's time: its own difference of our runs.
void time_iteration(benchmark::State &state, const Net &ours) {
  state.SetIterationTime(ours.wall > 0 ? ours.wall : 1e-9);
}

// The counters, from the least runs.
void ratios(benchmark::State &state, const char *name, const Net &ours, const Net &theirs, double goal) {
  const double x = theirs.wall > 0 ? ours.wall / theirs.wall : 0;
  const double xc = theirs.cpu > 0 ? ours.cpu / theirs.cpu : 0;
  state.counters[name] = x;
  state.counters[std::string(name) + "_cpu"] = xc;
  state.counters["ratio_to_goal"] = x / goal;
  state.counters["ratio_to_goal_cpu"] = xc / goal;
  state.counters["ours_ms"] = ours.wall * 1e3;
  state.counters["theirs_ms"] = theirs.wall * 1e3;
}

void BM_Sentences(benchmark::State &state) {
  Env &e = env();
  if (!e.ok || !e.have_sqlite) {
    state.SkipWithError(e.ok ? "no sqlite3 program" : "no account");
    return;
  }
  const std::string many = repeated("DISPLAY x\n", kLines) + "QUIT\n", one = "DISPLAY x\nQUIT\n";
  const std::string lite_many = repeated("SELECT 1;\n", kLines), lite_one = "SELECT 1;\n";
  Least a, b, c, d;
  for (auto _ : state) {
    const Timing ta = a.add(e.kqsh(many)), tb = b.add(e.kqsh(one));
    const Timing tc = c.add(e.sqlite(lite_many)), td = d.add(e.sqlite(lite_one));
    if (!ta.ok || !tb.ok || !tc.ok || !td.ok) state.SkipWithError("a run failed");
    time_iteration(state, less(ta, tb));
  }
  ratios(state, "x_sqlite", less(a.t, b.t), less(c.t, d.t), kSentenceGoal);
}

void BM_List(benchmark::State &state) {
  Env &e = env();
  if (!e.ok || !e.have_sqlite) {
    state.SkipWithError(e.ok ? "no sqlite3 program" : "no account");
    return;
  }
  Least a, b, c, d;
  for (auto _ : state) {
    const Timing ta = a.add(e.kqsh("LIST T NAME AMOUNT\nQUIT\n")), tb = b.add(e.kqsh("QUIT\n"));
    const Timing tc = c.add(e.sqlite(".mode column\nSELECT ID, NAME, AMOUNT FROM T;\n"));
    const Timing td = d.add(e.sqlite(".mode column\n"));
    if (!ta.ok || !tb.ok || !tc.ok || !td.ok || ta.out < static_cast<size_t>(kRecords) * 20)
      state.SkipWithError("a run failed");
    time_iteration(state, less(ta, tb));
  }
  ratios(state, "x_sqlite", less(a.t, b.t), less(c.t, d.t), kListGoal);
}

void BM_SortedList(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) {
    state.SkipWithError("no account");
    return;
  }
  Least sorted, plain, sselect, select, none;
  for (auto _ : state) {
    const Timing ts = sorted.add(e.kqsh("LIST T BY AMOUNT NAME AMOUNT\nQUIT\n"));
    const Timing tp = plain.add(e.kqsh("LIST T NAME AMOUNT\nQUIT\n"));
    const Timing tss = sselect.add(e.kqsh("SSELECT T BY AMOUNT\nQUIT\n"));
    const Timing tse = select.add(e.kqsh("SELECT T\nQUIT\n"));
    const Timing tn = none.add(e.kqsh("QUIT\n"));
    if (!ts.ok || !tp.ok || !tss.ok || !tse.ok || !tn.ok) state.SkipWithError("a run failed");
    time_iteration(state, less(ts, tp));
  }
  ratios(state, "x_sselect", less(sorted.t, plain.t), less(sselect.t, select.t), kSortGoal);
  const Net whole = less(sselect.t, none.t);
  const Net added = less(sorted.t, plain.t);
  state.counters["x_sselect_whole"] = whole.wall > 0 ? added.wall / whole.wall : 0;
  state.counters["x_sselect_whole_cpu"] = whole.cpu > 0 ? added.cpu / whole.cpu : 0;
}

BENCHMARK(BM_Sentences)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_List)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortedList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    std::string line;
    for (const char *name : {"x_sqlite", "x_sselect"}) {
      const double *x = velmora::bench::counter(r, name);
      const double *xc = velmora::bench::counter(r, (std::string(name) + "_cpu").c_str());
      const double *g = velmora::bench::counter(r, "ratio_to_goal");
      const double *gc = velmora::bench::counter(r, "ratio_to_goal_cpu");
      if (x == nullptr || xc == nullptr || g == nullptr || gc == nullptr) continue;
      line = std::string(name) + " " + std::to_string(*x) + " (processor time " + std::to_string(*xc) +
             "), ratio to goal " + std::to_string(*g) + " (processor time " + std::to_string(*gc) + ")";
    }
    return line;
  });
}
