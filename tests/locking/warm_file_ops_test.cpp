// Warm-start redo of whole-file changes, replayed through the file-operation
// pass of handleHashTable as the roll-forward program runs it: a file
// cleared (then read and written through the engine), deleted, replaced
// and renamed in a real account with its VOC, and the index path recorded
// in a data file's header.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../storage/chain_walk.h"
#include "../storage/open_read_support.h"
#include "velmora/le_coding.h"
#include "velmora/warmstart.h"

using namespace velmora::test;
using velmora::load_le32;
using velmora::store_le32;
using velmora::store_le64;
namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A record of an inner code: fixed words, then strings from an offset.
struct FileOpRecord {
  std::vector<unsigned char> bytes;
  FileOpRecord(std::uint32_t inner, std::size_t strings_at) : bytes(strings_at, 0) {
    store_le32(bytes.data(), inner);
  }
  FileOpRecord &word(std::size_t at, std::uint32_t v) {
    store_le32(bytes.data() + at, v);
    return *this;
  }
  FileOpRecord &str(const std::string &s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return *this;
  }
};

std::string g_path;
void *resolve_path(std::int32_t, int pass) {
  return pass == TXWARM_PASS_FILE_OPS ? const_cast<char *>(g_path.c_str()) : nullptr;
}

// Registers the record for a file of its own log id and runs the pass.
void replay(FileOpRecord &rec, const std::string &path) {
  static std::int32_t next_id = 5000;
  fdesc fake{};
  fake.fd_logid = next_id++;
  std::uint32_t pos[5] = {0, 0, 0, 7, 512};
  int registered = 0;
  ASSERT_EQ(TXwarm(&fake, 0, nullptr, static_cast<int>(rec.bytes.size()), rec.bytes.data(), pos,
                   TXWARM_REGISTER, static_cast<int>(load_le32(rec.bytes.data())), &registered),
            0);
  ASSERT_EQ(registered, 1);
  g_path = path;
  handleHashTable(TXWARM_PASS_FILE_OPS, resolve_path);
  std::uint32_t lsn[2];
  EXPECT_EQ(TXwarm_lookup(&fake, lsn), 0) << "the entry is done";
}

void make_voc(const std::string &account, const std::vector<std::pair<std::string, std::string>> &records) {
  HashedFileSpec spec;
  spec.modulus = 1;
  RecordFileWriter voc(account + "/VOC", spec);
  for (const auto &[id, rec] : records)
    voc.add(id, rec);
  voc.write();
}

std::string voc_record(const std::string &account, const std::string &id, int *status) {
  fdesc fd{};
  int st = 0;
  EXPECT_EQ(open_path(fd, account + "/VOC", &st), 1);
  const std::string r = read_record(fd, id, status);
  close_fd(fd);
  return r;
}

} // namespace

// A cleared file gets its header and modulus empty groups back; the engine
// then finds none of the old records and writes new ones. A directory file
// is left alone; a modulus of 0 leaves the header only.
TEST(WarmFileOps, ClearedFile) {
  in_engine([] {
    TempDir dir;
    struct Case {
      int type;
      std::int64_t modulus;
    } cases[] = {{18, 3}, {30, 2}, {18, 0}, {1, 3}};
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.type * 100 + c.modulus);
      HashedFileSpec spec;
      spec.type = c.type == 1 ? 18 : c.type;
      spec.modulus = c.modulus == 0 ? 1 : c.modulus;
      const std::string path = dir.str() + "/C" + std::to_string(n++);
      RecordFileWriter w(path, spec);
      for (int i = 0; i < 20; ++i)
        w.add("K" + std::to_string(i), std::string(100, 'x'));
      w.write();
      const std::string file = c.type == 30 ? path + "/DATA.30" : path;
      const std::string before = read_file(file);
      const auto H = static_cast<std::uint32_t>(spec.data_start());
      const auto G = static_cast<std::uint32_t>(spec.group_size());
      FileOpRecord rec(TXW_FILE_CLEARED, 44);
      rec.word(8, static_cast<std::uint32_t>(c.type)).word(12, G).word(16, H).word(20, 3);
      store_le64(rec.bytes.data() + 24, static_cast<std::uint64_t>(c.modulus));
      rec.bytes.insert(rec.bytes.end(), before.begin(), before.begin() + H);
      replay(rec, file);
      const std::string after = read_file(file);
      if (c.type == 1) {
        EXPECT_EQ(after, before);
        continue;
      }
      ASSERT_EQ(after.size(), H + static_cast<std::size_t>(c.modulus) * G);
      EXPECT_EQ(after.substr(0, H), before.substr(0, H));
      if (c.modulus == 0) continue;
      const auto *g = reinterpret_cast<const unsigned char *>(after.data()) + H;
      EXPECT_EQ(load_le32(g), 0u);
      EXPECT_EQ(load_le32(g + 4), G);
      EXPECT_EQ(load_le32(g + 8), c.type == 30 ? (1u << 17 | 1u << 29) : 1u << 17);
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      (void)read_record(fd, "K3", &status);
      EXPECT_NE(status, 0) << "the old records are gone";
      EXPECT_EQ(write_record(fd, "NEW", "value"), 0);
      EXPECT_EQ(read_record(fd, "NEW", &status), "value");
      close_fd(fd);
    }
  });
}

// Deleting the data part keeps the VOC entry with its dictionary, deleting
// the dictionary part of a file whose data part is gone removes the entry;
// a sub-file not listed leaves the record as it was; the file's folders go.
TEST(WarmFileOps, DeletedFileAndItsVocEntry) {
  in_engine([] {
    TempDir dir;
    const std::string acct = dir.str();
    fs::create_directories(acct + "/CUST");
    fs::create_directories(acct + "/I_CUST");
    fs::create_directories(acct + "/D_CUST");
    make_voc(acct, {{"CUST", "F\xFE"
                             "CUST\xFE"
                             "D_CUST"},
                    {"MULTI", "F\xFE"
                              "MULTI\xFE"
                              "D_MULTI\xFE\xFE\xFE\xFE"
                              "A\xFD"
                              "B\xFE"
                              "MULTI/A\xFD"
                              "MULTI/B"}});
    FileOpRecord del(TXW_FILE_DELETED_IDX, 24);
    del.word(8, 0).word(16, 1).word(20, 1).str("CUST").str("CUST").str("CUST").str(acct);
    del.bytes.insert(del.bytes.end(), 4, 0);
    replay(del, acct);
    EXPECT_FALSE(fs::exists(acct + "/CUST"));
    EXPECT_FALSE(fs::exists(acct + "/I_CUST"));
    EXPECT_TRUE(fs::exists(acct + "/D_CUST"));
    int status = -1;
    EXPECT_EQ(voc_record(acct, "CUST", &status), "F\xFE\xFE"
                                                 "D_CUST");

    FileOpRecord dict(TXW_FILE_DELETED, 36);
    dict.word(12, 2).word(16, 0).str("").str("CUST").str("CUST").str("D_CUST").str(acct);
    replay(dict, acct);
    EXPECT_FALSE(fs::exists(acct + "/D_CUST"));
    (void)voc_record(acct, "CUST", &status);
    EXPECT_NE(status, 0) << "the entry is gone";

    const std::string multi = voc_record(acct, "MULTI", &status);
    FileOpRecord sub(TXW_FILE_DELETED, 36);
    sub.word(12, 1).word(16, 0).str("").str("MULTI").str("MULTI,Z").str("MULTI/Z").str(acct);
    replay(sub, acct);
    EXPECT_EQ(voc_record(acct, "MULTI", &status), multi);
    FileOpRecord suba(TXW_FILE_DELETED, 36);
    suba.word(12, 1).word(16, 0).str("").str("MULTI").str("MULTI,A").str("MULTI/A").str(acct);
    replay(suba, acct);
    EXPECT_EQ(voc_record(acct, "MULTI", &status), "F\xFE"
                                                  "MULTI\xFE"
                                                  "D_MULTI\xFE\xFE\xFE\xFE"
                                                  "B\xFE"
                                                  "MULTI/B");
  });
}

// A replaced file: the new version under its temporary name takes the
// file's place; with neither present nothing happens.
TEST(WarmFileOps, ReplacedFile) {
  in_engine([] {
    TempDir dir;
    const std::string d = dir.str();
    fs::create_directories(d + "/F");
    std::ofstream(d + "/F/DATA.30") << "old";
    fs::create_directories(d + "/F_tmp");
    std::ofstream(d + "/F_tmp/DATA.30") << "new";
    FileOpRecord rec(TXW_FILE_REPLACED, 68);
    rec.str("").str("").str("F").str(d).str("F_tmp");
    replay(rec, d);
    EXPECT_EQ(read_file(d + "/F/DATA.30"), "new");
    EXPECT_FALSE(fs::exists(d + "/F_tmp"));
    FileOpRecord none(TXW_FILE_REPLACED, 68);
    none.str("").str("").str("G").str(d).str("G_tmp");
    replay(none, d);
    EXPECT_FALSE(fs::exists(d + "/G"));
  });
}

// A rename moves the data file and its index folder, records the new index
// path in the data file's header and moves the VOC entry; replayed when
// the new name already exists, it moves nothing and still fixes the VOC.
TEST(WarmFileOps, RenamedFile) {
  in_engine([] {
    TempDir dir;
    for (bool already : {false, true}) {
      SCOPED_TRACE(already);
      const std::string acct = dir.str() + (already ? "/b" : "/a");
      fs::create_directories(acct);
      HashedFileSpec spec;
      spec.modulus = 1;
      RecordFileWriter(acct + (already ? "/NEW" : "/OLD"), spec).write();
      fs::create_directories(acct + (already ? "/I_NEW" : "/I_OLD"));
      make_voc(acct, {{"OLD", "F\xFE"
                              "OLD\xFE"
                              "D_OLD"}});
      FileOpRecord rec(TXW_FILE_RENAMED, 24);
      rec.word(8, 1).word(12, 0).word(16, 1).word(20, 0).str(acct);
      rec.str("0").str("OLD").str("NEW").str("0").str("").str("").str("0").str("I_OLD").str("I_NEW");
      rec.str("0").str("").str("").str("OLD").str("NEW").str("F\xFE"
                                                             "NEW\xFE"
                                                             "D_OLD");
      replay(rec, acct);
      EXPECT_TRUE(fs::exists(acct + "/NEW"));
      EXPECT_FALSE(fs::exists(acct + "/OLD"));
      EXPECT_TRUE(fs::is_directory(acct + "/I_NEW"));
      const std::string header = read_file(acct + "/NEW");
      const std::size_t at =
          (load_le32(reinterpret_cast<const unsigned char *>(header.data())) & 0xFFFF) < 0x10C ? 384 : 576;
      EXPECT_STREQ(header.c_str() + at, (acct + "/I_NEW").c_str());
      int status = -1;
      EXPECT_EQ(voc_record(acct, "NEW", &status), "F\xFE"
                                                  "NEW\xFE"
                                                  "D_OLD");
      (void)voc_record(acct, "OLD", &status);
      EXPECT_NE(status, 0);
    }
  });
}

// The index path goes to byte 384 (128 bytes) before revision 0x10C and to
// byte 576 (256 bytes) from it, cut to the field and padded with zeros; a
// file that is not a data file is refused.
TEST(WarmFileOps, IndexPathInTheHeader) {
  TempDir dir;
  struct Case {
    std::uint32_t revision;
    std::size_t at, width;
  } cases[] = {{0xACEF010B, 384, 128}, {0xACEF010C, 576, 256}, {0xACEF020C, 576, 256}};
  for (const Case &c : cases) {
    const std::string p = dir.str() + "/H" + std::to_string(c.at);
    std::string bytes(1024, '\x55');
    store_le32(reinterpret_cast<unsigned char *>(bytes.data()), c.revision);
    std::ofstream(p, std::ios::binary) << bytes;
    const std::string long_path(300, 'p');
    ASSERT_EQ(updateIndexFastPath(p.c_str(), long_path.c_str()), 0);
    const std::string after = read_file(p);
    EXPECT_EQ(after.substr(c.at, c.width), std::string(c.width, 'p'));
    EXPECT_EQ(after[c.at + c.width], '\x55') << "nothing past the field";
    ASSERT_EQ(updateIndexFastPath(p.c_str(), "/x/I_F"), 0);
    EXPECT_EQ(read_file(p).substr(c.at, c.width), "/x/I_F" + std::string(c.width - 6, '\0'));
  }
  const std::string other = dir.str() + "/other";
  std::ofstream(other) << "not a data file";
  EXPECT_EQ(updateIndexFastPath(other.c_str(), "/x"), -1);
  EXPECT_EQ(updateIndexFastPath((dir.str() + "/missing").c_str(), "/x"), -1);
}
