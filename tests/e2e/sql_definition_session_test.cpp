// Data definition at kqsh that the row checks and access paths rely on,
// in an account made the SQL schema DEMO. The constraints session: UNIQUE
// columns and table constraints kept by their unique indexes (a duplicate
// refused on INSERT and UPDATE, null values never equal, a constraint over
// two columns), foreign keys naming a UNIQUE constraint, CHECK constraints
// with >=, <=, <>, IN, BETWEEN, NOT, AND and OR made by CREATE TABLE and
// ALTER TABLE (a null column passes), a UNIQUE whose index is missing. The
// index session: CREATE INDEX over
// rows already stored, DROP INDEX, a unique index refused over duplicates
// (and EXPLAIN reading a new index); a trigger calling a catalogued
// subroutine that rewrites the row, its refusals, DROP TRIGGER. The
// screens must match the .expected transcripts. And the file CREATE TABLE
// makes grows with the rows written into it.
#include "sql_tables.h"

#include <fstream>

#include "attached_engine.h"
#include "catalog_tool.h"
#include "object_assembler.h"
#include "unique_index.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

constexpr int kTriggerArguments = 14;

void make_schema(TestHome &home, const std::string &account) {
  link_sql_tools(home);
  run_sdml(account, "CREATE SCHEMA DEMO");
}

// A catalogued subroutine of n arguments: with 14 (a trigger's), it makes
// the new record (argument 7) "MARKED", field mark, "0".
void catalogue_subroutine(TestHome &home, const std::string &name, int n) {
  A a;
  a.magic = 0xACE1;
  std::vector<A::Slot> args;
  for (int i = 0; i < n; ++i)
    args.push_back(a.arg());
  if (n == kTriggerArguments) a.op(OP_MOVE, {A::in(a.const_string("MARKED\xFE" "0")), A::in(args[6])});
  a.op(OP_RETURN);
  const std::vector<unsigned char> object = a.build();
  const std::string path = home.root() + "/" + name.substr(1) + ".O";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(object.data()),
                                              static_cast<std::streamsize>(object.size()));
  ASSERT_EQ(run_kqcatalog({name, path}), 0) << name;
}

} // namespace

// OLDCODES's UNIQUE column and OLDPAIRS's UNIQUE table constraint have lost
// their indexes (their index folders removed): an INSERT is refused with the
// message that names the index looked for, and the session goes on.
TEST(SqlDefinitionSession, ConstraintsAreKeptByIndexesAndChecks) {
  expect_transcript("sql_constraints_session", [](TestHome &home, const std::string &account) {
    make_schema(home, account);
    run_sdml(account, "CREATE TABLE OLDCODES (K INT PRIMARY KEY, V VARCHAR(5) UNIQUE)");
    run_sdml(account, "CREATE TABLE OLDPAIRS (K INT PRIMARY KEY, W INT, CONSTRAINT ONEW UNIQUE (W))");
    for (const char *folder : {"/I_OLDCODES", "/I_OLDPAIRS"})
      std::filesystem::remove_all(account + folder);
  });
}

// EXPLAIN of an equality on a column that CREATE INDEX indexed, rows
// stored before and after it: the index answers (two ids); after DROP
// INDEX the file is scanned. (A line left empty follows each EXPLAIN for
// its page prompt.)
TEST(SqlDefinitionSession, ExplainReadsTheIndexCreateIndexMade) {
  std::string screen;
  run_transcript("sql_index_session", screen, make_schema,
                 std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/sql_index_explain.script");
  const size_t dropped = screen.find("Index BYCOLOUR dropped.");
  ASSERT_NE(dropped, std::string::npos) << screen;
  const std::string before = screen.substr(0, dropped), after = screen.substr(dropped);
  EXPECT_NE(before.find("Single-variable predicates processed in index:\nPARTS.COLOUR = 'red'"), std::string::npos)
      << before;
  EXPECT_NE(before.find("Access method: internal select list with 2 ids"), std::string::npos) << before;
  EXPECT_EQ(after.find("processed in index"), std::string::npos) << after;
  EXPECT_NE(after.find("Access method: file scan"), std::string::npos) << after;
}

TEST(SqlDefinitionSession, IndexesAndTriggersAreMadeAndUsed) {
  expect_transcript("sql_index_session", [](TestHome &home, const std::string &account) {
    make_schema(home, account);
    catalogue_subroutine(home, "*MARK", kTriggerArguments);
    catalogue_subroutine(home, "*FEW", 2);
  });
}

// The file CREATE TABLE makes is a dynamic file of one group whose groups
// split as rows come: after 3,000 rows its modulus has grown with them,
// and every row reads back.
TEST(SqlDefinitionSession, ATableGrowsWithItsRows) {
  AttachedEngine eng;
  ASSERT_TRUE(eng.ok());
  TempDir account;
  make_demo_account(account.str(), "sql_constraints_session");
  for (const char *tool : {"sdml", "cdict"})
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/" + tool,
                                    eng.home().home() + "/bin/" + tool);
  run_sdml(account.str(), "CREATE SCHEMA DEMO");
  run_sdml(account.str(), "CREATE TABLE GROWS (K INT PRIMARY KEY, V VARCHAR(40))");
  constexpr int kRows = 3000;
  // About 27 rows of this size fill four fifths of a 2 KB group.
  constexpr int64_t kGrownModulus = kRows / 40;
  auto str = [](const std::string &t) {
    return STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))};
  };
  auto value = [](int i) { return "the value of row " + std::to_string(i) + " of the growing table"; };
  {
    fdesc fd{};
    ASSERT_TRUE(open_owned_path(&fd, account.str() + "/GROWS"));
    EXPECT_EQ(fd.fd_type, FT_DYNAMIC);
    EXPECT_EQ(get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr), 1);
    for (int i = 1; i <= kRows; ++i) {
      int status = 0;
      ASSERT_EQ(DBwrite(&fd, str(std::to_string(i)), str(value(i)), 0, &status), 0) << i;
    }
    DBclose(&fd);
  }
  fdesc fd{};
  ASSERT_TRUE(open_owned_path(&fd, account.str() + "/GROWS"));
  EXPECT_GT(get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr), kGrownModulus);
  for (int i = 1; i <= kRows; ++i) {
    int status = 0;
    STR r = DBread(&fd, str(std::to_string(i)), &status);
    ASSERT_EQ(status, 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data), static_cast<size_t>(r.length)), value(i));
    KQfree(r.data);
  }
  DBclose(&fd);
}
