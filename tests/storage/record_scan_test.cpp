// The sequential record scan as its callers use it: start, next until the
// end, end; over hashed, dynamic and directory files, with keys only,
// unknown operations and types, a descriptor that is not open, NLS
// mapping, and a transaction whose own records come first.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "../runtime/nls_map_support.h"
#include "chain_walk.h"
#include "open_read_support.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/nlstext.h"
#include "velmora/tx.h"

extern "C" int Icritical;

using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

std::string str(const STR &s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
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

// Hashed and dynamic files: every record once with its data; with keys
// only still the record; an empty file answers -3 on the start.
TEST(RecordScan, HashedAndDynamicFiles) {
  in_engine([] {
    allow_marks_in_ids(); // the random ids hold marks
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

// A scan under way hands out each next record straight from the group
// scan: DBscan gives, call for call, what DBgrpscan gives over the same
// file (IDs of every length around the word boundaries the ID search and
// the ID list use, trailing 0xFF bytes, records larger than a group), in
// hashed and dynamic files of each layout. Re-reading the current group
// every few records returns only what the group had not yet given, so
// every record still comes back once.
TEST(RecordScan, NextRecordsComeAsTheGroupScanGivesThem) {
  in_engine([] {
    TempDir dir;
    struct Case {
      int type, layout;
    } cases[] = {{2, 1}, {3, 5}, {18, 3}, {30, 3}, {30, 5}};
    for (const Case &c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.type) + " layout " + std::to_string(c.layout));
      HashedFileSpec spec;
      spec.type = c.type;
      spec.layout = c.layout;
      spec.modulus = 2;
      const std::string path = dir.str() + "/G" + std::to_string(c.type) + "_" + std::to_string(c.layout);
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      std::map<std::string, std::string> model;
      for (unsigned i = 0; i < 160; ++i) {
        const std::size_t len = 1 + i % 40;
        std::string k = std::to_string(i);
        k = k.size() >= len ? k.substr(k.size() - len) + std::to_string(i / 40) : k + std::string(len - k.size(), 'x');
        std::string data = i % 31 == 0 ? std::string(3000 + i, 'L') : std::string(i % 50, static_cast<char>('a' + i % 26));
        if (i % 3 == 0) data += "\xFF\xFF";
        model[k] = data;
        ASSERT_EQ(write_record(fd, k, data), 0) << i;
      }
      std::vector<std::pair<std::string, std::string>> by_group, by_scan;
      DBscanhandle g{}, h{};
      STR id, rec;
      for (int r = DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &g); r == 0;
           r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &g))
        by_group.emplace_back(str(id), str(rec));
      for (int r = DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0; r = DBscan(&fd, 0, &id, &rec, 0, 0, nullptr, &h))
        by_scan.emplace_back(str(id), str(rec));
      EXPECT_EQ(by_scan, by_group);
      EXPECT_EQ(by_scan.size(), model.size());

      std::map<std::string, int> times;
      std::map<std::string, std::string> seen;
      int n = 0;
      for (int r = DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0; r = DBscan(&fd, 0, &id, &rec, 0, 0, nullptr, &h)) {
        ++times[str(id)];
        seen[str(id)] = str(rec);
        if (++n % 7 == 0) {
          ASSERT_EQ(DBscan(&fd, DBGS_REREAD, &id, &rec, 0, 0, nullptr, &h), 0);
        }
      }
      EXPECT_EQ(seen, model);
      for (const auto &[k, t] : times)
        EXPECT_EQ(t, 1) << k;
      EXPECT_EQ(h.sh_fd, nullptr);
      EXPECT_EQ(DBlatchcnt, 0);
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
      const std::map<std::string, std::string> model = {{"PLAIN", "one"}, {"A/B", "two\xFEthree"},
                                                        {"C:D", ""},      {".", "dot"},
                                                        {".hidden", "h"}, {"TAB\tID", "x\xFEy\xFEz"}};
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

// Inside a transaction the scan returns the records the transaction
// created first, then the file's records as the transaction sees them (a
// record it rewrote with its new data, one it deleted not at all), and
// ends the transaction scan when it is ended early. After a rollback the
// file's own records are back.
TEST(RecordScan, TransactionRecordsComeFirst) {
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
    ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
    ASSERT_EQ(write_record(fd, "T1", "new one"), 0);
    ASSERT_EQ(write_record(fd, "T2", "new two"), 0);
    ASSERT_EQ(write_record(fd, "F2", "rewritten"), 0);
    ASSERT_EQ(DBdelete(&fd, STR{2, reinterpret_cast<unsigned char *>(const_cast<char *>("F3"))}, 0), 0);
    fd.fd_txtouched = 1;
    std::vector<std::string> order;
    EXPECT_EQ(scan(fd, 0, &order),
              (std::map<std::string, std::string>{
                  {"T1", "new one"}, {"T2", "new two"}, {"F1", "file F1"}, {"F2", "rewritten"}}));
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ((std::set<std::string>{order[0], order[1]}), (std::set<std::string>{"T1", "T2"}));
    EXPECT_EQ(fd.fd_scanpos, nullptr);

    // Ended while the transaction's records are still being returned.
    DBscanhandle h{};
    STR id, rec;
    ASSERT_EQ(DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h), 0);
    EXPECT_TRUE(str(id) == "T1" || str(id) == "T2") << str(id);
    EXPECT_NE(fd.fd_scanpos, nullptr);
    EXPECT_EQ(DBscan(&fd, -1, &id, &rec, 0, 0, nullptr, &h), 0);
    EXPECT_EQ(fd.fd_scanpos, nullptr);

    ASSERT_EQ(TXrollback(TX_active), 0);
    fd.fd_txtouched = 0;
    EXPECT_EQ(scan(fd, 0),
              (std::map<std::string, std::string>{{"F1", "file F1"}, {"F2", "file F2"}, {"F3", "file F3"}}));
    EXPECT_EQ(DBlatchcnt, 0);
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
