// The cursor table and the local calls that make and drop cursors: names
// and their errors, generated names, slot reuse and growth, the table freed
// with its last cursor, closing every cursor made by Open, and the message
// queue read by ErrorMessage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/sq_calls.h"
#include "velmora/sql_cursor.h"

extern "C" {
// Drives the process's one cursor table through CursorAlloc and CursorFree, and through the LS_SQ
// calls that open, close and log off on top of it. The table, the message queue of the session and
// this hook are shared by all tests, so the fixture drains the queue before a test and frees every
// cursor after it. The hook is pointed at a recorder, which lets a test see which statements were
// freed and in what order. Cursor numbers start at 1 and are slots of the table, so the expected
// numbers follow from the order of the calls.
extern void (*hook_stmt_free)(void);
int LS_SQOpen(int, int16_t, const char *, int16_t *, int32_t *);
int LS_SQClose(int, int16_t, int32_t *);
int LS_SQLogoff(int, int16_t, int32_t *);
int LS_SQConnect(int, int16_t *);
int LS_SQErrorMessage(int, int16_t, int32_t, char *, int32_t, int32_t *, int32_t *);
}

namespace velmora::sqlclient {
// Capacity is the number of slots, which here goes 0, 64, 128. The count is the number of cursors
// in them.
int cursor_table_capacity();
int cursor_table_count();
void queue_server_message(SqlCursor *cursor, int32_t code, STR text);
} // namespace velmora::sqlclient

namespace {

using velmora::sqlclient::cursor_table_capacity;
using velmora::sqlclient::cursor_table_count;

// The hook is a plain function pointer with no room for a context, so the record has to be a
// global. It keeps addresses only; they are compared, not followed.
std::vector<sqlstmt *> g_freed;
int record_free(sqlstmt *s) {
  g_freed.push_back(s);
  return 0;
}

class CursorTable : public ::testing::Test {
protected:
  void SetUp() override {
    g_freed.clear();
    // Messages earlier tests of this process left on the session's record.
    char text[16];
    int32_t number = 0, next = 0;
    // Each read takes one message off the queue, so the loop runs until the queue reports none.
    // Without it a test that expects an empty queue would depend on what ran before.
    do
      LS_SQErrorMessage(0, 0, 0, text, sizeof text, &number, &next);
    while (number != SQ_NO_MESSAGE);
    // The hook's declared type has no parameter, so the cast hides the real signature. The
    // recorder must keep the parameter and result with which the hook is really called.
    hook_stmt_free = reinterpret_cast<void (*)(void)>(record_free);
  }
  void TearDown() override {
    // The capacity is read again on each pass. Freeing the last cursor sets it to 0, which ends
    // the loop early. Empty slots give a null pointer, which CursorFree accepts.
    for (int n = 1; n <= cursor_table_capacity(); ++n)
      CursorFree(CursorByNumber(n));
    EXPECT_EQ(cursor_table_capacity(), 0) << "the last cursor freed frees the table";
    // Cleared after the loop above, so that the cursors freed there still go to the recorder and
    // not to the default handling.
    hook_stmt_free = nullptr;
  }
  SqlCursor *make(const std::string &name, int32_t *number, int32_t *error) {
    return CursorAlloc(static_cast<int32_t>(name.size()), reinterpret_cast<const unsigned char *>(name.data()),
                       error, number);
  }
};

// The rows share one table: the second "Cursor7" is refused only because the first is still there.
// A name may have 18 characters but not 19, and an underscore or a byte above ASCII is refused.
TEST_F(CursorTable, NamesAreCheckedBeforeAnyCursorIsMade) {
  struct Case {
    std::string name;
    int32_t error;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQR", 0},                     // 18 letters
      {"ABCDEFGHIJKLMNOPQRS", KQMSG_CURSOR_NAME_LONG}, // 19
      {"MY_CURSOR", KQMSG_CURSOR_NAME_CHAR},
      {"caf\xE9", KQMSG_CURSOR_NAME_CHAR},
      {"Cursor7", 0},
      {"Cursor7", KQMSG_CURSOR_NAME_USED},
  };
  for (const Case &c : cases) {
    // Both start at -1, so a 0 found afterwards shows that the call wrote it.
    int32_t number = -1, error = -1;
    SqlCursor *cur = make(c.name, &number, &error);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(cur == nullptr, c.error != 0) << c.name;
    if (cur != nullptr) {
      EXPECT_EQ(cur->state, 'I');
      EXPECT_EQ(std::string(reinterpret_cast<char *>(cur->name), cur->name_length), c.name);
      EXPECT_EQ(CursorFindByName(cur->name_length, cur->name), cur);
    } else {
      EXPECT_EQ(number, 0);
    }
  }
  // The two names taken are the one of 18 letters and the first "Cursor7"; refused names use no
  // slot.
  EXPECT_EQ(cursor_table_count(), 2);
  EXPECT_EQ(CursorFindByName(6, reinterpret_cast<const unsigned char *>("Cursor")), nullptr)
      << "a name matches only whole";
}

// A generated name is "SQLCURSOR" and five digits, 14 characters in all. The digits come from a
// counter that earlier tests may have moved, so the second name is compared with the first plus
// one and not with a fixed number.
TEST_F(CursorTable, GeneratedNamesCountUpAndFreedNumbersAreReused) {
  int32_t n1, n2, n3, e;
  SqlCursor *c1 = CursorAlloc(0, nullptr, &e, &n1);
  SqlCursor *c2 = CursorAlloc(0, nullptr, &e, &n2);
  ASSERT_NE(c1, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 2);
  const std::string first(reinterpret_cast<char *>(c1->name), c1->name_length);
  const std::string second(reinterpret_cast<char *>(c2->name), c2->name_length);
  ASSERT_EQ(first.size(), 14u);
  EXPECT_EQ(first.substr(0, 9), "SQLCURSOR");
  EXPECT_EQ(std::stoi(second.substr(9)), std::stoi(first.substr(9)) + 1);
  CursorFree(c1);
  EXPECT_EQ(CursorByNumber(1), nullptr);
  EXPECT_EQ(CursorByNumber(2), c2);
  SqlCursor *c3 = CursorAlloc(0, nullptr, &e, &n3);
  EXPECT_EQ(n3, 1) << "the freed number is taken first";
  EXPECT_EQ(CursorByNumber(1), c3);
  EXPECT_EQ(CursorByNumber(0), nullptr);
  // One past the 64 slots of the first table: a number out of range gives null, as 0 does.
  EXPECT_EQ(CursorByNumber(65), nullptr);
}

TEST_F(CursorTable, The65thCursorGrowsTheTableAndTheLastFreedDropsIt) {
  std::vector<SqlCursor *> made;
  int32_t number = 0, error = 0;
  for (int i = 0; i < 64; ++i)
    made.push_back(CursorAlloc(0, nullptr, &error, &number));
  EXPECT_EQ(cursor_table_capacity(), 64);
  made.push_back(CursorAlloc(0, nullptr, &error, &number));
  EXPECT_EQ(number, 65);
  EXPECT_EQ(cursor_table_capacity(), 128);
  EXPECT_EQ(CursorByNumber(65), made.back());
  // These pointers were mostly handed out before the table grew. Growth may move the slots, but
  // the cursors themselves must stay where they are.
  for (SqlCursor *c : made)
    CursorFree(c);
  EXPECT_EQ(cursor_table_capacity(), 0);
  // Freeing null must also work now that there is no table at all.
  CursorFree(nullptr);
  ASSERT_NE(CursorAlloc(0, nullptr, &error, &number), nullptr);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(cursor_table_capacity(), 64) << "a fresh table of 64 slots";
}

// The cursor made directly takes number 1, so those of the Open call get 2, 3 and 4. Only these
// carry SQLCURSOR_OPENED, which is what CursorCloseAll goes by.
TEST_F(CursorTable, CloseAllFreesOnlyCursorsOfTheOpenCall) {
  int32_t number = 0, error = 0;
  SqlCursor *internal = CursorAlloc(0, nullptr, &error, &number);
  int16_t a = 0, b = 0, c = 0;
  ASSERT_EQ(LS_SQOpen(0, 1, "A", &a, &error), 0);
  ASSERT_EQ(LS_SQOpen(0, 1, nullptr, &b, &error), 0);
  ASSERT_EQ(LS_SQOpen(0, 1, "C", &c, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(a, 2);
  // The states are set by hand to stand for an open and a closed cursor; b keeps the state Open
  // gave it. The hook is then expected for a and b but not for c.
  CursorByNumber(a)->state = 'O';
  CursorByNumber(c)->state = 'C';
  EXPECT_TRUE(CursorByNumber(b)->stmt.flags & SQLCURSOR_OPENED);
  // Taken before the close, because the numbers lead nowhere afterwards.
  sqlstmt *a_stmt = &CursorByNumber(a)->stmt, *b_stmt = &CursorByNumber(b)->stmt;
  CursorCloseAll();
  EXPECT_EQ(cursor_table_count(), 1);
  EXPECT_EQ(CursorByNumber(1), internal);
  EXPECT_EQ(g_freed, (std::vector<sqlstmt *>{a_stmt, b_stmt})) << "a closed cursor's statement is not freed";
  // The Open call's list forgot them: Logoff of the session frees nothing more.
  EXPECT_EQ(LS_SQLogoff(0, 1, &error), 0);
  EXPECT_EQ(cursor_table_count(), 1);
}

// Cursors a and b get numbers 1 and 2 in two sessions, and the one made directly gets 3. Close
// refuses the third because no Open call made it, and the logoff of s2 must leave it too, so one
// cursor remains at the end.
TEST_F(CursorTable, CloseAndLogoffFreeOnlyWhatTheSessionOpened) {
  int32_t error = 0;
  int16_t s1 = 0, s2 = 0, a = 0, b = 0;
  LS_SQConnect(0, &s1);
  LS_SQConnect(0, &s2);
  EXPECT_EQ(s2, s1 + 1);
  ASSERT_EQ(LS_SQOpen(0, s1, "A", &a, &error), 0);
  ASSERT_EQ(LS_SQOpen(0, s2, "B", &b, &error), 0);
  int32_t number = 0;
  CursorAlloc(0, nullptr, &error, &number);
  LS_SQClose(0, static_cast<int16_t>(number), &error);
  EXPECT_EQ(error, KQMSG_SQ_CURSOR_NOT_OPENED);
  EXPECT_NE(CursorByNumber(number), nullptr) << "nothing is freed";
  // 40 lies inside the 64 slots, but its slot is empty. That is a different error from a cursor
  // that exists but was not opened.
  LS_SQClose(0, 40, &error);
  EXPECT_EQ(error, KQMSG_SQ_UNKNOWN_CURSOR);
  LS_SQClose(0, a, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(CursorByNumber(a), nullptr);
  LS_SQLogoff(0, s2, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(CursorByNumber(b), nullptr);
  EXPECT_EQ(cursor_table_count(), 1);
  // A name error of the Open call is its error.
  int16_t bad = 0;
  LS_SQOpen(0, s1, "A_B", &bad, &error);
  EXPECT_EQ(error, KQMSG_CURSOR_NAME_CHAR);
  EXPECT_EQ(bad, 0);
}

TEST_F(CursorTable, ErrorMessageReadsTheQueueOldestFirst) {
  char text[16];
  int32_t number = -1, next = -1;
  // An empty queue is not a failure: the call still returns 0, gives SQ_NO_MESSAGE as the number
  // and empties the text.
  ASSERT_EQ(LS_SQErrorMessage(0, 0, 0, text, sizeof text, &number, &next), 0);
  EXPECT_EQ(number, SQ_NO_MESSAGE);
  EXPECT_STREQ(text, "");
  int32_t error = 0;
  int16_t c = 0;
  LS_SQOpen(0, 1, "Q", &c, &error);
  const std::string long_text = "a text longer than the caller's buffer";
  std::string no_more = "no more rows";
  velmora::sqlclient::queue_server_message(CursorByNumber(c), 950251,
                                           STR{12, reinterpret_cast<unsigned char *>(no_more.data())});
  std::string longer = long_text;
  velmora::sqlclient::queue_server_message(CursorByNumber(c), 930120,
                                           STR{static_cast<int32_t>(longer.size()),
                                               reinterpret_cast<unsigned char *>(longer.data())});
  LS_SQErrorMessage(0, c, 0, text, sizeof text, &number, &next);
  EXPECT_EQ(number, 950251);
  EXPECT_STREQ(text, "no more rows");
  // The last argument looks ahead: it gives the number of the message now at the head of the queue
  // without removing it, and 0 when none is left.
  EXPECT_EQ(next, 930120);
  LS_SQErrorMessage(0, c, 0, text, sizeof text, &number, &next);
  EXPECT_EQ(number, 930120);
  // 16 bytes hold 15 characters and the terminator, so the text becomes "a text longer t". The
  // rest is lost, since the next read finds the queue empty.
  EXPECT_EQ(std::string(text), long_text.substr(0, sizeof text - 1)) << "cut to the buffer";
  EXPECT_EQ(next, 0);
  LS_SQErrorMessage(0, c, 0, text, sizeof text, &number, &next);
  EXPECT_EQ(number, SQ_NO_MESSAGE) << "the queue is empty again";
  // An unknown cursor's failure lands on the session's queue.
  LS_SQClose(0, 77, &error);
  LS_SQErrorMessage(0, 0, 0, text, sizeof text, &number, &next);
  EXPECT_EQ(number, KQMSG_SQ_UNKNOWN_CURSOR);
}

} // namespace
