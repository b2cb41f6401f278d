// Prepared statements over a file with real indexes, driven through the
// statement routines as a client drives them: a GROUP BY or ORDER BY that
// an index can deliver reads the driver in the index's key order instead
// of sorting, at the first execution and at each later one, and gives the
// same rows in the same order as the statement that sorts (NOOPTIMIZE).
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../query/optimizer/index_paths.h"
#include "query_account.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/service.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"

using namespace qtest;

namespace {

constexpr int kLayout = 3;

std::string fields(std::initializer_list<std::string> f) {
  std::string out;
  for (const std::string &x : f)
    out += (&x == f.begin() ? "" : kFM) + x;
  return out;
}

void patch_number(const std::string &path, int field, uint32_t value) {
  const auto f = velmora::storage::header_field(kLayout, field);
  ASSERT_TRUE(f.has_value() && f->present());
  unsigned char b[4];
  velmora::store_le32(b, value);
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(f->offset);
  io.write(reinterpret_cast<const char *>(b), 4);
}

void patch_text(const std::string &path, int field, const std::string &text) {
  const auto f = velmora::storage::header_field(kLayout, field);
  ASSERT_TRUE(f.has_value() && f->present());
  std::string b(static_cast<std::size_t>(f->size), '\0');
  b.replace(0, text.size(), text);
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(f->offset);
  io.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// One secondary index: its B-tree file's name, the index name, the field
// it indexes, single or multivalued, whether empty values are kept, and
// the index file's flag word (right-justified keys, key-range scans).
struct IndexSpec {
  std::string file, name;
  int field;
  char mv, empties;
  uint32_t flags;
};

// A hashed file with its dictionary and its indexes, named in the VOC; the
// records are written through the file layer, which keeps the indexes.
void make_indexed_file(const QueryFixture &f, const std::string &name, const std::vector<IndexSpec> &indexes,
                       const std::vector<std::pair<std::string, std::string>> &dict,
                       const std::vector<std::pair<std::string, std::string>> &records) {
  const std::string data = f.path(name), dictp = f.path("D_" + name), dir = f.path("I_" + name);
  ASSERT_EQ(do_mkdb(data.c_str(), 2, 7, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, kLayout), 0);
  ASSERT_EQ(do_mkdb(dictp.c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, kLayout), 0);
  std::filesystem::create_directories(dir);
  std::string map;
  for (const IndexSpec &ix : indexes) {
    const std::string path = dir + "/" + ix.file;
    ASSERT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, kLayout), 0);
    if (ix.flags != 0) patch_number(path, FH_FLAGS, ix.flags);
    std::string e(10, '\0');
    e.replace(0, ix.file.size(), ix.file);
    e += static_cast<char>(ix.name.size() + 1);
    e += ix.name + '\0';
    e += 'D';
    e += std::string{ix.mv, 'Y', ix.empties, 'N'};
    const std::string location = std::to_string(ix.field);
    e += static_cast<char>(location.size() + 1);
    e += '\0';
    e += location + '\0';
    map += e;
  }
  std::ofstream(dir + "/INDEX.MAP", std::ios::binary) << map;
  patch_text(data, 85, "./I_" + name);
  int status = 0;
  ASSERT_EQ(DBwrite(&VOC, str(name), str(fields({"F", data, dictp})), 0, &status), 0);
  fdesc fd{};
  ASSERT_EQ(DBopenfile(&fd, 4, "DICT", static_cast<int>(name.size()), name.c_str()), 0);
  for (const auto &[id, item] : dict)
    ASSERT_EQ(DBwrite(&fd, str(id), str(item), 0, &status), 0);
  DBclose(&fd);
  ASSERT_EQ(DBopenfile(&fd, 0, "", static_cast<int>(name.size()), name.c_str()), 0);
  ASSERT_NE(fd.fd_indexes, nullptr) << "the indexes were not attached";
  for (const auto &[id, rec] : records)
    ASSERT_EQ(DBwrite(&fd, str(id), str(rec), 0, &status), 0) << id;
  DBclose(&fd);
}

std::string d_item(int pos, const std::string &fmt, const std::string &sm) {
  return fields({"D", std::to_string(pos), "", "", fmt, sm});
}

// The file IXF: STATE and CITY indexed, AGE not; some values empty.
void make_ixf(const QueryFixture &f) {
  const char *states[] = {"CA", "NY", "TX", "WA", ""};
  const char *cities[] = {"LA", "NYC", "BOSTON", "BURBANK", "123X", ""};
  std::vector<std::pair<std::string, std::string>> records;
  for (int n = 1; n <= 60; ++n)
    records.emplace_back("R" + std::to_string(n),
                         fields({states[n % 5], cities[n % 6], n % 7 == 0 ? "" : std::to_string(n * 3 % 90)}));
  make_indexed_file(f, "IXF", {{"STATE", "STATE", 1, 'S', 'Y', IX_KEY_RANGE}, {"CITY", "CITY", 2, 'S', 'Y', IX_KEY_RANGE}},
                    {{"@ID", d_item(0, "10L", "S")},
                     {"STATE", d_item(1, "2L", "S")},
                     {"CITY", d_item(2, "10L", "S")},
                     {"AGE", d_item(3, "3R", "S")}},
                    records);
}

// The grouped block's result-list bit: rows arrive in group order.
constexpr int16_t kRowsInGroupOrder = 0x4;

// A statement prepared, then executed twice and fetched to the end each
// time through the statement routines, field marks shown as "|"; look is
// shown the compiled statement after the first execution.
std::vector<std::vector<std::string>> statement_runs(const std::string &statement,
                                                     const std::function<void(queryblock *)> &look) {
  sqlstmt s{};
  s.state = SQLSTMT_STATE_INITIAL;
  std::vector<std::vector<std::string>> runs;
  std::string buf = statement;
  int32_t kind = 0;
  int r = 0;
  auto w = warned([&] { r = StmtPrepare(&s, str(buf), STR{0, nullptr}, 0, &kind); });
  EXPECT_EQ(r, 0) << statement << ::testing::PrintToString(w);
  for (int run = 0; run < 2 && r == 0; ++run) {
    w = warned([&] { r = StmtExecute(&s); });
    EXPECT_EQ(r, 0) << statement << ::testing::PrintToString(w);
    if (r != 0) break;
    if (run == 0) look(s.compiled);
    std::vector<std::string> rows;
    while ((r = StmtFetch(&s)) == 0 || r == -8) {
      if (r == -8) continue;
      std::string row = text(s.row);
      for (char &ch : row)
        if (ch == '\xFE') ch = '|';
      rows.push_back(row);
    }
    EXPECT_EQ(r, -1) << statement;
    r = 0;
    runs.push_back(rows);
  }
  StmtFree(&s);
  return runs;
}

} // namespace

// A prepared statement whose GROUP BY or ORDER BY an index can deliver
// reads its driver through the index in key order at its first execution
// (no sort), and so does each later execution: its rows, in their order,
// are those of the same statement with NOOPTIMIZE, which sorts.
TEST(IndexOrder, AStatementReadsItsGroupsOrOrderThroughAnIndex) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const struct {
      const char *text;
      bool grouped;
    } cases[] = {
        {"SELECT CITY, COUNT(*), MAX(AGE) FROM IXF GROUP BY CITY", true},
        {"SELECT STATE, COUNT(*) FROM IXF GROUP BY STATE", true},
        {"SELECT CITY, @ID, AGE FROM IXF ORDER BY CITY, @ID", false},
    };
    for (const auto &c : cases) {
      const std::string text = c.text;
      bool indexed = true;
      const auto sorted = statement_runs(text + " NOOPTIMIZE;", [&](queryblock *compiled) {
        indexed = compiled->tables->access == 'S';
      });
      EXPECT_FALSE(indexed) << text << ": NOOPTIMIZE sorts";
      ASSERT_EQ(sorted.size(), 2u) << text;
      ASSERT_FALSE(sorted[0].empty()) << text;
      const auto runs = statement_runs(text + ";", [&](queryblock *compiled) {
        EXPECT_EQ(compiled->tables->access, 'S') << text << ": the index gives the driver's ids";
        if (c.grouped)
          EXPECT_TRUE(compiled->result_list & kRowsInGroupOrder) << text << ": the rows arrive in group order";
        else
          EXPECT_EQ(compiled->sortkeys, nullptr) << text << ": the sort is dropped";
      });
      ASSERT_EQ(runs.size(), 2u) << text;
      EXPECT_EQ(runs[0], sorted[0]) << text;
      EXPECT_EQ(runs[1], sorted[0]) << text << ": executed again";
    }
  });
}
