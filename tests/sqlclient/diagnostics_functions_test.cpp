// The diagnostics of an SQL procedure's statement (set, test, read, clear,
// hand-over), the squeezing of configuration lines, the snapshot of
// connected connections, and the check of a server's fetch block before any
// of it is read. Handles are made by the client core; connections are marked
// connected by hand where connecting is not the matter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_support.h"
#include "result_fetch.h"
#include "velmora/le_coding.h"
#include "velmora/vdesc.h"

using namespace velmora::sqlclient;

namespace {

constexpr int32_t kProcDiagnostic = 950681;

// Each handle is made from the one before, so the order is fixed. State 3 is written by hand
// before KQSQLAllocStmt because no connect takes place. The checks are EXPECT, since gtest's
// ASSERT macros do not compile in a constructor; a failed allocation is recorded and the next line
// still runs.
struct Statement {
  SqlEnvHandle *env = nullptr;
  SqlConnHandle *conn = nullptr;
  SqlStmtHandle *stmt = nullptr;
  vdesc var{};
  Statement() {
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    EXPECT_EQ(KQSQLAllocConnect(env, &conn, nullptr, nullptr), 0);
    conn->state = 3;
    EXPECT_EQ(KQSQLAllocStmt(conn, &stmt, nullptr, nullptr), 0);
    var.type = VD_SQLHANDLE;
    var.w0.obj = stmt;
  }
  ~Statement() {
    KQSQLFreeStmt(stmt, SQLCLIENT_DROP, nullptr);
    sqltest::release(env);
  }
};

int set(vdesc *v, const std::string &text) {
  return KQSQLSetDiag(v, kProcDiagnostic,
                      STR{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data() ? const_cast<char *>(text.data()) : nullptr)});
}

// The default flag asks for the bare text, 0 for the form with prefixes. A null result becomes an
// empty string; otherwise the bytes are copied before the buffer, which the caller owns, is freed.
std::string get(vdesc *v, int flags = SQLCLIENT_ERR_BARE) {
  STR t = KQSQLGetDiag(v, flags);
  std::string out(t.data != nullptr ? reinterpret_cast<const char *>(t.data) : "", t.data != nullptr ? t.length : 0);
  KQfree(t.data);
  return out;
}

std::string squeezed(std::string text) {
  // Works in place on the by-value copy. The string's own size does not change, so the return goes
  // through c_str() to stop at the zero byte that ends the shortened line.
  KQSQLSqueezeBlanks(text.data());
  return text.c_str();
}

} // namespace

TEST(DiagnosticsFunctions, UserDiagnosticsFollowTheirLimitsAndAreReadOnce) {
  Statement s;
  vdesc text{};
  text.type = VD_STRING;
  EXPECT_EQ(set(&text, "x"), 3) << "not a statement handle";
  EXPECT_EQ(KQSQLTstDiag(&text), -1);
  EXPECT_EQ(KQSQLClrDiag(&text), -1);

  EXPECT_EQ(set(&s.var, ""), 1);
  // The literal is split because b is a hex digit: "\xFDb" would be read as one escape.
  EXPECT_EQ(set(&s.var, "a\xFD" "b"), 1) << "a value mark";
  EXPECT_EQ(set(&s.var, "a\xFE" "b"), 1) << "a field mark";
  EXPECT_EQ(KQSQLTstDiag(&s.var), 0) << "nothing was added";
  const std::string k(1000, 'k');
  EXPECT_EQ(set(&s.var, k), 0);
  EXPECT_EQ(set(&s.var, k), 0) << "1010 + 1010 = 2020";
  EXPECT_EQ(set(&s.var, k), 2) << "a third would pass 2048";
  EXPECT_EQ(KQSQLTstDiag(&s.var), 1);
  EXPECT_EQ(get(&s.var), k);
  EXPECT_EQ(get(&s.var), k);
  EXPECT_EQ(KQSQLTstDiag(&s.var), 0);
  EXPECT_EQ(get(&s.var), "");

  // The prefixed form names the client and the data source's type.
  s.conn->dbms_type = "VELMORA";
  ASSERT_EQ(set(&s.var, "proc said so"), 0);
  EXPECT_EQ(get(&s.var, 0), "[Orvik][SQL Client][VELMORA]proc said so");

  // Clearing: 1 when nothing waits, 0 after a failed call queued one.
  EXPECT_EQ(KQSQLClrDiag(&s.var), 1);
  EXPECT_EQ(KQSQLFreeStmt(s.stmt, 9, nullptr), -1);
  EXPECT_EQ(KQSQLClrDiag(&s.var), 0);
  EXPECT_EQ(KQSQLTstDiag(&s.var), 0);

  // A read through sqlerror's road: the user diagnostic with its native code.
  ASSERT_EQ(set(&s.var, "seen by the caller"), 0);
  sqltest::Diag d = sqltest::next_diag(nullptr, nullptr, s.stmt, SQLCLIENT_ERR_USER | SQLCLIENT_ERR_BARE);
  EXPECT_EQ(d.state, "S1000");
  EXPECT_EQ(d.native, kProcDiagnostic);
  EXPECT_EQ(d.text, "seen by the caller");
}

TEST(DiagnosticsFunctions, MoveDiagsHandsCallAndUserDiagnosticsToTheTarget) {
  Statement a, b;
  EXPECT_EQ(KQSQLMoveDiags(a.stmt, b.stmt), 0) << "nothing to hand over";
  EXPECT_EQ(KQSQLFreeStmt(b.stmt, 9, nullptr), -1); // a call diagnostic
  ASSERT_EQ(set(&b.var, "from the procedure"), 0);
  EXPECT_EQ(KQSQLMoveDiags(a.stmt, b.stmt), 1);
  EXPECT_EQ(KQSQLTstDiag(&b.var), 0);
  // The call diagnostic comes out before the user one. The second read does not pass
  // SQLCLIENT_ERR_USER and still finds the procedure's text, so the user diagnostic now sits in
  // the target's call queue.
  EXPECT_EQ(sqltest::state_of(nullptr, nullptr, a.stmt), "S1092");
  sqltest::Diag d = sqltest::next_diag(nullptr, nullptr, a.stmt, SQLCLIENT_ERR_BARE);
  EXPECT_EQ(d.text, "from the procedure");
  EXPECT_EQ(d.native, kProcDiagnostic);
}

TEST(DiagnosticsFunctions, SqueezeBlanksAndNames) {
  EXPECT_EQ(squeezed(" \t  \t "), "");
  EXPECT_EQ(squeezed("  NAME  \t VALUE\t\r\n"), "NAME VALUE");
  EXPECT_EQ(squeezed("a  \t b\r\n"), "a b");
  char locale[16] = {};
  KQSQLLocaleName(locale);
  EXPECT_EQ(std::string(locale).substr(0, 4), "WIN:");
  EXPECT_EQ(std::strlen(locale), 8u);
  EXPECT_GT(std::atoi(KQSQLCodePageName()), 0);
}

TEST(DiagnosticsFunctions, TheSnapshotListsAtMostFifteenConnectedConnections) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  // Of the seventeen connections, i = 1 is left unconnected. Sixteen qualify, and the fifteen
  // listed are i = 0 and i = 2 to 15.
  for (int i = 0; i < 17; ++i) {
    SqlConnHandle *c = nullptr;
    ASSERT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
    c->state = i == 1 ? 2 : 3; // the second is not connected
    c->dsn = "source-" + std::to_string(i) + std::string(40, 'x');
    c->dbms_type = "VELMORA";
    c->network->host = "h" + std::to_string(i);
  }
  // The 0xAA filler makes a missing zero byte show: a string built from an unterminated field
  // would run on into it.
  std::vector<unsigned char> table(KQSQL_SNAPSHOT_BYTES, 0xAA);
  KQSQLConnSnapshot(table.data());
  EXPECT_EQ(velmora::load_le32(table.data()), 15u);
  // Entries start after the 4-byte count and take 64 bytes: source name at 0, type at 32, host at
  // 48.
  const char *first = reinterpret_cast<const char *>(table.data() + 4);
  EXPECT_EQ(std::string(first), "source-0" + std::string(23, 'x')) << "31 characters and a zero byte";
  EXPECT_EQ(std::string(first + 32), "VELMORA");
  EXPECT_EQ(std::string(first + 48), "h0");
  EXPECT_EQ(std::string(first + 64 + 48), "h2") << "the unconnected second is passed over";
  EXPECT_EQ(std::string(first + 14 * 64 + 48), "h15") << "the sixteenth connected one is not listed";
  sqltest::release(env);
}

// A server's block: header {rows, bytes, more, entries}, then one
// {offset, length, values} per column per row.
TEST(DiagnosticsFunctions, AServerBlockIsCheckedBeforeAnyOfItIsRead) {
  Statement s;
  s.conn->flags_b |= kServer;
  s.stmt->result_columns = 2;
  // Stores the words as little-endian 32-bit values. The index block is sized to exactly the words
  // given, so leaving some out gives a block that is cut short.
  auto load = [&](std::vector<int32_t> words, const std::string &data) {
    s.stmt->fetch_index.assign(words.size() * 4, 0);
    for (std::size_t i = 0; i < words.size(); ++i)
      velmora::store_le32(s.stmt->fetch_index.data() + 4 * i, static_cast<uint32_t>(words[i]));
    s.stmt->fetch_data.assign(data.begin(), data.end());
  };
  load({1, 5, 0, 2, 0, 2, 1, 3, 2, 1}, "AB\xFE" "CD");
  // One row of 5 bytes with 2 entries. The first column is offset 0, length 2, "AB"; byte 2 is the
  // mark; the second is offset 3, length 2, "CD", which ends exactly at 5.
  EXPECT_TRUE(check_fetch_block(s.stmt, 1));
  load({1, 5, 0, 2, 0, 2, 1, 3, 9, 1}, "AB\xFE" "CD");
  EXPECT_FALSE(check_fetch_block(s.stmt, 1)) << "a column past the row data";
  load({1, 5, 0, 2, 0, 2, 1, -1, 2, 1}, "AB\xFE" "CD");
  EXPECT_FALSE(check_fetch_block(s.stmt, 1)) << "a negative offset";
  load({2, 5, 0, 4, 0, 2, 1, 3, 2, 1}, "AB\xFE" "CD");
  // Four entries would need 12 words, but 6 follow the header.
  EXPECT_FALSE(check_fetch_block(s.stmt, 2)) << "entries promised beyond the index block";
  load({1, 5, 0}, "AB\xFE" "CD");
  EXPECT_FALSE(check_fetch_block(s.stmt, 1)) << "a header cut short";
  // Lengths per row instead of positions: built from the marks.
  load({2, 9, 0, 0, 6, 3}, "A\xFD" "B\xFE" "CDEF\xFE");
  // With 0 entries in the header, the words after it are row lengths, 6 and 3, and the check
  // replaces them with entries. Row one is bytes 0 to 5: {0, 3, 2} is A, mark, B as two values,
  // and {4, 2, 1} is CD. Row two gives {6, 2, 1} for EF and {9, 0, 1} for an empty last column,
  // which still counts as one value.
  ASSERT_TRUE(check_fetch_block(s.stmt, 2));
  std::vector<int32_t> table;
  for (std::size_t i = 4; i < s.stmt->fetch_index.size() / 4; ++i)
    table.push_back(static_cast<int32_t>(velmora::load_le32(s.stmt->fetch_index.data() + 4 * i)));
  EXPECT_EQ(table, (std::vector<int32_t>{0, 3, 2, 4, 2, 1, 6, 2, 1, 9, 0, 1}));
  load({1, 4, 0, 0, 40}, "AB\xFE" "C");
  EXPECT_FALSE(check_fetch_block(s.stmt, 1)) << "a row longer than the row data";
}
