// The application-messaging client against the stand-in helper: the header
// words and the names' offsets of each call, the one-session rule, the
// receive's buffer size and message bytes, and the release of a session
// record by its last holder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_helper.h"
#include "test_home.h"
#include "velmora/kqstr.h"
#include "velmora/messaging.h"
#include "velmora/protolog.h"

namespace velmora {
void kqhome_forget();
}

namespace {

using velmora::test::FakeHelper;
using velmora::test::TestHome;

STR text(const char *s) {
  return STR{static_cast<int32_t>(std::strlen(s)), reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
}

// A 52-byte reply as script lines.
std::string reply(int32_t bytes, int32_t session, int32_t data_length, int32_t comp, int32_t reason) {
  std::string s = "int " + std::to_string(bytes) + "\n";
  for (int i = 0; i < 8; ++i)
    s += "int -1\n";
  for (int32_t w : {session, data_length, comp, reason})
    s += "int " + std::to_string(w) + "\n";
  return s;
}

struct YmxClientTest : ::testing::Test {
  TestHome home;
  FakeHelper ymx{home.home(), "q7ymxproxy"};
  YmxClientTest() { velmora::kqhome_forget(); }
  ~YmxClientTest() override {
    ymx_close();
    U_setLogHook(nullptr);
  }
  void initialize(const std::string &more) {
    ymx.script("status 0\nread 108\nread 8\n" + reply(0, 9, 0, 0, 0) + more);
    int32_t session = 0, reason = -1;
    ASSERT_EQ(Q7_ymInitialize(text("APP"), text("POL"), &session, &reason), 0);
    ASSERT_EQ(session, 9);
    ASSERT_EQ(reason, 0);
  }
};

TEST_F(YmxClientTest, InitializeHeaderAndNamesAndASecondInitializeGets115) {
  initialize("");
  const std::string got = ymx.received();
  ASSERT_EQ(got.size(), 116u);
  // Words 7 code, 9 length, 11 and 13 the two names' offsets, the other
  // string slots -1, the session 0.
  EXPECT_EQ(ymx.word(28), YMX_INITIALIZE);
  EXPECT_EQ(ymx.word(36), 8);
  EXPECT_EQ(ymx.word(44), 0);
  EXPECT_EQ(ymx.word(52), 4);
  for (size_t off : {40, 48, 56, 60, 64, 68, 72, 76, 80, 84, 88})
    EXPECT_EQ(ymx.word(off), -1) << off;
  EXPECT_EQ(ymx.word(92), 0);
  EXPECT_EQ(got.substr(108), std::string("APP\0POL\0", 8));
  int32_t session = -1, reason = -1;
  EXPECT_EQ(Q7_ymInitialize(text("APP"), text(""), &session, &reason), HELPER_CONNECTED);
  EXPECT_EQ(session, 0);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(ymx.received().size(), 116u);
}

TEST_F(YmxClientTest, SendPutsTheMessageAfterTheNames) {
  initialize("read 108\nread 10\n" + reply(0, 0, 0, 1, 7));
  int32_t reason = 0;
  EXPECT_EQ(Q7_ymSendRequest(9, text("S"), text(""), text("R"), text("hello"), text(""), &reason), 1);
  EXPECT_EQ(reason, 7);
  const size_t at = 116;
  EXPECT_EQ(ymx.word(at + 28), YMX_SEND_REQUEST);
  EXPECT_EQ(ymx.word(at + 36), 11); // "S\0" "\0" "R\0" "\0" and 5 bytes
  EXPECT_EQ(ymx.word(at + 80), 0);  // sender
  EXPECT_EQ(ymx.word(at + 52), 2);  // policy
  EXPECT_EQ(ymx.word(at + 88), 3);  // responder
  EXPECT_EQ(ymx.word(at + 84), 5);  // send-message name
  EXPECT_EQ(ymx.word(at + 72), 6);  // the message
  EXPECT_EQ(ymx.word(at + 92), 9);
}

TEST_F(YmxClientTest, ReceiveAsksForItsBufferAndReadsTheMessage) {
  initialize("read 108\nread 4\n" + reply(5, 0, 5, 0, 0) + "bytes hello\n" + "read 108\nread 4\n" +
             reply(5, 0, 5, 2, 29));
  int32_t data_length = 0, reason = -1, message_length = 0;
  char *message = nullptr;
  EXPECT_EQ(Q7_ymReceiveMsg(9, text(""), text(""), text(""), 0, &data_length, &message, &message_length, text(""),
                            &reason, 3),
            0);
  EXPECT_EQ(ymx.word(116 + 100), YMX_RECEIVE_DEFAULT_BUFFER); // options 3 and no length
  EXPECT_EQ(ymx.word(116 + 104), 3);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(message, static_cast<size_t>(message_length)), "hello");
  EXPECT_EQ(data_length, 5);
  KQfree(message);
  // A failed receive reads no bytes, whatever the reply announces.
  EXPECT_EQ(Q7_ymReceiveMsg(9, text(""), text(""), text(""), 100, &data_length, &message, &message_length,
                            text(""), &reason, 0),
            2);
  EXPECT_EQ(ymx.word(116 + 112 + 100), 100);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(reason, 29);
}

TEST_F(YmxClientTest, SessionRecordEndsWithItsLastHolder) {
  // A record with session 0 is freed without contacting any helper.
  ymx_release(zqs_new(0, "", 0));
  EXPECT_EQ(ymx.pid(), 0);
  initialize("read 108\nread 4\n" + reply(0, 0, 0, 0, 0));
  ZqsHandle *z = zqs_new(9, "POL", 3);
  ASSERT_NE(z, nullptr);
  ++z->holders; // a copied value
  ymx_release(z);
  EXPECT_EQ(ymx.received().size(), 116u); // the other holder keeps it
  ymx_release(z);
  EXPECT_EQ(ymx.word(116 + 28), YMX_TERMINATE);
  EXPECT_EQ(ymx.word(116 + 8), 1); // the end flag
  EXPECT_EQ(ymx.word(116 + 92), 9);
  EXPECT_EQ(ymx.received().substr(116 + 108), std::string("POL\0", 4));
}

} // namespace
