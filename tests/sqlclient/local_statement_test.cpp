// The local server calls over the statement layer, driven as the session's
// client core drives them: a connection to "localkq", statements prepared
// and executed through KQSQLPrepare and KQSQLExecute, their rows read
// through the local Fetch call's blocks; markers bound, a statement run
// twice, DefBindExec rows, transactions of a served session seen by a
// second read, Cancel of a fetch, and an engine error reaching
// ErrorMessage with its number. A CALL of a procedure: the SELECT it runs
// on its @HSTMT is the CALL's result, a CALL inside it is refused, and the
// diagnostics it leaves reach the client. Under NLS the rows reach the
// client through the connection's output map. Qualifiers that give a
// column an association or value kind of its own are refused.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../../sqlclient/local_frame.h"
#include "client_support.h"
#include "fetched_rows.h"
#include "hashed_file_writer.h"
#include "object_assembler.h"
#include "sq_internal.h"
#include "query_account.h"
#include "sq_test_server.h"
#include "velmora/kqrpc.h"
#include "velmora/atvar.h"
#include "velmora/kqutil.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/opcode_numbers.h"
#include "velmora/session.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/return_messages.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/service.h"
#include "velmora/sq_calls.h"
#include "velmora/sql_cursor.h"
#include "velmora/vdesc.h"

using namespace qtest;

extern "C" int attach_process_table(void);

namespace velmora::basic {
std::string write_catalogue_entry(const std::string &home, const std::string &name,
                                  std::vector<unsigned char> object);
}

namespace {

constexpr int kInput = 1;
constexpr int kAsHeld = 100;
constexpr int kSqlInteger = 4;
constexpr int kServed = 1; // the connection word of a served client

// The shipped keywords and statement verbs, the messages, and two more
// customers: C3 CY OSLO 52, C4 DAG TROMSO 19 beside C1 ANN OSLO 30 and
// C2 BO BERGEN 41.
template <class F> void in_server(F body) {
  in_account([&](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    int status = 0;
    fdesc fd{};
    EXPECT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    DBwrite(&fd, str("C3"), str("CY" + kFM + "OSLO" + kFM + kFM + kFM + "52"), 0, &status);
    DBwrite(&fd, str("C4"), str("DAG" + kFM + "TROMSO" + kFM + kFM + kFM + "19"), 0, &status);
    DBclose(&fd);
    body(f);
  });
}

// The rows of one Fetch call (a client of revision 10: a length per row),
// their field marks shown as "|".
struct Fetched {
  int32_t error = 0;
  int rows = 0;
  bool more = false;
  std::vector<std::string> values;
};

Fetched fetch(int16_t cursor, int32_t bufsize = 0) {
  Fetched f;
  SqBlock index{}, data{};
  int16_t rows = 0;
  int32_t level = 0;
  LS_SQFetch(0, cursor, bufsize, 0, &index, &data, &rows, &level, &f.error);
  f.rows = rows;
  if (f.error != 0) return f;
  const auto *words = reinterpret_cast<const int32_t *>(index.data);
  EXPECT_EQ(words[0], rows);
  f.more = words[2] != 0;
  auto shown = [](std::string r) {
    for (char &ch : r)
      if (ch == '\xFE') ch = '|';
    return r;
  };
  const auto *bytes = reinterpret_cast<const char *>(data.data);
  if (words[3] == 0) {
    // A newer client: a length per row, the rows back to back.
    EXPECT_EQ(words[1], data.length);
    int32_t at = 0;
    for (int i = 0; i < rows; ++i) {
      f.values.push_back(shown(std::string(bytes + at, static_cast<size_t>(words[4 + i]))));
      at += words[4 + i];
    }
    EXPECT_EQ(at, data.length);
  } else if (rows > 0) {
    // An older client: an entry {offset, length, values} per column.
    const int columns = words[3] / rows;
    for (int i = 0; i < rows; ++i) {
      const int32_t *first = words + 4 + 3 * i * columns, *last = first + 3 * (columns - 1);
      f.values.push_back(shown(std::string(bytes + first[0], static_cast<size_t>(last[0] + last[1] - first[0]))));
    }
  }
  return f;
}

// Every row to the end, one Fetch call after another.
std::vector<std::string> all_rows(int16_t cursor, int32_t bufsize = 0) {
  std::vector<std::string> out;
  for (int calls = 0; calls < 100; ++calls) {
    Fetched f = fetch(cursor, bufsize);
    EXPECT_EQ(f.error, 0);
    out.insert(out.end(), f.values.begin(), f.values.end());
    if (f.error != 0 || !f.more) break;
  }
  return out;
}

// A client-core statement on a "localkq" connection.
struct Client {
  SqlEnvHandle *env = nullptr;
  SqlConnHandle *conn = nullptr;
  SqlStmtHandle *stmt = nullptr;
  Client() {
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    conn = sqltest::local_connection(env);
    EXPECT_EQ(KQSQLAllocStmt(conn, &stmt, nullptr, nullptr), 0);
  }
  ~Client() {
    KQSQLFreeStmt(stmt, SQLCLIENT_DROP, nullptr);
    KQSQLDisconnect(conn);
    sqltest::release(env);
  }
  int prepare(const std::string &text) { return KQSQLPrepare(stmt, text.c_str(), static_cast<int>(text.size())); }
  int execute() { return KQSQLExecute(stmt, KQSQLParamToWire, nullptr); }
  // Closes the result so that the statement may run again.
  int close() { return KQSQLFreeStmt(stmt, SQLCLIENT_CLOSE, nullptr); }
  int16_t cursor() const { return stmt->server_cursor; }
  std::string diag() { return ::testing::PrintToString(sqltest::next_diag(env, conn, stmt).native); }
};

// The oldest queued message of a cursor: its number and text.
std::pair<int32_t, std::string> error_message(int16_t cursor) {
  char text[512] = {};
  int32_t number = 0, next = 0;
  LS_SQErrorMessage(0, cursor, 0, text, sizeof text, &number, &next);
  return {number, text};
}

} // namespace

TEST(LocalStatementCalls, ASelectThroughTheClientCoreReturnsItsRowsExactly) {
  in_server([](const QueryFixture &) {
    Client c;
    ASSERT_EQ(c.prepare("SELECT NAME, CITY, AGE FROM CUST ORDER BY NAME;"), 0) << c.diag();
    ASSERT_EQ(c.execute(), 0) << c.diag();
    const std::vector<std::string> want = {"ANN|OSLO|30", "BO|BERGEN|41", "CY|OSLO|52", "DAG|TROMSO|19"};
    EXPECT_EQ(all_rows(c.cursor()), want);
    Fetched after = fetch(c.cursor());
    EXPECT_EQ(after.error, 0);
    EXPECT_EQ(after.rows, 0);
    EXPECT_FALSE(after.more);

    // A small data block: rows that do not fit wait for the next call.
    ASSERT_EQ(c.close(), 0) << c.diag();
    ASSERT_EQ(c.execute(), 0) << c.diag();
    Fetched first = fetch(c.cursor(), 24);
    EXPECT_EQ(first.values, (std::vector<std::string>{"ANN|OSLO|30", "BO|BERGEN|41"}));
    EXPECT_TRUE(first.more);
    EXPECT_EQ(all_rows(c.cursor(), 24), (std::vector<std::string>{"CY|OSLO|52", "DAG|TROMSO|19"}));

    // A first row larger than the data block.
    ASSERT_EQ(c.close(), 0) << c.diag();
    ASSERT_EQ(c.execute(), 0) << c.diag();
    EXPECT_EQ(fetch(c.cursor(), 5).error, 930122);
    EXPECT_EQ(error_message(c.cursor()).first, 930122);
    EXPECT_EQ(all_rows(c.cursor()), want) << "the row too large waits for a larger block";

    // The description the client core read.
    SqColumnDesc *cols = nullptr;
    int16_t count = 0;
    int32_t error = 0;
    LS_SQnDescribe(0, c.cursor(), &cols, &count, &error, 0);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::string(cols[0].a.text), "NAME");
    EXPECT_EQ(std::string(cols[2].a.text), "AGE");
    SQfreeColumns(cols, count);
  });
}

// A result column's name is the one AS gave it, its label its heading
// (COL.HDG, else the AS name); a column without a name shows its label.
TEST(LocalStatementCalls, ResultColumnsAreNamedByAsAndLabelledByTheirHeadings) {
  in_server([](const QueryFixture &) {
    Client c;
    ASSERT_EQ(c.prepare("SELECT NAME AS WHO, AGE COL.HDG 'Years' AS HOW_OLD, NULL COL.HDG 'Nothing' FROM CUST;"), 0)
        << c.diag();
    const std::pair<std::string, std::string> want[] = {{"WHO", "WHO"}, {"HOW_OLD", "Years"}, {"Nothing", "Nothing"}};
    for (int i = 1; i <= 3; ++i) {
      char name[64] = {}, label[64] = {};
      int length = 0;
      int32_t type = 0, precision = 0, scale = 0, nullable = 0, number = 0;
      ASSERT_EQ(KQSQLDescribeCol(c.stmt, i, name, sizeof name, &length, &type, &precision, &scale, &nullable), 0)
          << c.diag();
      ASSERT_EQ(KQSQLColAttributes(c.stmt, i, 19, label, sizeof label, &length, &number), 0) << c.diag();
      EXPECT_EQ(std::make_pair(std::string(name), std::string(label)), want[i - 1]) << i;
    }
  });
}

TEST(LocalStatementCalls, AStatementRunsAgainAfterItsResultIsClosed) {
  in_server([](const QueryFixture &) {
    Client c;
    ASSERT_EQ(c.prepare("SELECT NAME FROM CUST WHERE AGE > 40 ORDER BY NAME;"), 0) << c.diag();
    for (int run = 1; run <= 3; ++run) {
      ASSERT_EQ(c.execute(), 0) << c.diag();
      const int16_t cursor = c.cursor();
      // The first run is fetched to its end through the client core, the
      // second only in part, the third not at all.
      auto no_column = [](SqlStmtHandle *, void *) { return 0; };
      const int fetches = run == 1 ? 3 : run == 2 ? 1 : 0;
      for (int i = 0; i < fetches; ++i)
        EXPECT_EQ(KQSQLFetch(c.stmt, no_column), i < 2 ? 0 : 100) << run;
      ASSERT_EQ(c.close(), 0) << c.diag();
      EXPECT_EQ(CursorByNumber(cursor), nullptr) << "the Close freed the server's cursor";
      EXPECT_EQ(sqltest::next_diag(nullptr, nullptr, c.stmt).rc, 100) << "nothing queued: " << c.diag();
    }
    ASSERT_EQ(c.execute(), 0) << c.diag();
    EXPECT_EQ(sqltest::next_diag(nullptr, nullptr, c.stmt).rc, 100) << c.diag();
    EXPECT_EQ(all_rows(c.cursor()), (std::vector<std::string>{"BO", "CY"}));
  });
}

TEST(LocalStatementCalls, MarkersAreBoundThroughTheClientCore) {
  in_server([](const QueryFixture &) {
    Client c;
    for (const auto &[age, want] : std::vector<std::pair<int, std::vector<std::string>>>{
             {40, {"BO", "CY"}}, {20, {"ANN", "BO", "CY"}}, {60, {}}}) {
      ASSERT_EQ(c.prepare("SELECT NAME FROM CUST WHERE AGE > ? ORDER BY NAME;"), 0) << c.diag();
      vdesc v{};
      num_store(age, &v);
      ASSERT_EQ(KQSQLSetParam(c.stmt, 1, kInput, kAsHeld, kSqlInteger, 0, 0, &v, 0, nullptr, nullptr, nullptr, nullptr),
                0);
      ASSERT_EQ(c.execute(), 0) << c.diag();
      EXPECT_EQ(all_rows(c.cursor()), want) << age;
      ASSERT_EQ(c.close(), 0) << c.diag();
      rel_var(&v);
    }
  });
}

TEST(LocalStatementCalls, DefBindExecRunsEachRowOfValues) {
  in_server([](const QueryFixture &) {
    // A client of revision 3, which takes no completion codes from Exec.
    int16_t session = 0;
    int32_t flags = 0, pid = 0, version = 0, unused = 0;
    int32_t error = 0;
    LS_SQLogon(0, "", "", "", &session, &flags, &error, &pid, &version, &unused, &unused, 3);
    int16_t cursor = 0, nparams = 0;
    int32_t kind = 0;
    LS_SQOpen(0, 1, nullptr, &cursor, &error);
    ASSERT_EQ(error, 0);
    LS_SQAssociate(0, cursor, "SELECT NAME FROM CUST WHERE AGE > ? AND AGE < ? AND CITY = ? ORDER BY NAME;", &nparams,
                   &error, &kind);
    ASSERT_EQ(error, 0) << error_message(cursor).second;
    ASSERT_EQ(nparams, 3);
    EXPECT_EQ(kind, 2) << "a query";
    // Row 1: 10, 60, OSLO; row 2: 20, 45, BERGEN. Defined as integer,
    // integer, character, all input.
    const std::string values = "1060OSLO2045BERGEN";
    std::vector<int32_t> header = {4, 1, 4, 1, 1, 1, 2, 0, 2, 2, 4, 4, 2, 8, 2, 10, 6, 12};
    SqBlock h{static_cast<int32_t>(header.size() * 4), reinterpret_cast<unsigned char *>(header.data())};
    SqBlock d{static_cast<int32_t>(values.size()),
              reinterpret_cast<unsigned char *>(const_cast<char *>(values.data()))};
    int16_t param = 0, row = 0;
    int32_t count = 0, level = 0;
    LS_SQDefBindExec(0, cursor, 1, 2, 6, 1, &h, &d, &param, &row, &count, &level, &error);
    ASSERT_EQ(error, 0) << error_message(cursor).second;
    EXPECT_EQ(row, 2) << "both rows ran";
    EXPECT_EQ(all_rows(cursor), (std::vector<std::string>{"BO"})) << "the second row's values are the last bound";

    // Values that do not make whole rows of the statement's parameters.
    LS_SQDefBindExec(0, cursor, 1, 2, 5, 0, &h, &d, &param, &row, &count, &level, &error);
    EXPECT_EQ(error, 930182);
    LS_SQClose(0, cursor, &error);
  });
}

TEST(LocalStatementCalls, CommitAndRollbackOfAServedSessionDecideWhatASecondReadSees) {
  in_server([](const QueryFixture &) {
    Client c;
    ASSERT_EQ(c.prepare("SELECT NAME FROM CUST WHERE AGE > 55;"), 0) << c.diag();
    // The file stays open while the transactions that write it end.
    fdesc fd{};
    ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    auto write_eve = [&fd] {
      int status = 0;
      EXPECT_EQ(DBwrite(&fd, str("C5"), str("EVE" + kFM + "OSLO" + kFM + kFM + kFM + "60"), 0, &status), 0);
    };
    int16_t level = 0;
    int32_t error = 0;
    LS_SQTXBegin(kServed, 0, 1, &level, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(level, 1);
    write_eve();
    LS_SQRollback(kServed, 0, &level, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(level, 0) << "outside a transaction the process's level word";
    ASSERT_EQ(c.execute(), 0) << c.diag();
    EXPECT_EQ(all_rows(c.cursor()), std::vector<std::string>{}) << "the rolled-back row is gone";
    ASSERT_EQ(c.close(), 0) << c.diag();

    LS_SQTXBegin(kServed, 0, 1, &level, &error);
    write_eve();
    // The session's own client commits nothing: it only reports the level.
    LS_SQCommit(0, 0, &level, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(level, 1);
    EXPECT_NE(TX_active, nullptr);
    LS_SQCommit(kServed, 0, &level, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(TX_active, nullptr);
    ASSERT_EQ(c.execute(), 0) << c.diag();
    EXPECT_EQ(all_rows(c.cursor()), std::vector<std::string>{"EVE"});
    LS_SQCommit(kServed, 0, &level, &error);
    EXPECT_EQ(error, 930147) << "no transaction to commit";
    DBclose(&fd);
  });
}

TEST(LocalStatementCalls, CancelEndsARunningFetch) {
  in_server([](const QueryFixture &) {
    Client c;
    ASSERT_EQ(c.prepare("SELECT NAME FROM CUST ORDER BY NAME;"), 0) << c.diag();
    ASSERT_EQ(c.execute(), 0) << c.diag();
    Fetched first = fetch(c.cursor(), 6);
    EXPECT_EQ(first.values, (std::vector<std::string>{"ANN", "BO"}));
    ASSERT_TRUE(first.more);
    int32_t error = 0;
    LS_SQCancel(0, c.cursor(), &error);
    EXPECT_EQ(error, 0);
    Fetched after = fetch(c.cursor());
    EXPECT_NE(after.error, 0) << "the cancelled result gives no more rows";
    EXPECT_EQ(after.rows, 0);
    // Executed again, the statement starts from its first row.
    ASSERT_EQ(c.close(), 0) << c.diag();
    ASSERT_EQ(c.execute(), 0) << c.diag();
    EXPECT_EQ(all_rows(c.cursor()), (std::vector<std::string>{"ANN", "BO", "CY", "DAG"}));
  });
}

TEST(LocalStatementCalls, AnEngineErrorReachesErrorMessageWithItsNumber) {
  in_server([](const QueryFixture &) {
    int16_t cursor = 0, nparams = 0;
    int32_t error = 0, kind = 0;
    LS_SQOpen(0, 1, nullptr, &cursor, &error);
    ASSERT_EQ(error, 0);
    LS_SQAssociate(0, cursor, "SELECT NAME FROM CUST WHERE AGE > ? AND ? = ?;", &nparams, &error, &kind);
    EXPECT_EQ(error, 930107) << "the statement layer's own number, not the call's";
    EXPECT_EQ(nparams, 0);
    STR want = readmsg(930107);
    const auto [number, text] = error_message(cursor);
    EXPECT_EQ(number, 930107);
    std::string expected(reinterpret_cast<const char *>(want.data), static_cast<size_t>(want.length));
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
    EXPECT_EQ(text, expected);
    KQfree(want.data);
    EXPECT_EQ(error_message(cursor).first, 100) << "the queue is empty now";

    // Exec of the cursor that failed to prepare; an unknown cursor.
    int32_t rows = 0, level = 0;
    LS_SQExec(0, cursor, 1, &rows, &level, &error);
    EXPECT_EQ(error, 930108);
    LS_SQExec(0, 999, 1, &rows, &level, &error);
    EXPECT_EQ(error, 930112);
    LS_SQClose(0, cursor, &error);

    // Through the client core the same number comes back as the native code.
    Client c;
    EXPECT_EQ(c.prepare("SELECT NAME FROM CUST WHERE AGE > ? AND ? = ?;"), -1);
    EXPECT_EQ(sqltest::next_diag(c.env, c.conn, c.stmt).native, 930107);
  });
}

// A qualifier that gives a column an association or a value kind of its
// own cannot be prepared through the call interface: each statement's
// native error is 930141.
TEST(LocalStatementCalls, AssociationAndValueKindQualifiersAreRefusedThroughTheInterface) {
  in_server([](const QueryFixture &) {
    for (const char *statement : {"SELECT NAME, PHONES ASSOC \"CONTACT\" FROM CUST;",
                                  "SELECT NAME, KINDS ASSOC.WITH PHONES FROM CUST;",
                                  "SELECT NAME, PHONES MULTI.VALUE FROM CUST;",
                                  "SELECT NAME SINGLE.VALUE FROM CUST;"}) {
      Client c;
      EXPECT_EQ(c.prepare(statement), -1) << statement;
      EXPECT_EQ(sqltest::next_diag(c.env, c.conn, c.stmt).native, 930141) << statement;
    }
    // The same columns without the qualifiers prepare.
    Client c;
    EXPECT_EQ(c.prepare("SELECT NAME, PHONES, KINDS FROM CUST;"), 0) << c.diag();
  });
}

TEST(LocalStatementCalls, ConnectionOptionsAndInformation) {
  in_server([](const QueryFixture &) {
    int32_t error = 0, length = 0;
    char text[16] = {};
    LS_SQGetInfo(0, 1016, text, sizeof text, &length, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "\xFD") << "the value mark";
    LS_SQGetInfo(0, 1013, text, sizeof text, &length, &error);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), std::string(1, static_cast<char>(SQLNULL_BYTE)));
    LS_SQGetInfo(0, 4242, text, sizeof text, &length, &error);
    EXPECT_EQ(error, -1);
    EXPECT_EQ(LS_SQConnectOpts(0, 1022, SQLNULL_BYTE, "", &error), -1);
    EXPECT_EQ(error, 930089);
    EXPECT_EQ(LS_SQConnectOpts(0, 1003, 1, "", &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(LS_SQConnectOpts(0, 4242, 7, "", &error), 0) << "other options are accepted";
  });
}

namespace {

// The account of the query fixture registered under the home as "ACCT",
// with the VOC files a served Logon checks.
void register_account(const QueryFixture &f) {
  const std::string home = getkqhome(1);
  std::filesystem::create_directories(home + "/sql/catalog");
  velmora::filewriter::HashedFileSpec spec;
  for (const char *name : {"D_VOC", "VOCLIB", "D_VOCLIB"}) {
    if (std::filesystem::exists(f.path(name))) continue;
    velmora::filewriter::RecordFileWriter w(f.path(name), spec);
    w.add("RELLEVEL", "X" + kFM + "10.3");
    w.write();
  }
  std::string pad;
  for (int i = 0; i < 10; ++i)
    pad += kFM;
  velmora::filewriter::RecordFileWriter accounts(home + "/KQ.ACCOUNT", spec);
  accounts.add("ACCT", pad + f.acct);
  accounts.write();
  velmora::filewriter::RecordFileWriter schema(home + "/sql/catalog/KQ_SCHEMA", spec);
  schema.add("ACCT", "0" + kFM + f.acct);
  schema.write();
}

// Each serving process is a session of its own, as a server host makes it.
std::vector<kqrpc_arg> serve(int connection, kqrpc_arg *args, int count) {
  static bool session = false;
  if (!session) {
    session = true;
    int created = 0;
    if (attach_process_table()) Pmemkey = kqu_shm_get(0xB0DD0000u + static_cast<uint32_t>(getpid()), 4096, 2, &created);
  }
  return velmora::sqlclient::serve_request(connection, args, count);
}

} // namespace

TEST(LocalStatementCalls, TheSameStatementThroughTheStubsAndAServerOnTheLocalTransport) {
  in_server([](const QueryFixture &f) {
    register_account(f);
    Client local; // the in-process rows to compare with
    ASSERT_EQ(local.prepare("SELECT NAME, CITY, AGE FROM CUST WHERE AGE > ? ORDER BY NAME;"), 0) << local.diag();
    vdesc v{};
    num_store(25, &v);
    ASSERT_EQ(KQSQLSetParam(local.stmt, 1, kInput, kAsHeld, kSqlInteger, 0, 0, &v, 0, nullptr, nullptr, nullptr,
                            nullptr),
              0);
    ASSERT_EQ(local.execute(), 0) << local.diag();
    const std::vector<std::string> in_process = all_rows(local.cursor());
    ASSERT_EQ(in_process, (std::vector<std::string>{"ANN|OSLO|30", "BO|BERGEN|41", "CY|OSLO|52"}));
    rel_var(&v);

    velmora::test::SqTestServer server(true, {}, serve);
    kqrpc_init();
    kqrpc_set_encryption_state(0);
    int status = -1;
    kqrpc_wait wait{10, 0};
    const int c = kqrpc_connect(server.host().c_str(), "sqlserver", &wait, &status);
    ASSERT_NE(c, 0) << status;
    SQsetStatementWait(30, 0);
    int16_t session = 0, cursor = 0, nparams = 0;
    int32_t flags = 0, error = -1, pid = 0, version = 0, fixed = 0, level = 0, kind = 0;
    ASSERT_EQ(SQLogon(c, getpwuid(getuid())->pw_name, "", "ACCT", &session, &flags, &error, &pid, &version, &fixed,
                      &level, 12, nullptr),
              0);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(SQOpen(c, session, nullptr, &cursor, &error), 0);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(SQAssociate(c, cursor, "SELECT NAME, CITY, AGE FROM CUST WHERE AGE > ? ORDER BY NAME;", &nparams,
                          &error, &kind),
              0);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(nparams, 1);
    ASSERT_EQ(SQDefine(c, cursor, 1, 1, 1, 4, 0, 0, &error), 0);
    ASSERT_EQ(error, 0);
    STR value{2, reinterpret_cast<unsigned char *>(const_cast<char *>("25"))};
    ASSERT_EQ(SQBind(c, cursor, 1, &value, &error), 0);
    ASSERT_EQ(SQBind(c, cursor, -1, nullptr, &error), 0);
    ASSERT_EQ(error, 0);
    int32_t rows = 0;
    ASSERT_EQ(SQExec(c, cursor, 1, &rows, &level, &error), 0);
    EXPECT_EQ(error, 930993) << "a query's completion for a newer client";
    EXPECT_EQ(velmora::test::fetched_rows(c, cursor), in_process);
    SqColumnDesc *cols = nullptr;
    int16_t count = 0;
    ASSERT_EQ(SQnDescribe(c, cursor, &cols, &count, &error, 0), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::string(cols[1].a.text, static_cast<size_t>(cols[1].a.length)), "CITY");
    SQfreeColumns(cols, count);
    // An engine error comes back with its number and its text.
    ASSERT_EQ(SQAssociate(c, cursor, "SELECT NAME FROM CUST WHERE ? = ?;", &nparams, &error, &kind), 0);
    EXPECT_EQ(error, 930107);
    char text[200];
    int32_t number = 0, next = 0;
    ASSERT_EQ(SQErrorMessage(c, cursor, 0, text, sizeof text, &number, &next), 0);
    EXPECT_EQ(number, 930107);
    ASSERT_EQ(SQLogoff(c, session, &error), 0);
    kqrpc_close(c);
  });
}

namespace {

using Asm = velmora::test::ObjectAssembler;

// *PICK(): runs a SELECT on @HSTMT and prints a line.
std::vector<unsigned char> pick_program() {
  Asm a;
  const Asm::Slot status = a.local();
  a.op(OP_SQLEXECDIRECT, {Asm::in(a.atvar(AT_HSTMT)),
                          Asm::in(a.const_string("SELECT NAME, AGE FROM CUST WHERE AGE > 35 ORDER BY NAME;")),
                          Asm::in(status)});
  a.op(OP_PRINTCRLF, {Asm::word(1), Asm::in(a.const_string("not a row"))});
  a.op(OP_RETURN);
  return a.build();
}

// *NEST(): CALLs *PICK on @HSTMT and prints the native error it got,
// taking the diagnostic off the handle.
std::vector<unsigned char> nest_program() {
  Asm a;
  const Asm::Slot status = a.local(), native = a.local();
  a.op(OP_SQLEXECDIRECT, {Asm::in(a.atvar(AT_HSTMT)), Asm::in(a.const_string("CALL *PICK();")), Asm::in(status)});
  a.op(OP_SQLERROR, {Asm::in(a.const_int(-1)), Asm::in(a.const_int(-1)), Asm::in(a.atvar(AT_HSTMT)),
                     Asm::in(a.temp()), Asm::in(native), Asm::in(a.temp()), Asm::in(a.temp())});
  a.op(OP_PRINTCRLF, {Asm::word(1), Asm::in(native)});
  a.op(OP_RETURN);
  return a.build();
}

// *REFUSE(): prints a line, then leaves a diagnostic on @HSTMT.
std::vector<unsigned char> refuse_program() {
  Asm a;
  const Asm::Slot status = a.local();
  a.op(OP_MOVE, {Asm::in(a.const_int(0)), Asm::in(status)});
  a.op(OP_PRINTCRLF, {Asm::word(1), Asm::in(a.const_string("dropped"))});
  a.op(OP_SETDIAGNOSTICS, {Asm::in(a.const_string("Bad input row")), Asm::word(0), Asm::word(0), Asm::in(status)});
  a.op(OP_RETURN);
  return a.build();
}

// in_server with the procedures catalogued and the session's own local
// connection open (a CALL takes its statement handle on it).
template <class F> void in_procedures(F body) {
  in_server([&](const QueryFixture &f) {
    write_voc("CALL", "V" + kFM + "CALL" + kFM + "Q");
    for (const auto &[name, object] : {std::pair{"*PICK", pick_program()}, std::pair{"*NEST", nest_program()},
                                       std::pair{"*REFUSE", refuse_program()}})
      ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), name, object), "");
    kq_init_global_function_pointers();
    ASSERT_EQ(kq_init_local_connect(), 0);
    body(f);
  });
}

} // namespace

TEST(LocalStatementCalls, AProceduresSelectOnItsHandleIsTheCallsResult) {
  in_procedures([](const QueryFixture &) {
    Client c;
    for (int run = 1; run <= 2; ++run) {
      ASSERT_EQ(c.prepare("CALL *PICK();"), 0) << c.diag();
      ASSERT_EQ(c.execute(), 0) << c.diag();
      // The SELECT's columns and rows, not the printed line.
      SqColumnDesc *cols = nullptr;
      int16_t count = 0;
      int32_t error = 0;
      LS_SQnDescribe(0, c.cursor(), &cols, &count, &error, 0);
      ASSERT_EQ(error, 0);
      ASSERT_EQ(count, 2) << "run " << run;
      EXPECT_EQ(std::string(cols[0].a.text), "NAME");
      EXPECT_EQ(std::string(cols[1].a.text), "AGE");
      SQfreeColumns(cols, count);
      EXPECT_EQ(all_rows(c.cursor()), (std::vector<std::string>{"BO|41", "CY|52"})) << "run " << run;
      ASSERT_EQ(c.close(), 0) << c.diag();
    }
  });
}

TEST(LocalStatementCalls, ACallInsideAProcedureIsRefused) {
  in_procedures([](const QueryFixture &) {
    Client c;
    ASSERT_EQ(c.prepare("CALL *NEST();"), 0) << c.diag();
    ASSERT_EQ(c.execute(), 0) << c.diag();
    // The procedure's printed line: the native error of its own CALL.
    EXPECT_EQ(all_rows(c.cursor()), std::vector<std::string>{"930997"});
  });
}

// The served session queues the procedure's diagnostic for the client in
// its message-return buffer: the client reads its text first, and the
// CALL's own failure (930996) is not given over it.
TEST(LocalStatementCalls, AProceduresDiagnosticReachesTheClient) {
  in_procedures([](const QueryFixture &) {
    Client c;
    ASSERT_EQ(c.prepare("CALL *REFUSE();"), 0) << c.diag();
    EXPECT_EQ(c.execute(), -1);
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) {
      const auto d = sqltest::next_diag(c.env, c.conn, c.stmt);
      if (d.rc != 0) break;
      texts.push_back(d.text);
    }
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.front().find("Bad input row"), std::string::npos) << ::testing::PrintToString(texts);
    for (const std::string &t : texts)
      EXPECT_EQ(t.find("930996"), std::string::npos) << ::testing::PrintToString(texts);
    EXPECT_EQ(velmora::client_messages_queued(), 0) << "the call took its messages over";
  });
}

// While a local server call runs, the diagnostics the session reports go
// into the message-return buffer, an entry "code<VM>W<VM>text" each,
// field marks between them; one that does not fit in the room left is not
// queued and stays on its handle. The buffer's entries are taken over onto
// a statement's call diagnostics (the first only, when asked).
TEST(LocalStatementCalls, TheMessageReturnBufferQueuesWhatAServedSessionReports) {
  in_server([](const QueryFixture &) {
    Client c;
    SqlStmtHandle *s = c.stmt;
    const std::string too_long(2100, 'x');
    std::string bytes;
    int reported = -1;
    velmora::sqlclient::CallFrame frame(kServed, 0, false);
    const int32_t code = frame.run([&] {
      KQSQLPushDiagText(s->call_diags, "S1000", nullptr, 0, 950311, "no such table");
      KQSQLPushDiagText(s->call_diags, "S1000", nullptr, 0, 42, "a\xFE" "b");
      reported = KQSQLReportDiags(s, 2);
      bytes.assign(reinterpret_cast<const char *>(velmora::pp_ptr(velmora::pp_word(PPS_CAPTURE_ADDR))),
                   velmora::pp_word(PPS_CAPTURE_LENGTH));
      EXPECT_EQ(velmora::client_messages_queued(), 2);
      KQSQLPushDiagText(s->call_diags, "S1000", nullptr, 0, 7, too_long.c_str());
      EXPECT_EQ(KQSQLReportDiags(s, 2), 0);
      EXPECT_EQ(s->call_diags.records.size(), 1u) << "an entry with no room stays on its handle";
      s->call_diags.records.clear();
      EXPECT_EQ(KQSQLTakeServerMessages(s, 1), 0);
      return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(bytes, "950311\xFDW\xFDno such table\xFE" "000042\xFDW\xFD" "a,b");
    ASSERT_EQ(s->call_diags.records.size(), 1u) << "the first entry only";
    EXPECT_EQ(s->call_diags.records.front().native, 950311);
    EXPECT_EQ(velmora::client_messages_queued(), 0);
    // Outside a call nothing is queued: the diagnostic is a warning.
    s->call_diags.records.clear();
    KQSQLPushDiagText(s->call_diags, "S1000", nullptr, 0, 950311, "no such table");
    const int saved = Warnmode;
    Warnmode = 1;
    EXPECT_EQ(KQSQLReportDiags(s, 2), 0);
    Warnmode = saved;
    EXPECT_EQ(last_msgno(), KQMSG_SQL_CLIENT_DIAGNOSTIC);
    EXPECT_EQ(velmora::client_messages_queued(), 0);
  });
}

TEST(LocalStatementCalls, RowsReachTheClientThroughTheConnectionsMapUnderNls) {
  in_server([](const QueryFixture &) {
    // A customer whose name holds U+00C5 (internal form C3 85).
    int status = 0;
    fdesc fd{};
    ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    DBwrite(&fd, str("C5"), str("\xC3\x85SA" + kFM + "ALTA" + kFM + kFM + kFM + "77"), 0, &status);
    DBclose(&fd);
    // An output map to ISO 8859-1 for ASCII and that one letter.
    NLSmapbuf map{0, nullptr};
    ASSERT_EQ(NLSbuildmap(&map, 0, "", 2, "3F", 1, NLS_ENTRY_ORDINARY), 0);
    auto hex = [](unsigned v) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", v & 0xFF);
      return std::string(b);
    };
    for (unsigned b = 0; b < 0x80; ++b)
      ASSERT_EQ(NLSbuildmap(&map, 2, hex(b).c_str(), 2, hex(b).c_str(), 1, NLS_ENTRY_ORDINARY), 0);
    ASSERT_EQ(NLSbuildmap(&map, 4, "C385", 2, "C5", 1, NLS_ENTRY_ORDINARY), 0);
    struct Restore {
      NLSmapbuf &map;
      int nls = NLSon;
      void *out = NLSsrv_opmap;
      ~Restore() {
        NLSon = nls;
        NLSsrv_opmap = out;
        KQfree(map.table);
      }
    } restore{map};
    Client c;
    ASSERT_EQ(c.prepare("SELECT NAME, CITY FROM CUST WHERE AGE > 70;"), 0) << c.diag();
    ASSERT_EQ(c.execute(), 0) << c.diag();
    NLSon = 1;
    NLSsrv_opmap = map.table;
    EXPECT_EQ(all_rows(c.cursor()), std::vector<std::string>{"\xC5SA|ALTA"});
    // Without the map the row is the internal form.
    NLSsrv_opmap = nullptr;
    ASSERT_EQ(c.close(), 0) << c.diag();
    ASSERT_EQ(c.execute(), 0) << c.diag();
    EXPECT_EQ(all_rows(c.cursor()), std::vector<std::string>{"\xC3\x85SA|ALTA"});
  });
}
