// SQLError over the library's own records, server errors and RPC failures;
// the message catalogue with its escapes; the call trace; ODcore.
#include <cstring>
#include <fstream>

#include "qci_fixture.h"

namespace velmora::qci::test {
namespace {

// What one SQLError call returned and wrote, so that a test can check the parts separately.
struct Taken {
  int rc;
  std::string state;
  int32_t native;
  std::string message;
  int16_t length;
};

// Makes one SQLError call. The 0xEE fill and the -7 values differ from the results the tests
// expect, so an output that was left unwritten shows up. The buffer holds at least one byte, but
// the size is passed on as given.
Taken take(void *env, void *conn, void *stmt, int32_t size = 512) {
  unsigned char state[6] = {};
  std::vector<unsigned char> msg(static_cast<size_t>(std::max(size, 1)), 0xEE);
  int32_t native = -7;
  int16_t length = -7;
  int rc = SQLError(env, conn, stmt, state, &native, msg.data(), size, &length);
  // A call that writes no message leaves the buffer unterminated.
  const char *text = reinterpret_cast<char *>(msg.data());
  return {rc, reinterpret_cast<char *>(state), native, std::string(text, strnlen(text, msg.size())), length};
}

// Queues one of the library's own errors directly, without a failing call to cause it.
void record(DiagQueue &q, Odb id) { set_error(q, id); }

using QciDiagnostics = QciPlace;

TEST_F(QciDiagnostics, CatalogueTextsAndTheirAbsence) {
  Handles h;
  record(h.stmt->diags, Odb::OdbcSource);
  Taken t = take(QCI_NULL_HANDLE, QCI_NULL_HANDLE, h.stmt.get());
  EXPECT_EQ(t.rc, 0);
  EXPECT_EQ(t.state, "IM976");
  EXPECT_EQ(t.native, 0);
  EXPECT_EQ(t.message, "[Orvik][SQL Client]ODB930071");  // no catalogue: the id shows

  // The lines try the file's syntax: a # comment, a CRLF ending, a tab after the id, and escapes.
  // In the second entry \x41 and \101 both give A, \t a tab, and \q and a bare \x just their
  // letter, hence "A<tab>Aqx". For a repeated id the last line wins.
  write(cwd() / "qcimsg.text", "# texts\n"
                               "ODB930071 ODBC data sources are served elsewhere\r\n"
                               "ODB930072\t \\x41\\t\\101\\q\\x\n"
                               "ODB930000 not a message\n"
                               "ODB930073 first\n"
                               "ODB930073 second\n"
                               "ODB930250 past the first table\n");
  // The lookup above ran without a file, so the catalogue state is dropped before the new file is
  // expected to show.
  free_message_catalogue();
  record(h.stmt->diags, Odb::OdbcSource);
  // Two records are queued; the calls below take them oldest first, one per call.
  record(h.stmt->diags, Odb::DriverNotCapable);
  t = take(QCI_NULL_HANDLE, QCI_NULL_HANDLE, h.stmt.get());
  EXPECT_EQ(t.message, "[Orvik][SQL Client]ODBC data sources are served elsewhere");
  // SQLError's length leaves out the terminator, whereas the length of a QciText, checked below,
  // counts it.
  EXPECT_EQ(t.length, static_cast<int16_t>(t.message.size()));
  t = take(QCI_NULL_HANDLE, QCI_NULL_HANDLE, h.stmt.get());
  EXPECT_EQ(t.state, "S1C00");
  EXPECT_EQ(t.message, "[Orvik][SQL Client]A\tAqx");

  const std::pair<const char *, const char *> lookups[] = {
      {"ODB930073", "second"}, {"ODB930250", "past the first table"}, {"ODB930000", "ODB930000"},
      {"ODB930099", "ODB930099"}};
  // Number 930000 has a line in the file but still yields its id, as does 930099, which has none.
  for (const auto &[id, text] : lookups) {
    QciText got = qci_message_text(id);
    EXPECT_STREQ(got.bytes.get(), text);
    EXPECT_EQ(got.length, static_cast<int32_t>(std::strlen(text)) + 1);
  }
}

TEST_F(QciDiagnostics, CutMessagesEmptyQueuesAndHandles) {
  write(cwd() / "qcimsg.text", "ODB930003 twenty-one characters....\n");
  Handles h;
  record(h.conn->diags, Odb::NotConnected);
  std::string whole = "[Orvik][SQL Client]twenty-one characters....";
  // The prefix is 19 bytes, so cutting at 40 leaves a text of 21. The whole message then fills a
  // 40-byte buffer exactly and leaves no room for the terminator.
  whole.resize(40);
  write(cwd() / "qcimsg.text", "ODB930003 " + whole.substr(19) + "\n");
  free_message_catalogue();
  Taken t = take(QCI_NULL_HANDLE, h.conn.get(), QCI_NULL_HANDLE, 40);
  // A cut message returns 1, and the length is the 39 bytes delivered, not the full 40.
  EXPECT_EQ(t.rc, 1);
  EXPECT_EQ(t.length, 39);
  EXPECT_EQ(t.message, whole.substr(0, 39));
  EXPECT_EQ(t.state, "08003");

  // The cut record was used up by that call, so the queue is now empty: 100 with state 00000.
  t = take(QCI_NULL_HANDLE, h.conn.get(), QCI_NULL_HANDLE);
  EXPECT_EQ(t.rc, 100);
  EXPECT_EQ(t.state, "00000");
  EXPECT_EQ(t.length, 0);
  EXPECT_EQ(take(QCI_NULL_HANDLE, QCI_NULL_HANDLE, QCI_NULL_HANDLE).rc, 100);
  EXPECT_EQ(take(h.conn.get(), QCI_NULL_HANDLE, QCI_NULL_HANDLE).rc, -2);  // a connection as the environment
  EXPECT_EQ(take(nullptr, QCI_NULL_HANDLE, QCI_NULL_HANDLE).rc, 100);  // null, as a driver manager passes it
  // Without output pointers the call gives -1, not the 100 of an empty queue.
  EXPECT_EQ(SQLError(h.env.get(), QCI_NULL_HANDLE, QCI_NULL_HANDLE, nullptr, nullptr, nullptr, 0, nullptr), -1);

  record(h.env->diags, Odb::BadOption);
  t = take(h.env.get(), QCI_NULL_HANDLE, QCI_NULL_HANDLE);
  EXPECT_EQ(t.state, "S1009");
}

TEST_F(QciDiagnostics, ServerErrorsAndRpcFailures) {
  // A non-zero status stands for an RPC failure; with status 0 the native code is the server's
  // error. The last three fields are what SQLError must report.
  struct Case {
    ConnKind kind;
    int32_t status, native;
    std::optional<std::string> text;
    const char *state;
    int32_t reported;
    const char *message;
  };
  // The connection kind picks the tag, RPC or SequeLink for a failed call. Status -3103 is worded
  // as a connect error and reports its subcode 80011 as the native code. A server error without
  // text gets a fixed sentence and native code 0.
  const Case cases[] = {
      {ConnKind::Velmora, 81015, 0, std::nullopt, "IM985", 81015, "[Orvik][SQL Client][RPC] error code = 81015"},
      {ConnKind::Odbc, 81015, 0, std::nullopt, "IM985", 81015, "[Orvik][SQL Client][SequeLink] error code = 81015"},
      {ConnKind::Velmora, -3103, 80011, std::nullopt, "IM985", 80011,
       "[Orvik][SQL Client][RPC] Connect error, subcode: 80011"},
      {ConnKind::Velmora, 0, 950311, std::string("no such table"), "S0002", 950311,
       "[Orvik][SQL Client][VELMORA]no such table"},
      {ConnKind::Velmora, 0, 930200, std::nullopt, "S1000", 0,
       "[Orvik][SQL Client][VELMORA]Unable to retrieve server error text"},
      {ConnKind::Tarnis, 0, 44, std::string("bad"), "00018", 0, "[Orvik][SQL Client][TARNIS]bad"},
  };
  for (const auto &c : cases) {
    Handles h(c.kind);
    // Only the row with code 950311 matches this mapping, which turns its queued S1000 into S0002.
    h.conn->settings.map_errors.emplace_back(950311, "S0002");
    KQSQLSetError(&h.conn->diags, c.status ? "IM985" : "S1000", "ODB930059", c.status, c.native);
    // The text goes on the record just queued; nullopt leaves it without one.
    h.conn->diags.back().text = c.text;
    Taken t = take(QCI_NULL_HANDLE, h.conn.get(), QCI_NULL_HANDLE);
    EXPECT_EQ(t.state, c.state) << c.message;
    EXPECT_EQ(t.native, c.reported) << c.message;
    EXPECT_EQ(t.message, c.message);
  }
}

TEST_F(QciDiagnostics, ShippedCatalogueHasATextForEveryMessage) {
  // PATH is narrowed to the build's folder, through which the shipped catalogue has to be found.
  setenv("PATH", VELMORA_BUILD_DIR "/qci", 1);
  free_message_catalogue();
  for (int n = 0; n < 200; ++n) {
    // A number without an SQLSTATE is not a message and needs no text.
    if (sqlstate_of(n).empty())
      continue;
    std::string id = message_id(n);
    QciText text = qci_message_text(id.c_str());
    if (n == 0)
      continue;  // numbers below 1 carry no text
    // A failed lookup returns the id itself, so any other text proves that the entry exists.
    EXPECT_NE(std::string(text.bytes.get()), id);
  }
}

TEST_F(QciDiagnostics, TraceFollowsTheMarkerFile) {
  // Without the marker file, tracing stays off and no log is created.
  trace_begin();
  EXPECT_FALSE(tracing());
  EXPECT_FALSE(std::filesystem::exists(cwd() / "KQCLTlog"));

  write(cwd() / "TRACEclient", "");
  // The old line must be gone from the final log, which shows that a new trace overwrites the
  // file.
  write(cwd() / "KQCLTlog", "old contents\n");
  trace_begin();
  ASSERT_TRUE(tracing());
  // Created after tracing starts, because the log's first expected line comes from allocating the
  // environment.
  Handles h;
  // The call fails with -1 but is logged all the same, its null arguments shown as (null).
  EXPECT_EQ(SQLTables(h.stmt.get(), reinterpret_cast<const unsigned char *>("%"), 1, nullptr, 0, nullptr, 0, nullptr,
                      0),
            -1);
  trace_end();
  EXPECT_FALSE(tracing());
  std::string log = velmora::test::TempDir::read(cwd() / "KQCLTlog");
  EXPECT_EQ(log, "called SQLAllocEnv\ncalling SQLTables on hstmt " + trace_ptr(h.stmt.get()) +
                     " % (null) (null) (null)\n");
  // Pointers are logged as 16 hex digits, padded with zeros and without 0x.
  EXPECT_EQ(trace_ptr(reinterpret_cast<void *>(0x1234)), "0000000000001234");
}

TEST(QciAllocationReport, ReportsNoPendingBlocks) {
  // The report goes to standard output, so capture has to start before the call.
  testing::internal::CaptureStdout();
  ODcore();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "There are no pending blocks of memory\n"
                                                   "Max # allocated blocks was: 0\n"
                                                   "Max amount of memory allocated was 0\n"
                                                   "Biggest single allocation was: 0\n");
}

}  // namespace
}  // namespace velmora::qci::test
