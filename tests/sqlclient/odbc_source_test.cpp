// An ODBC data source through the system's driver manager (unixODBC) with
// the SQLite driver, configured in the test's own odbcinst.ini and
// odbc.ini: a table created, a five-row parameter batch inserted (a date
// arriving as ISO text), rows selected, the catalogue and information
// calls, and the statement-state rules (a catalogue call while a result is
// being fetched, a second execute without a close).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client_support.h"
#include "driver_manager.h"
#include "temp_dir.h"
#include "velmora/vdesc.h"

using namespace sqltest;
using namespace velmora::sqlclient;

namespace {

// Runs the client's KQSQL calls end to end against an SQLite database file. The suite writes the
// configuration and points the environment at it before the first connect. SetUp then builds a
// fresh environment, connection and statement for each test, but the database stays, so table
// names must differ between tests. Results come back either through rows(), which reads the bound
// driver buffers directly, or through KQSQLFetch into a bound variable. An open result must be
// closed before its statement runs again or takes a catalogue call.
constexpr const char *kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr int kInput = 1;
constexpr int kAsHeld = 100;
// Set by hand after dm::fetch, because that call is handed only the driver's handle and cannot
// move the client statement's own state.
constexpr int kStateFetching = 4;

// The driver manager reads its configuration files once per process: one
// folder with them (and the database) serves every test of the suite.
class OdbcSource : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Returning early leaves files_ null, which SetUp takes as the sign to skip the test.
    if (!std::filesystem::exists(kDriver) || !dm::available()) return;
    files_ = std::make_unique<velmora::test::TempDir>();
    files_->write("odbcinst.ini", std::string("[SQLite3]\nDriver=") + kDriver + "\n");
    // The names form a chain: kqlite here leads to the SQLite3 section of odbcinst.ini, and that
    // leads to the driver library. SetUp's own configuration must use kqlite too.
    files_->write("odbc.ini", "[kqlite]\nDriver=SQLite3\nDatabase=" + files_->str() + "/test.db\n");
    // ODBCSYSINI names the folder that holds odbcinst.ini, while ODBCINI names a file. Both must
    // be set before the first connect; the final 1 replaces a value already in the environment.
    setenv("ODBCSYSINI", files_->str().c_str(), 1);
    setenv("ODBCINI", (files_->str() + "/odbc.ini").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("ODBCSYSINI");
    unsetenv("ODBCINI");
    files_.reset();
  }
  void SetUp() override {
    if (files_ == nullptr) GTEST_SKIP() << "no unixODBC or SQLite driver";
    const auto config = dir_.write("kqodbc.config", "[ODBC DATA SOURCES]\n<kqlite>\nDBMSTYPE = ODBC\n");
    // A failed ASSERT leaves SetUp at once, so later handles stay null; TearDown tests for that.
    ASSERT_EQ(KQSQLAllocEnv(&env_, nullptr, nullptr), 0);
    ASSERT_EQ(KQSQLSetConfigFile(env_, 1, config.c_str()), 0);
    ASSERT_EQ(KQSQLAllocConnect(env_, &conn_, nullptr, nullptr), 0);
    ASSERT_EQ(KQSQLConnect(conn_, "kqlite", 6, "", 0, "", 0), 0) << next_diag(nullptr, conn_, nullptr).text;
    ASSERT_EQ(KQSQLAllocStmt(conn_, &stmt_, nullptr, nullptr), 0);
  }
  void TearDown() override {
    // State 3 is a connected handle. A test that failed before connecting has nothing to
    // disconnect.
    if (conn_ != nullptr && conn_->state == 3) {
      EXPECT_EQ(KQSQLDisconnect(conn_), 0) << next_diag(nullptr, conn_, nullptr).text;
    }
    if (env_ != nullptr) release(env_);
  }
  int exec(const std::string &text) {
    return KQSQLExecDirect(stmt_, text.c_str(), static_cast<int>(text.size()), KQSQLParamToWire, nullptr);
  }
  // Every remaining row of the statement's result, its columns joined by "|",
  // read from the buffers the execution bound (the fetch's own routine
  // reads them the same way); the statement is fetching meanwhile.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    // An empty result gives an empty list and leaves the statement's state as it was.
    while (dm::fetch(stmt_->dm_stmt) == 0) {
      stmt_->state = kStateFetching;
      std::string row;
      for (SqlColumnNode *c = stmt_->columns; c != nullptr; c = c->next) {
        if (c != stmt_->columns) row += "|";
        // A negative indicator marks a null (SQL_NULL_DATA is -1), and the buffer is then not
        // read. Otherwise the buffer is taken as zero-terminated text.
        row += c->dm_indicator < 0 ? "<null>" : reinterpret_cast<const char *>(c->dm_buffer.data());
      }
      out.push_back(row);
    }
    return out;
  }
  // Ends the result but keeps the handle and its prepared text, so the statement can be executed
  // again; SQLCLIENT_DROP gives up the handle itself.
  int close() { return KQSQLFreeStmt(stmt_, SQLCLIENT_CLOSE, nullptr); }

  static std::unique_ptr<velmora::test::TempDir> files_;
  velmora::test::TempDir dir_;
  SqlEnvHandle *env_ = nullptr;
  SqlConnHandle *conn_ = nullptr;
  SqlStmtHandle *stmt_ = nullptr;
};

std::unique_ptr<velmora::test::TempDir> OdbcSource::files_;

TEST_F(OdbcSource, ATableTakesAFiveRowBatchAndGivesItsRowsBack) {
  ASSERT_EQ(exec("CREATE TABLE people (id INTEGER, name VARCHAR(20), born DATE)"), 0)
      << state_of(nullptr, nullptr, stmt_);
  const std::string insert = "INSERT INTO people VALUES (?, ?, ?)";
  // No close is needed after the CREATE, since it leaves no result open.
  ASSERT_EQ(KQSQLPrepare(stmt_, insert.c_str(), static_cast<int>(insert.size())), 0)
      << state_of(nullptr, nullptr, stmt_);
  EXPECT_EQ(stmt_->markers, 3) << "the driver counts the markers";
  // From here each bound parameter stands for five rows, so the three columns below need five
  // values each.
  ASSERT_EQ(KQSQLParamOptions(stmt_, 5), 0) << state_of(nullptr, nullptr, stmt_);
  BasicColumn ids({"1", "2", "3", "4", "5"});
  BasicColumn names({"ann", "bob", "cy", "dee", "eve"});
  // Row n is made of the nth value of each column: row 2 is 2, bob and the leap day 2000-02-29.
  BasicColumn born({"2024-01-31", "2000-02-29", "1967-12-31", "1999-12-31", "2024-02-01"});
  ASSERT_EQ(KQSQLSetParam(stmt_, 1, kInput, kAsHeld, 4, 0, 0, &ids.array, 0, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLSetParam(stmt_, 2, kInput, kAsHeld, 12, 20, 0, &names.array, 0, nullptr, nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(KQSQLSetParam(stmt_, 3, kInput, kAsHeld, 9, 0, 0, &born.array, 0, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLExecute(stmt_, KQSQLParamToWire, nullptr), 0) << state_of(nullptr, nullptr, stmt_);
  EXPECT_EQ(stmt_->state, 3);
  // The drop ends the use of this handle. The SELECT gets a new one, free of the five-row setting
  // and the bound parameters.
  ASSERT_EQ(KQSQLFreeStmt(stmt_, SQLCLIENT_DROP, nullptr), 0);
  ASSERT_EQ(KQSQLAllocStmt(conn_, &stmt_, nullptr, nullptr), 0);

  // typeof(born) makes SQLite tell how it stored the date, and ORDER BY fixes the row order that
  // the comparison below relies on.
  ASSERT_EQ(exec("SELECT id, name, born, typeof(born) FROM people ORDER BY id"), 0)
      << state_of(nullptr, nullptr, stmt_);
  EXPECT_EQ(stmt_->result_columns, 4);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1|ann|2024-01-31|text", "2|bob|2000-02-29|text",
                                              "3|cy|1967-12-31|text", "4|dee|1999-12-31|text",
                                              "5|eve|2024-02-01|text"}))
      << "each row of the batch arrived, the dates as ISO text";
}

TEST_F(OdbcSource, ACatalogueCallWhileAResultIsFetchedGives24000AndWorksAfterTheClose) {
  ASSERT_EQ(exec("CREATE TABLE alpha (a INTEGER)"), 0);
  ASSERT_EQ(exec("SELECT 1 UNION ALL SELECT 2"), 0);
  // One of the two rows is fetched, so the result is still open when the catalogue call comes.
  ASSERT_EQ(dm::fetch(stmt_->dm_stmt), 0);
  stmt_->state = kStateFetching;
  EXPECT_EQ(KQSQLTables(stmt_, "", 0, "", 0, "%", 1, "", 0), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, stmt_), "24000");
  ASSERT_EQ(close(), 0);
  ASSERT_EQ(KQSQLTables(stmt_, "", 0, "", 0, "%", 1, "TABLE", 5), 0) << state_of(nullptr, nullptr, stmt_);
  bool found = false;
  // The rows are searched, not compared whole, because tables of other tests may be in the same
  // database. Name and type are neighbouring columns, hence the joined text.
  for (const std::string &row : rows())
    found = found || row.find("|alpha|TABLE") != std::string::npos;
  EXPECT_TRUE(found) << "SQLTables lists the table";
  ASSERT_EQ(close(), 0);
  ASSERT_EQ(KQSQLColumns(stmt_, "", 0, "", 0, "alpha", 5, "", 0), 0) << "an empty owner of length 0 is not given";
  EXPECT_EQ(rows().size(), 1u);
  ASSERT_EQ(close(), 0);
  // Type 0 asks for all the types the driver knows (SQL_ALL_TYPES).
  EXPECT_EQ(KQSQLGetTypeInfo(stmt_, 0), 0);
  EXPECT_FALSE(rows().empty());
}

TEST_F(OdbcSource, GetInfoAnswersByValueKindAndRefusesServerTypes) {
  char text[128] = {};
  int length = 0, kind = -1;
  int32_t number = -1, second = -1;
  // kind is the form of the answer: 1 a text, 2 a 16-bit number, 3 a 32-bit number, and 0 when the
  // call is refused.
  struct Case {
    int type;
    int rc;
    int kind;
    const char *state;
  } cases[] = {
      {17, 0, 1, ""},        // the DBMS name, a text
      {6, 0, 1, ""},         // the driver's name
      {26, 0, 3, ""},        // default isolation, a 32-bit number
      {1, 0, 2, ""},         // active statements, a 16-bit number
      {16, -1, 0, "IM001"},  // the driver's handle
      {1005, -1, 0, "S1C00"}, // a server's type
      {500, -1, 0, "S1096"},
  };
  for (const Case &c : cases) {
    // Reset for each case, so a 0 after a refusal was written by the call and is not left from the
    // case before.
    kind = -1;
    EXPECT_EQ(KQSQLGetInfo(conn_, c.type, text, sizeof text, &length, &kind, &number, &second), c.rc) << c.type;
    EXPECT_EQ(kind, c.kind) << c.type;
    if (c.rc != 0) {
      EXPECT_EQ(state_of(nullptr, conn_, nullptr), c.state) << c.type;
    }
  }
  ASSERT_EQ(KQSQLGetInfo(conn_, 17, text, sizeof text, &length, &kind, &number, &second), 0);
  // Built from the returned length, so the check covers the length 6 as well as the characters.
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), "SQLite");
}

TEST_F(OdbcSource, ASecondExecuteWithoutACloseGives24000) {
  const std::string query = "SELECT 7";
  ASSERT_EQ(KQSQLPrepare(stmt_, query.c_str(), static_cast<int>(query.size())), 0);
  ASSERT_EQ(KQSQLExecute(stmt_, nullptr, nullptr), 0);
  // Refused although no row has been fetched: the open result alone is enough.
  EXPECT_EQ(KQSQLExecute(stmt_, nullptr, nullptr), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, stmt_), "24000");
  ASSERT_EQ(close(), 0);
  ASSERT_EQ(KQSQLExecute(stmt_, nullptr, nullptr), 0) << state_of(nullptr, nullptr, stmt_);
  EXPECT_EQ(rows(), std::vector<std::string>{"7"});
}

TEST_F(OdbcSource, AnUnknownSourceIsTheDriverManagersError) {
  SqlConnHandle *other = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env_, &other, nullptr, nullptr), 0);
  // The name is in neither the client's configuration nor odbc.ini.
  EXPECT_EQ(KQSQLConnect(other, "nosuch", 6, "", 0, "", 0), -1);
  const Diag d = next_diag(nullptr, other, nullptr);
  EXPECT_EQ(d.state, "IM002") << "the driver manager's own SQLSTATE, through its message: " << d.text;
  EXPECT_EQ(other->state, 2);
  // Freed here because TearDown disconnects conn_ alone; in state 2 no disconnect is needed first.
  ASSERT_EQ(KQSQLFreeConnect(other, nullptr), 0);
}

} // namespace

// The fetch of the client core from the driver: a column bound as a number
// (program type 102) takes 12.5 as a double, 12 as an integer, refuses a
// word with 22005 leaving the variable as it was, and a null arrives as the
// one-byte SQL null value.
TEST_F(OdbcSource, FetchIntoAColumnBoundAsANumber) {
  ASSERT_EQ(exec("CREATE TABLE amounts (n INTEGER, v VARCHAR(10))"), 0) << state_of(nullptr, nullptr, stmt_);
  // One row for each outcome: a fraction, a whole number, a refused word and a null. Column n
  // keeps them in that order.
  ASSERT_EQ(exec("INSERT INTO amounts VALUES (1, '12.5'), (2, '12'), (3, 'word'), (4, NULL)"), 0)
      << state_of(nullptr, nullptr, stmt_);
  ASSERT_EQ(exec("SELECT v FROM amounts ORDER BY n"), 0) << state_of(nullptr, nullptr, stmt_);
  vdesc v{};
  SqlColumnNode *col = nullptr;
  ASSERT_EQ(KQSQLBindCol(stmt_, 1, 102, &v, 0, 0, nullptr, nullptr, &col), 0) << state_of(nullptr, nullptr, stmt_);
  ASSERT_EQ(KQSQLFetch(stmt_, KQSQLColumnToVar), 0) << state_of(nullptr, nullptr, stmt_);
  ASSERT_EQ(v.type, VD_DOUBLE);
  EXPECT_EQ(v.w0.dval, 12.5);
  ASSERT_EQ(KQSQLFetch(stmt_, KQSQLColumnToVar), 0);
  ASSERT_EQ(v.type, VD_INTEGER);
  EXPECT_EQ(v.w0.ival, 12);
  // The refused row is used up all the same: the next fetch gives the null of row 4, not the word
  // again.
  EXPECT_EQ(KQSQLFetch(stmt_, KQSQLColumnToVar), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, stmt_), "22005");
  EXPECT_EQ(v.type, VD_INTEGER) << "the variable is unchanged";
  EXPECT_EQ(v.w0.ival, 12);
  ASSERT_EQ(KQSQLFetch(stmt_, KQSQLColumnToVar), 0);
  EXPECT_EQ(col->value, "\x80");
  EXPECT_EQ(v.type, VD_SQLNULL);
  EXPECT_EQ(KQSQLFetch(stmt_, KQSQLColumnToVar), 100);
  EXPECT_EQ(KQSQLFetch(stmt_, KQSQLColumnToVar), 100) << "the end stays the end";
  int32_t n = 0;
  EXPECT_EQ(KQSQLNumResultCols(stmt_, &n), 0);
  EXPECT_EQ(n, 1);
  char name[8] = {};
  int length = 0;
  int32_t type = 0, precision = 0, scale = 0, nullable = 0;
  // The result can still be described after its last row, because it has not been closed.
  EXPECT_EQ(KQSQLDescribeCol(stmt_, 1, name, sizeof name, &length, &type, &precision, &scale, &nullable), 0);
  EXPECT_EQ(std::string(name), "v");
  // Column numbers run from 1 to the column count, here 1, so both 2 and 0 are refused with S1002.
  EXPECT_EQ(KQSQLDescribeCol(stmt_, 2, name, sizeof name, &length, &type, &precision, &scale, &nullable), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, stmt_), "S1002");
  EXPECT_EQ(KQSQLBindCol(stmt_, 0, 1, &v, 0, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, stmt_), "S1002") << "column 0";
  EXPECT_EQ(close(), 0);
  rel_var(&v);
}
