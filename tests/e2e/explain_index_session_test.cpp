// Index access paths through kqsh over CUSTX, a hashed copy of the demo
// account's CUST file (scripts/demo-files.sh; its dictionary D_CUSTX with
// left-justified ids) with secondary indexes on NAME
// and CITY kept by the file layer as its records are written: the EXPLAIN
// report of an indexed equality (the index line, the block, the driver and
// the select list of the ids the index found), a sort on an indexed field
// dropped for the index's order and kept with NOOPTIMIZE, REQUIRE.INDEX
// refused on a field without an index, a SELECT answered from an index
// whose list a LIST then reads, an INQUIRING listing whose criteria on
// an indexed field stay with the rows (EXPLAIN: "inquiring") while it reads
// the ids typed at its prompt, and the EXPLAIN report of an SSELECT
// answered by reading an index in order (the count of the ids the index
// gave) and of one whose ids an index narrows before the sort. The screen
// must match explain_index_session.expected.
#include "../storage/open_read_support.h"
#include "transcript.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"

#include <algorithm>
#include <fstream>
#include <vector>

using namespace velmora::test;

namespace {

constexpr int kLayout = 3;
constexpr int kIndexDirField = 85;
// The index file's flag for key-range scans.
constexpr uint32_t kKeyRangeFlag = 0x8u;

void patch_header(const std::string &path, int field, const std::string &bytes) {
  const auto f = velmora::storage::header_field(kLayout, field);
  ASSERT_TRUE(f.has_value() && f->present());
  std::string b(static_cast<std::size_t>(f->size), '\0');
  b.replace(0, bytes.size(), bytes);
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(f->offset);
  io.write(b.data(), static_cast<std::streamsize>(f->size));
}

// One "INDEX.MAP" entry: a single-valued D-type index on a field, empty
// values kept.
std::string map_entry(const std::string &name, int field) {
  std::string e(10, '\0');
  e.replace(0, name.size(), name);
  e += static_cast<char>(name.size() + 1);
  e += name + '\0';
  e += 'D';
  e += "SYYN";
  const std::string location = std::to_string(field);
  e += static_cast<char>(location.size() + 1);
  e += '\0';
  e += location + '\0';
  return e;
}

// CUSTX: the hashed file, its index folder and map, then CUST's records
// written through the file layer, which files each in its indexes.
void make_custx(const std::string &account) {
  in_engine([&] {
    const std::string data = account + "/CUSTX", dir = account + "/I_CUSTX";
    ASSERT_EQ(do_mkdb(data.c_str(), 2, 7, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, kLayout), 0);
    std::filesystem::create_directories(dir);
    std::string map;
    for (const auto &[name, field] : std::vector<std::pair<std::string, int>>{{"NAME", 1}, {"CITY", 2}}) {
      const std::string path = dir + "/" + name;
      ASSERT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, kLayout), 0);
      unsigned char flags[4];
      velmora::store_le32(flags, kKeyRangeFlag);
      patch_header(path, FH_FLAGS, std::string(reinterpret_cast<const char *>(flags), 4));
      map += map_entry(name, field);
    }
    std::ofstream(dir + "/INDEX.MAP", std::ios::binary) << map;
    patch_header(data, kIndexDirField, "./I_CUSTX");
    fdesc fd{};
    int status = 0;
    ASSERT_NE(open_path(fd, data, &status), 0) << status;
    ASSERT_NE(fd.fd_indexes, nullptr) << "the indexes were not attached";
    std::vector<std::string> ids;
    for (const auto &e : std::filesystem::directory_iterator(account + "/CUST"))
      ids.push_back(e.path().filename().string());
    std::sort(ids.begin(), ids.end());
    for (const std::string &id : ids) {
      std::string rec = TempDir::read(account + "/CUST/" + id);
      std::replace(rec.begin(), rec.end(), '\n', '\xFE');
      std::string key = id;
      ASSERT_EQ(DBwrite(&fd, STR{static_cast<int32_t>(key.size()), reinterpret_cast<unsigned char *>(key.data())},
                        STR{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(rec.data())}, 0,
                        &status),
                0)
          << id;
    }
    DBclose(&fd);
  });
}

} // namespace

TEST(ExplainIndexSession, TranscriptMatches) {
  expect_transcript("explain_index_session", [](TestHome &, const std::string &account) {
    make_demo_files(account);
    // CUSTX's dictionary is CUST's with its ids left-justified: ids sorted
    // as text follow an index's order of the ids under each value.
    std::filesystem::copy(account + "/D_CUST", account + "/D_CUSTX", std::filesystem::copy_options::recursive);
    write_text_file(account + "/D_CUSTX/@ID", "D\n0\n\nCust\n5L\nS");
    make_custx(account);
  });
}
