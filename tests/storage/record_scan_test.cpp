// The sequential record scan as its callers use it: start, next until the
// end, end; over hashed, dynamic and directory files, with keys only,
// unknown operations and types, a descriptor that is not open, NLS
// mapping, and a transaction whose own records come first.
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "../runtime/nls_map_support.h"
#include "chain_walk.h"
#include "open_read_support.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/nlstext.h"

extern "C" int Icritical;

using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

std::string str(const STR &s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

// The transaction the tests pretend is active: its own records of a file,
// handed out by the transaction scan below (the real one belongs to the
// transaction layer). fail_at: the call that answers with a failure.
struct FakeTransaction {
  std::vector<std::pair<std::string, std::string>> records;
  int fail_at = -1;
  int calls = 0;
  bool ended = false;
  std::string key, data;
};
FakeTransaction *g_tx = nullptr;
alignas(16) unsigned char g_tx_record[64] = {};

// Warnings printed through the test's error layer.
std::vector<int> g_warned;
int note_warning(int, int msgno, va_list *) {
  g_warned.push_back(msgno);
  return 0;
}

// Scans the file with DBscan from start to end; the results of each call.
std::map<std::string, std::string> scan(fdesc &fd, int keys_only, std::vector<std::string> *order = nullptr,
                                        int *end_result = nullptr) {
  DBscanhandle h{};
  std::map<std::string, std::string> out;
  STR id, rec;
  int r = DBscan(&fd, 1, &id, &rec, 0, keys_only, nullptr, &h);
  while (r == 0) {
    EXPECT_TRUE(out.emplace(str(id), str(rec)).second) << str(id) << " returned twice";
    if (order != nullptr) order->push_back(str(id));
    r = DBscan(&fd, 0, &id, &rec, 0, keys_only, nullptr, &h);
  }
  if (end_result != nullptr) *end_result = r;
  DBscan(&fd, -1, &id, &rec, 0, keys_only, nullptr, &h);
  EXPECT_EQ(h.sh_fd, nullptr);
  EXPECT_EQ(DBlatchcnt, 0);
  EXPECT_EQ(Icritical, 0);
  return out;
}

} // namespace

// The test's transaction scan. It stands in for TXselect only while the
// transaction layer's own scan is not linked (a weak alias, as the
// placeholder is); the test that uses it checks that first.
extern "C" void *test_fake_txselect(fdesc *, STR *key, STR *record, int mode, void *context) {
  FakeTransaction *t = g_tx;
  if (t == nullptr) return nullptr;
  if (mode == -1) {
    t->ended = true;
    return nullptr;
  }
  const int n = t->calls++;
  if (n == t->fail_at) return reinterpret_cast<void *>(static_cast<std::intptr_t>(-1));
  const auto at = static_cast<std::size_t>(mode == 1 ? 0 : reinterpret_cast<std::intptr_t>(context));
  if (at >= t->records.size()) return nullptr;
  t->key = t->records[at].first;
  t->data = t->records[at].second;
  *key = STR{static_cast<std::int32_t>(t->key.size()), reinterpret_cast<unsigned char *>(t->key.data())};
  *record = STR{static_cast<std::int32_t>(t->data.size()), reinterpret_cast<unsigned char *>(t->data.data())};
  return reinterpret_cast<void *>(static_cast<std::intptr_t>(at + 1));
}
extern "C" void *TXselect(fdesc *, STR *, STR *, int, void *)
    __attribute__((weak, alias("test_fake_txselect")));

// Hashed and dynamic files: every record once with its data; with keys
// only still the record; an empty file answers -3 on the start.
TEST(RecordScan, HashedAndDynamicFiles) {
  in_engine([] {
    TempDir dir;
    for (const int type : {5, 30}) {
      SCOPED_TRACE(type);
      HashedFileSpec spec;
      spec.type = type;
      spec.modulus = type == 30 ? 1 : 13;
      const std::string path = dir.str() + "/F" + std::to_string(type);
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      int end = 0;
      EXPECT_TRUE(scan(fd, 0, nullptr, &end).empty());
      EXPECT_EQ(end, DBGS_EMPTY);
      std::map<std::string, std::string> model;
      for (unsigned i = 0; i < 300; ++i) {
        const std::string k = key_with_marks(i);
        model[k] = std::string(i % 90, static_cast<char>('A' + i % 26));
        ASSERT_EQ(write_record(fd, k, model[k]), 0);
      }
      EXPECT_EQ(scan(fd, 0, nullptr, &end), model);
      EXPECT_EQ(end, DBGS_EOF);
      EXPECT_EQ(scan(fd, 1), model);
      close_fd(fd);
    }
  });
}

// Directory files: the IDs the directory holds (awkward ones included),
// records with their line ends as the read gives them; with keys only each
// ID with an empty record.
TEST(RecordScan, DirectoryFiles) {
  in_engine([] {
    TempDir dir;
    for (const int type : {1, 19}) {
      SCOPED_TRACE(type);
      const std::string path = dir.str() + "/D" + std::to_string(type);
      fs::create_directory(path);
      if (type == 1) std::ofstream(path + "/.Type1").flush();
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      const std::map<std::string, std::string> model = {
          {"PLAIN", "one"}, {"A/B", "two\xFEthree"}, {"C:D", ""}, {".", "dot"}, {"TAB\tID", "x\xFEy\xFEz"}};
      for (const auto &[k, v] : model)
        ASSERT_EQ(write_record(fd, k, v), 0) << k;
      EXPECT_EQ(scan(fd, 0), model);
      std::map<std::string, std::string> ids_only;
      for (const auto &[k, v] : model)
        ids_only[k] = "";
      EXPECT_EQ(scan(fd, 1), ids_only);
      close_fd(fd);
    }
  });
}

// An operation or a file type the scan does not know gives -1; a
// descriptor that is not open is fatal error 20000.
TEST(RecordScan, UnknownOperationTypeAndClosedDescriptor) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    const std::string path = dir.str() + "/U";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_EQ(write_record(fd, "K", "v"), 0);
    STR id, rec;
    DBscanhandle h{};
    for (const int op : {2, 7, -3, -4, -7})
      EXPECT_EQ(DBscan(&fd, op, &id, &rec, 0, 0, nullptr, &h), -1) << op;
    for (const int type : {27, 41, 99}) {
      fd.fd_type = type;
      EXPECT_EQ(DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h), -1) << type;
    }
    fd.fd_type = spec.type;
    EXPECT_EQ(h.sh_fd, nullptr);
    fdesc closed{};
    EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { DBscan(&closed, 1, &id, &rec, 0, 0, nullptr, &h); }),
              20000);
    EXPECT_EQ(DBcurop, 0);
    close_fd(fd);
  });
}

// Inside a transaction the scan returns the transaction's own records of
// the file first, then the file's records, and ends the transaction scan
// when it is ended early. A failure of the transaction scan is fatal error
// 1502 after warning 950156.
TEST(RecordScan, TransactionRecordsComeFirst) {
  if (reinterpret_cast<void *>(&TXselect) != reinterpret_cast<void *>(&test_fake_txselect))
    GTEST_SKIP() << "the transaction layer's own scan is linked: its tests drive real transactions";
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 5;
    const std::string path = dir.str() + "/T";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    for (const char *k : {"F1", "F2", "F3"})
      ASSERT_EQ(write_record(fd, k, std::string("file ") + k), 0);
    FakeTransaction t;
    t.records = {{"T1", "new one"}, {"T2", "new two"}};
    g_tx = &t;
    TX_active = reinterpret_cast<transaction_record *>(g_tx_record);
    std::vector<std::string> order;
    const auto got = scan(fd, 0, &order);
    EXPECT_EQ(
        got,
        (std::map<std::string, std::string>{
            {"T1", "new one"}, {"T2", "new two"}, {"F1", "file F1"}, {"F2", "file F2"}, {"F3", "file F3"}}));
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "T1");
    EXPECT_EQ(order[1], "T2");
    EXPECT_EQ(fd.fd_scanpos, nullptr);

    // Ended while the transaction's records are still being returned.
    t = FakeTransaction{};
    t.records = {{"T1", "a"}, {"T2", "b"}};
    DBscanhandle h{};
    STR id, rec;
    ASSERT_EQ(DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h), 0);
    EXPECT_EQ(str(id), "T1");
    EXPECT_EQ(DBscan(&fd, -1, &id, &rec, 0, 0, nullptr, &h), 0);
    EXPECT_TRUE(t.ended);
    EXPECT_EQ(fd.fd_scanpos, nullptr);

    // The transaction scan fails on its second call.
    t = FakeTransaction{};
    t.records = {{"T1", "a"}, {"T2", "b"}};
    t.fail_at = 1;
    ASSERT_EQ(DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h), 0);
    g_warned.clear();
    Warnmode = 0;
    int fatal_no = 0;
    try {
      velmora::ErrorLayer layer(LAYER_VERB, nullptr, note_warning);
      DBscan(&fd, 0, &id, &rec, 0, 0, nullptr, &h);
    } catch (const velmora::FatalError &e) {
      fatal_no = e.msgno();
    }
    Warnmode = 1;
    EXPECT_EQ(fatal_no, 1502);
    EXPECT_EQ(g_warned, std::vector<int>{950156});
    EXPECT_EQ(fd.fd_scanpos, nullptr);
    EXPECT_EQ(DBlatchcnt, 0);

    TX_active = nullptr;
    g_tx = nullptr;
    close_fd(fd);
  });
}

// With NLS on, a file's IDs and records are mapped from the file's
// character set into internal form (field marks kept); with keys only the
// record is returned as stored.
TEST(RecordScan, NlsMapsIdsAndRecords) {
  in_engine([] {
    TempDir dir;
    nls_test::Table in, out;
    nls_test::build_latin1(in, out);
    HashedFileSpec spec;
    spec.modulus = 3;
    const std::string path = dir.str() + "/N";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const std::string stored_id = "caf\xE9", stored = "\xE9t\xE9\xFE"
                                                      "fin";
    ASSERT_EQ(write_record(fd, stored_id, stored), 0); // bytes as the file keeps them
    fd.fd_mapin = in.m.table;
    NLSon = 1;
    EXPECT_EQ(scan(fd, 0), (std::map<std::string, std::string>{{"caf\xC3\xA9", "\xC3\xA9t\xC3\xA9\xFE"
                                                                               "fin"}}));
    EXPECT_EQ(scan(fd, 1), (std::map<std::string, std::string>{{"caf\xC3\xA9", stored}}));
    NLSon = 0;
    fd.fd_mapin = nullptr;
    close_fd(fd);
  });
}
