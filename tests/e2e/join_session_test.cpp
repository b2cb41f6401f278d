// SQL joins typed at kqsh over the demo account's CUST file and two files
// of the session's own: ORDERS (orders naming their customer) and LINES
// (order lines keyed by two parts, order and line number, joined by the
// key separator). Each join is typed twice: once as written, which the
// planner turns into a key, multi-part key or cartesian join, and once with
// its join condition ORed with a condition no row meets, which no key join
// search takes, so the rows come from the cartesian product (or a sort/merge
// join on a remaining equality) filtered row by row. Both forms must list the same rows, and the screen must match
// join_session.expected. The last pairs read explicit ids: an IN list
// naming one id twice, and a two-part key fixed by both its parts.
#include "../storage/open_read_support.h"
#include "transcript.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace velmora::test;

namespace {

// A record of a directory file: fields on lines.
void record(const std::string &path, const std::vector<std::string> &fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i)
    text += (i > 0 ? "\n" : "") + fields[i];
  write_text_file(path, text);
}

void make_files(const std::string &account) {
  namespace fs = std::filesystem;
  for (const char *f : {"ORDERS", "D_ORDERS", "LINES", "D_LINES"})
    fs::create_directory(account + "/" + f);
  const std::string o = account + "/ORDERS/", d = account + "/D_ORDERS/";
  record(d + "@ID", {"D", "0", "", "Order", "5L", "S"});
  record(d + "CUST.NO", {"D", "1", "", "Cust", "5R", "S"});
  record(d + "ITEM", {"D", "2", "", "Item", "8L", "S"});
  record(d + "QTY", {"D", "3", "", "Qty", "4R", "S"});
  record(d + "ALSO", {"D", "4", "", "Also", "5R", "M"});
  record(d + "LINE", {"D", "5", "", "Ln", "3R", "S"});
  record(d + "OREF", {"D", "6", "", "Ref", "5L", "S"});
  // Orders O1 to O12: customers 1 to 7 (some twice), one of a customer that
  // does not exist (999); O3 and O8 also name further customers.
  const char *custs[] = {"1", "2", "3", "3", "5", "7", "1", "999", "4", "2", "6", "5"};
  for (int i = 1; i <= 12; ++i) {
    const std::string also = i == 3 ? "4\xFD" "2" : (i == 8 ? "6" : "");
    record(o + "O" + std::to_string(i),
           {custs[i - 1], std::string(i % 2 ? "Bolt" : "Nut"), std::to_string(i * 3), also, std::to_string(i % 3 + 1),
            "O" + std::to_string(i)});
  }
  const std::string l = account + "/LINES/", dl = account + "/D_LINES/";
  record(dl + "@ID", {"D", "0", "", "Line", "8L", "S"});
  record(dl + "@KEY", {"PH", "ORD.ID LINE.NO"});
  record(dl + "ORD.ID", {"I", "@ID", "", "Ord", "5L", "S"});
  record(dl + "LINE.NO", {"I", "@ID", "", "No", "3R", "S"});
  record(dl + "PART", {"D", "1", "", "Part", "6L", "S"});
  const std::string tm = "\xFB";
  for (int i = 1; i <= 6; ++i)
    for (int n = 1; n <= (i % 3) + 1; ++n)
      record(l + "O" + std::to_string(i) + tm + std::to_string(n), {"P" + std::to_string(i * 10 + n)});
}

constexpr int kLayout = 3;
constexpr int kIndexDirField = 85;
// The index file's flags: right-justified keys, key-range scans.
constexpr uint32_t kIndexFlags = 0x4u | 0x8u;

void patch_header(const std::string &path, int field, const std::string &bytes) {
  const auto f = velmora::storage::header_field(kLayout, field);
  ASSERT_TRUE(f.has_value() && f->present());
  std::string b(static_cast<std::size_t>(f->size), '\0');
  b.replace(0, bytes.size(), bytes);
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(f->offset);
  io.write(b.data(), static_cast<std::streamsize>(f->size));
}

// ORDX: a hashed copy of ORDERS (dictionary D_ORDERS) whose CUST.NO field
// has a secondary index with right-justified keys, kept by the file layer
// as the records are written.
void make_ordx(const std::string &account) {
  in_engine([&] {
    const std::string data = account + "/ORDX", dir = account + "/I_ORDX", index = dir + "/CUSTNO";
    ASSERT_EQ(do_mkdb(data.c_str(), 2, 7, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, kLayout), 0);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(do_mkdb(index.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, kLayout), 0);
    unsigned char flags[4];
    velmora::store_le32(flags, kIndexFlags);
    patch_header(index, FH_FLAGS, std::string(reinterpret_cast<const char *>(flags), 4));
    // One "INDEX.MAP" entry: a single-valued D-type index on field 1,
    // empty values kept.
    const std::string name = "CUSTNO";
    std::string map(10, '\0');
    map.replace(0, name.size(), name);
    map += static_cast<char>(name.size() + 1);
    map += name + '\0';
    map += 'D';
    map += "SYYN";
    map += static_cast<char>(2);
    map += '\0';
    map += std::string("1") + '\0';
    std::ofstream(dir + "/INDEX.MAP", std::ios::binary) << map;
    patch_header(data, kIndexDirField, "./I_ORDX");
    fdesc fd{};
    int status = 0;
    ASSERT_NE(open_path(fd, data, &status), 0) << status;
    ASSERT_NE(fd.fd_indexes, nullptr) << "the index was not attached";
    for (const auto &e : std::filesystem::directory_iterator(account + "/ORDERS")) {
      std::string id = e.path().filename().string(), rec = TempDir::read(e.path().string());
      std::replace(rec.begin(), rec.end(), '\n', '\xFE');
      ASSERT_EQ(DBwrite(&fd, STR{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(id.data())},
                        STR{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(rec.data())}, 0,
                        &status),
                0)
          << id;
    }
    DBclose(&fd);
  });
}

void session_files(TestHome &home, const std::string &account) {
  make_demo_files(account);
  std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/cdict", home.home() + "/bin/cdict");
  make_files(account);
  make_ordx(account);
}

// The screen's answer to each statement: its row lines (those between the
// statement's heading line and the closing count), sorted, and the count.
std::vector<std::string> answers(const std::string &screen) {
  std::vector<std::string> out;
  size_t at = screen.find("\n>");
  while (at != std::string::npos) {
    const size_t next = screen.find("\n>", at + 2);
    const std::string part = screen.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < part.size()) {
      const size_t nl = part.find('\n', from);
      lines.push_back(part.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
      from = nl == std::string::npos ? part.size() : nl + 1;
    }
    // The statement and the column heading come first.
    std::vector<std::string> rows(lines.size() > 2 ? lines.begin() + 2 : lines.end(), lines.end());
    std::sort(rows.begin(), rows.end());
    std::string joined;
    for (const std::string &r : rows)
      joined += r + "\n";
    out.push_back(joined);
    at = next;
  }
  return out;
}

// Runs <script>.script over the session's files: the answers of its first
// `paired` statements agree two by two (each statement and its unplanned or
// unordered form; the QUIT ends the list), and the screen, its cost
// estimates masked (they follow the files' sizes on this file system),
// must match <script>.expected.
void expect_pairs_agree(const std::string &script, size_t paired) {
  std::string screen;
  run_transcript("join_session", screen, session_files,
                 std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/" + script + ".script");
  screen = std::regex_replace(screen, std::regex("est\\. cost:   [0-9]+"), "est. cost:   <N>");
  const std::vector<std::string> a = answers(screen);
  ASSERT_GE(a.size(), paired + 1) << screen;
  for (size_t i = 0; i + 1 < paired; i += 2)
    EXPECT_EQ(a[i], a[i + 1]) << "statements " << i + 1 << " and " << i + 2;
  EXPECT_EQ(screen, TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/" + script + ".expected"));
}

} // namespace

TEST(JoinSession, EachJoinListsTheRowsOfItsUnplannedForm) {
  expect_pairs_agree("join_session", 20);
}

// Joins with ORDER BY (a key of the second table, DESC, two keys, three
// tables, a two-part-key join), each followed by the same statement
// without ORDER BY: both list the same rows, and the screen, which shows
// the order, must match join_session_order.expected.
TEST(JoinSession, OrderedJoinsListTheRowsOfTheUnorderedFormInOrder) {
  expect_pairs_agree("join_session_order", 10);
}

// Joins on a column that ORDX's secondary index serves: ORDX is read
// through the index for each ORDERS row (an equality, a multivalued value,
// a comparison under NOT, a three-table join, LEFT OUTER JOIN), each
// followed by the same statement with NOOPTIMIZE; the EXPLAIN report names
// the index. The screen must match join_session_index.expected.
TEST(JoinSession, IndexJoinsListTheRowsOfTheUnoptimizedForm) {
  expect_pairs_agree("join_session_index", 10);
}

// Equality joins on columns no key or index serves, between tables of more
// than ten rows: both sides are read from work lists in join-value order
// and merged (a computed numeric column, a multivalued column, a self-join
// on a text column, ORDER BY), each followed by the same statement with
// NOOPTIMIZE; the EXPLAIN report shows each side's cursor statement. The
// screen must match join_session_merge.expected.
TEST(JoinSession, SortMergeJoinsListTheRowsOfTheUnoptimizedForm) {
  expect_pairs_agree("join_session_merge", 8);
}
