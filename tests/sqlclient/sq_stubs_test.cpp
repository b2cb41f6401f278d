// The remote server-call stubs against a small server over TCP and over the
// local transport: each request's values as the server receives them (a
// table), the outputs each reply gives, the shapes that the server level
// selects, and the replies of the wrong shape: a text where the request
// code belongs, counts that contradict themselves, a late reply to a
// request that timed out (of another request code, or of the same code as
// the next request's).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sq_internal.h"
#include "sq_test_server.h"
#include "test_home.h"
#include "velmora/kqrpc.h"
#include "velmora/kqstr.h"
#include "velmora/sq_calls.h"

namespace {

using namespace velmora::test;
using velmora::sqlclient::encode_column;
using velmora::sqlclient::FetchBlocks;

// Each of these cursor numbers reaches respond() as the first value of a request and selects the
// odd answer there, so none may equal 1 or 5, the cursors that the ordinary calls use.
constexpr int16_t kSlowCursor = 98;      // Exec answers after the client gave up
constexpr int16_t kTextLastCursor = 97;  // Cancel's reply ends in a text
constexpr int16_t kShortDescribe = 96;   // nDescribe claims 3 columns, sends 2
constexpr int16_t kBadColumn = 95;       // nDescribe sends a block one byte short
constexpr int16_t kNoRows = 94;          // Fetch returns no rows
constexpr int16_t kCountedRows = 93;     // Fetch returns one row: how many fetches were served

std::string bytes_of(const std::vector<unsigned char> &b) { return std::string(b.begin(), b.end()); }

// The descriptor borrows the name, so the name must outlive the encoding, as a string literal
// does. Fields not set here stay zero; the describe test reads some of the set ones back.
SqColumnDesc column(const char *name) {
  SqColumnDesc c{};
  c.flags = SQ_COL_MULTIVALUED;
  c.attr[0] = 1;
  c.a = SqText{static_cast<int32_t>(std::strlen(name)), const_cast<char *>(name)};
  c.attr9 = 7;
  return c;
}

// The server's answers, by request code; its call-protocol level comes
// from the user name at logon ("old" 1, "ten" 5, anyone else 2).
std::vector<SqReply> respond(const std::vector<SqValue> &r) {
  // One static is enough because the responder runs in a process forked for each connection: a
  // logon sets the level of its own connection, and every other connection starts again from 2.
  static int level = 2;
  // The stubs send the request code after all other values, so it is found at the end whatever the
  // length of the request.
  const int code = r.back().i;
  const int32_t first = r.empty() ? 0 : r[0].i;
  // Appends the echoed request code, by which the client tells whose reply it has received. A
  // packet returned without this helper lacks it.
  auto reply = [code](SqReply v) {
    v.push_back(I(code));
    return std::vector<SqReply>{v};
  };
  switch (code) {
  case SQ_LOGON: {
    level = r[0].bytes == "old" ? 1 : r[0].bytes == "ten" ? 5 : 2;
    // The flag mask leaves with its bits flipped because SQLogon turns them back: logon() expects
    // a plain 3 at the other end.
    SqReply v = {I(0), I(0), I(7), I(static_cast<int32_t>(velmora::sqlclient::flip_mask_bits(0x3))),
                 I(SQ_SERVER_VERSION), I(level), I(4242)};
    // The level decides the length: seven values and the code at level 1, one more text from level
    // 2, and two more ints at level 5, so ten values and the code there.
    if (level != 1) v.push_back(T("\xFE"));
    if (level == 5) v.insert(v.end(), {I(3), I(4)});
    return reply(v);
  }
  case SQ_ASSOCIATE:
    return reply(level > 1 ? SqReply{I(0), I(0), I(3), I(1)} : SqReply{I(0), I(0), I(3)});
  case SQ_CANCEL:
    // Bypasses reply(), so the text stands in the last place, where the client looks for the
    // request code.
    if (first == kTextLastCursor) return {SqReply{I(0), I(0), T("x")}};
    return reply({I(0), I(0)});
  case SQ_BIND:
  case SQ_CLOSE:
  case SQ_DEFINE:
  case SQ_LOGOFF:
    return reply({I(0), I(0)});
  case SQ_OPEN:
    return reply({I(0), I(0), I(5)});
  case SQ_COMMIT:
  case SQ_ROLLBACK:
  case SQ_TXBEGIN:
    return reply({I(0), I(0), I(1)});
  case SQ_EXEC:
    // Two seconds outlast the 300 ms wait that the timeout test sets. The reply is still sent
    // afterwards and so lies ahead of the answer to the client's next request.
    if (first == kSlowCursor) ::sleep(2);
    return reply({I(0), I(930991), I(12), I(-1)});
  case SQ_ERRORMESSAGE: {
    // The second value is the message number. Zero gives SQ_NO_MESSAGE with an empty text, and
    // another number is echoed in both the number and the text, so 930122 gives "message 930122".
    SqReply v = r[1].i == 0 ? SqReply{I(0), I(SQ_NO_MESSAGE), T("")}
                            : SqReply{I(0), I(r[1].i), T("message " + std::to_string(r[1].i))};
    if (level > 1) v.push_back(I(r[1].i == 0 ? 0 : 950251));
    return reply(v);
  }
  case SQ_FETCH: {
    if (first == kNoRows) return reply({I(0), I(950251), I(0), B(""), B(""), I(0)});
    // Counts the fetches served in this connection's process. A fetch whose client has given up
    // counts too, which lets a test tell a late row from a fresh one.
    static int served = 0;
    FetchBlocks blocks(9, 100, 100);
    const unsigned char row1[] = {'A', 'B', 0xFE, 'C', 0xFD, 'D'}, row2[] = {'E'};
    const std::string count = std::to_string(++served);
    if (first == kCountedRows) {
      blocks.add_row(reinterpret_cast<const unsigned char *>(count.data()), static_cast<int>(count.size()));
    } else {
      blocks.add_row(row1, 6);
      blocks.add_row(row2, 1);
    }
    std::vector<int32_t> words = blocks.index();
    // Converts the index in place to wire order, so it must come before the bytes are copied into
    // the reply. The fetch test expects host order again on the client's side.
    velmora::sqlclient::words_to_wire(words.data(), static_cast<int>(words.size()));
    return reply({I(0), I(0), I(first == kCountedRows ? 1 : 2),
                  B(std::string(reinterpret_cast<char *>(words.data()), words.size() * 4)),
                  B(bytes_of(blocks.data())), I(0)});
  }
  case SQ_NDESCRIBE: {
    // The size of a column block depends on the level, so the server must encode with the level it
    // gave at logon or the client would cut the blocks in the wrong places.
    const int words = velmora::sqlclient::column_block_words(level, SQ_CONN_VELMORA);
    std::string a = bytes_of(encode_column(column("ID"), words));
    const std::string b = bytes_of(encode_column(column("NAME"), words));
    if (first == kBadColumn) a.pop_back();
    // For kShortDescribe the count says 3 while two blocks follow; for kBadColumn the count is
    // right but the first block has lost its last byte.
    return reply({I(0), I(0), I(first == kShortDescribe ? 3 : 2), B(a), B(b)});
  }
  case SQ_OUTPARAMS:
    // The literal is split after \xFD because a hex escape takes every hex digit that follows, and
    // the 1 would become part of it.
    return reply({I(0), I(0), I(2), B("out\xFD" "1"), B("")});
  case SQ_CONNECTOPTS:
    // At level 2 the reply is a status alone, without an error number. Level 1 needs no shape
    // here, since the stub sends no such request to it.
    return reply(level == 2 ? SqReply{I(0)} : SqReply{I(0), I(0)});
  case SQ_GETINFO:
    // Item 1 reports error -1 beside a call status of 0, item 1014 gives a one-byte text, and any
    // other item a text too long for the test's 16-byte buffer.
    if (first == 1) return reply({I(0), I(-1), T(""), I(0)});
    if (first == 1014) return reply({I(0), I(0), T("\xFB"), I(1)});
    return reply({I(0), I(0), T("a text longer than sixteen bytes"), I(31)});
  case SQ_DEFBINDEXEC:
    // After status and error come rows 6, level 0, pair 3 and row 2; the distinct numbers expose
    // outputs that are mixed up.
    return reply({I(0), I(0), I(6), I(0), I(3), I(2)});
  default:
    // A request code without a case here gets status -1, so a stub that sends a wrong code fails
    // its call instead of waiting for an answer.
    return reply({I(-1)});
  }
}

// Runs each test over both transports, the parameter being true for the local one. Every test has
// its own server and connection. The home is declared first, so it exists before the server starts
// and outlives it.
class SqStubs : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    ASSERT_EQ(kqrpc_init(), 0);
    kqrpc_set_encryption_state(0);
    server_ = std::make_unique<SqTestServer>(GetParam(), respond);
    int status = -1;
    kqrpc_wait wait{10, 0};
    c_ = kqrpc_connect(server_->host().c_str(), "sqlserver", &wait, &status);
    ASSERT_NE(c_, 0) << "status " << status;
  }
  // Runs even after a failed SetUp, hence the check of c_. The statement wait is not tied to a
  // connection, so it is reset here in case a test stopped early with a short one in force.
  void TearDown() override {
    SQsetStatementWait(0, 0);
    if (c_ != 0) kqrpc_close(c_);
    server_.reset();
  }
  // Checks the outputs only after success, so tests can also use it for logons that must fail, and
  // returns the status for the caller to judge.
  int logon(const char *user, SqLogonLink *link = nullptr) {
    int16_t session = 0;
    int32_t flags = 0, error = -1, pid = 0, version = 0, fixed = 0, level = 0;
    const int st = SQLogon(c_, user, "pw", "ACCT", &session, &flags, &error, &pid, &version, &fixed, &level, 12,
                           link);
    if (st == 0) {
      EXPECT_EQ(session, 7);
      EXPECT_EQ(flags, 3) << "the flag mask's bits put back in order";
      EXPECT_EQ(pid, 4242);
      EXPECT_EQ(version, SQ_SERVER_VERSION);
      EXPECT_EQ(fixed, SQ_LOGON_FIXED);
      EXPECT_EQ(level, SQserverLevel(c_));
    }
    return st;
  }
  TestHome home_;
  std::unique_ptr<SqTestServer> server_;
  int c_ = 0;
};

TEST_P(SqStubs, EachRequestCarriesItsValuesAndTheRequestCode) {
  ASSERT_EQ(logon("ann"), 0);
  // Reading this line also removes it from the log, so that the first case below finds its own
  // request. The complement of 'p' (0x70) is 0x8F and that of 'w' (0x77) is 0x88.
  EXPECT_EQ(server_->request(), "'ann' '\\x8F\\x88' 'ACCT' 0 4 10 0 '' '' '' 0 12") << "the password complemented";
  int16_t n16 = 0;
  int32_t error = -1, flag = 0, rows = 0, lvl = 0;
  std::string ab = "AB", mark = "\xF8";
  const STR v1{2, reinterpret_cast<unsigned char *>(ab.data())}, v2{0, nullptr},
      v3{1, reinterpret_cast<unsigned char *>(mark.data())};
  struct Case {
    std::function<int()> call;
    std::string request;
  } cases[] = {
      {[&] { return SQAssociate(c_, 1, "SELECT * FROM T", &n16, &error, &flag); }, "1 'SELECT * FROM T' 0"},
      {[&] {
         // Four calls make one request: the first three only store their values, and the negative
         // parameter number sends them with the count 3. Had an earlier call sent anything, the
         // line read afterwards would differ.
         SQBind(c_, 1, 1, &v1, &error);
         SQBind(c_, 1, 2, &v2, &error);
         SQBind(c_, 1, 3, &v3, &error);
         return SQBind(c_, 1, -3, nullptr, &error);
       },
       "1 3 <4142> <> <F8> 1"},
      {[&] { return SQCancel(c_, 1, &error); }, "1 2"},
      {[&] { return SQClose(c_, 1, &error); }, "1 3"},
      {[&] { return SQCommit(c_, 7, &n16, &error); }, "7 4"},
      {[&] { return SQDefine(c_, 1, 2, 4, 1, 12, 10, 0, &error); }, "1 2 1 12 10 0 4 6"},
      {[&] { return SQErrorMessage(c_, 0, 0, nullptr, 0, &error, &flag); }, "0 0 8"},
      {[&] { return SQExec(c_, 1, 2, &rows, &lvl, &error); }, "1 2 9"},
      {[&] {
         SqBlock ix{}, data{};
         return SQFetch(c_, 1, 0, 0, &ix, &data, &n16, &lvl, &error);
       },
       "1 0 0 10"},
      {[&] { return SQLogoff(c_, 7, &error); }, "7 11"},
      {[&] { return SQOpen(c_, 7, nullptr, &n16, &error); }, "7 '' 13"},
      {[&] { return SQRollback(c_, 7, &n16, &error); }, "7 14"},
      {[&] { return SQTXBegin(c_, 7, 3, &n16, &error); }, "7 3 15"},
      {[&] {
         // SQnDescribe allocates the columns, and the count it returns is needed to free them.
         SqColumnDesc *cols = nullptr;
         const int st = SQnDescribe(c_, 1, &cols, &n16, &error, SQ_CONN_VELMORA);
         SQfreeColumns(cols, n16);
         return st;
       },
       "1 16"},
      {[&] {
         // The count goes both ways: 4 is sent in the request, and the 2 that comes back is the
         // number of values to free.
         SqBlock *values = nullptr;
         int32_t count = 4;
         const int st = SQOutParams(c_, 1, &count, &values);
         SQfreeValues(values, count);
         return st;
       },
       "1 4 17"},
      {[&] { return SQConnectOpts(c_, 1005, 1, "MAP", &error); }, "1 18"},
      {[&] {
         char text[8];
         return SQGetInfo(c_, 1014, text, sizeof text, &rows, &error);
       },
       "1014 8 19"},
      {[&] {
         // The header words are given in host order and reach the server big-endian, 12 as
         // 0000000C. Three pairs make six words, or 24 bytes.
         std::vector<int32_t> header = {12, 1, 4, 0, 0, 2};
         SqBlock h{static_cast<int32_t>(header.size() * 4), reinterpret_cast<unsigned char *>(header.data())};
         const std::string d = "xyz";
         SqBlock data{3, reinterpret_cast<unsigned char *>(const_cast<char *>(d.data()))};
         int16_t p = 0, row = 0;
         return SQDefBindExec(c_, 1, 1, 2, 2, 1, &h, &data, &p, &row, &rows, &lvl, &error);
       },
       // one define pair and two value pairs, big-endian
       "1 1 2 2 1 <0000000C" "00000001" "00000004" "00000000" "00000000" "00000002> <78797A> 20"},
  };
  // Every call must log exactly one request. One more or one fewer would shift the lines, and the
  // later cases would be compared with the wrong ones.
  for (const Case &k : cases) {
    EXPECT_EQ(k.call(), 0) << k.request;
    EXPECT_EQ(server_->request(), k.request);
  }
}

TEST_P(SqStubs, RepliesGiveTheirOutputs) {
  ASSERT_EQ(logon("ann"), 0);
  int16_t n16 = 0, cursor = 0;
  int32_t error = -1, flag = 0, rows = 0, level = 0, number = 0, next = -1;
  ASSERT_EQ(SQOpen(c_, 7, "C1", &cursor, &error), 0);
  EXPECT_EQ(cursor, 5);
  ASSERT_EQ(SQAssociate(c_, cursor, "SELECT", &n16, &error, &flag), 0);
  EXPECT_EQ(n16, 3);
  EXPECT_EQ(flag, 1) << "a level-2 server sends the call flag";
  ASSERT_EQ(SQExec(c_, cursor, 1, &rows, &level, &error), 0);
  EXPECT_EQ(error, 930991);
  EXPECT_EQ(rows, 12);
  EXPECT_EQ(level, -1);

  SqBlock ix{}, data{};
  ASSERT_EQ(SQFetch(c_, cursor, 0, 0, &ix, &data, &n16, &level, &error), 0);
  ASSERT_EQ(n16, 2);
  // Two words for the counts, two more, and three for each of the three fields make 13.
  ASSERT_EQ(ix.length, 13 * 4);
  std::vector<int32_t> words(13);
  std::memcpy(words.data(), ix.data, 13 * 4);
  // The index starts with 2 rows and 7 data bytes. The last nine words are triples of offset and
  // length with a third number: 0,2 is AB, 3,3 is C FD D, and 6,1 is E; the third is 2 only for
  // the field that 0xFD divides.
  EXPECT_EQ(words, (std::vector<int32_t>{2, 7, 1, 3, 0, 2, 1, 3, 3, 2, 6, 1, 1})) << "index in host order";
  // The literal is split because C, D and E are hex digits and would otherwise be read as part of
  // the escapes before them.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data.data), data.length), "AB\xFE" "C\xFD" "DE");
  ASSERT_EQ(SQFetch(c_, kNoRows, 0, 0, &ix, &data, &n16, &level, &error), 0);
  EXPECT_EQ(n16, 0);
  EXPECT_EQ(error, 950251);

  char text[16] = "untouched";
  ASSERT_EQ(SQErrorMessage(c_, 0, 0, text, sizeof text, &number, &next), 0);
  EXPECT_EQ(number, SQ_NO_MESSAGE);
  EXPECT_STREQ(text, "untouched") << "no text for message 100";
  // Passing 12 for a 16-byte array shows that the stub keeps to the given size: 11 characters and
  // the ending zero.
  ASSERT_EQ(SQErrorMessage(c_, cursor, 930122, text, 12, &number, &next), 0);
  EXPECT_EQ(number, 930122);
  EXPECT_STREQ(text, "message 930") << "cut to the buffer's 12 bytes";
  EXPECT_EQ(next, 950251);

  SqColumnDesc *cols = nullptr;
  ASSERT_EQ(SQnDescribe(c_, cursor, &cols, &n16, &error, SQ_CONN_VELMORA), 0);
  ASSERT_EQ(n16, 2);
  EXPECT_STREQ(cols[1].a.text, "NAME");
  EXPECT_EQ(cols[0].flags, SQ_COL_MULTIVALUED);
  EXPECT_EQ(cols[0].attr9, 7);
  SQfreeColumns(cols, n16);

  SqBlock *values = nullptr;
  int32_t count = 2;
  ASSERT_EQ(SQOutParams(c_, cursor, &count, &values), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(values[0].data), values[0].length), "out\xFD" "1");
  EXPECT_EQ(values[1].length, 0);
  SQfreeValues(values, count);

  char info[16];
  int32_t length = -1;
  ASSERT_EQ(SQGetInfo(c_, 1014, info, sizeof info, &length, &error), 0);
  EXPECT_STREQ(info, "\xFB");
  // The 16 bytes hold 15 characters and the ending zero, while the length returned is the number
  // in the reply, 31, so a caller can see that the text was cut.
  ASSERT_EQ(SQGetInfo(c_, 1024, info, sizeof info, &length, &error), 0);
  EXPECT_EQ(std::string(info), "a text longer t") << "cut within the buffer";
  EXPECT_EQ(length, 31);
  char *copy = nullptr;
  // With size 0 the stub takes the address of a pointer instead of a buffer, allocates the whole
  // text and leaves it to the caller to release with KQfree.
  ASSERT_EQ(SQGetInfo(c_, 1024, &copy, 0, &length, &error), 0);
  EXPECT_STREQ(copy, "a text longer than sixteen bytes");
  KQfree(copy);
  // The call itself succeeds while the server's error is -1, so a caller has to look at both. The
  // buffer is emptied rather than left with the earlier text.
  ASSERT_EQ(SQGetInfo(c_, 1, info, sizeof info, &length, &error), 0);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(info, "");

  int16_t p = 0, row = 0;
  std::vector<int32_t> header(6, 0);
  SqBlock h{24, reinterpret_cast<unsigned char *>(header.data())};
  ASSERT_EQ(SQDefBindExec(c_, cursor, 1, 2, 2, 1, &h, nullptr, &p, &row, &rows, &level, &error), 0);
  EXPECT_EQ(rows, 6);
  EXPECT_EQ(p, 3);
  EXPECT_EQ(row, 2);
}

TEST_P(SqStubs, TheServerLevelShapesTheCallsOfItsConnectionOnly) {
  ASSERT_EQ(logon("old"), 0);
  EXPECT_EQ(SQserverLevel(c_), 1);
  int16_t n16 = 0;
  // The odd starting values 99 and -1 show that the stub itself writes the zeros when the shorter
  // replies leave these results out.
  int32_t error = -1, flag = 99, number = 0, next = -1;
  ASSERT_EQ(SQAssociate(c_, 1, "SELECT", &n16, &error, &flag), 0);
  EXPECT_EQ(flag, 0) << "a level-1 server sends three results";
  EXPECT_EQ(server_->request(), "'old' '\\x8F\\x88' 'ACCT' 0 4 10 0 '' '' '' 0 12");
  EXPECT_EQ(server_->request(), "1 'SELECT' 0");
  ASSERT_EQ(SQDefine(c_, 1, 1, 1, 1, 12, 10, 0, &error), 0);
  EXPECT_EQ(server_->request(), "1 1 1 12 10 0 6") << "no direction at level 1";
  ASSERT_EQ(SQErrorMessage(c_, 0, 0, nullptr, 0, &number, &next), 0);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(server_->request(), "0 0 8");
  // The later log check proves this: the next line read is the second connection's logon, with no
  // request of this call before it.
  ASSERT_EQ(SQConnectOpts(c_, 1005, 1, "MAP", &error), 0) << "level 1 sends nothing";
  // Another connection to a newer server keeps its own level.
  int status = -1;
  kqrpc_wait wait{10, 0};
  const int other = kqrpc_connect(server_->host().c_str(), "sqlserver", &wait, &status);
  ASSERT_NE(other, 0);
  int16_t session = 0;
  int32_t flags = 0, pid = 0, version = 0, fixed = 0, level = 0;
  SqLogonLink link{};
  // This connection is served by another process, so the server's level becomes 5 here and stays 1
  // for the first one.
  ASSERT_EQ(SQLogon(other, "ten", "", "ACCT", &session, &flags, &error, &pid, &version, &fixed, &level, 12, &link),
            0);
  EXPECT_EQ(link.null_byte, 0xFE);
  EXPECT_EQ(link.capabilities[0], 3);
  EXPECT_EQ(link.capabilities[1], 4);
  EXPECT_EQ(SQserverLevel(other), 5);
  EXPECT_EQ(SQserverLevel(c_), 1);
  ASSERT_EQ(SQConnectOpts(other, 1005, 1, "MAP", &error), 0);
  EXPECT_EQ(server_->request(), "'ten' '' 'ACCT' 0 4 10 0 '' '' '' 0 12");
  EXPECT_EQ(server_->request(), "1005 1 'MAP' 18");
  kqrpc_close(other);
}

TEST_P(SqStubs, RepliesOfTheWrongShapeAreRefused) {
  ASSERT_EQ(logon("ann"), 0);
  int32_t error = 0;
  // Starting at -1 makes any write to the count visible after the two failed describes.
  int16_t n16 = -1;
  EXPECT_EQ(SQCancel(c_, kTextLastCursor, &error), SQ_BAD_REPLY) << "a reply ending in a text";
  SqColumnDesc *cols = nullptr;
  // A count that disagrees with the number of values gives KQRPC_BAD_CALL, whereas a block of the
  // wrong size gives SQ_BAD_REPLY.
  EXPECT_EQ(SQnDescribe(c_, kShortDescribe, &cols, &n16, &error, SQ_CONN_VELMORA), KQRPC_BAD_CALL);
  EXPECT_EQ(SQnDescribe(c_, kBadColumn, &cols, &n16, &error, SQ_CONN_VELMORA), SQ_BAD_REPLY);
  EXPECT_EQ(cols, nullptr);
  EXPECT_EQ(n16, -1) << "outputs untouched";
  // The connection still serves after each.
  EXPECT_EQ(SQClose(c_, 1, &error), 0);
}

TEST_P(SqStubs, ALateReplyToATimedOutRequestIsDropped) {
  ASSERT_EQ(logon("ann"), 0);
  int32_t rows = -1, level = 0, error = 0;
  // The wait is in seconds and microseconds: 0.3 seconds, well below the two seconds that the
  // server sleeps.
  SQsetStatementWait(0, 300000);
  EXPECT_EQ(SQExec(c_, kSlowCursor, 1, &rows, &level, &error), KQRPC_TIMEOUT);
  EXPECT_EQ(rows, -1);
  // The short wait must go before the Open: the server reads that request only after its sleep, so
  // the Open would time out too.
  SQsetStatementWait(0, 0);
  int16_t cursor = 0;
  ASSERT_EQ(SQOpen(c_, 7, "C2", &cursor, &error), 0) << "the Exec reply that comes first is dropped";
  EXPECT_EQ(cursor, 5);
}

// Two fetches in a row on one cursor: the first goes to a stopped server
// and times out; its reply comes after the server goes on, echoing the same
// request code as the second's. The second fetch gets its own rows, the
// late reply dropped.
TEST_P(SqStubs, TheSecondOfTwoFetchesGetsItsOwnRowsAfterTheFirstTimedOut) {
  ASSERT_EQ(logon("ann"), 0);
  // Returns the single row's text, or an empty string when the call fails or gives another number
  // of rows; the status tells which.
  const auto fetch = [&](int32_t *status) {
    SqBlock index{}, data{};
    int16_t rows = 0;
    int32_t level = 0, error = 0;
    *status = SQFetch(c_, kCountedRows, 0, 0, &index, &data, &rows, &level, &error);
    return *status == 0 && rows == 1 ? std::string(reinterpret_cast<char *>(data.data), data.length) : std::string();
  };
  int32_t status = 0;
  EXPECT_EQ(fetch(&status), "1");
  SQsetStatementWait(0, 300000);
  // The stopped server leaves the request unread in the socket. It serves it after resume() as
  // fetch 2, so the following fetch must be 3, and a "2" there would be the late reply. The
  // request code cannot tell the two apart.
  server_->pause();
  EXPECT_EQ(fetch(&status), "");
  EXPECT_EQ(status, KQRPC_TIMEOUT);
  server_->resume();
  SQsetStatementWait(10, 0);
  EXPECT_EQ(fetch(&status), "3") << "status " << status << ": the rows of the fetch that timed out were taken";
  // A fourth fetch shows that requests and replies are still in step after the drop.
  EXPECT_EQ(fetch(&status), "4");
}

TEST_P(SqStubs, PasswordsAndIdentity) {
  // A secure data source sends no password over a connection without SSL.
  SqLogonLink secure{};
  secure.secure_mode = 1;
  EXPECT_EQ(logon("ann", &secure), KQRPC_BAD_SSL_FLAG);
  int16_t session = 0;
  int32_t flags = 0, error = 0, pid = 0, version = 0, fixed = 0, level = 0;
  // One byte over the limit, the shortest password that must be refused.
  const std::string long_password(SQ_PASSWORD_MAX + 1, 'p');
  EXPECT_EQ(SQLogon(c_, "ann", long_password.c_str(), "A", &session, &flags, &error, &pid, &version, &fixed, &level,
                    12, nullptr),
            KQRPC_BAD_ARGUMENT);
  // The identity given by the connection, its client text and mode.
  SqLogonLink link{};
  link.flags_b = SQ_CONN_SEND_IDENTITY;
  link.identity_hw = "00AABBCCDDEE";
  link.identity_name = "desk7";
  // The address travels as a plain int32, so 0x7F000001 appears in the request as 2130706433.
  link.identity_address = 0x7F000001;
  link.client_text = "app";
  link.client_mode = 6;
  // The flags go both ways: 0x10 is sent as 16, and the server's mask replaces it on return.
  flags = 0x10;
  ASSERT_EQ(SQLogon(c_, "ann", "", "A", &session, &flags, &error, &pid, &version, &fixed, &level, 12, &link), 0);
  EXPECT_EQ(server_->request(), "'ann' '' 'A' 16 4 10 2130706433 '00AABBCCDDEE' 'desk7' 'app' 6 12")
      << "the refused logons sent nothing";
  // Without an identity of its own, the machine's.
  SqLogonLink machine{};
  machine.flags_b = SQ_CONN_SEND_IDENTITY;
  ASSERT_EQ(SQLogon(c_, "ann", "", "A", &session, &flags, &error, &pid, &version, &fixed, &level, 12, &machine), 0);
  const std::string r = server_->request();
  EXPECT_EQ(r.find("'ann' '' 'A'"), 0u);
  // An unset identity would show as address 0 and an empty text after 4 10. The search starts
  // behind the flags because the logon before has changed them.
  EXPECT_EQ(r.find("4 10 0 ''"), std::string::npos) << r;
}

// Names the two runs Tcp and Local instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Transports, SqStubs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Local" : "Tcp"; });

TEST(SqIsLocalHost, LoopbackByAddressOrName) {
  EXPECT_TRUE(SQisLocalHost("127.0.0.1"));
  EXPECT_TRUE(SQisLocalHost("localhost"));
  EXPECT_FALSE(SQisLocalHost("127.0.0.2"));
  EXPECT_FALSE(SQisLocalHost("no-such-host.invalid"));
  EXPECT_FALSE(SQisLocalHost(""));
}

} // namespace
