// Transactions through the file layer: nested writes, reads, a child's
// rollback and commit with a cache small enough to spill, the @-variables
// at each step, the files untouched until the outermost commit, the disk
// cache file gone at the end; scans over the records a transaction made;
// isolation levels at begin.
#include <filesystem>
#include <functional>
#include <set>

#include "log_tap.h"
#include "tx_support.h"
#include "velmora/file_services.h"

using namespace txtest;

namespace {

// Looks at the outermost record and not at the active one, so a disk cache held by a child alone
// does not show here. The result is empty both without a transaction and while the outermost level
// still fits in memory; the tests take an empty path to mean that nothing has spilled.
std::string spilled_path() {
  return TX_active != nullptr && TX_active->top->disk ? TX_active->top->disk->path : std::string();
}

} // namespace

// Walks one file through two levels with a limit of 100 bytes. Two children work on the same
// parent: the first is rolled back and must leave no trace, the second commits and must change
// what the parent sees but not the file. The outermost commit then has to apply the merged result.
TEST(Transactions, NestedWritesReadsRollbackAndCommitWithASpillingCache) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}, {"B", "b0"}});
    File f(path);
    ASSERT_TRUE(f.ok());
    // The limit has to be in place before TXbegin, as the transaction begun next runs with it.
    // "a1" fits in 100 bytes; the 120 bytes of "C" do not, and that write makes the cache spill.
    TXdiag_set_begin(100); // a cache of 100 bytes in memory

    ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
    const int n = TX_active->number;
    // The text holds the transaction number twice, then the nesting level, then the isolation
    // level. A first transaction numbered 5 at the default isolation gives "5|5|1|0", and with no
    // transaction active the same text is "|0|0|0".
    const std::string outer = std::to_string(n) + "|" + std::to_string(n) + "|1|0";
    EXPECT_EQ(at_vars(), outer);
    ASSERT_EQ(f.write("A", "a1"), 0);
    ASSERT_EQ(f.write("C", std::string(120, 'c')), 0); // passes the limit
    EXPECT_EQ(f.read("A"), "a1");
    EXPECT_EQ(f.read("C"), std::string(120, 'c'));
    // The path is copied now because TX_active is null after the outermost commit, and
    // spilled_path would then return an empty string. The last check of the test needs the name to
    // see that the file is gone.
    const std::string cache = spilled_path();
    ASSERT_FALSE(cache.empty()) << "the cache did not spill";
    EXPECT_TRUE(std::filesystem::exists(cache));
    // After the spill the part still held in memory must be back within the limit, although the
    // last record alone is longer than that.
    EXPECT_LE(TX_active->cache_in_memory, 100);
    // The file still has the state from before the transaction, while the reads above already give
    // the new values. "C" has no record in the file at all.
    EXPECT_EQ(f.on_disk("A"), "a0");
    EXPECT_EQ(f.on_disk("C"), "<missing>");

    // A child sees the parent's records; its rollback leaves them.
    ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
    const int c1 = TX_active->number;
    // A child gets a number of its own, higher than its parent's, and at_vars shows that number
    // with level 2.
    EXPECT_GT(c1, n);
    EXPECT_EQ(at_vars(), std::to_string(c1) + "|" + std::to_string(c1) + "|2|0");
    EXPECT_EQ(f.read("A"), "a1");
    ASSERT_EQ(f.write("A", "a2"), 0);
    ASSERT_EQ(f.erase("B"), 0);
    EXPECT_EQ(f.read("A"), "a2");
    EXPECT_EQ(f.read("B"), "<missing>");
    // Drops the child's "a2" and its deletion of "B". The parent becomes active again, so "A"
    // reads as the parent's "a1" and "B", which the parent never touched, comes from the file as
    // "b0".
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(at_vars(), outer);
    EXPECT_EQ(f.read("A"), "a1");
    EXPECT_EQ(f.read("B"), "b0");

    // A child's commit replaces the parent's records.
    ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
    ASSERT_EQ(f.write("B", "b2"), 0);
    // "C" exists in the parent's cache but not in the file. The deletion has to replace the
    // parent's entry when the child commits; if it were merely dropped, the parent's 120 bytes
    // would show again and reach the file.
    ASSERT_EQ(f.erase("C"), 0);
    ASSERT_EQ(f.write("D", "d2"), 0);
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(at_vars(), outer);
    EXPECT_EQ(f.read("B"), "b2");
    EXPECT_EQ(f.read("C"), "<missing>");
    EXPECT_EQ(f.read("D"), "d2");
    // The child's commit went into the parent's cache, so all four keys must still have their old
    // state in the file.
    for (const auto &[k, v] :
         std::map<std::string, std::string>{{"A", "a0"}, {"B", "b0"}, {"C", "<missing>"}, {"D", "<missing>"}})
      EXPECT_EQ(f.on_disk(k), v) << k << " changed before the commit";

    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(at_vars(), "|0|0|0");
    for (const auto &[k, v] :
         std::map<std::string, std::string>{{"A", "a1"}, {"B", "b2"}, {"C", "<missing>"}, {"D", "d2"}})
      EXPECT_EQ(f.on_disk(k), v) << k;
    EXPECT_FALSE(std::filesystem::exists(cache)) << "the disk cache file was left behind";
  });
}

// With a limit of 10 bytes the 30-byte records pass it from the first write on, so the transaction
// works mostly through its disk cache. The rollback must forget the spilled records as well as
// those in memory and remove the cache file.
TEST(Transactions, RollbackOfTheOutermostLeavesTheFileAndRemovesTheDiskCache) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}});
    File f(path);
    TXdiag_set_begin(10);
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    EXPECT_EQ(at_text(AT_ISOLATION), "2");
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(f.write("K" + std::to_string(i), std::string(30, 'x')), 0);
    ASSERT_EQ(f.write("A", "a1"), 0);
    const std::string cache = spilled_path();
    ASSERT_FALSE(cache.empty());
    // Samples K0, K7 and K14, records written early and followed by many others, to see that they
    // can still be read after the spill.
    for (int i = 0; i < 20; i += 7)
      EXPECT_EQ(f.read("K" + std::to_string(i)), std::string(30, 'x'));
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(f.read("A"), "a0");
    EXPECT_EQ(f.read("K3"), "<missing>");
    EXPECT_FALSE(std::filesystem::exists(cache));
  });
}

// Looks into the cache entries themselves. However often a key is written, it has one entry, whose
// data is the latest value and whose before-image is the value the file had when the transaction
// first changed it.
TEST(Transactions, RewritingKeepsOneEntryWithTheFirstBeforeImage) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}});
    File f(path);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    EXPECT_EQ(TX_active->cache_limit, 4096 * 1024) << "the configured TXMEM of 4096 KB";
    ASSERT_EQ(f.write("N", "n1"), 0);
    // "N" was not in the file, so writing it does not count as an update. Writing "A", which was,
    // turns the answer to 1.
    EXPECT_EQ(TXFileUpdated(f.fd()), 0) << "only a new record was written";
    ASSERT_EQ(f.write("A", "a1"), 0);
    EXPECT_EQ(TXFileUpdated(f.fd()), 1);
    ASSERT_EQ(f.write("A", "a22"), 0);
    ASSERT_EQ(f.erase("N"), 0);
    const auto &fe = *TX_active->files.front();
    // Two keys were touched by four operations, so two entries are expected. "N" keeps its entry
    // after the deletion, marked TXE_MISSING, so that a read finds the deletion in the cache.
    ASSERT_EQ(fe.tree.size(), 2u);
    const velmora::tx::CacheEntry &a = *fe.tree.at("A");
    EXPECT_EQ(a.data, "a22");
    // The second write replaced "a1" by "a22" but must not take "a1" as the before-image, since
    // that value was never in the file.
    EXPECT_EQ(a.preimage, "a0");
    EXPECT_EQ(a.flags & (TXE_EXISTED | TXE_CHANGED), TXE_EXISTED | TXE_CHANGED);
    EXPECT_EQ(fe.changed, 1);
    EXPECT_EQ(fe.tree.at("N")->flags & TXE_MISSING, TXE_MISSING);
    EXPECT_EQ(f.read("N"), "<missing>");
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(f.on_disk("A"), "a22");
    EXPECT_EQ(f.on_disk("N"), "<missing>");
  });
}

TEST(Transactions, ScanReturnsTheRecordsTheTransactionMadeAndSkipsDeletedOnes) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"OLD", "o"}});
    File f(path);
    // Runs a whole scan: 1 starts it and gives the first record, 0 with the returned context gives
    // the next, and a null context means the end. Key and record are copied by their lengths
    // before the next call reuses k and r. The map sorts by key, so this helper does not check the
    // order of the scan.
    auto scan_all = [&] {
      std::map<std::string, std::string> seen;
      STR k{0, nullptr}, r{0, nullptr};
      for (void *ctx = TXselect(f.fd(), &k, &r, 1, nullptr); ctx != nullptr;
           ctx = TXselect(f.fd(), &k, &r, 0, ctx))
        seen[std::string(reinterpret_cast<char *>(k.data), k.length)] =
            std::string(reinterpret_cast<char *>(r.data), r.length);
      return seen;
    };
    TXdiag_set_begin(60);
    ASSERT_EQ(TXbegin(TXM_USER, 0), 0);
    ASSERT_EQ(f.write("N1", "one"), 0);
    ASSERT_EQ(f.write("N2", "two"), 0);
    ASSERT_EQ(f.write("OLD", "o2"), 0); // existed: not a new record
    ASSERT_EQ(TXbegin(TXM_USER, 0), 0);
    ASSERT_EQ(f.write("N3", std::string(80, 't')), 0); // spills
    ASSERT_EQ(f.erase("N1"), 0);
    // Seen from the child, "N1" of the parent is deleted, "N2" comes from the parent and "N3" from
    // the child's own spilled cache. "OLD" is left out although it was changed, because the scan
    // gives new records and not updated ones.
    EXPECT_EQ(scan_all(), (std::map<std::string, std::string>{{"N2", "two"}, {"N3", std::string(80, 't')}}));
    ASSERT_EQ(TXrollback(TX_active), 0);
    // The child's deletion and its "N3" are gone with the rollback, so the parent's two new
    // records are back.
    EXPECT_EQ(scan_all(), (std::map<std::string, std::string>{{"N1", "one"}, {"N2", "two"}}));
    // A scan ended early is closed by its end call and by the close.
    STR k{0, nullptr}, r{0, nullptr};
    void *ctx = TXselect(f.fd(), &k, &r, 1, nullptr);
    ASSERT_NE(ctx, nullptr);
    // -1 ends a scan before its last record: it returns null, and the transaction's list of open
    // scans must be empty afterwards.
    EXPECT_EQ(TXselect(f.fd(), &k, &r, -1, ctx), nullptr);
    EXPECT_TRUE(TX_active->scans.empty());
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(f.read("N2"), "<missing>");
  });
}

// The scan reads a record the transaction made straight from the slot its
// key was put in when it can: each case leaves the new records in another
// state, and the scan must give, in the order the keys were made, what a
// read of each gives.
TEST(Transactions, AScanGivesEachNewRecordAsAReadOfItDoes) {
  struct Case {
    const char *what;
    int cache_limit; // -1: the configured one
    std::function<void(File &)> steps;
    std::vector<std::string> made; // the new keys in the order made
  };
  // At 90 bytes this value passes the limit of 60 used by the spilling case. The table's lambda
  // captures it by reference, so it has to be declared first and outlive the table.
  const std::string big(90, 'b');
  const Case cases[] = {
      {"written, rewritten, deleted, deleted and made again", -1,
       [](File &f) {
         // "N2" ends deleted and must be skipped. "N3" is deleted and made again and keeps its
         // place, so the scan gives "N1" with "one again" and then "N3" with "three again".
         f.write("N1", "one");
         f.write("N2", "two");
         f.write("N3", "three");
         f.write("N1", "one again");
         f.erase("N2");
         f.erase("N3");
         f.write("N3", "three again");
         f.write("OLD", "changed"); // existed: no new record
       },
       {"N1", "N2", "N3"}},
      {"a child changes the parent's new records", -1,
       [](File &f) {
         // The child stays open for the scan. Its own new key comes before the parent's, so "C1"
         // leads the list; "P1" must carry the child's value and "P2", deleted by the child, must
         // not appear.
         f.write("P1", "p1");
         f.write("P2", "p2");
         TXbegin(TXM_USER, 0);
         f.write("P1", "child's p1");
         f.erase("P2");
         f.write("C1", "c1");
       },
       {"C1", "P1", "P2"}},
      {"a child's commit hands its new records to the parent", -1,
       [](File &f) {
         // The commit appends "C1" behind the parent's "P1", and "P2" is made after that, which
         // fixes the order. "C1" is then deleted in the parent, leaving "P1" with the child's
         // value, then "P2".
         f.write("P1", "p1");
         TXbegin(TXM_USER, 0);
         f.write("C1", "c1");
         f.write("P1", "child's p1");
         TXcommit(TX_active);
         f.write("P2", "p2");
         f.erase("C1");
       },
       {"P1", "C1", "P2"}},
      {"the cache spills between the writes", 60,
       [&big](File &f) {
         // "S1" goes in before the spill and is deleted after it, so the deletion must win over
         // the older version. The scan is left with "S2" and "S3".
         f.write("S1", "s1");
         f.write("S2", big);
         f.write("S3", "s3");
         f.erase("S1");
       },
       {"S1", "S2", "S3"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    in_engine([&] {
      velmora::test::TempDir dir;
      const std::string path = dir.str() + "/F";
      make_file(path, {{"OLD", "o"}});
      File f(path);
      ASSERT_TRUE(f.ok());
      TXdiag_set_begin(c.cache_limit);
      ASSERT_EQ(TXbegin(TXM_USER, 0), 0);
      c.steps(f);
      // Pairs in vectors rather than a map, so that the comparison also fails when the records are
      // right but their order is not.
      std::vector<std::pair<std::string, std::string>> scanned, read;
      STR k{0, nullptr}, r{0, nullptr};
      for (void *ctx = TXselect(f.fd(), &k, &r, 1, nullptr); ctx != nullptr;
           ctx = TXselect(f.fd(), &k, &r, 0, ctx))
        scanned.emplace_back(std::string(reinterpret_cast<char *>(k.data), k.length),
                             std::string(reinterpret_cast<char *>(r.data), r.length));
      // Reads the keys in the order they were made and drops the deleted ones, as the scan is
      // expected to do.
      for (const std::string &key : c.made)
        if (const std::string v = f.read(key); v != "<missing>") read.emplace_back(key, v);
      EXPECT_EQ(scanned, read);
      // The case with an open child leaves two levels, and each rollback makes the parent active,
      // so the loop runs until none is left.
      while (TX_active != nullptr)
        ASSERT_EQ(TXrollback(TX_active), 0);
      TXdiag_set_begin(-1);
    });
  }
}

// Each row begins one transaction, alone or inside another, and checks either the level it runs at
// or the fatal message. The rows work on one engine in turn, so every row has to end with no
// transaction active.
TEST(Transactions, IsolationLevelChosenAtBegin) {
  struct Case {
    const char *what;
    int outer_mode, outer_level; // outer_mode 0: no enclosing transaction
    int mode, level;
    int expect_level; // or the fatal message number
    int expect_fatal;
  };
  // The rows called default pass 42. For a nested user transaction the higher of the two levels
  // wins: 1 inside 3 runs at 3, while 4 inside 3 runs at 4. The integrity kinds need at least 2,
  // so 18 with level 1 runs at 2, and 34 by default inside level 1 also runs at 2.
  const Case cases[] = {
      {"user, default", 0, 0, 1, 42, 0, 0},
      {"user, explicit", 0, 0, 1, 3, 3, 0},
      {"statement, default", 0, 0, 2, 42, 0, KQMSG_ISOLATION_RANGE},
      {"statement, explicit", 0, 0, 2, 1, 1, 0},
      {"out of range", 0, 0, 1, 5, 0, KQMSG_ISOLATION_RANGE},
      {"integrity kind raised to 2", 0, 0, 18, 1, 2, 0},
      {"unknown kind", 0, 0, 7, 1, 0, KQMSG_TX_BAD_MODE},
      {"258 outermost, default below 2", 0, 0, 258, 42, 0, KQMSG_ISOLATION_RANGE},
      {"nested lower runs at the parent's", 1, 3, 1, 1, 3, 0},
      {"nested higher raises", 1, 3, 1, 4, 4, 0},
      {"nested default takes the parent's", 1, 3, 1, 42, 3, 0},
      {"nested 258", 1, 1, 258, 2, 0, KQMSG_TX_NESTED_258},
      {"nested integrity kind, default", 1, 1, 34, 42, 2, 0},
      {"nested integrity kind, explicit, no check running", 1, 1, 34, 3, 0, KQMSG_TX_NESTED_ISOLATION},
  };
  in_engine([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.outer_mode != 0) {
        ASSERT_EQ(TXbegin(static_cast<int16_t>(c.outer_mode), static_cast<int16_t>(c.outer_level)), 0);
      }
      transaction_record *outer = TX_active;
      // fatal_of gives 0 when TXbegin returns normally and otherwise the number of the fatal
      // message, so rc decides which set of checks applies.
      const int rc = fatal_of([&] { TXbegin(static_cast<int16_t>(c.mode), static_cast<int16_t>(c.level)); });
      EXPECT_EQ(rc, c.expect_fatal);
      if (rc == 0) {
        EXPECT_EQ(TX_active->isolation, c.expect_level);
        EXPECT_EQ(at_text(AT_ISOLATION), std::to_string(c.expect_level));
        ASSERT_EQ(TXrollback(TX_active), 0);
      } else {
        EXPECT_EQ(TX_active, outer) << "a failed begin left a transaction behind";
        if (outer != nullptr) {
          // The refused child must not stay linked to the enclosing transaction either, which is
          // still to be rolled back below.
          EXPECT_EQ(outer->child, nullptr);
        }
      }
      if (outer != nullptr) {
        ASSERT_EQ(TXrollback(outer), 0);
      }
      EXPECT_EQ(TX_active, nullptr);
    }
    // A default outside the range is refused through the return value, not by a fatal error. After
    // the accepted 3 the variable shows 3 even with no transaction active.
    EXPECT_EQ(TXset_isolation_default(5), static_cast<uint32_t>(KQMSG_ISOLATION_RANGE));
    EXPECT_EQ(TXset_isolation_default(3), 0u);
    EXPECT_EQ(at_text(AT_ISOLATION), "3");
    ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
    EXPECT_EQ(TX_active->isolation, 3);
    // The default cannot be changed while a transaction runs. The refused 1 leaves 3 in force,
    // which the "|0|0|3" after the commit confirms.
    EXPECT_EQ(TXset_isolation_default(1), static_cast<uint32_t>(KQMSG_DEFAULT_IN_TX));
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(at_vars(), "|0|0|3");
    // Commit and rollback without a transaction warn and give 1.
    EXPECT_EQ(TXcommit(nullptr), 1);
    EXPECT_EQ(TXrollback(nullptr), 1);
  });
}

TEST(Transactions, ErrorRecoveryRollsBackEveryLevelInnermostFirst) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}});
    File f(path);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    transaction_record *top = TX_active;
    ASSERT_EQ(f.write("A", "a1"), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("B", "b1"), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("C", "c1"), 0);
    // Is given the outermost record while the third level is active. One call has to end all three
    // levels, after which the reads come from the unchanged file.
    EXPECT_EQ(TXErrorRecovery(top), 0);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(at_vars(), "|0|0|0");
    EXPECT_EQ(f.read("A"), "a0");
    EXPECT_EQ(f.read("B"), "<missing>");
    EXPECT_EQ(f.read("C"), "<missing>");
  });
}

// Three processes take 20 numbers each at the same time. The numbers travel through a pipe because
// the children do not share the parent's memory; 60 different values in the set mean that no
// number was given twice.
TEST(Transactions, TransactionNumbersOnlyGrowAcrossProcesses) {
  in_engine([] {
    velmora::test::Pipe numbers;
    std::vector<pid_t> kids;
    for (int p = 0; p < 3; ++p)
      kids.push_back(velmora::test::start_child([&] {
        return velmora::test::as_process([&] {
          for (int i = 0; i < 20; ++i) {
            if (TXbegin(TXM_USER, 0) != 0) return 1;
            numbers.send(TX_active->number);
            TXcommit(TX_active);
          }
          return 0;
        });
      }));
    std::set<int> seen;
    // Takes exactly the 3 * 20 = 60 numbers the children send, before waiting for them to exit.
    for (int i = 0; i < 60; ++i)
      seen.insert(numbers.recv());
    for (pid_t k : kids)
      EXPECT_EQ(velmora::test::wait_exit(k), 0);
    EXPECT_EQ(seen.size(), 60u) << "two transactions got one number";
    ASSERT_EQ(TXbegin(TXM_USER, 0), 0);
    // The set is sorted, so its last element is the highest number used by the children. The
    // parent, which began nothing meanwhile, must still continue above it.
    EXPECT_GT(TX_active->number, *seen.rbegin());
    TXrollback(TX_active);
  });
}

TEST(Transactions, AKeyTooLongForTheDiskCacheFailsOnceTheCacheSpills) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {});
    File f(path);
    // The limit counts more than the data: the values "v" and 100 bytes make 101 and would fit in
    // 300, but with their keys of 250 and 1 bytes they come to 352. The second write therefore
    // forces the spill, and the long key fails there.
    TXdiag_set_begin(300);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    const std::string long_key(250, 'k'); // fits the file, not the cache id with its prefix
    ASSERT_EQ(f.write(long_key, "v"), 0); // in memory: no limit passed yet
    EXPECT_EQ(f.read(long_key), "v");
    EXPECT_EQ(fatal_of([&] { f.write("X", std::string(100, 'x')); }), KQMSG_FATAL_AFTER_WARNING);
    EXPECT_EQ(last_msgno(), KQMSG_FATAL_AFTER_WARNING);
    // The fatal error leaves the transaction active, so it has to be ended here before the file
    // can be checked.
    EXPECT_EQ(TXErrorRecovery(TX_active), 0);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(f.on_disk(long_key), "<missing>");
  });
}

// Uses a bare descriptor instead of the File helper, because the test has to close it between the
// write and the commit and then look at its fields.
TEST(Transactions, AFileClosedInsideTheTransactionIsStillAppliedAndThenClosed) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}});
    fdesc fd{};
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    // DBopen reports success with 1, whereas DBwrite and the transaction calls report it with 0.
    ASSERT_EQ(DBopen(&fd, p, &status, 0), 1);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(DBwrite(&fd, str("A"), str("a1"), 0, &status), 0);
    EXPECT_EQ(fd.fd_opencount, 1) << "the transaction holds its own descriptor, not a share of the caller's";
    // The change is still only in the cache at this point. The commit below must reach the file
    // through the transaction's own descriptor, and the closed one must no longer be tied to the
    // transaction.
    DBclose(&fd);
    EXPECT_FALSE(fd.fd_isopen) << "the caller's close left its descriptor open";
    EXPECT_EQ(fd.fd_txrefs, nullptr);
    ASSERT_EQ(TXcommit(TX_active), 0);
    File check(path);
    EXPECT_EQ(check.read("A"), "a1");
  });
}

TEST(Transactions, LogIdsOfTheFilesTheChainTouched) {
  in_engine([] {
    velmora::test::TempDir dir;
    make_file(dir.str() + "/F", {});
    make_file(dir.str() + "/G", {});
    velmora::test::LogTap tap; // logged files are written only while logging runs
    File f(dir.str() + "/F"), g(dir.str() + "/G");
    // The log ids are set by hand on the open descriptors, so that the expected list is known: 11
    // for F and 12 for G.
    f.fd()->fd_logid = 11;
    g.fd()->fd_logid = 12;
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    // Before any write the list is empty, but its buffer is still the caller's to free, as with
    // the filled list below.
    STR none = TX_get_tlfils(TX_active);
    EXPECT_EQ(none.length, 0);
    KQfree(none.data);
    ASSERT_EQ(f.write("A", "a"), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("B", "b"), 0); // F again, at the child's level
    ASSERT_EQ(g.write("C", "c"), 0);
    STR ids = TX_get_tlfils(TX_active);
    // F was written at both levels and is listed once. The ids are separated by the byte 0xFE. The
    // literal is split in two because a hexadecimal escape takes all the hex digits that follow
    // it, so "\xFE12" would be read as one character.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ids.data), ids.length), "11\xFE"
                                                                           "12");
    KQfree(ids.data);
    EXPECT_EQ(TXErrorRecovery(TX_active->top), 0);
  });
}

TEST(Transactions, CommitAndRollbackInsideAnSqlProcedureOfAnOlderTransactionAreRefused) {
  in_engine([] {
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    // A procedure entered at level 1.
    rel_var(&ATvar[AT_SQLPROC_TX_LEVEL]);
    // With 1 stored as the procedure's level, the transaction at level 1 counts as begun before
    // the procedure, and both ways of ending it are fatal. rel_var goes before each store into the
    // variable.
    num_store(1, &ATvar[AT_SQLPROC_TX_LEVEL]);
    EXPECT_EQ(fatal_of([] { TXcommit(TX_active); }), KQMSG_COMMIT_IN_PROC);
    EXPECT_EQ(fatal_of([] { TXrollback(TX_active); }), KQMSG_ROLLBACK_IN_PROC);
    // Its own transaction, begun inside it, may end.
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    // This transaction is at level 2, above the stored 1, so it may commit. Its parent is then
    // active again and would still be refused.
    EXPECT_EQ(TXcommit(TX_active), 0);
    ASSERT_NE(TX_active, nullptr);
    rel_var(&ATvar[AT_SQLPROC_TX_LEVEL]);
    // With the level back at 0 the outer transaction, at level 1, may end.
    num_store(0, &ATvar[AT_SQLPROC_TX_LEVEL]);
    EXPECT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(TX_active, nullptr);
  });
}

TEST(Transactions, CommitAndRollbackOfEachFileType) {
  struct Case {
    const char *what;
    int type;
    int cache_limit;
  };
  // A limit of 1 << 20 bytes (1,048,576) keeps these few short records in memory, while a limit of
  // 1 byte is passed by the first write.
  const Case cases[] = {{"hashed", 2, 1 << 20},    {"hashed, spilled", 18, 1},
                        {"dynamic", 30, 1 << 20},  {"dynamic, spilled", 30, 1},
                        {"directory", 1, 1 << 20}, {"directory, spilled", 19, 1}};
  in_engine([&] {
    velmora::test::TempDir dir;
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = dir.str() + "/F" + std::to_string(n++);
      make_file(path, {{"A", "a0"}, {"B", "b0"}}, c.type);
      File f(path);
      ASSERT_TRUE(f.ok());
      ASSERT_EQ(f.fd()->fd_type, c.type);
      TXdiag_set_begin(c.cache_limit);
      // The rollback round comes first because it must leave the file as it was made; the commit
      // round starts from the same "a0" and "b0". In the other order the check of the unchanged
      // file would meet "a1" in the second round.
      for (const bool commit : {false, true}) {
        ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
        ASSERT_EQ(f.write("A", "a1"), 0);
        ASSERT_EQ(f.erase("B"), 0);
        ASSERT_EQ(f.write("C", "c1"), 0);
        EXPECT_EQ(f.read("A") + f.read("B") + f.read("C"), "a1<missing>c1");
        EXPECT_EQ(f.on_disk("A") + f.on_disk("B") + f.on_disk("C"), "a0b0<missing>");
        ASSERT_EQ(commit ? TXcommit(TX_active) : TXrollback(TX_active), 0);
        EXPECT_EQ(f.on_disk("A") + f.on_disk("B") + f.on_disk("C"),
                  commit ? "a1<missing>c1" : "a0b0<missing>")
            << (commit ? "after the commit" : "after the rollback");
      }
    }
  });
}

// TXcreate builds a record without beginning a transaction: TX_active stays null, the level is 0
// and the mode is TXM_CREATED. A second call with a parent links the two both ways.
TEST(Transactions, ARecordMadeByTXcreateCachesWithoutBeforeImagesUntilItsCommit) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}});
    File f(path);
    transaction_record *t = TXcreate(77, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(t->number, 77);
    EXPECT_EQ(t->begin_mode, TXM_CREATED);
    EXPECT_EQ(t->top, t);
    EXPECT_EQ(t->level, 0);
    EXPECT_EQ(t->cache_limit, 4096 * 1024);
    transaction_record *c = TXcreate(78, t);
    EXPECT_EQ(t->child, c);
    EXPECT_EQ(c->top, t);
    EXPECT_EQ(c->parent, t);
    // A caller that makes the records active caches through them; ending
    // the child leaves its parent active. The before-images are read at
    // the commit.
    TX_active = c;
    EXPECT_EQ(TXrollback(c), 0);
    EXPECT_EQ(TX_active, t);
    EXPECT_EQ(t->child, nullptr);
    ASSERT_EQ(f.write("A", "a1"), 0);
    ASSERT_EQ(f.write("N", "n1"), 0);
    const auto &fe = *t->files.front();
    // Neither flag is set, because the write did not look whether "A" is in the file. That is
    // settled at the commit.
    EXPECT_EQ(fe.tree.at("A")->flags & (TXE_EXISTED | TXE_MISSING), 0u);
    EXPECT_EQ(f.on_disk("A"), "a0");
    ASSERT_EQ(TXcommit(t), 0);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(f.on_disk("A") + f.on_disk("N"), "a1n1");
  });
}

TEST(Transactions, ASpilledChildCommitsIntoItsParent) {
  in_engine([] {
    velmora::test::TempDir dir;
    make_file(dir.str() + "/F", {{"A", "a0"}, {"B", "b0"}});
    make_file(dir.str() + "/G", {});
    File f(dir.str() + "/F"), g(dir.str() + "/G");
    // 60 bytes, more than the limit of 50, so any one record that contains it makes its level
    // spill.
    const std::string big(60, 'x');
    TXdiag_set_begin(50);

    // A parent with no cache of its own takes the child's disk cache file.
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    transaction_record *top = TX_active;
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("A", "a1" + big), 0);
    ASSERT_NE(TX_active->disk, nullptr);
    // Kept for the comparison after the commit: the same path in the parent shows that the file
    // itself changed hands and was not copied to a new one.
    const std::string child_cache = TX_active->disk->path;
    ASSERT_EQ(TXcommit(TX_active), 0);
    ASSERT_NE(top->disk, nullptr);
    EXPECT_EQ(top->disk->path, child_cache);
    EXPECT_EQ(f.read("A"), "a1" + big);

    // A spilled child whose parent has spilled the same file: its records
    // are merged into the parent's disk cache file; a file the parent never
    // touched passes to it whole.
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    // Covers the merge key by key: "A" replaces a version the parent has spilled, "B" is a
    // deletion the parent knows nothing of, and "C" is new. "X" belongs to G, which the parent has
    // not touched.
    ASSERT_EQ(f.write("A", "a2" + big), 0); // the parent's key, rewritten
    ASSERT_EQ(f.erase("B"), 0);
    ASSERT_EQ(f.write("C", "c2" + big), 0);
    ASSERT_EQ(g.write("X", "x2" + big), 0);
    ASSERT_NE(TX_active->disk, nullptr);
    const std::string second = TX_active->disk->path;
    EXPECT_EQ(f.read("A"), "a2" + big);
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_FALSE(std::filesystem::exists(second)) << "the child's disk cache file was left behind";
    EXPECT_EQ(f.read("A") + "|" + f.read("B") + "|" + f.read("C") + "|" + g.read("X"),
              "a2" + big + "|<missing>|c2" + big + "|x2" + big);
    // Two child commits have gone by, yet neither F nor G may show any of it before the outermost
    // commit.
    EXPECT_EQ(f.on_disk("A") + f.on_disk("B") + f.on_disk("C") + g.on_disk("X"), "a0b0<missing><missing>");
    ASSERT_EQ(TXcommit(top), 0);
    EXPECT_EQ(f.on_disk("A") + "|" + f.on_disk("B") + "|" + f.on_disk("C") + "|" + g.on_disk("X"),
              "a2" + big + "|<missing>|c2" + big + "|x2" + big);
    EXPECT_FALSE(std::filesystem::exists(child_cache));
  });
}

TEST(Transactions, EachSpilledKeyReadsAndCommitsItsLatestVersion) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}, {"B", "b0"}});
    File f(path);
    TXdiag_set_begin(10);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(f.write("K" + std::to_string(i), "v1"), 0);
    ASSERT_FALSE(spilled_path().empty()) << "the cache did not spill";
    // Rewrites of the key written last and of an earlier one, each read
    // back between writes and reads of other keys; keys the cache does
    // not hold read from the file.
    const struct {
      // For an erase the value is not used. "K19" is the key written last by the loop above and
      // "K5" an earlier one; "B" and "Z" are not in the cache, so one reads from the file and the
      // other is missing.
      char op; // w write, e erase, r read
      const char *key;
      const char *value; // written, or expected
    } steps[] = {
        {'w', "K5", "v2"},  {'r', "K19", "v1"}, {'r', "K5", "v2"},        {'w', "K19", "v2"},
        {'w', "K19", "v3"}, {'r', "K19", "v3"}, {'e', "K3", ""},          {'r', "K3", "<missing>"},
        {'r', "B", "b0"},   {'r', "Z", "<missing>"}, {'w', "A", "a1"},    {'r', "K0", "v1"},
        {'r', "A", "a1"},   {'w', "K5", "v4"},  {'r', "K5", "v4"},
    };
    for (const auto &s : steps) {
      if (s.op == 'w') {
        ASSERT_EQ(f.write(s.key, s.value), 0) << s.key;
      } else if (s.op == 'e') {
        ASSERT_EQ(f.erase(s.key), 0) << s.key;
      } else {
        EXPECT_EQ(f.read(s.key), s.value) << s.key;
      }
    }
    // "K5" has had several versions in the cache by now, and the file still has none of them.
    EXPECT_EQ(f.on_disk("A") + f.on_disk("K5"), "a0<missing>");
    ASSERT_EQ(TXcommit(TX_active), 0);
    for (const auto &[k, v] : std::map<std::string, std::string>{
             {"A", "a1"}, {"B", "b0"}, {"K0", "v1"}, {"K3", "<missing>"}, {"K5", "v4"}, {"K19", "v3"}})
      EXPECT_EQ(f.on_disk(k), v) << k;
  });
}

TEST(Transactions, SpilledRecordsOfTXcreateGetTheirBeforeImagesAtTheCommit) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"A", "a0"}, {"B", "b0"}});
    File f(path);
    transaction_record *t = TXcreate(91, nullptr);
    ASSERT_NE(t, nullptr);
    // The limit is put straight on the record here, since TXcreate has already made it.
    t->cache_limit = 10;
    TX_active = t;
    ASSERT_EQ(f.write("A", "a1"), 0);
    ASSERT_EQ(f.write("N", std::string(30, 'n')), 0);
    ASSERT_EQ(f.erase("B"), 0);
    ASSERT_NE(t->disk, nullptr) << "the cache did not spill";
    // All three entries, the deletion of "B" included, are noted as lacking a before-image, so the
    // commit knows which ones to read from the file.
    EXPECT_EQ(t->disk->without_before_image.size(), 3u);
    // The apply refuses a record without a before-image: each is read.
    ASSERT_EQ(TXcommit(t), 0);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(f.on_disk("A") + "|" + f.on_disk("B") + "|" + f.on_disk("N"), "a1|<missing>|" + std::string(30, 'n'));
  });
}

// The cache's key order against std::string's own comparison, over keys
// that differ at and around each 8-byte step, in bytes above 0x7F, and by
// one being the beginning of the other.
TEST(CacheKeyOrder, OrdersKeysAsStringComparisonDoes) {
  // The lengths 7, 8, 9 and 15, 16, 17 lie around the 8-byte steps. Keys with a zero byte are
  // built with an explicit length, as the string would otherwise end there. Bytes from 0x80 up
  // must sort above the ASCII ones, which a signed comparison would get wrong.
  const std::vector<std::string> keys = {
      "", "A", "AB", "K1", "K10", "K100", "K2", "K9999",
      std::string("\x7F", 1), std::string("\x80", 1), std::string("\xFE\x01", 2), std::string("\xFF", 1),
      std::string("A\0B", 3), std::string("A\0", 2),
      "ABCDEFG", "ABCDEFGH", "ABCDEFGHI", "ABCDEFGI", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOQ",
      "ABCDEFGHIJKLMNOPQ", std::string("ABCDEFG\xF8", 8), std::string("ABCDEFGH\xF8", 9),
      std::string("ABCDEFGHIJKLMNO\x80", 16), "ABCDEFGHIJKLMNO"};
  const velmora::tx::KeyOrder less;
  // Compares every key with every key, both ways round and with itself; less(a, a) must be false
  // for the order to serve a sorted tree.
  for (const std::string &a : keys)
    for (const std::string &b : keys)
      EXPECT_EQ(less(a, b), a < b) << testing::PrintToString(a) << " against " << testing::PrintToString(b);
}

// The tree finds every key it holds, and only those, whichever record was
// found or put last; its order walks the keys as a std::set of the same
// keys does.
TEST(CacheKeyOrder, TheTreeFindsEachKeyAndWalksThemInOrder) {
  velmora::tx::CacheTree tree;
  std::set<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    // 7919 has no factor in common with 3000, so the numbers 0 to 2999 come up once each in
    // scattered order: 0, 1919, 838 and so on.
    std::string k = "K" + std::to_string((i * 7919) % 3000);
    // Every third key gets up to ten bytes from 0xF0 upwards, so that lengths vary and high bytes
    // take part in the order.
    if (i % 3 == 1) k += std::string(i % 11, static_cast<char>(0xF0 + i % 16));
    auto fresh = std::make_unique<velmora::tx::CacheEntry>();
    // The entry carries its own key as data, which lets the walk at the end see that no entry
    // ended up under another key.
    fresh->data = k;
    const bool added = expected.insert(k).second;
    // A look-up of a key put later in between.
    if (i % 5 == 0) tree.find("K" + std::to_string(((i + 1) * 7919) % 3000));
    if (i % 2 == 0) {
      EXPECT_EQ(tree.emplace(k, std::move(fresh)).second, added) << k;
    } else {
      // The key is not in the tree yet, so the hint is end(), which is seldom the right place.
      // emplace_hint must still put the key where it belongs.
      const auto hint = tree.find(k);
      const auto it = tree.emplace_hint(hint, k, added ? std::move(fresh) : nullptr);
      EXPECT_EQ(it->first, k);
    }
  }
  ASSERT_EQ(tree.size(), expected.size());
  auto it = tree.begin();
  for (const std::string &k : expected) {
    ASSERT_EQ(it->first, k);
    ASSERT_NE(it->second, nullptr);
    EXPECT_EQ(it->second->data, k);
    ASSERT_EQ(tree.find(k), it) << k;
    ++it;
  }
  EXPECT_EQ(tree.find("K3000"), tree.end());
  // The first key and the 101st in order are then looked up as first, first, later, first, so that
  // a look-up follows one of the same key and one of another key.
  const std::string first = *expected.begin(), later = *std::next(expected.begin(), 100);
  for (const std::string &k : {first, first, later, first}) {
    ASSERT_NE(tree.find(k), tree.end()) << k;
    EXPECT_EQ(tree.find(k)->first, k);
  }
  // "K1" is in the tree, but "K1" followed by a zero byte is a different, longer key and must not
  // match it.
  EXPECT_EQ(tree.find("K1" + std::string(1, '\0')), tree.end());
  tree.clear();
  EXPECT_TRUE(tree.empty());
  // After clear() a key that was held before must not be found any more.
  EXPECT_EQ(tree.find("K1"), tree.end());
}

// A key looked up without a record is forgotten as missing once it or
// another key is put, and a put at the end's hint lands in its place.
TEST(CacheKeyOrder, AKeyNotFoundIsFoundOnceItIsPut) {
  velmora::tx::CacheTree tree;
  auto entry = [] { return std::make_unique<velmora::tx::CacheEntry>(); };
  // The miss comes before the put on purpose: the look-up after the emplace must not repeat the
  // earlier answer.
  EXPECT_EQ(tree.find("B"), tree.end());
  tree.emplace("B", entry());
  EXPECT_EQ(tree.find("B")->first, "B");
  EXPECT_EQ(tree.find("A"), tree.end());
  tree.emplace_hint(tree.end(), "C", entry());
  EXPECT_EQ(tree.find("A"), tree.end());
  // The hint is wrong, since "A" sorts before everything held so far. The walk below shows that it
  // became the first key.
  tree.emplace_hint(tree.end(), "A", entry());
  EXPECT_EQ(tree.find("A")->first, "A");
  EXPECT_EQ(tree.find("AB"), tree.end());
  tree.emplace_hint(tree.end(), "AB", entry());
  std::string walked;
  for (const auto &[k, e] : tree) walked += k + ",";
  EXPECT_EQ(walked, "A,AB,B,C,");
  EXPECT_EQ(tree.find("AB")->first, "AB");
  tree.clear();
  // "AB" was the key found last before clear(), so an answer remembered from that look-up would
  // show here.
  EXPECT_EQ(tree.find("AB"), tree.end());
}
