// Index changes inside transactions: a file with a secondary index on its
// first field, written and deleted inside transactions through the file
// layer as a program does, and TXcached_state asked about the index values
// the uncommitted changes added or removed, at one level, across nested
// levels, after a child's commit and rollback, and from another session.
#include <fstream>

#include "tx_support.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"

using namespace txtest;

namespace {

// The evaluator hook must be installed for index changes to be recorded;
// the field index never calls it.
STR no_itype(void *, int, const unsigned char *, int, const unsigned char *, int, int *must_free) {
  *must_free = 0;
  return STR{0, nullptr};
}

// A hashed file at dir/F with the records given and an index on field 1
// (index directory dir/I_F, "INDEX.MAP" naming one index file).
std::string indexed_file(const std::string &dir, const std::map<std::string, std::string> &records) {
  const std::string path = dir + "/F";
  make_file(path, records);
  std::filesystem::create_directories(dir + "/I_F");
  // Index files are B-tree files.
  EXPECT_EQ(do_mkdb((dir + "/I_F/IDX1").c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3), 0);
  std::string e(10, '\0');
  std::memcpy(e.data(), "IDX1", 4);
  const std::string name = "BY.FIELD1", dict = std::string("D\xFE") + "1";
  e += static_cast<char>(name.size() + 1);
  e += name + '\0';
  e += 'D';
  e += std::string(4, '\0');
  e += static_cast<char>(dict.size() + 1);
  e += '\0';
  e += dict + '\0';
  std::ofstream(dir + "/I_F/INDEX.MAP", std::ios::binary) << e;
  const auto f = velmora::storage::header_field(3, 85);
  std::vector<unsigned char> b(static_cast<std::size_t>(f->size), 0);
  const std::string rel = "./I_F";
  std::memcpy(b.data(), rel.data(), rel.size());
  velmora::test::patch_file(path, f->offset, b);
  return path;
}

int state(File &f, const std::string &key, const std::string &value) {
  return TXcached_state(f.fd()->fd_indexes, static_cast<int32_t>(key.size()),
                        reinterpret_cast<const unsigned char *>(key.data()),
                        static_cast<int32_t>(value.size()),
                        reinterpret_cast<const unsigned char *>(value.data()));
}

} // namespace

TEST(IndexChanges, AWriteThenADeleteMarkTheValuesTheyAddAndRemove) {
  in_engine([] {
    velmora::test::TempDir dir;
    File f(indexed_file(dir.str(), {{"K1", "A"}, {"K2", "X\xFDY"}}));
    ASSERT_NE(f.fd()->fd_indexes, nullptr);
    AKeval = no_itype;
    const std::string path = dir.str() + "/F";
    velmora::test::Pipe go, seen;
    const pid_t other = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        File r(path);
        if (go.recv() != 1 || TXbegin(TXM_USER, 1) != 0) return 3;
        seen.send(state(r, "K2", "B"));
        seen.send(state(r, "K1", "A"));
        return 0;
      });
    });
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("K1", "B"), 0);
    struct Case {
      const char *key, *value;
      int answer;
    };
    for (const Case &c : {Case{"K1", "A", 0}, Case{"K1", "B", 0}, Case{"K2", "B", 1}, Case{"K1", "C", 2},
                          Case{"K2", "A", 0}}) {
      EXPECT_EQ(state(f, c.key, c.value), c.answer) << c.key << " " << c.value;
    }
    // Another session, started before the transaction, has no sight of
    // these changes.
    go.send(1);
    EXPECT_EQ(seen.recv(), 2);
    EXPECT_EQ(seen.recv(), 2);
    EXPECT_EQ(velmora::test::wait_exit(other), 0);

    // The delete marks the value of the record it removes.
    ASSERT_EQ(f.erase("K1"), 0);
    EXPECT_EQ(state(f, "K2", "B"), 0);
    // A multivalued field: one marker per value; the unchanged ones are
    // marked again as added.
    ASSERT_EQ(f.write("K2", "X\xFDZ\xFCW"), 0);
    for (const char *v : {"X", "Z", "W"})
      EXPECT_EQ(state(f, "K9", v), 1) << v;
    EXPECT_EQ(state(f, "K9", "Y"), 0) << "a removed value answers 0 whatever the key";
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(state(f, "K2", "X"), 2) << "nothing is cached once the transaction ended";
  });
}

TEST(IndexChanges, NestedLevelsSearchOutwardsAndChildrenMergeOnCommit) {
  in_engine([] {
    velmora::test::TempDir dir;
    File f(indexed_file(dir.str(), {{"K1", "A"}, {"K2", "X"}}));
    AKeval = no_itype;
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("K1", "B"), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("K2", "Y"), 0);
    EXPECT_EQ(state(f, "K1", "A"), 0) << "changed only in the parent";
    EXPECT_EQ(state(f, "K3", "Y"), 1);
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(state(f, "K3", "Y"), 2) << "the rolled-back child's changes are gone";
    EXPECT_EQ(state(f, "K3", "B"), 1);

    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("K2", "B"), 0); // the parent's value B, now with K2
    ASSERT_EQ(f.write("K3", "Q"), 0); // a new record
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(state(f, "K2", "B"), 0) << "the child's marker replaced the parent's";
    EXPECT_EQ(state(f, "K1", "B"), 1);
    EXPECT_EQ(state(f, "K2", "X"), 0);
    EXPECT_EQ(state(f, "K1", "Q"), 1);
    ASSERT_EQ(TXcommit(TX_active), 0);
  });
}

TEST(IndexChanges, NothingIsRecordedWithoutIndexesInUseOrAnEvaluator) {
  in_engine([] {
    velmora::test::TempDir dir;
    File f(indexed_file(dir.str(), {{"K1", "A"}}));
    AKeval = nullptr;
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("K1", "B"), 0);
    EXPECT_EQ(state(f, "K1", "B"), 2);
    AKeval = no_itype;
    f.fd()->fd_idxflags |= FHF_INDEX_OFF; // index maintenance suspended
    ASSERT_EQ(f.write("K1", "C"), 0);
    EXPECT_EQ(state(f, "K1", "C"), 2);
    f.fd()->fd_idxflags &= ~FHF_INDEX_OFF;
    ASSERT_EQ(f.write("K1", "D"), 0);
    EXPECT_EQ(state(f, "K1", "D"), 0);
    // The old version is the cached write of C, not the record on disk.
    EXPECT_EQ(state(f, "K2", "C"), 0);
    EXPECT_EQ(state(f, "K2", "A"), 2);
    ASSERT_EQ(TXrollback(TX_active), 0);
  });
}
