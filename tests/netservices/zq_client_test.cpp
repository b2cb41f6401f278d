// The message-queue client against the stand-in helper: the bytes of each
// request (header and block), the answers read back into the caller's
// outputs and descriptors, and the one-connection rule.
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

struct ZqClientTest : ::testing::Test {
  TestHome home;
  FakeHelper zqi{home.home(), "q7zqi"};
  ZqClientTest() { velmora::kqhome_forget(); }
  ~ZqClientTest() override {
    zqi_close();
    U_setLogHook(nullptr);
  }
  // Connects through a helper that then follows more.
  void connect(const std::string &more) {
    zqi.script("status 0\nread 36\nreply 60 48=7\n" + more);
    int32_t hconn = 0;
    ASSERT_EQ(Q7_ZQCONN("QM1", 3, &hconn, nullptr, nullptr), 0);
    ASSERT_EQ(hconn, 7);
  }
};

TEST_F(ZqClientTest, ConnectSendsHeaderAndBlockAndASecondConnectGets115) {
  zqi.script("status 0\nread 36\nreply 60 48=7 52=0 56=0\nread 36\nreply 12 4=0 8=0\n");
  const std::string name(60, 'Q');
  int32_t hconn = 0, comp = 9, reason = 9;
  ASSERT_EQ(Q7_ZQCONN(name.c_str(), 60, &hconn, &comp, &reason), 0);
  EXPECT_EQ(hconn, 7);
  EXPECT_EQ(comp, 0);
  const std::string got = zqi.received();
  ASSERT_EQ(got.size(), 96u);
  const int32_t header[9] = {1, 0, 0, 0, 0, 0, 0, ZQI_CONN, 0};
  EXPECT_EQ(std::memcmp(got.data(), header, 36), 0);
  EXPECT_EQ(got.substr(36, 48), name.substr(0, 48)); // 48 bytes, no NUL
  EXPECT_EQ(zqi.word(36 + 48), 0);

  int32_t second = 0;
  comp = reason = 9;
  EXPECT_EQ(Q7_ZQCONN("QM1", 3, &second, &comp, &reason), HELPER_CONNECTED);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(comp, 0);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(zqi.received().size(), 96u);

  // Disconnect carries the end flag; the helper's pipes are closed after.
  EXPECT_EQ(Q7_ZQDISC(&hconn, &comp, &reason), 0);
  EXPECT_EQ(zqi.word(96 + 8), 1);
  EXPECT_EQ(zqi.word(96 + 28), ZQI_DISC);
  EXPECT_EQ(zqi.word(96 + 36), 7);
  EXPECT_FALSE(zqi.alive());
}

TEST_F(ZqClientTest, CallBeforeConnectGives105AndStartsNothing) {
  zqi.script("status 0\n");
  int32_t hobj = 3, comp = 9, reason = 9, h = 5;
  EXPECT_EQ(Q7_ZQCLOSE(1, &hobj, 0, &comp, &reason), HELPER_SEND_FAILED);
  EXPECT_EQ(hobj, 3);
  EXPECT_EQ(comp, 0);
  EXPECT_EQ(reason, 0);
  ObjDesc od{};
  EXPECT_EQ(Q7_ZQOPEN(1, &od, 0, &h, &comp, &reason), HELPER_SEND_FAILED);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(zqi.pid(), 0);
}

TEST_F(ZqClientTest, FailedConnectEndsTheHelperAndTheNextStartsANewOne) {
  zqi.script("status 0\nread 36\nreply 60 48=-1 52=1 56=2035\n");
  int32_t hconn = 0, comp = 0, reason = 0;
  EXPECT_EQ(Q7_ZQCONN("QM1", 3, &hconn, &comp, &reason), 1);
  EXPECT_EQ(comp, 1);
  EXPECT_EQ(reason, 2035);
  EXPECT_FALSE(zqi.alive());
  connect("");
}

TEST_F(ZqClientTest, PutAndGetCarryDescriptorsAndMessageBytes) {
  // Put: block then the message bytes; the answer's MsgDesc comes back
  // with a message id. Get: the answer announces 5 bytes that follow.
  connect("read 36\nreply 536 +5 56=1234 528=0 532=0\n"
          "read 36\nreply 492 476=5 480=0 488=5\nbytes hello\n"
          "read 36\nreply 492 476=0 480=2 484=2033 488=0\n");
  MsgDesc md{};
  std::memcpy(md.StrucId, "MD  ", 4);
  std::memcpy(md.Format, "MQSTR   ", 8);
  PutMsgOpts pmo{};
  pmo.PutMsgRecPtr = 99; // address fields never travel
  int32_t comp = 9, reason = 9;
  EXPECT_EQ(Q7_ZQPUT(7, 3, &md, &pmo, 5, "hello", &comp, &reason), 0);
  const std::string got = zqi.received();
  const size_t put = 96;
  EXPECT_EQ(zqi.word(put + 28), ZQI_PUT);
  EXPECT_EQ(zqi.word(put + 36), 7);
  EXPECT_EQ(zqi.word(put + 40), 3);
  EXPECT_EQ(got.substr(put + 36 + 8, 4), "MD  ");
  EXPECT_EQ(zqi.word(put + 36 + 372 + 144), 0);
  EXPECT_EQ(zqi.word(put + 36 + 524), 5);
  EXPECT_EQ(got.substr(put + 36 + 536, 5), "hello");
  int32_t id = 0;
  std::memcpy(&id, md.MsgId, 4);
  EXPECT_EQ(id, 1234);

  GetMsgOpts gmo{};
  char *message = nullptr;
  int32_t length = 0, data_length = 0;
  EXPECT_EQ(Q7_ZQGET(7, 3, &md, &gmo, 100, &message, &length, &data_length, &comp, &reason), 0);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(message, static_cast<size_t>(length)), "hello");
  EXPECT_EQ(data_length, 5);
  KQfree(message);
  const size_t get = put + 36 + 536 + 5;
  EXPECT_EQ(zqi.word(get + 28), ZQI_GET);
  EXPECT_EQ(zqi.word(get + 36 + 472), 100);
  std::memcpy(&id, md.MsgId, 4);
  EXPECT_EQ(id, 1234); // the descriptor passed back keeps its ids

  // A failed get: no bytes follow, the message is empty.
  EXPECT_EQ(Q7_ZQGET(7, 3, &md, &gmo, 100, &message, &length, &data_length, &comp, &reason), 2);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(reason, 2033);
}

TEST_F(ZqClientTest, InquireSendsSelectorsAndReadsAttributes) {
  connect("read 36\nread 28\nread 8\nint 7\nint 3\nint 2\nint 2\nint 4\nint 0\nint 0\n"
          "int 40\nint 41\nbytes ABCD\n"
          "read 36\nreply 28 20=2 24=2038\n");
  const int32_t selectors[2] = {20, 3};
  int32_t ints[2] = {}, comp = 9, reason = 9;
  char chars[4] = {};
  EXPECT_EQ(Q7_ZQINQ(7, 3, 2, selectors, 2, ints, 4, chars, &comp, &reason), 0);
  EXPECT_EQ(zqi.word(96 + 28), ZQI_INQ);
  EXPECT_EQ(zqi.word(96 + 36 + 8), 2);
  EXPECT_EQ(zqi.word(96 + 36 + 28), 20);
  EXPECT_EQ(zqi.word(96 + 36 + 32), 3);
  EXPECT_EQ(ints[0], 40);
  EXPECT_EQ(ints[1], 41);
  EXPECT_EQ(std::string(chars, 4), "ABCD");
  // CompCode 2: nothing is read after the block.
  EXPECT_EQ(Q7_ZQINQ(7, 3, 0, nullptr, 2, ints, 4, chars, &comp, &reason), 2);
  EXPECT_EQ(reason, 2038);
}

} // namespace
