// A file closed inside the transaction that wrote it, its descriptor's
// storage then freed by its caller: the transaction applies what was written
// at commit and leaves the file untouched at rollback, through a descriptor
// of its own, whether the cache stayed in memory or spilled to disk, at one
// level or inside a nested transaction, with one descriptor or two.
#include <filesystem>

#include "tx_support.h"
#include "velmora/kqlock.h"

using namespace txtest;

namespace {

fdesc *open_heap(const std::string &path) {
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  EXPECT_EQ(DBopen(fd, p, &status, 0), 1) << status;
  return fd;
}

std::string on_disk(const std::string &path, const std::string &id) {
  File f(path);
  return f.on_disk(id);
}

} // namespace

TEST(TransactionClose, AFileClosedAfterItsWritesIsAppliedAtCommitAndUntouchedAtRollback) {
  struct Case {
    const char *what;
    bool commit;
    bool spill;  // a cache limit small enough to spill to the disk cache file
    bool nested; // the writes and the close happen in a child, which commits
    bool second; // a second descriptor of the file is open and closed too
    bool locked = false; // the caller took FX on the file before the transaction
  } cases[] = {
      {"commit", true, false, false, false},
      {"rollback", false, false, false, false},
      {"commit, spilled", true, true, false, false},
      {"rollback, spilled", false, true, false, false},
      {"commit through a child", true, false, true, false},
      {"rollback through a child", false, false, true, false},
      {"commit through a spilled child", true, true, true, false},
      {"rollback through a spilled child", false, true, true, false},
      {"commit, two descriptors", true, false, false, true},
      {"rollback, two descriptors", false, false, false, true},
      {"commit, file locked", true, false, false, false, true},
      {"rollback, file locked", false, false, false, false, true},
  };
  for (const Case &c : cases) {
    in_engine([&] {
      velmora::test::TempDir dir;
      const std::string path = dir.str() + "/F";
      make_file(path, {{"A", "a0"}, {"C", "c0"}});
      if (c.spill) TXdiag_set_begin(10);
      fdesc *fd = open_heap(path);
      int held = 0;
      if (c.locked) {
        ASSERT_EQ(DBfsemp(fd, LK_FX, &held, 0), 0) << c.what;
      }
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      if (c.nested) {
        ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      }
      int status = 0;
      ASSERT_EQ(DBwrite(fd, str("A"), str("a1"), 0, &status), 0) << c.what;
      ASSERT_EQ(DBwrite(fd, str("B"), str("b1"), 0, &status), 0) << c.what;
      ASSERT_EQ(DBdelete(fd, str("C"), 0), 0) << c.what;
      fdesc *other = c.second ? open_heap(path) : nullptr;
      if (other != nullptr) {
        ASSERT_EQ(DBwrite(other, str("D"), str("d1"), 0, &status), 0) << c.what;
      }
      // The caller closes its descriptors and, as a closed descriptor's
      // owner may, overwrites and frees their storage.
      DBclose(fd);
      EXPECT_FALSE(fd->fd_isopen) << c.what << ": the caller's close is complete";
      std::memset(fd, 0xAB, sizeof(fdesc));
      KQfree(fd);
      if (other != nullptr) {
        DBclose(other);
        std::memset(other, 0xAB, sizeof(fdesc));
        KQfree(other);
      }
      // The file lock stays held for the transaction after the close.
      auto lock_held = [&] {
        File probe(path);
        int mode = 0;
        DBfsemp(probe.fd(), 0, &mode, 0);
        return mode;
      };
      if (c.locked) {
        EXPECT_EQ(lock_held(), static_cast<int>(LK_FX)) << c.what;
      }
      if (c.nested) {
        ASSERT_EQ(TXcommit(TX_active), 0) << c.what;
      }
      const int rc = c.commit ? TXcommit(TX_active) : TXrollback(TX_active);
      ASSERT_EQ(rc, 0) << c.what;
      EXPECT_EQ(TX_active, nullptr) << c.what;
      EXPECT_EQ(lock_held(), 0) << c.what << ": the end of the transaction gives the file lock back";
      EXPECT_EQ(on_disk(path, "A"), c.commit ? "a1" : "a0") << c.what;
      EXPECT_EQ(on_disk(path, "B"), c.commit ? "b1" : "<missing>") << c.what;
      EXPECT_EQ(on_disk(path, "C"), c.commit ? "<missing>" : "c0") << c.what;
      if (other != nullptr) {
        EXPECT_EQ(on_disk(path, "D"), c.commit ? "d1" : "<missing>") << c.what;
      }
    });
  }
}
