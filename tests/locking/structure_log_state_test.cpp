// Structure changes of a logged file while logging is configured but not
// active: the change's record waits for logging to become active, as every
// log record does, and the change is then logged before its first write and
// stamped after its last; with the log daemon gone the change is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../storage/btree_walk.h"
#include "../storage/chain_walk.h"
#include "../storage/open_read_support.h"
#include "log_tap.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/lglog.h"
#include "velmora/overflow.h"

using namespace velmora::test;

namespace {

std::string long_key(int n) {
  return "K" + std::to_string(1000 + n) + std::string(100, 'k');
}

// A file with a structure change due next, and the change.
struct Prepared {
  fdesc fd{};
  std::function<int()> change;
  int kind = 0;
};

// A dynamic file of three groups and 200 records: its next split.
void dynamic_split(const std::string &path, Prepared &p) {
  HashedFileSpec spec;
  spec.type = 30;
  spec.modulus = 3;
  spec.split_load = 100000;
  RecordFileWriter(path, spec).write();
  int status = 0;
  ASSERT_EQ(open_path(p.fd, path, &status), 1);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(write_record(p.fd, "R" + std::to_string(i), std::string(30 + i % 40, 'v')), 0);
  p.change = [&p] { return under_header_latch(p.fd, DBsplit30) == 0 ? 0 : 1; };
  p.kind = 12;
}

// A hashed file: three overflow buffers taken.
void buffer_take(const std::string &path, Prepared &p) {
  HashedFileSpec spec;
  spec.type = 18;
  spec.modulus = 2;
  RecordFileWriter(path, spec).write();
  int status = 0;
  ASSERT_EQ(open_path(p.fd, path, &status), 1);
  p.change = [&p] {
    const std::int64_t first = DBgetover(&p.fd, 3, key("K"), 0);
    Post_DBgetover(&p.fd);
    return first != 0 ? 0 : 1;
  };
  p.kind = 9;
}

// The bytes of the descriptor's file.
std::string file_bytes(fdesc *fd) {
  const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
  std::string b(static_cast<std::size_t>(end), '\0');
  EXPECT_EQ(pread(fd->fd_mf.mf_fd, b.data(), b.size(), 0), end);
  return b;
}

// A B-tree file of one full leaf: the next insert splits the root (a
// scratch file tells after how many inserts).
void btree_split(const std::string &path, Prepared &p) {
  auto make = [](const std::string &at, fdesc &fd) {
    ASSERT_EQ(do_mkdb(at.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5), 0);
    int status = 0;
    ASSERT_NE(open_path(fd, at, &status), 0);
  };
  int n = 0;
  {
    fdesc scratch{};
    make(path + "scratch", scratch);
    for (; walk_tree(&scratch).leaves.size() < 2; ++n) {
      ASSERT_LT(n, 200);
      ASSERT_EQ(write_record(scratch, long_key(n), std::string(300, 'v')), 0);
    }
    DBclose(&scratch);
  }
  make(path, p.fd);
  for (int i = 0; i + 1 < n; ++i)
    ASSERT_EQ(write_record(p.fd, long_key(i), std::string(300, 'v')), 0);
  ASSERT_EQ(walk_tree(&p.fd).leaves.size(), 1u);
  // Through the typed writer, as a commit's apply writes (the record write
  // itself waits for the log daemon before it starts).
  p.change = [&p, n] {
    const std::string k = long_key(n - 1), v(300, 'v');
    int status = 0;
    return DBwrite_type(&p.fd, key(k), key(v), nulstr, 0, &status);
  };
  p.kind = 18;
}

// Where the file's first bytes first differ from an earlier image of them
// (the file may have grown), -1 when they are the same.
long first_difference(const std::string &now, const std::string &before) {
  if (now.size() < before.size()) return static_cast<long>(now.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    if (now[i] != before[i]) return static_cast<long>(i);
  return -1;
}

} // namespace

// In the states in which log writers wait (3 the daemon starting, 6
// suspended, 8 the logs full) a dynamic-file split, an overflow-buffer take
// and a B-tree split wait until logging is active, then log their record
// before they write and stamp the file with it; in state 9 (the daemon
// crashed) they are refused and write nothing.
TEST(StructureLogState, ChangesWaitForTheLogOrAreRefused) {
  in_engine([] {
    TempDir dir;
    using Maker = void (*)(const std::string &, Prepared &);
    const Maker makers[] = {dynamic_split, buffer_take, btree_split};
    int file = 0;
    for (const int state : {LG_STATE_STARTING, LG_STATE_SUSPENDED, LG_STATE_FULL, LG_STATE_CRASHED}) {
      for (const Maker make : makers) {
        SCOPED_TRACE("state " + std::to_string(state) + " change " + std::to_string(file % 3));
        Prepared p;
        make(dir.str() + "/F" + std::to_string(++file), p);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string before = file_bytes(&p.fd);
        p.fd.fd_logid = 40 + file;
        std::uint32_t lsn_before[2] = {0, 0};
        ASSERT_EQ(DBread_lsn(&p.fd, lsn_before), 0);
        std::vector<LoggedRecord> records;
        int result = -1;
        {
          LogTap tap;
          lg_control *cb = velmora::lg::control();
          velmora::lg::st(cb->state, static_cast<int32_t>(state));
          std::atomic<bool> done{false};
          std::thread worker([&] {
            result = p.change();
            done = true;
          });
          if (state != LG_STATE_CRASHED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(done) << "the change waits while logging is not active";
            EXPECT_EQ(first_difference(file_bytes(&p.fd), before), -1) << "nothing written yet";
            velmora::lg::st(cb->state, static_cast<int32_t>(LG_STATE_ACTIVE));
          }
          worker.join();
          records = tap.records();
        }
        std::uint32_t lsn[2] = {0, 0};
        ASSERT_EQ(DBread_lsn(&p.fd, lsn), 0);
        p.fd.fd_logid = 0;
        if (state == LG_STATE_CRASHED) {
          EXPECT_NE(result, 0) << "refused";
          EXPECT_TRUE(records.empty());
          EXPECT_EQ(first_difference(file_bytes(&p.fd), before), -1) << "nothing written";
        } else {
          EXPECT_EQ(result, 0);
          ASSERT_FALSE(records.empty());
          EXPECT_EQ(records[0].op, 13);
          EXPECT_EQ(static_cast<unsigned char>(records[0].data[0]), p.kind);
          EXPECT_TRUE(lsn[0] == records[0].lsn[0] && lsn[1] == records[0].lsn[1]) << "stamped with its record";
        }
        DBclose(&p.fd);
      }
    }
  });
}
