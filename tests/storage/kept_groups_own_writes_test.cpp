// Kept group blocks across this process's own writes: a block stays kept
// while the change counts it shares moved by this process's writes
// elsewhere, and is read again after an own write over it through any
// descriptor or after another process's write; a transaction of many
// records, whose descriptors keep a block per group, applies its records
// without losing what another process wrote to the same groups meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "../../storage/group_cache.h"
#include "chain_walk.h"
#include "forked_process.h"
#include "open_read_support.h"
#include "velmora/dbhash.h"
#include "velmora/dbwrite.h"
#include "velmora/tx.h"

using namespace velmora::test;

namespace {

struct Kind {
  const char *name;
  int type;
};
const Kind kKinds[] = {{"hashed", 2}, {"hashed layout 5", 18}, {"dynamic", 30}};

HashedFileSpec spec_of(const Kind &kind, int modulus) {
  HashedFileSpec spec;
  spec.type = kind.type;
  if (kind.type == 18) spec.revision = 0x20C;
  spec.modulus = modulus;
  spec.separation = 2;
  return spec;
}

std::string k_of(int i) {
  return "K" + std::to_string(i);
}

// The group of a key in a hashed file of type 2.
std::int64_t group_of(fdesc &fd, const std::string &k) {
  return DBhash(&fd, velmora::storage::hash_routine(2)(static_cast<int>(k.size()),
                                                       reinterpret_cast<const unsigned char *>(k.data())));
}

} // namespace

// A wide descriptor's kept block is served after this process wrote other
// groups of the file (the counts they share moved by its own writes alone),
// and read again after an own write to its group through another
// descriptor and after another process's write to another group sharing
// its counts.
TEST(KeptGroupsOwnWrites, AKeptBlockOutlivesOwnWritesElsewhereOnly) {
  in_engine([] {
    ASSERT_NE(DBchangecounts, nullptr);
    TempDir dir;
    const std::string path = dir.str() + "/O";
    HashedFileSpec spec;
    spec.type = 2;
    spec.modulus = 300; // many groups, so counts are shared
    spec.separation = 1;
    RecordFileWriter w(path, spec);
    w.add("A", "apple");
    w.write();
    fdesc fd{}, other{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_EQ(open_path(other, path, &status), 1);
    velmora::storage::keep_groups_wide(&fd, true);
    ASSERT_EQ(read_record(fd, "A", &status), "apple");
    const std::int64_t group_a = group_of(fd, "A");
    // Own writes to every other group through the other descriptor.
    int written = 0;
    for (int i = 0; written < 600; ++i) {
      const std::string k = k_of(i);
      if (group_of(fd, k) == group_a) continue;
      ASSERT_EQ(write_record(other, k, "v" + k), 0);
      ++written;
    }
    change_behind(path, "apple", 'y');
    EXPECT_EQ(read_record(fd, "A", &status), "apple") << "the kept block is served after own writes elsewhere";
    ASSERT_EQ(write_record(other, "A", "grape"), 0);
    EXPECT_EQ(read_record(fd, "A", &status), "grape") << "an own write over the block through another descriptor";
    // Another process writes a group other than A's: the counts A's block
    // shares may have moved by a write not this process's, and it is read
    // again; a change behind the back then shows.
    change_behind(path, "grape", 'o');
    ASSERT_EQ(in_other_process(path,
                               [](fdesc &f) {
                                 for (int i = 0; i < 300; ++i)
                                   if (write_record(f, k_of(i), "w" + k_of(i)) != 0) return 3;
                                 return 0;
                               }),
              0);
    EXPECT_EQ(read_record(fd, "A", &status), "grapo") << "another process's writes send the read to the file";
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(read_record(fd, k_of(i), &status), "w" + k_of(i)) << i;
    velmora::storage::keep_groups_wide(&fd, false);
    close_fd(other);
    close_fd(fd);
  });
}

// A transaction writes many records (its descriptors then keep a block per
// group) into groups that already hold records; another process rewrites
// and adds records in the same groups before the commit. After the commit
// every process reads the transaction's records and the other's, and a
// second transaction over the same records rolled back leaves the file as
// the first one committed it.
TEST(KeptGroupsOwnWrites, AManyRecordTransactionKeepsAnotherProcessesWritesToItsGroups) {
  in_engine([] {
    TempDir dir;
    constexpr int kMine = 400, kTheirs = 100;
    for (const Kind &kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const std::string path = dir.str() + "/M" + std::to_string(kind.type);
      RecordFileWriter w(path, spec_of(kind, 13));
      for (int i = 0; i < kTheirs; ++i)
        w.add("T" + std::to_string(i), "old");
      w.write();
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      for (int i = 0; i < kMine; ++i) {
        read_record(fd, k_of(i), &status); // the probe of a new key
        ASSERT_NE(status, 0) << i;
        ASSERT_EQ(write_record(fd, k_of(i), "mine " + k_of(i)), 0);
      }
      ASSERT_EQ(in_other_process(path,
                                 [](fdesc &f) {
                                   for (int i = 0; i < kTheirs; ++i) {
                                     const std::string t = "T" + std::to_string(i);
                                     if (write_record(f, t, "theirs " + t) != 0) return 3;
                                     if (write_record(f, "U" + std::to_string(i), "added") != 0) return 4;
                                   }
                                   return 0;
                                 }),
                0);
      ASSERT_EQ(TXcommit(TX_active), 0);
      auto expect_all = [](fdesc &f, const char *mine) {
        int st = 0;
        for (int i = 0; i < kMine; ++i)
          EXPECT_EQ(read_record(f, k_of(i), &st), std::string(mine) + k_of(i)) << i;
        for (int i = 0; i < kTheirs; ++i) {
          const std::string t = "T" + std::to_string(i);
          EXPECT_EQ(read_record(f, t, &st), "theirs " + t) << t;
          EXPECT_EQ(read_record(f, "U" + std::to_string(i), &st), "added") << i;
        }
      };
      expect_all(fd, "mine ");
      ASSERT_EQ(in_other_process(path,
                                 [&](fdesc &f) {
                                   expect_all(f, "mine ");
                                   return 0;
                                 }),
                0);
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      for (int i = 0; i < kMine; ++i)
        ASSERT_EQ(write_record(fd, k_of(i), "undone " + k_of(i)), 0);
      ASSERT_EQ(TXrollback(TX_active), 0);
      expect_all(fd, "mine ");
      close_fd(fd);
    }
  });
}
