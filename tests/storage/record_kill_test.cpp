// The crash test of plain record writes and deletes (no log): a session
// writes, rewrites and deletes records of a dynamic file (large records
// from 700 bytes) and of a hashed file of type 18, both with 1 KB groups,
// and is killed with SIGKILL at a random moment 0 to 50 ms in. Then a fresh
// session reads every key: each holds the value its last returned write
// left (or none after a returned delete), and the key of the operation in
// flight holds its old or its new value; both files then walk soundly with
// no block used twice or lost. One line of the table per size of record:
// below, at and over the group size and over the large-record size. The
// same for a B-tree file whose records take and give back overflow pages:
// there too the key in flight holds its old or its new value, and no page
// is lost or used twice.
// VELMORA_CRASH_CYCLES sets the cycles of each line and VELMORA_CRASH_SEED
// the random seed (default: a fresh one, printed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "btree_walk.h"
#include "chain_walk.h"
#include "crash_cycles.h"
#include "open_read_support.h"
#include "pipe.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"

using namespace velmora::test;

namespace {

constexpr int kKeys = 200;
constexpr long kKillWindowUs = 50000;
constexpr int kMaxFiles = 2;

// The files of a run: a dynamic and a hashed file, or one B-tree file.
enum class Kind { Dynamic, Hashed, Btree };
struct FileSet {
  int count;
  Kind kind[kMaxFiles];
};

// One operation of the writer, noted for the test before it starts and
// again once it returned.
struct Op {
  int serial;
  int file;
  int key;
  int length; // -1: a delete
  int returned;
  int rc;
};

// The writer's operations, in memory the test shares with it: an entry is
// filled before the count takes it in.
class OpLog {
public:
  static constexpr int kMax = 1 << 16;
  OpLog() {
    void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared_ = p == MAP_FAILED ? nullptr : static_cast<Shared *>(p);
  }
  ~OpLog() {
    if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
  }
  OpLog(const OpLog &) = delete;
  OpLog &operator=(const OpLog &) = delete;
  bool ok() const { return shared_ != nullptr; }
  // The entry of a new operation, null when the log is full.
  Op *start(const Op &op) const {
    const int n = shared_->count;
    if (n >= kMax) return nullptr;
    shared_->ops[n] = op;
    __atomic_store_n(&shared_->count, n + 1, __ATOMIC_RELEASE);
    return &shared_->ops[n];
  }
  int count() const { return __atomic_load_n(&shared_->count, __ATOMIC_ACQUIRE); }
  const Op &operator[](int i) const { return shared_->ops[i]; }

private:
  struct Shared {
    int count;
    Op ops[kMax];
  };
  Shared *shared_ = nullptr;
};

// The bytes a write of that serial and length stores.
std::string value_of(int serial, int length) {
  std::mt19937 gen(static_cast<unsigned>(serial) * 2654435761u);
  std::string v(static_cast<std::size_t>(length), ' ');
  for (char &c : v)
    c = static_cast<char>(0x21 + gen() % 0x5D);
  return v;
}

std::string key_of(int k) {
  return "K" + std::to_string(k);
}

struct SizeCase {
  const char *name;
  int low, high; // record lengths
};

// What the test knows of one file: each key's value, none when absent.
using Model = std::array<std::optional<std::string>, kKeys>;
using Models = std::array<Model, kMaxFiles>;
using Paths = std::array<std::string, kMaxFiles>;

HashedFileSpec spec_of(Kind kind) {
  HashedFileSpec spec;
  spec.separation = 2; // 1 KB groups
  if (kind == Kind::Dynamic) {
    spec.type = 30;
    spec.large_record = 700;
  } else {
    spec.type = 18;
    spec.modulus = 7;
  }
  return spec;
}

// Makes the files empty.
void make_files(const FileSet &set, const Paths &paths) {
  for (int f = 0; f < set.count; ++f) {
    if (set.kind[f] == Kind::Btree) {
      std::filesystem::remove_all(paths[f]);
      ASSERT_EQ(do_mkdb(paths[f].c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5), 0);
    } else {
      RecordFileWriter(paths[f], spec_of(set.kind[f])).write();
    }
  }
}

// Walks one file: the keys it holds, -1 when the walk failed.
long walked_keys(Kind kind, const std::string &path) {
  auto *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int failures = result->total_part_count();
  std::size_t keys = 0;
  if (kind == Kind::Btree) {
    fdesc fd{};
    int status = 0;
    if (!open_path(fd, path, &status)) return -1;
    keys = walk_tree(&fd).keys.size();
    DBclose(&fd);
  } else {
    keys = walk_file(path, spec_of(kind)).size();
  }
  return result->total_part_count() != failures ? -1 : static_cast<long>(keys);
}

// The writer: random writes and deletes, each reported before it starts
// and when it returned, until it is killed. Deletes take present keys,
// writes of new records absent ones, rewrites present ones, in about equal
// numbers.
int writer(const FileSet &set, const Paths &paths, const Models &start, const SizeCase &size, unsigned seed,
           int first_serial, const OpLog &ops, const SessionReady &ready) {
  return as_process([&] {
    std::array<fdesc, kMaxFiles> fd{};
    for (int f = 0; f < set.count; ++f) {
      int status = 0;
      if (!open_path(fd[f], paths[f], &status)) return 2;
    }
    Models model = start;
    std::mt19937 gen(seed);
    ready.ready();
    for (int serial = first_serial;; ++serial) {
      const int f = static_cast<int>(gen() % static_cast<unsigned>(set.count));
      const int kind = static_cast<int>(gen() % 3); // 0 new, 1 rewrite, 2 delete
      int k = static_cast<int>(gen() % kKeys);
      for (int tries = 0; tries < kKeys && model[f][k].has_value() != (kind != 0); ++tries)
        k = (k + 1) % kKeys;
      Op op{serial, f, k, -1, 0, 0};
      if (kind != 2 || !model[f][k].has_value())
        op.length = size.low + static_cast<int>(gen() % static_cast<unsigned>(size.high - size.low + 1));
      Op *noted = ops.start(op);
      if (noted == nullptr) pause();
      int rc = 0;
      if (op.length < 0) {
        rc = DBdelete(&fd[f], key(key_of(k)), 0);
        model[f][k].reset();
      } else {
        const std::string v = value_of(serial, op.length);
        rc = write_record(fd[f], key_of(k), v);
        model[f][k] = v;
      }
      noted->rc = rc;
      __atomic_store_n(&noted->returned, 1, __ATOMIC_RELEASE);
    }
  });
}

// What the check of one cycle found.
struct Check {
  int wrong = 0;       // keys holding neither their old nor their new value
  int unreadable = 0;  // reads that failed
  int unsound = 0;     // failures of the walks
  int miscounted = 0;  // files whose walk found other keys than the reads
  int in_flight_new = 0; // the key in flight holds its new value
};

// A fresh session reads every key of the files against the model (the key
// in flight, when there is one, may hold old or new, and in a B-tree file
// be gone) and walks them.
Check check(const FileSet &set, const Paths &paths, const Models &model, const std::optional<Op> &in_flight) {
  PipeOf<Check> found;
  const int rc = wait_exit(start_child([&] {
    return as_process([&] {
      Check c;
      for (int f = 0; f < set.count; ++f) {
        fdesc fd{};
        int status = 0;
        if (!open_path(fd, paths[f], &status)) {
          ++c.unreadable;
          continue;
        }
        long present = 0;
        for (int k = 0; k < kKeys; ++k) {
          status = 0;
          const std::string got = read_record(fd, key_of(k), &status);
          const bool absent = (status & 1) != 0;
          if (status != 0 && !absent) {
            ++c.unreadable;
            continue;
          }
          if (!absent) ++present;
          const std::optional<std::string> now = absent ? std::nullopt : std::optional<std::string>(got);
          if (now == model[f][k]) continue;
          const bool flying = in_flight && in_flight->file == f && in_flight->key == k;
          const std::optional<std::string> after =
              flying && in_flight->length >= 0
                  ? std::optional<std::string>(value_of(in_flight->serial, in_flight->length))
                  : std::nullopt;
          if (flying && now == after) {
            c.in_flight_new = 1;
            continue;
          }
          ++c.wrong;
          std::fprintf(stderr, "file %d key %s: %s, expected %s\n", f, key_of(k).c_str(),
                       absent ? "absent" : ("length " + std::to_string(got.size())).c_str(),
                       model[f][k] ? ("length " + std::to_string(model[f][k]->size())).c_str() : "absent");
        }
        if (set.kind[f] == Kind::Btree)
          DBclose(&fd);
        else
          close_fd(fd);
        const long walked = walked_keys(set.kind[f], paths[f]);
        if (walked < 0)
          ++c.unsound;
        else if (walked != present)
          ++c.miscounted;
      }
      found.send(c);
      return 0;
    });
  }));
  Check c = found.recv();
  if (rc != 0) ++c.unreadable;
  return c;
}

void run_cycles(const FileSet &set, const SizeCase &size, int default_cycles) {
  CrashCycles run = crash_cycles(std::string("record kill test, records ") + size.name, default_cycles);
  in_engine([&] {
    TempDir dir;
    const Paths paths{dir.str() + "/F0", dir.str() + "/F1"};
    ASSERT_NO_FATAL_FAILURE(make_files(set, paths));
    Models model{};
    int serial = 1;
    int killed_in_flight = 0, damaged = 0;
    for (int cycle = 1; cycle <= run.cycles; ++cycle) {
      OpLog ops;
      ASSERT_TRUE(ops.ok());
      SessionReady ready;
      const unsigned seed = static_cast<unsigned>(run.gen());
      const pid_t w = start_child([&] { return writer(set, paths, model, size, seed, serial, ops, ready); });
      ASSERT_TRUE(ready.wait()) << "cycle " << cycle;
      const long kill_us = static_cast<long>(run.gen() % kKillWindowUs);
      const timespec pause_for{0, kill_us * 1000};
      nanosleep(&pause_for, nullptr);
      kill(w, SIGKILL);
      ASSERT_EQ(wait_exit(w), 128 + SIGKILL) << "cycle " << cycle;
      // The operations that returned go into the model; the last one may
      // still have been in flight.
      std::optional<Op> in_flight;
      for (int i = 0; i < ops.count(); ++i) {
        const Op &op = ops[i];
        serial = op.serial + 1;
        if (op.returned == 0) {
          in_flight = op;
          continue;
        }
        in_flight.reset();
        if (op.rc != 0) {
          ADD_FAILURE() << "cycle " << cycle << ": operation " << op.serial << " returned " << op.rc;
          continue;
        }
        model[op.file][op.key] =
            op.length < 0 ? std::nullopt : std::optional<std::string>(value_of(op.serial, op.length));
      }
      const Check c = check(set, paths, model, in_flight);
      if (in_flight) {
        ++killed_in_flight;
        if (c.in_flight_new == 1 && in_flight->length >= 0)
          model[in_flight->file][in_flight->key] = value_of(in_flight->serial, in_flight->length);
        else if (c.in_flight_new != 0)
          model[in_flight->file][in_flight->key].reset();
      }
      const bool bad = c.wrong + c.unreadable + c.unsound + c.miscounted != 0;
      damaged += bad ? 1 : 0;
      if (bad) {
        // The next cycle starts from empty files, so that each damage counts once.
        ASSERT_NO_FATAL_FAILURE(make_files(set, paths));
        model = {};
      }
      EXPECT_FALSE(bad) << "cycle " << cycle << ", killed after " << kill_us << " µs"
                        << (in_flight ? " in a " + std::string(in_flight->length < 0 ? "delete" : "write") +
                                            " of file " + std::to_string(in_flight->file) + ", " +
                                            std::to_string(in_flight->length) + " bytes"
                                      : std::string(" between operations"))
                        << ": " << c.wrong << " keys wrong, " << c.unreadable << " reads failed, " << c.unsound
                        << " walk failures, " << c.miscounted << " files miscounted";
    }
    std::printf("record kill test, records %s: %d cycles, %d killed in an operation, %d damaged, %d operations\n",
                size.name, run.cycles, killed_in_flight, damaged, serial - 1);
    std::fflush(stdout);
  });
}

constexpr SizeCase kSizes[] = {
    {"below the large-record size", 10, 690},
    {"at the group size", 700, 1024},
    {"over the group size", 1025, 2500},
    {"over twice the group size", 2500, 5000},
};

} // namespace

TEST(RecordKill, AKilledWriterLeavesEveryKeyOldOrNewAndEveryWalkSound) {
  for (const SizeCase &size : kSizes) {
    SCOPED_TRACE(size.name);
    run_cycles(FileSet{2, {Kind::Dynamic, Kind::Hashed}}, size, 4);
  }
}

// B-tree records of one node to a few pages, rewritten from large to large.
TEST(RecordKill, AKilledBtreeWriterLosesNoPage) {
  const SizeCase sizes[] = {{"of a B-tree, one to three pages", 3000, 20000}};
  for (const SizeCase &size : sizes) {
    SCOPED_TRACE(size.name);
    run_cycles(FileSet{1, {Kind::Btree}}, size, 8);
  }
}
