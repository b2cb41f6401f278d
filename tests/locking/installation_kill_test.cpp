// Writes outside transactions and the kill of a whole installation, as a
// service is killed with its sessions and daemons: the writer, the log
// daemon and the process that made the shared segment are killed outright,
// then the roll-forward program kqrollfwd runs, as the start after an
// unclean stop runs it, and a fresh engine reads every key. The oracle is
// the writer: it notes each change before making it and again once it
// returned, so every key must hold the value the last returned change left,
// or that of the change in flight when the kill came; a value older than
// the last returned one was put back by the roll-forward. The writer
// commits a small transaction now and then: its commit writes out the log
// records appended before it, while those appended after it are still in
// the log buffer at the kill. Each cycle's changes take their record size
// from one row of its file's table, so that the rows of small records,
// whose changes leave most records in the buffer, and those of large ones,
// whose changes take and give back overflow buffers (each such change
// waits for its record to be written), all meet the kill.
// A last test kills a writer in its commit's apply and checks that nothing
// of it is taken back after the roll-forward.
// VELMORA_CRASH_CYCLES sets the number of cycles of each file (defaults
// below) and VELMORA_CRASH_SEED the random seed (default: a fresh one,
// printed).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../storage/storage_internal.h"
#include "../storage/btree_walk.h"
#include "../storage/chain_walk.h"
#include "crash_cycles.h"
#include "log_config_support.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/dbclose.h"
#include "velmora/filecreate.h"
#include "velmora/kqlock.h"
#include "velmora/lglog.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/tx.h"

namespace {

using velmora::lg::ld;
using velmora::test::HashedFileSpec;

constexpr int kLogId = 7;
constexpr uint32_t kLogSize = 16u << 20;
constexpr const char *kConfig = "TXMODE 1\n";
constexpr const char *kMarkerKey = "TXN";
constexpr int kTransactionEvery = 5; // every fifth change is a committed transaction
constexpr int kKilled = 128 + SIGKILL;

// The engine attached in a process of the test's own home (the home and
// namespace the test made), so that what one process leaves another finds.
struct Attached {
  bool ok = velmora_attach() == 1 && shminit(1) == 0;
  Attached() = default;
  Attached(const Attached &) = delete;
  Attached &operator=(const Attached &) = delete;
  ~Attached() {
    if (ok) velmora_detach();
  }
};

// Makes log `number` fresh; the creation's progress marks are not shown.
bool create_log(int number) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  const bool made = LG_create_logfile(number, kLogSize) == 0;
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  return made;
}

STR s(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

// A file of the test: its type, its path and the table of record sizes
// its changes draw from.
struct Shape {
  const char *what;
  int type; // 30 dynamic (1 KB groups, large records from 700 bytes), 25 B-tree
  std::vector<size_t> sizes;
};

HashedFileSpec dynamic_spec() {
  HashedFileSpec spec;
  spec.type = 30;
  spec.modulus = 1;
  spec.separation = 2;
  spec.large_record = 700;
  return spec;
}

// Makes the file and gives it the log id.
void make_file(const std::string &path, int type) {
  if (type == 25) {
    ASSERT_EQ(velmora::test::run_in_child([&] {
                Attached a;
                if (!a.ok) return 90;
                return do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5);
              }),
              0);
  } else {
    velmora::test::RecordFileWriter(path, dynamic_spec()).write();
  }
  velmora::test::stamp_log_id(path, type, kLogId);
}

// The value of change `seq` of a cycle: it names both, padded to its size.
std::string value_of(int cycle, int seq, size_t size, char fill) {
  std::string v = "c" + std::to_string(cycle) + "s" + std::to_string(seq) + ":";
  if (v.size() < size) v.resize(size, fill);
  return v;
}

// One change as the writer noted it before making it.
struct Change {
  int seq = 0;
  std::string key;
  bool write = true;
  size_t size = 0;
  char fill = 'a';
};

using Model = std::map<std::string, std::string>; // what each present key holds

// The writer's notes: "I seq key W size fill" or "I seq key D" before a
// change, "R seq" once it returned.
struct Notes {
  std::vector<Change> intents;
  std::set<int> returned;
};

Notes read_notes(const std::string &file) {
  Notes n;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string kind;
    l >> kind;
    if (kind == "R") {
      int seq = 0;
      if (l >> seq) n.returned.insert(seq);
      continue;
    }
    Change c;
    std::string op;
    if (!(l >> c.seq >> c.key >> op)) continue; // the kill cut the line short
    c.write = op == "W";
    if (c.write && !(l >> c.size >> c.fill)) continue;
    n.intents.push_back(c);
  }
  return n;
}

void note(int fd, const std::string &line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(12);
}

// What the writer is given.
struct Writer {
  std::string path;
  std::string notes;
  int cycle = 0;
  unsigned seed = 0;
  int keys = 10;
  size_t size = 0; // the cycle's row of the table of record sizes
  Model start;     // what the file holds when the cycle starts
};

// Writes, rewrites and deletes records of random keys, of the cycle's size
// (a few bytes more or less), until it is killed; every fifth change is a
// transaction writing the marker record.
int write_until_killed(const Writer &w, const velmora::test::SessionReady &ready) {
  std::mt19937 gen(w.seed);
  const int notes = ::open(w.notes.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (notes < 0) return 5;
  fdesc fd{};
  int status = 0;
  if (velmora::test::open_path(fd, w.path, &status) != 1) return 6;
  std::set<std::string> present;
  for (const auto &[k, v] : w.start)
    present.insert(k);
  ready.ready();
  for (int seq = 1;; ++seq) {
    if (seq % kTransactionEvery == 0) {
      const std::string v = value_of(w.cycle, seq, 0, 'm');
      note(notes, "I " + std::to_string(seq) + " " + kMarkerKey + " W 0 m\n");
      if (TXbegin(TXM_USER, 1) != 0 || DBwrite(&fd, s(kMarkerKey), s(v), 0, &status) != 0 ||
          TXcommit(TX_active) != 0)
        return 7;
      note(notes, "R " + std::to_string(seq) + "\n");
      continue;
    }
    const std::string k = "K" + std::to_string(gen() % static_cast<unsigned>(w.keys));
    const bool write = present.count(k) == 0 || gen() % 10 < 6;
    if (write) {
      const size_t size = w.size + gen() % 16;
      const char fill = static_cast<char>('a' + gen() % 26);
      note(notes, "I " + std::to_string(seq) + " " + k + " W " + std::to_string(size) + " " + fill + "\n");
      if (DBwrite(&fd, s(k), s(value_of(w.cycle, seq, size, fill)), 0, &status) != 0) return 8;
      present.insert(k);
    } else {
      note(notes, "I " + std::to_string(seq) + " " + k + " D\n");
      if (DBdelete(&fd, s(k), 0) != 0) return 9;
      present.erase(k);
    }
    note(notes, "R " + std::to_string(seq) + "\n");
  }
}

// The installation of one cycle: the log daemon on a fresh log (number
// `cycle`), the writer, and after `run_ms` the kill of the writer, the
// daemon and the installation's own process, which made the shared
// segment: nothing leaves the namespace, as when a service is killed.
// Returns the writer's exit as it was killed (128 + SIGKILL), or what went
// wrong first.
int crash(const std::string &logs, const Writer &w, int type, int run_ms) {
  return velmora::test::run_in_child([&] {
    Attached a;
    if (!a.ok) return 90;
    velmora::test::write_log_config(logs, w.cycle);
    velmora::test::write_logged_file_entry(kLogId, velmora::test::data_part(w.path, type));
    if (!create_log(w.cycle)) return 91;
    const pid_t daemon = velmora::test::start_log_daemon(w.cycle);
    lg_control *cb = velmora::lg::control();
    for (int i = 0; i < 2000 && ld(cb->state) != LG_STATE_ACTIVE; ++i)
      usleep(5000);
    if (ld(cb->state) != LG_STATE_ACTIVE) return 92;
    velmora::test::SessionReady ready;
    const pid_t writer = velmora::test::start_child(
        [&] { return velmora::test::as_process([&] { return write_until_killed(w, ready); }); });
    const bool started = ready.wait();
    usleep(static_cast<useconds_t>(run_ms) * 1000);
    kill(writer, SIGKILL);
    kill(daemon, SIGKILL);
    const int writer_end = velmora::test::wait_exit(writer);
    waitpid(daemon, nullptr, 0);
    if (!started || writer_end != kKilled) {
      std::fprintf(stderr, "the writer ended by itself (%d)\n", writer_end);
      return writer_end == kKilled ? 93 : writer_end;
    }
    raise(SIGKILL);
    return 94;
  });
}

// Runs the roll-forward program as the start after an unclean stop does;
// its exit status, its output in *out.
int roll_forward(const std::string &dir, std::string *out) {
  const std::string file = dir + "/kqrollfwd.out";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int h = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (h < 0 || dup2(h, 1) < 0 || dup2(h, 2) < 0) _exit(126);
    const std::string prog = std::string(VELMORA_BUILD_DIR) + "/tools/kqrollfwd";
    execl(prog.c_str(), prog.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  const int rc = velmora::test::wait_exit(pid);
  *out = velmora::test::TempDir::read(file);
  return rc;
}

// The records of the file as a fresh engine reads them (keys K0... and the
// marker), and whether every chain walks soundly to as many records.
struct Found {
  Model records;
  bool sound = false;
};

Found read_back(const std::string &dir, const std::string &path, int type, int keys) {
  const std::string file = dir + "/found";
  Found f;
  const int rc = velmora::test::run_in_child([&] {
    Attached a;
    if (!a.ok) return 90;
    fdesc fd{};
    int status = 0;
    if (velmora::test::open_path(fd, path, &status) != 1) return 91;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    size_t count = 0;
    for (int n = -1; n < keys; ++n) {
      const std::string k = n < 0 ? std::string(kMarkerKey) : "K" + std::to_string(n);
      STR rec = DBread_type(&fd, s(k), &status);
      if ((status & 1) == 0) {
        out << k << ' ' << rec.length << ' ' << std::string(reinterpret_cast<char *>(rec.data), rec.length);
        ++count;
      }
      KQfree(rec.data);
    }
    size_t walked = 0;
    if (type == 25) walked = velmora::test::walk_tree(&fd).keys.size();
    velmora::test::close_fd(fd);
    if (type != 25) walked = velmora::test::walk_file(path, dynamic_spec()).size();
    return ::testing::Test::HasFailure() || walked != count ? 1 : 0;
  });
  f.sound = rc == 0;
  std::ifstream in(file, std::ios::binary);
  std::string k;
  size_t n = 0;
  while (in >> k >> n) {
    in.get();
    std::string v(n, '\0');
    in.read(v.data(), static_cast<std::streamsize>(n));
    f.records[k] = v;
  }
  return f;
}

// What each key may hold after the kill: the state its last returned
// change left (the cycle's start when none), or that of the change in
// flight. Counts the keys holding a state the writer had replaced before
// the kill (older), the key of the change in flight holding neither its
// old nor its new state (lost), and keys holding anything else (wrong).
struct Verdict {
  int older = 0;
  int lost = 0;
  int wrong = 0;
};

Verdict judge(int cycle, const Model &start, const Notes &notes, const Model &now,
              const std::set<std::string> &keys) {
  Verdict v;
  const Change *in_flight = nullptr;
  if (!notes.intents.empty() && notes.returned.count(notes.intents.back().seq) == 0)
    in_flight = &notes.intents.back();
  const auto state_of = [&](const Change &c) -> std::optional<std::string> {
    if (!c.write) return std::nullopt;
    return value_of(cycle, c.seq, c.size, c.fill);
  };
  for (const std::string &k : keys) {
    std::optional<std::string> returned;
    if (auto it = start.find(k); it != start.end()) returned = it->second;
    std::set<std::optional<std::string>> earlier; // the states the key held before
    for (const Change &c : notes.intents) {
      if (c.key != k || notes.returned.count(c.seq) == 0) continue;
      earlier.insert(returned);
      returned = state_of(c);
    }
    std::set<std::optional<std::string>> allowed{returned};
    if (in_flight != nullptr && in_flight->key == k) allowed.insert(state_of(*in_flight));
    std::optional<std::string> holds;
    if (auto it = now.find(k); it != now.end()) holds = it->second;
    if (allowed.count(holds) != 0) continue;
    const bool is_older = earlier.count(holds) != 0;
    const bool was_in_flight = in_flight != nullptr && in_flight->key == k;
    ++(is_older ? v.older : was_in_flight ? v.lost : v.wrong);
    std::fprintf(stderr, "cycle %d: %s holds %s (%s); the last returned change left %s\n", cycle, k.c_str(),
                 holds ? holds->substr(0, 20).c_str() : "nothing",
                 is_older        ? "an older state"
                 : was_in_flight ? "its change in flight lost the state before it"
                                 : "never written",
                 returned ? returned->substr(0, 20).c_str() : "nothing");
  }
  return v;
}

void run_cycles(const Shape &shape, int default_cycles) {
  velmora::test::CrashCycles run =
      velmora::test::crash_cycles(std::string("installation kill test, ") + shape.what, default_cycles);
  velmora::test::TestHome home(kConfig);
  const std::string dir = home.root();
  const std::string path = dir + "/F";
  const std::string logs = dir + "/logs";
  make_file(path, shape.type);
  constexpr int kKeys = 10;
  std::set<std::string> keys{kMarkerKey};
  for (int n = 0; n < kKeys; ++n)
    keys.insert("K" + std::to_string(n));
  Model model;
  int older = 0, lost = 0, wrong = 0, unsound = 0, failed = 0, changes = 0;
  for (int cycle = 1; cycle <= run.cycles; ++cycle) {
    Writer w;
    w.path = path;
    w.notes = dir + "/notes" + std::to_string(cycle);
    w.cycle = cycle;
    w.seed = run.gen();
    w.keys = kKeys;
    w.size = shape.sizes[static_cast<size_t>(cycle - 1) % shape.sizes.size()];
    w.start = model;
    const int run_ms = 20 + static_cast<int>(run.gen() % 250);
    ASSERT_EQ(crash(logs, w, shape.type, run_ms), kKilled) << "cycle " << cycle;
    std::string said;
    const int rf = roll_forward(dir, &said);
    if (rf != 0) {
      ++failed;
      std::fprintf(stderr, "cycle %d: kqrollfwd ended with %d:\n%s", cycle, rf, said.c_str());
    }
    const Found found = read_back(dir, path, shape.type, kKeys);
    const Notes notes = read_notes(w.notes);
    changes += static_cast<int>(notes.returned.size());
    const Verdict v = judge(cycle, model, notes, found.records, keys);
    older += v.older != 0;
    lost += v.lost != 0;
    wrong += v.wrong != 0;
    if (!found.sound) {
      ++unsound;
      std::fprintf(stderr, "cycle %d: the file does not walk soundly\n", cycle);
    }
    model = found.records;
    std::filesystem::remove(logs + "/lg" + std::to_string(cycle - 1));
  }
  std::printf(
      "installation kill test, %s: %d cycles, %d returned changes: %d with an older state put back, "
      "%d with the state before the change in flight lost, %d with a state never written, %d unsound, "
      "%d roll-forward failures\n",
      shape.what, run.cycles, changes, older, lost, wrong, unsound, failed);
  EXPECT_GT(changes, 0) << "no change returned before a kill";
  EXPECT_EQ(older, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(unsound, 0);
  EXPECT_EQ(failed, 0);
}

} // namespace

// Rows of record sizes below the large-record size (700 bytes), at and
// over the group size (1 KB) and over several overflow buffers, written,
// rewritten and deleted in a dynamic file that splits and merges.
TEST(InstallationKill, DynamicFileKeepsEveryReturnedChange) {
  run_cycles(Shape{"dynamic file", 30, {10, 300, 690, 1024, 1500, 5000}}, 12);
}

// The same in a B-tree file: records in the leaves and records over the
// node size (8 KB) in overflow pages.
TEST(InstallationKill, BtreeFileKeepsEveryReturnedChange) {
  run_cycles(Shape{"B-tree file", 25, {10, 700, 3000, 8192, 12000}}, 10);
}

// A write after a transaction's commit waits in the log buffer, also when
// the daemon had long been idle: the kill of the writer, the daemon and the
// installation must not let the roll-forward put the value before it back.
TEST(InstallationKill, AWriteAfterACommitOutlivesTheKill) {
  for (const int idle_ms : {0, 700}) {
    SCOPED_TRACE("idle " + std::to_string(idle_ms) + " ms");
    velmora::test::TestHome home(kConfig);
    const std::string dir = home.root();
    const std::string path = dir + "/F";
    make_file(path, 30);
    const int killed = velmora::test::run_in_child([&] {
      Attached a;
      if (!a.ok) return 90;
      velmora::test::write_log_config(dir + "/logs", 1);
      velmora::test::write_logged_file_entry(kLogId, velmora::test::data_part(path, 30));
      if (!create_log(1)) return 91;
      const pid_t daemon = velmora::test::start_log_daemon(1);
      lg_control *cb = velmora::lg::control();
      for (int i = 0; i < 2000 && ld(cb->state) != LG_STATE_ACTIVE; ++i)
        usleep(5000);
      velmora::test::SessionReady done;
      const pid_t writer = velmora::test::start_child([&] {
        return velmora::test::as_process([&] {
          fdesc fd{};
          int status = 0;
          if (velmora::test::open_path(fd, path, &status) != 1) return 6;
          if (DBwrite(&fd, s("K1"), s("A"), 0, &status) != 0 || TXbegin(TXM_USER, 1) != 0 ||
              DBwrite(&fd, s("T"), s("t"), 0, &status) != 0 || TXcommit(TX_active) != 0 ||
              DBwrite(&fd, s("K1"), s("B"), 0, &status) != 0)
            return 7;
          done.ready();
          pause();
          return 8;
        });
      });
      if (!done.wait()) return 92;
      usleep(static_cast<useconds_t>(idle_ms) * 1000);
      kill(writer, SIGKILL);
      kill(daemon, SIGKILL);
      waitpid(writer, nullptr, 0);
      waitpid(daemon, nullptr, 0);
      raise(SIGKILL);
      return 93;
    });
    ASSERT_EQ(killed, kKilled);
    std::string said;
    EXPECT_EQ(roll_forward(dir, &said), 0) << said;
    EXPECT_NE(said.find("log 1 finished"), std::string::npos) << said;
    const Found found = read_back(dir, path, 30, 2);
    EXPECT_EQ(found.records.count("K1") ? found.records.at("K1") : "nothing", "B");
  }
}

// A writer killed while its commit applies (at the overflow-buffer take of
// its large record) leaves its published apply and its holder record. The
// roll-forward settles the transaction and releases the dead writer, so
// that a later release of dead processes (the lock daemon's, every second)
// finds nothing of it to take back over the write made after the restart.
TEST(InstallationKill, ACommitCutOffInItsApplyIsNotTakenBackLater) {
  velmora::test::TestHome home(kConfig);
  const std::string dir = home.root();
  const std::string path = dir + "/F";
  make_file(path, 30);
  // Each installation: its log daemon on a fresh log, body run in a session
  // of its own, then the daemon stopped (kill: killed outright with the
  // installation).
  const auto installation = [&](int log, bool kill, const std::function<int()> &body) {
    return velmora::test::run_in_child([&] {
      Attached a;
      if (!a.ok) return 90;
      velmora::test::write_log_config(dir + "/logs", log);
      velmora::test::write_logged_file_entry(kLogId, velmora::test::data_part(path, 30));
      if (!create_log(log)) return 91;
      const pid_t daemon = velmora::test::start_log_daemon(log);
      lg_control *cb = velmora::lg::control();
      for (int i = 0; i < 2000 && ld(cb->state) != LG_STATE_ACTIVE; ++i)
        usleep(5000);
      const int rc = velmora::test::wait_exit(
          velmora::test::start_child([&] { return velmora::test::as_process(body); }));
      if (kill) {
        ::kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        raise(SIGKILL);
      }
      LG_set_request(LG_REQUEST_STOP);
      waitpid(daemon, nullptr, 0);
      return rc;
    });
  };
  ASSERT_EQ(installation(1, true,
                         [&] {
                           fdesc fd{};
                           int status = 0;
                           if (velmora::test::open_path(fd, path, &status) != 1) return 6;
                           if (DBwrite(&fd, s("A"), s("a0"), 0, &status) != 0 || TXbegin(TXM_USER, 1) != 0 ||
                               DBwrite(&fd, s("A"), s("a1"), 0, &status) != 0 ||
                               DBwrite(&fd, s("C"), s(std::string(6000, 'c')), 0, &status) != 0)
                             return 7;
                           velmora::storage::crash_point_seam() = [](int) { raise(SIGKILL); };
                           DBtest = 22; // the overflow-buffer take of C's apply
                           TXcommit(TX_active);
                           return 8;
                         }),
            kKilled);
  std::string said;
  ASSERT_EQ(roll_forward(dir, &said), 0) << said;
  EXPECT_EQ(installation(2, false,
                         [&] {
                           fdesc fd{};
                           int status = 0;
                           if (velmora::test::open_path(fd, path, &status) != 1) return 6;
                           if (DBwrite(&fd, s("A"), s("a2"), 0, &status) != 0) return 7;
                           LK_release_dead();
                           STR rec = DBread(&fd, s("A"), &status);
                           const std::string now(reinterpret_cast<char *>(rec.data), rec.length);
                           KQfree(rec.data);
                           DBclose(&fd);
                           if (now != "a2")
                             std::fprintf(stderr, "A holds %s after the release\n", now.c_str());
                           return now == "a2" ? 0 : 9;
                         }),
            0);
}
