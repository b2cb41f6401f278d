// The BASIC message-queue functions over the stand-in helper: connect and
// the one-connection rule, a message put and got back with its descriptor
// (ids as base64), a descriptor passed back unchanged, a failed get, a
// non-numeric buffer length, and the object descriptor's attributes.
#include "ext_support.h"

#include "fake_helper.h"
#include "test_home.h"
#include "velmora/messaging.h"
#include "velmora/protolog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora::test;

namespace velmora {
void kqhome_forget();
}

namespace {

const std::string FM(1, '\xFE');

// The attributes of a returned descriptor.
std::vector<std::string> attrs(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0, mark;
  while ((mark = s.find('\xFE', start)) != std::string::npos) {
    out.push_back(s.substr(start, mark - start));
    start = mark + 1;
  }
  return out;
}

class ExtZq : public ExtTest {
protected:
  TestHome home;
  FakeHelper zqi{home.home(), "q7zqi"};
  void SetUp() override {
    ExtTest::SetUp();
    velmora::kqhome_forget();
    // Program names of their own per test: loaded programs stay known by name.
    static int tests = 0;
    serial_ = 100 * ++tests;
  }
  void TearDown() override {
    zqi_close();
    U_setLogHook(nullptr);
    ExtTest::TearDown();
  }
  // ZQCONN into v[1..3]: the value.
  int connect(Vars &v) {
    v.set(0, "QM1");
    return value(OP_ZQCONN, {v[0], v[1], v[2], v[3]});
  }
};

TEST_F(ExtZq, ConnectAndASecondConnect) {
  zqi.script("status 0\nread 36\nreply 60 48=7\n");
  Vars v(4);
  EXPECT_EQ(connect(v), 0);
  EXPECT_EQ(v.text(1), "i7");
  EXPECT_EQ(zqi.word(28), ZQI_CONN);
  EXPECT_EQ(zqi.received().substr(36, 4), std::string("QM1\0", 4));
  EXPECT_EQ(connect(v), HELPER_CONNECTED);
  EXPECT_EQ(v.text(1), "i-1");
  EXPECT_EQ(v.text(2), "i0");
  EXPECT_EQ(v.text(3), "i0");
  EXPECT_EQ(zqi.received().size(), 96u);
}

TEST_F(ExtZq, PutThenGetRoundTripsMessageAndDescriptor) {
  // The put's answer gives the message a 24-byte id ("AAAA" + 20 zero bytes
  // stand for it: the int32 0x41414141); the get answers with the same
  // descriptor the engine sent and the 5 message bytes.
  zqi.script("status 0\nread 36\nreply 60 48=7\n"
             "read 36\nreply 536 +5 56=1094795585 80=-2\n"
             "read 36\nreply 492 476=5 488=5\nbytes hello\n"
             "read 36\nreply 492 480=2 484=2033\n");
  Vars v(12);
  ASSERT_EQ(connect(v), 0);
  v.set(4, 3);                                   // Hobj
  v.set(5, "MD  " + FM + "2" + FM + FM + "8");   // MsgDesc: id, version, report, type
  v.set(6, "PMO " + FM + "1");                   // PutMsgOpts
  v.set(7, "hello");
  EXPECT_EQ(value(OP_ZQPUT, {v[1], v[4], v[5], v[5], v[6], v[6], v[7], v[2], v[3]}), 0);
  const std::string put = zqi.received().substr(96);
  EXPECT_EQ(put.substr(36 + 8, 4), "MD  ");
  EXPECT_EQ(put.substr(36 + 536, 5), "hello");
  auto md = attrs(v.text(5));
  ASSERT_EQ(md.size(), 29u);
  EXPECT_EQ(md[0], "MD  ");
  EXPECT_EQ(md[1], "2");
  EXPECT_EQ(md[3], "8");
  EXPECT_EQ(md[11], "QUFBQQAAAAAAAAAAAAAAAAAAAAAAAAAA"); // message id as base64
  EXPECT_EQ(md[12], "/v///wAAAAAAAAAAAAAAAAAAAAAAAAAA"); // correlation id
  EXPECT_EQ(md[8], std::string(8, '\0'));
  ASSERT_EQ(attrs(v.text(6)).size(), 16u);

  // The descriptor passed back unchanged keeps its ids.
  v.set(8, "GMO " + FM + "1" + FM + FM + FM + FM + FM + FM + FM + "65");
  v.set(9, "100");
  EXPECT_EQ(value(OP_ZQGET, {v[1], v[4], v[5], v[5], v[8], v[8], v[9], v[10], v[11], v[2], v[3]}), 0);
  const std::string get = zqi.received().substr(96 + 36 + 536 + 5);
  EXPECT_EQ(get.substr(36 + 8 + 48, 4), "AAAA");
  EXPECT_EQ(get.substr(36 + 372 + 76, 1), "A"); // group status from its code
  EXPECT_EQ(v.text(10), "hello");
  EXPECT_EQ(v.text(11), "i5");
  EXPECT_EQ(attrs(v.text(5))[11], "QUFBQQAAAAAAAAAAAAAAAAAAAAAAAAAA");
  auto gmo = attrs(v.text(8));
  ASSERT_EQ(gmo.size(), 14u);
  EXPECT_EQ(gmo[8], "A");

  // A failed get: descriptors empty, Msg unchanged, codes from the answer.
  EXPECT_EQ(value(OP_ZQGET, {v[1], v[4], v[5], v[5], v[8], v[8], v[9], v[10], v[11], v[2], v[3]}), 2);
  EXPECT_EQ(v.text(5), "");
  EXPECT_EQ(v.text(8), "");
  EXPECT_EQ(v.text(10), "hello");
  EXPECT_EQ(v.text(2), "i2");
  EXPECT_EQ(v.text(3), "i2033");
}

TEST_F(ExtZq, NonNumericBufferLengthWarnsAndAsksForNothing) {
  zqi.script("status 0\nread 36\nreply 60 48=7\nread 36\nreply 492 480=2 484=2033\n");
  Vars v(12);
  ASSERT_EQ(connect(v), 0);
  v.set(4, 3);
  v.set(5, "");
  v.set(8, "");
  v.set(9, "lots");
  warned.clear();
  EXPECT_EQ(value(OP_ZQGET, {v[1], v[4], v[5], v[5], v[8], v[8], v[9], v[10], v[11], v[2], v[3]}), 2);
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0].msgno, 40025);
  EXPECT_EQ(zqi.word(96 + 36 + 472), 0);
}

TEST_F(ExtZq, OpenSendsTheObjectDescriptorAttributes) {
  zqi.script("status 0\nread 36\nreply 60 48=7\nread 36\nreply 356 344=9\n");
  Vars v(8);
  ASSERT_EQ(connect(v), 0);
  v.set(4, "OD  " + FM + "1" + FM + "1" + FM + "QUEUE.A" + FM + FM); // six attributes, the 6th empty
  v.set(5, 16);
  EXPECT_EQ(value(OP_ZQOPEN, {v[1], v[4], v[4], v[5], v[6], v[2], v[3]}), 0);
  const std::string open = zqi.received().substr(96 + 36);
  EXPECT_EQ(open.substr(4 + 12, 8), std::string("QUEUE.A\0", 8));
  EXPECT_EQ(open.substr(4 + 108, 48), std::string(48, '\0'));
  EXPECT_EQ(zqi.word(96 + 36 + 340), 16);
  EXPECT_EQ(v.text(6), "i9");
  auto od = attrs(v.text(4));
  ASSERT_EQ(od.size(), 18u);
  EXPECT_EQ(od[13], "");
  EXPECT_EQ(od[3], "QUEUE.A" + std::string(41, '\0'));
}

TEST_F(ExtZq, PutOneSendsItsThreeDescriptorsAndRebuildsThem) {
  zqi.script("status 0\nread 36\nreply 60 48=7\nread 36\nreply 868 +5\nread 36\nreply 868 +2 860=2 864=2085\n");
  Vars v(10);
  ASSERT_EQ(connect(v), 0);
  const std::string sixty(60, 'Q');
  v.set(4, "OD  " + FM + "1" + FM + "12abc" + FM + sixty);     // ObjDesc: type "12abc", a 60-character name
  v.set(5, "MD  " + FM + "2" + FM + FM + "-5");                // MsgDesc: report empty, type -5
  v.set(6, "PMO " + FM + "1");
  v.set(7, "hello");
  EXPECT_EQ(value(OP_ZQPUT1, {v[1], v[4], v[4], v[5], v[5], v[6], v[6], v[7], v[2], v[3]}), 0);
  const std::string put = zqi.received().substr(96 + 36);
  EXPECT_EQ(put.substr(4, 4), "OD  ");
  EXPECT_EQ(zqi.word(96 + 36 + 4 + 8), 12);                   // object type
  EXPECT_EQ(put.substr(4 + 12, 48), std::string(48, 'Q'));      // cut to its width
  EXPECT_EQ(put.substr(340, 4), "MD  ");
  EXPECT_EQ(zqi.word(96 + 36 + 340 + 8), 0);                  // report options
  EXPECT_EQ(zqi.word(96 + 36 + 340 + 12), -5);                // message type
  EXPECT_EQ(put.substr(704, 4), "PMO ");
  EXPECT_EQ(zqi.word(96 + 36 + 856), 5);
  EXPECT_EQ(put.substr(868, 5), "hello");
  const auto md = attrs(v.text(5));
  ASSERT_EQ(md.size(), 29u);
  EXPECT_EQ(md[11].size(), 32u); // the message id as base64
  const auto od = attrs(v.text(4));
  ASSERT_EQ(od.size(), 18u);
  EXPECT_EQ(od[13], "");
  EXPECT_EQ(od[14], "");
  EXPECT_EQ(attrs(v.text(6)).size(), 16u);
  // The library fails it: the three descriptors are emptied.
  v.set(7, "hi");
  EXPECT_EQ(value(OP_ZQPUT1, {v[1], v[4], v[4], v[5], v[5], v[6], v[6], v[7], v[2], v[3]}), 2);
  EXPECT_EQ(v.text(4), "");
  EXPECT_EQ(v.text(5), "");
  EXPECT_EQ(v.text(6), "");
  EXPECT_EQ(v.text(3), "i2085");
}

TEST_F(ExtZq, InquireJoinsItsAttributesAndRefusesABadSelector) {
  zqi.script("status 0\nread 36\nreply 60 48=7\nread 36\nreply 28 +8\nint 3\nbytes " + std::string(48, 'N') + "\n");
  Vars v(8);
  ASSERT_EQ(connect(v), 0);
  v.set(4, 3);
  v.set(5, "2016" + FM + " 13");
  EXPECT_EQ(value(OP_ZQINQ, {v[1], v[4], v[5], v[6], v[2], v[3]}), 0);
  const size_t at = 96;
  EXPECT_EQ(zqi.word(at + 36 + 8), 2);  // selectors
  EXPECT_EQ(zqi.word(at + 36 + 12), 1); // integer attributes
  EXPECT_EQ(zqi.word(at + 36 + 16), 48);
  EXPECT_EQ(zqi.word(at + 36 + 28), 2016);
  EXPECT_EQ(zqi.word(at + 36 + 32), 13);
  EXPECT_EQ(v.text(6), std::string(48, 'N') + FM + "3");
  // Selectors without a length or outside the ranges: 2, 2067, nothing sent.
  const size_t sent = zqi.received().size();
  for (const char *bad : {"2020", "0", "4001"}) {
    v.set(5, std::string("13") + FM + bad);
    EXPECT_EQ(value(OP_ZQINQ, {v[1], v[4], v[5], v[6], v[2], v[3]}), 0) << bad;
    EXPECT_EQ(v.text(2), "i2");
    EXPECT_EQ(v.text(3), "i2067");
    EXPECT_EQ(v.text(6), "");
  }
  EXPECT_EQ(zqi.received().size(), sent);
}

} // namespace
