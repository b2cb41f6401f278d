// Reads under record locks between real processes: the lock is kept whether
// or not the record exists, another process is refused at once or waits
// until the close releases it, the process's lock chain holds one entry per
// record, and locks kept for a returning subroutine go to the retained
// chain once per key.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../../storage/btree_internal.h"
#include "open_read_support.h"
#include "velmora/btree.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/locked_read_status.h"
#include "velmora/kqlock.h"
#include "velmora/tx.h"
#include "velmora/kqsignal.h"

using namespace velmora::test;
using velmora::storage::release_opened;

namespace {

// An update lock with the group's read latch.
constexpr int kUpdateLock = LK_READU | LK_READ;

std::string locked_read(fdesc &fd, const std::string &id, int *status, int kinds, int wait) {
  STR r = DBReadLock(&fd, key(id), status, kinds, wait);
  std::string out(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length));
  KQfree(r.data);
  return out;
}

int chain_length() {
  int n = 0;
  for (MFulentry *e = MFulchn; e != nullptr; e = e->ul_next)
    ++n;
  return n;
}

std::uint32_t shared_stat(int n) {
  return velmora::ms_entry(DBshmseg, MS_FILE_STATS, static_cast<std::uint32_t>(n));
}

} // namespace

TEST(LockedRead, AMissingRecordKeepsTheLockAgainstAnotherProcess) {
  const int types[] = {2, 30, 19};
  for (int type : types) {
    SCOPED_TRACE(type);
    in_engine([&] {
      TempDir dir;
      const std::string path = dir.str() + "/F";
      if (type == 19) {
        std::filesystem::create_directories(path);
        std::ofstream(path + "/A") << "alpha";
      } else {
        HashedFileSpec spec;
        spec.type = type;
        RecordFileWriter w(path, spec);
        w.add("A", "alpha");
        w.write();
      }
      fdesc fd{};
      int st = -1;
      ASSERT_TRUE(open_path(fd, path, &st));
      EXPECT_EQ(locked_read(fd, "A", &st, kUpdateLock, 0), "alpha");
      EXPECT_EQ(st, 0);
      EXPECT_EQ(locked_read(fd, "NEW", &st, kUpdateLock, 0), "");
      EXPECT_EQ(st, 1);
      // Reading the same record again adds no chain entry.
      EXPECT_EQ(locked_read(fd, "NEW", &st, kUpdateLock, 0), "");
      EXPECT_EQ(chain_length(), 2);

      // Another process is refused at once, with no record and one
      // update-lock conflict counted.
      const std::uint32_t conflicts = shared_stat(10);
      Pipe result;
      EXPECT_EQ(wait_exit(start_child([&] {
                  return as_process([&] {
                    fdesc f2{};
                    int s2 = 0;
                    if (!open_path(f2, path, &s2)) return 1;
                    const std::string r = locked_read(f2, "NEW", &s2, kUpdateLock, 0);
                    result.send(s2);
                    const std::string a = locked_read(f2, "A", &s2, kUpdateLock, 0);
                    result.send(a.empty() ? s2 : -2);
                    DBclose(&f2);
                    return r.empty() ? 0 : 2;
                  });
                })),
                0);
      EXPECT_EQ(result.recv(), 3);
      EXPECT_EQ(result.recv(), 3);
      if (type != 19) {
        EXPECT_EQ(shared_stat(10), conflicts + 2);
      }

      // A process that waits proceeds once the close releases the lock.
      Pipe started, got;
      pid_t waiter = start_child([&] {
        return as_process([&] {
          fdesc f2{};
          int s2 = 0;
          if (!open_path(f2, path, &s2)) return 1;
          started.send(1);
          locked_read(f2, "NEW", &s2, kUpdateLock, 1);
          got.send(s2);
          DBclose(&f2);
          return 0;
        });
      });
      ASSERT_EQ(started.recv(), 1);
      EXPECT_TRUE(velmora::test::asleep(waiter)); // waiting for the lock
      DBclose(&fd);
      EXPECT_EQ(chain_length(), 0);
      EXPECT_EQ(got.recv(), 1);
      EXPECT_EQ(wait_exit(waiter), 0);
    });
  }
}

TEST(LockedRead, KeptLocksGoToTheRetainedChainOncePerKey) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/F";
    RecordFileWriter w(path, HashedFileSpec{});
    w.write();
    fdesc fd{};
    int st = 0;
    ASSERT_TRUE(open_path(fd, path, &st));
    DBkeep_locks = 1;
    for (int i = 0; i < 2; ++i) {
      locked_read(fd, "K", &st, kUpdateLock, 0);
      EXPECT_EQ(st & ~8, 1); // the lock kept from the first round is held already
      relufil(&fd);
      EXPECT_EQ(MFulchn, nullptr);
    }
    DBkeep_locks = 0;
    ASSERT_NE(RUflchn, nullptr);
    EXPECT_STREQ(RUflchn->rf_path, path.c_str());
    ASSERT_NE(RUflchn->rf_keys, nullptr);
    EXPECT_EQ(RUflchn->rf_keys->rk_len, 1);
    EXPECT_EQ(RUflchn->rf_keys->rk_next, nullptr);
    // An ID longer than the file takes is refused by the pre-operation
    // check (-1), with no lock and no chain entry.
    locked_read(fd, std::string(400, 'x'), &st, kUpdateLock, 0);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(MFulchn, nullptr);
    // A type this read does not serve takes no lock and keeps no entry.
    fdesc other{};
    other.fd_isopen = 1;
    other.fd_type = 41;
    locked_read(other, "K", &st, kUpdateLock, 0);
    EXPECT_NE(st, 0);
    DBclose(&fd);
  });
}

// A release reads its group's first block from "DATA.30", whatever part of
// the dynamic file the process's last block transfer addressed: with
// ovf30 left set it read "OVER.30" at the group's offset, past that file's
// end for every group but the first, and answered -1.
TEST(LockedRead, AReleaseReadsTheGroupFromTheDataPartOfADynamicFile) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/F";
    HashedFileSpec spec;
    spec.type = 30;
    spec.modulus = 3;
    RecordFileWriter w(path, spec);
    const std::string ids[] = {"A", "B", "C", "D", "E", "F"};
    for (const std::string &id : ids)
      w.add(id, "data " + id);
    w.write();
    fdesc fd{};
    int st = -1;
    ASSERT_TRUE(open_path(fd, path, &st));
    for (const std::string &id : ids) {
      SCOPED_TRACE(id);
      EXPECT_EQ(locked_read(fd, id, &st, kUpdateLock, 0), "data " + id);
      ovf30 = 1; // as a transfer of an overflow block leaves it
      EXPECT_EQ(DBrelease(&fd, key(id)), 0);
      ovf30 = 0;
    }
    EXPECT_EQ(chain_length(), 0);
    DBclose(&fd);
  });
}

// A file whose rebuilt form still carries the resize flag is not followed
// for ever: both reads give up with status 7 after a bounded number of
// follows, and leave no latch or critical section behind.
TEST(LockedRead, AFileThatStaysResizedIsNotFollowedForEver) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    const std::string path = dir.str() + "/F";
    RecordFileWriter w(path, spec);
    w.add("K", "data");
    w.write();
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    auto flags = read_file_range(path, w.group_of("K") + 8, 4);
    flags[3] |= 0x08; // flag 11 (resized) is bit 27
    patch_file(path, w.group_of("K") + 8, flags);
    status = 0;
    EXPECT_EQ(read_record(fd, "K", &status), "");
    EXPECT_EQ(status, 7);
    status = 0;
    EXPECT_EQ(locked_read(fd, "K", &status, kUpdateLock, 0), "");
    EXPECT_EQ(status, 7);
    EXPECT_EQ(Icritical, 0);
    EXPECT_EQ(DBlatchcnt, 0);
    release_opened(&fd);
  });
}

namespace {

// The leaf that holds (or would hold) a key of a B-tree file.
std::int64_t leaf_of(fdesc &fd, const std::string &k) {
  return DBt25leaf(&fd, static_cast<int>(k.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(k.data())),
                   LK_READ, 1);
}

// What another process gets for an update-lock read of the key without
// waiting: the status (3 refused), and whether its record-lock query saw
// the key locked.
std::pair<int, bool> other_reads(const std::string &path, const std::string &k) {
  Pipe result;
  EXPECT_EQ(wait_exit(start_child([&] {
              return as_process([&] {
                fdesc f2{};
                int s2 = 0;
                if (!open_path(f2, path, &s2)) return 1;
                int owner = 0, qs = 0;
                const bool locked = DBrecordlocked(&f2, key(k), &owner, &qs) != 0;
                locked_read(f2, k, &s2, kUpdateLock, 0);
                result.send(s2);
                result.send(locked ? 1 : 0);
                DBclose(&f2);
                return 0;
              });
            })),
            0);
  const int status = result.recv();
  return {status, result.recv() == 1};
}

// Makes a B-tree file of layout 5 at path and opens it into fd.
bool open_new_btree(const std::string &path, fdesc &fd) {
  int st = -1;
  return do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5) == 0 && open_path(fd, path, &st);
}

} // namespace

// B-tree records: a locked read returns the record with the lock; another
// process is refused, and its record-lock query sees the lock, while the
// root leaf converts into an internal node over two leaves and after the
// leaf that holds the record splits (the lock moves to the record's new
// leaf); the release gives it back; a lock taken inside a transaction is
// gone once the transaction commits.
TEST(LockedRead, BtreeRecordLocksFollowTheirRecordsAndEndWithTheirTransaction) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/B";
    fdesc fd{};
    int st = -1;
    ASSERT_TRUE(open_new_btree(path, fd));
    const std::string value(300, 'v');
    auto put = [&](const std::string &k) {
      int s = 0;
      return DBwrite(&fd, key(k), key(value), 0, &s);
    };
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(put("K0" + std::to_string(i)), 0);

    EXPECT_TRUE(locked_read(fd, "K05", &st, kUpdateLock, 0) == value) << "the record with its lock";
    EXPECT_EQ(st, 0);
    EXPECT_EQ(other_reads(path, "K05"), std::make_pair(3, true));

    // The root leaf converts into an internal node over two leaves.
    const std::int64_t root = fd.fd_datastart;
    ASSERT_EQ(leaf_of(fd, "K05"), root);
    for (int i = 10; leaf_of(fd, "K05") == root; ++i) {
      ASSERT_LT(i, 200);
      ASSERT_EQ(put("K" + std::to_string(i)), 0);
    }
    EXPECT_EQ(other_reads(path, "K05"), std::make_pair(3, true)) << "after the root converted";

    // Keys after K05 until the leaf that holds it splits and K05 goes to
    // the new leaf.
    const std::int64_t before = leaf_of(fd, "K05");
    for (int i = 0; leaf_of(fd, "K05") == before; ++i) {
      ASSERT_LT(i, 200);
      ASSERT_EQ(put("K05-" + std::to_string(100 + i)), 0);
    }
    EXPECT_EQ(other_reads(path, "K05"), std::make_pair(3, true)) << "after its leaf split";

    EXPECT_EQ(DBrelease(&fd, key("K05")), 0);
    EXPECT_EQ(other_reads(path, "K05"), std::make_pair(0, false)) << "released";

    // A lock taken inside a transaction ends with it.
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    EXPECT_TRUE(locked_read(fd, "K07", &st, kUpdateLock, 0) == value) << "the record with its lock";
    EXPECT_EQ(st, 0);
    EXPECT_EQ(other_reads(path, "K07"), std::make_pair(3, true)) << "inside the transaction";
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(other_reads(path, "K07"), std::make_pair(0, false)) << "after the commit";
    DBclose(&fd);
  });
}

// A B-tree record lock is given back where the locked read found its leaf:
// with nothing written since, after the leaf was rewritten with the record
// still in it, after the missing record was written under the lock, and
// after the leaf was rewritten with the record still missing. Each time
// another process then reads the record freely, and no latch is left.
TEST(LockedRead, ABtreeReleaseFindsTheLockedLeafAfterWritesToIt) {
  struct Case {
    const char *name;
    const char *locked;    // the key read under the lock
    const char *written;   // the key written before the release, or null
  };
  const Case cases[] = {{"nothing written", "K05", nullptr},
                        {"another record added to the leaf", "K05", "K055"},
                        {"the missing record written", "K055", "K055"},
                        {"the record still missing", "K055", "K056"}};
  in_engine([&] {
    TempDir dir;
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = dir.str() + "/B" + std::to_string(n++);
      fdesc fd{};
      int st = -1;
      ASSERT_TRUE(open_new_btree(path, fd));
      auto put = [&](const std::string &k) {
        int s = 0;
        return DBwrite(&fd, key(k), key("v" + k), 0, &s);
      };
      for (int i = 0; i < 10; ++i)
        ASSERT_EQ(put("K0" + std::to_string(i)), 0);
      const std::string k = c.locked;
      locked_read(fd, k, &st, kUpdateLock, 0);
      const bool present = k == "K05";
      EXPECT_EQ(st, present ? 0 : 1);
      EXPECT_EQ(other_reads(path, k), std::make_pair(3, true)) << "locked";
      if (c.written != nullptr) {
        ASSERT_EQ(put(c.written), 0);
      }
      EXPECT_EQ(DBrelease(&fd, key(k)), 0);
      EXPECT_EQ(DBlatchcnt, 0);
      const bool found = present || (c.written != nullptr && k == c.written);
      EXPECT_EQ(other_reads(path, k), std::make_pair(found ? 0 : 1, false)) << "released";
      DBclose(&fd);
    }
  });
}

// A B-tree locked read asks for its leaf's latch and the record lock in one
// request where the file's last locked read found its leaf. Each case ends
// as the latch and then the lock did: the status, the lock another process
// meets, the release, no latch left; also when another process holds the
// lock (refused without waiting) and when the tree has grown a level since
// (no lock left on the node that is no leaf).
TEST(LockedRead, ALeafLatchedWithItsLockAnswersAsTheLatchThenTheLock) {
  struct Case {
    const char *name;
    const char *stem;
    bool present, held_by_other, grow;
  };
  const Case cases[] = {{"a record", "K0100", true, false, false},
                        {"a missing record", "K0100a", false, false, false},
                        {"another process holds the lock", "K0100", true, true, false},
                        {"the tree grew a level since", "K0100", true, false, true}};
  const auto long_key = [](const std::string &stem) { return stem + std::string(190, 'x'); };
  in_engine([&] {
    TempDir dir;
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = dir.str() + "/B" + std::to_string(n++);
      fdesc fd{};
      int st = -1;
      ASSERT_TRUE(open_new_btree(path, fd));
      int next = 0;
      auto put_next = [&] {
        char stem[8];
        std::snprintf(stem, sizeof stem, "K%04d", next++);
        int s = 0;
        return DBwrite(&fd, key(long_key(stem)), key("v"), 0, &s);
      };
      auto depth_of = [&](const std::string &k) {
        leaf_of(fd, k);
        return velmora::storage::t25path().depth;
      };
      const std::string k = long_key(c.stem);
      while (next < 200)
        ASSERT_EQ(put_next(), 0);
      ASSERT_EQ(depth_of(k), 1);
      // The first locked read of the file notes where its leaf is.
      locked_read(fd, long_key("K0000"), &st, kUpdateLock, 0);
      ASSERT_EQ(st, 0);
      ASSERT_EQ(DBrelease(&fd, key(long_key("K0000"))), 0);
      if (c.grow) {
        while (depth_of(k) < 2) {
          ASSERT_LT(next, 9000);
          ASSERT_EQ(put_next(), 0);
        }
      }
      if (c.held_by_other) {
        Pipe held, done;
        const pid_t other = start_child([&] {
          return as_process([&] {
            fdesc f2{};
            int s2 = 0;
            if (!open_path(f2, path, &s2)) return 1;
            locked_read(f2, k, &s2, kUpdateLock, 0);
            held.send(s2);
            done.recv();
            DBrelease(&f2, key(k));
            DBclose(&f2);
            return 0;
          });
        });
        ASSERT_EQ(held.recv(), 0);
        locked_read(fd, k, &st, kUpdateLock, 0);
        EXPECT_EQ(st, 3) << "refused while the other process holds it";
        EXPECT_EQ(DBlatchcnt, 0);
        done.send(1);
        ASSERT_EQ(wait_exit(other), 0);
      }
      const std::string got = locked_read(fd, k, &st, kUpdateLock, 0);
      EXPECT_EQ(st, c.present ? 0 : 1);
      EXPECT_EQ(got, c.present ? "v" : "");
      EXPECT_EQ(DBlatchcnt, 0);
      EXPECT_EQ(other_reads(path, k), std::make_pair(3, true)) << "locked";
      if (c.grow) {
        ASSERT_EQ(depth_of(k), 2);
        const std::int64_t above = velmora::storage::t25path().addr[1];
        std::int32_t owner = 0;
        EXPECT_EQ(DBrecord_probe(&fd, key(k), above, &owner), 0) << "no lock on the node above the leaf";
      }
      EXPECT_EQ(DBrelease(&fd, key(k)), 0);
      EXPECT_EQ(DBlatchcnt, 0);
      EXPECT_EQ(other_reads(path, k), std::make_pair(c.present ? 0 : 1, false)) << "released";
      DBclose(&fd);
    }
  });
}

// Entries taken off the lock chain are used again for later locks: each
// new entry holds its own key whole, whether the key it had before was
// shorter or longer, and more entries than are kept spare come and go.
TEST(LockedRead, TheLockChainsReusedEntriesHoldEachNewKeyWhole) {
  fdesc fd{};
  fd.fd_mf.mf_serial = 0x7A11;
  fd.fd_ino = 77;
  const std::vector<std::string> keys = {"a", std::string(40, 'k'), std::string(300, 'x'), "", "bb",
                                         std::string(100, 'z'), "c", std::string(25, 'q'), std::string(1000, 'w'),
                                         "dd", std::string(24, 'e')};
  const int before = chain_length();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> order = keys;
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round == 2) std::rotate(order.begin(), order.begin() + 4, order.end());
    for (const std::string &k : order)
      MFul_push(&fd, key(k), LK_READU);
    ASSERT_EQ(chain_length(), before + static_cast<int>(order.size()));
    std::vector<std::string> held;
    for (MFulentry *e = MFulchn; e != nullptr && static_cast<int>(held.size()) < static_cast<int>(order.size());
         e = e->ul_next) {
      EXPECT_EQ(e->ul_file, 0x7A11);
      EXPECT_EQ(e->ul_ino, 77u);
      EXPECT_EQ(e->ul_kind, LK_READU);
      held.emplace_back(reinterpret_cast<const char *>(e->ul_key), static_cast<std::size_t>(e->ul_keylen));
    }
    std::reverse(held.begin(), held.end());
    EXPECT_EQ(held, order) << "round " << round;
    for (const std::string &k : order)
      MFul_remove(0x7A11, key(k));
    EXPECT_EQ(chain_length(), before);
  }
}

// The status-only read answers as the full read and keeps the same lock,
// for a record within its item, one in overflow buffers and a missing one.
TEST(LockedRead, TheStatusOnlyReadAnswersAsTheFullReadAndKeepsTheLock) {
  const int types[] = {2, 30, 19};
  const std::string big(20000, 'b');
  for (int type : types) {
    SCOPED_TRACE(type);
    in_engine([&] {
      TempDir dir;
      const std::string path = dir.str() + "/F";
      if (type == 19) {
        std::filesystem::create_directories(path);
      } else {
        HashedFileSpec spec;
        spec.type = type;
        RecordFileWriter(path, spec).write();
      }
      fdesc fd{};
      int st = -1;
      ASSERT_TRUE(open_path(fd, path, &st));
      for (const auto &[id, rec] : {std::pair<std::string, std::string>{"A", "alpha"}, {"BIG", big}}) {
        int s = 0;
        ASSERT_EQ(DBwrite(&fd, key(id), key(rec), 0, &s), 0);
      }
      const struct {
        const char *id;
        int status;
      } cases[] = {{"A", 0}, {"BIG", 0}, {"NEW", 1}};
      for (const auto &c : cases)
        EXPECT_EQ(DBReadLock_status(&fd, key(c.id), kUpdateLock, 0), c.status) << c.id;
      EXPECT_EQ(chain_length(), 3);
      // Each record stays locked against another process.
      Pipe result;
      EXPECT_EQ(wait_exit(start_child([&] {
                  return as_process([&] {
                    fdesc f2{};
                    int s2 = 0;
                    if (!open_path(f2, path, &s2)) return 1;
                    for (const auto &c : cases)
                      result.send(DBReadLock_status(&f2, key(c.id), kUpdateLock, 0));
                    DBclose(&f2);
                    return 0;
                  });
                })),
                0);
      for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(result.recv(), 3);
      // Once the close gives the locks back, the full read answers the same.
      DBclose(&fd);
      ASSERT_TRUE(open_path(fd, path, &st));
      for (const auto &c : cases) {
        EXPECT_EQ(locked_read(fd, c.id, &st, kUpdateLock, 0), c.status == 0 ? (c.id[0] == 'A' ? "alpha" : big) : "");
        EXPECT_EQ(st, c.status) << c.id;
      }
      DBclose(&fd);
    });
  }
}
