// The messaging helpers q7zqi and q7ymxproxy driven over their pipes as the
// engine drives them, with the stand-in libraries behind them: the start
// status, each request's block layout and the data that follows it, the
// log-file hand-over, the ends of a helper (an end request, an unknown
// code, the parent gone, "-version"), the library bound on first use (117
// while it is absent), the application-messaging receive retry and the
// receive cut to its buffer under a policy that accepts truncated messages.
#include "helper_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "velmora/messaging.h"

using namespace velmora::test;

namespace {

const std::string kBuild = VELMORA_BUILD_DIR;
const std::string kZqi = kBuild + "/helpers/q7zqi";
const std::string kYmx = kBuild + "/helpers/q7ymxproxy";

// The queues of each test in a folder of its own.
class Helpers : public ::testing::Test {
protected:
  TempDir dir;
  void SetUp() override { setenv("VELMORA_QUEUE_DIR", (dir.str() + "/queues").c_str(), 1); }
  void TearDown() override { unsetenv("VELMORA_QUEUE_DIR"); }
};

// A q7zqi request header (log words 0, no name).
std::vector<int32_t> zqi_header(int32_t code, int32_t end = 0) {
  return {1, 0, end, 0, 0, 0, 0, code, 0};
}

void expect_start_status(HelperProcess &h) {
  const std::string s = h.recv(8);
  ASSERT_EQ(s.size(), 8u);
  int32_t w[2];
  std::memcpy(w, s.data(), 8);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[1], 1);
}

int32_t connect(HelperProcess &h, const char *manager, int32_t *comp = nullptr) {
  h.send_words(zqi_header(ZQI_CONN));
  zqi_conn_block b{};
  std::strncpy(b.QMName, manager, sizeof b.QMName);
  h.send_block(b);
  const auto r = h.recv_block<zqi_conn_block>();
  if (comp) *comp = r.CompCode;
  return r.Hconn;
}

int32_t open_queue(HelperProcess &h, int32_t hconn, const char *queue) {
  h.send_words(zqi_header(ZQI_OPEN));
  zqi_open_block b{};
  b.Hconn = hconn;
  std::strncpy(b.od.ObjectName, queue, sizeof b.od.ObjectName);
  h.send_block(b);
  const auto r = h.recv_block<zqi_open_block>();
  EXPECT_EQ(r.CompCode, 0);
  EXPECT_EQ(std::string(r.od.ResolvedQName, 7), "QUEUE.A");
  return r.Hobj;
}

TEST_F(Helpers, MessageQueueRequestsAndTheirBlocks) {
  HelperProcess h(kZqi);
  expect_start_status(h);
  const int32_t hconn = connect(h, "QM1");
  ASSERT_GT(hconn, 0);
  const int32_t hobj = open_queue(h, hconn, "QUEUE.A");

  // Put-one: the 868-byte block comes back whole, the library's message id
  // in its descriptor.
  h.send_words(zqi_header(ZQI_PUT1));
  zqi_put1_block put{};
  put.Hconn = hconn;
  std::strncpy(put.od.ObjectName, "QUEUE.A", sizeof put.od.ObjectName);
  std::memcpy(put.md.StrucId, "MD  ", 4);
  put.BufferLength = 5;
  h.send_block(put);
  h.send("hello", 5);
  const std::string reply = h.recv(868);
  ASSERT_EQ(reply.size(), 868u);
  zqi_put1_block answered{};
  std::memcpy(&answered, reply.data(), sizeof answered);
  EXPECT_EQ(answered.CompCode, 0);
  EXPECT_EQ(std::string(answered.md.StrucId, 4), "MD  ");
  EXPECT_NE(std::string(reinterpret_cast<char *>(answered.md.MsgId), 24), std::string(24, '\0'));

  // Inquire 2016 and 13: the 28-byte block, one int32, 48 bytes.
  h.send_words(zqi_header(ZQI_INQ));
  zqi_inq_block inq{hconn, hobj, 2, 1, 48, 0, 0};
  h.send_block(inq);
  h.send_words({2016, 13});
  const auto inq_reply = h.recv_block<zqi_inq_block>();
  EXPECT_EQ(inq_reply.CompCode, 0);
  EXPECT_EQ(h.recv_word(), 1); // the one open handle
  EXPECT_EQ(h.recv(48), "QUEUE.A" + std::string(41, ' '));

  // Get: the block with the returned-data length, then the bytes; a second
  // get finds nothing (2, 2033) and sends the block alone.
  for (int round = 0; round < 2; ++round) {
    h.send_words(zqi_header(ZQI_GET));
    zqi_get_block get{};
    get.Hconn = hconn;
    get.Hobj = hobj;
    get.BufferLength = 100;
    h.send_block(get);
    const auto got = h.recv_block<zqi_get_block>();
    if (round == 0) {
      EXPECT_EQ(got.CompCode, 0);
      EXPECT_EQ(got.DataLength, 5);
      ASSERT_EQ(got.ReturnedBytes, 5);
      EXPECT_EQ(h.recv(5), "hello");
      EXPECT_EQ(std::memcmp(got.md.MsgId, answered.md.MsgId, 24), 0);
    } else {
      EXPECT_EQ(got.CompCode, 2);
      EXPECT_EQ(got.Reason, 2033);
      EXPECT_EQ(got.ReturnedBytes, 0);
    }
  }

  // A disconnect with the end flag is answered, then the helper ends (0).
  h.send_words(zqi_header(ZQI_DISC, 1));
  zqi_disc_block disc{hconn, 0, 0};
  h.send_block(disc);
  EXPECT_EQ(h.recv_block<zqi_disc_block>().CompCode, 0);
  EXPECT_EQ(h.recv(1), "");
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(Helpers, LogHandOverOpensTheFileAndTheNextHeaderIsTheRequest) {
  HelperProcess h(kZqi);
  expect_start_status(h);
  const std::string log = dir.str() + "/helper.log";
  h.send_words({1, 0, 0, 0, 1, 1, 1, ZQI_CONN, static_cast<int32_t>(log.size() + 1)});
  h.send(log.c_str(), log.size() + 1);
  expect_start_status(h); // the hand-over's acknowledgement
  int32_t comp = -1;
  EXPECT_GT(connect(h, "QM1", &comp), 0);
  EXPECT_EQ(comp, 0);
  const std::string text = TempDir::read(log);
  EXPECT_NE(text.find("Function is Q7ZQI_ZQCONN..."), std::string::npos) << text;
  EXPECT_NE(text.find("[ q7zqi "), std::string::npos);
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 1); // the parent gone while a header was awaited
  EXPECT_NE(TempDir::read(log).find("Error reading input-params header from parent Q7 process; exiting"),
            std::string::npos);
}

TEST_F(Helpers, LibraryBoundOnFirstUseOnceItIsThere) {
  // A copy of the helper in a folder with no library beside it (the
  // library folder is there, empty: a folder missing at the first look is
  // not looked in again by the loader).
  const std::string bin = dir.str() + "/inst/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir.str() + "/inst/standins");
  std::filesystem::copy_file(kZqi, bin + "/q7zqi");
  HelperProcess h(bin + "/q7zqi");
  expect_start_status(h);
  h.send_words(zqi_header(ZQI_CONN));
  zqi_conn_block b{};
  h.send_block(b);
  auto r = h.recv_block<zqi_conn_block>();
  EXPECT_EQ(r.CompCode, 117);
  EXPECT_EQ(r.Reason, 0);
  // The library arrives beside it: the next request binds and succeeds.
  std::filesystem::create_symlink(kBuild + "/standins/libzqic32.so", dir.str() + "/inst/standins/libzqic32.so");
  h.send_words(zqi_header(ZQI_CONN));
  h.send_block(b);
  r = h.recv_block<zqi_conn_block>();
  EXPECT_EQ(r.CompCode, 0);
  EXPECT_GT(r.Hconn, 0);
}

TEST_F(Helpers, HelperEnds) {
  {
    HelperProcess h(kZqi); // an unknown request code
    expect_start_status(h);
    h.send_words(zqi_header(104));
    EXPECT_EQ(h.wait_exit(), 0);
  }
  {
    HelperProcess h(kZqi); // a disconnect without the end flag keeps it
    expect_start_status(h);
    h.send_words(zqi_header(ZQI_DISC));
    zqi_disc_block disc{5, 0, 0};
    h.send_block(disc);
    EXPECT_EQ(h.recv_block<zqi_disc_block>().CompCode, 2); // no such connection
    h.send_words(zqi_header(106));
    EXPECT_EQ(h.wait_exit(), 0);
  }
  {
    HelperProcess h(kZqi, {"-x", "-version"}); // the version, no start status
    const std::string out = h.recv(4096);
    EXPECT_NE(out.find("Velmora - Version "), std::string::npos) << out;
    EXPECT_NE(out.find("  Build "), std::string::npos);
    EXPECT_EQ(h.wait_exit(), 0);
  }
}

// The application-messaging helper's requests: header, parameter block.
struct YmxRequest {
  std::vector<int32_t> header = std::vector<int32_t>(27, 0);
  std::string block;
  explicit YmxRequest(int32_t code, int32_t session = 0) {
    header[0] = 1;
    header[7] = code;
    for (int i = 10; i <= 22; ++i)
      header[static_cast<size_t>(i)] = -1;
    header[23] = session;
  }
  YmxRequest &name(int word, const std::string &text) {
    header[static_cast<size_t>(word)] = static_cast<int32_t>(block.size());
    block += text;
    block += '\0';
    return *this;
  }
  YmxRequest &data(const std::string &bytes) {
    header[18] = static_cast<int32_t>(block.size());
    block += bytes;
    return *this;
  }
  void send(HelperProcess &h) {
    header[9] = static_cast<int32_t>(block.size());
    h.send_words(header);
    h.send(block.data(), block.size());
  }
};

ymx_reply receive(HelperProcess &h, int32_t session, int32_t length, int32_t options,
                  const std::string &policy = "") {
  YmxRequest r(YMX_RECEIVE_MESSAGE, session);
  r.name(14, "").name(13, policy).name(15, "").name(19, "");
  r.header[25] = length;
  r.header[26] = options;
  r.send(h);
  return h.recv_block<ymx_reply>();
}

TEST_F(Helpers, ApplicationMessagingRepliesAndTheReceiveRetry) {
  HelperProcess h(kYmx);
  expect_start_status(h);
  YmxRequest init(YMX_INITIALIZE);
  init.name(11, "APP").name(13, ""); // an empty policy: no policy
  init.send(h);
  const auto r = h.recv_block<ymx_reply>();
  EXPECT_EQ(r.comp_code, 0);
  ASSERT_GT(r.session, 0);
  EXPECT_EQ(r.message_bytes, 0);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(r.unused[i], -1) << i;
  const int32_t session = r.session;

  const std::string big(100 * 1024, 'x');
  for (const std::string &message : {big, std::string(50, 'y')}) {
    YmxRequest send(YMX_SEND_MESSAGE, session);
    send.name(20, "").name(13, "").name(21, "").data(message);
    send.send(h);
    const auto s = h.recv_block<ymx_reply>();
    EXPECT_EQ(s.comp_code, 0);
    EXPECT_EQ(s.session, 0);
  }

  // Options 3 with a small buffer: retried with the reported length, the
  // whole message follows the reply.
  auto got = receive(h, session, 10, 3);
  EXPECT_EQ(got.comp_code, 0);
  EXPECT_EQ(got.unused[5], 0);
  EXPECT_EQ(got.data_length, static_cast<int32_t>(big.size()));
  ASSERT_EQ(got.message_bytes, static_cast<int32_t>(big.size()));
  EXPECT_EQ(h.recv(big.size()), big);
  // Options 0 and the buffer too small: 2, 29, a count no larger than the
  // buffer and no data after the reply (the next reply follows at once);
  // options 1: the length only.
  got = receive(h, session, 10, 0);
  EXPECT_EQ(got.comp_code, 2);
  EXPECT_EQ(got.reason, 29);
  EXPECT_LE(got.message_bytes, 10);
  EXPECT_EQ(got.data_length, 50);
  got = receive(h, session, 10, 1);
  EXPECT_EQ(got.comp_code, 0);
  EXPECT_EQ(got.message_bytes, 0);
  EXPECT_EQ(got.data_length, 50);
  got = receive(h, session, 100, 0);
  ASSERT_EQ(got.message_bytes, 50);
  EXPECT_EQ(h.recv(50), std::string(50, 'y'));

  // A policy that accepts truncated messages: the buffer too small gives
  // the warning 1, 71, exactly buffer-length bytes after the reply and the
  // whole length; the message is taken. Options 3 do not retry it.
  std::ofstream(dir.str() + "/queues/DEFAULT/CUT.policy") << "AcceptTruncatedMsg=yes\n";
  std::ofstream(dir.str() + "/queues/DEFAULT/KEEP.policy") << "AcceptTruncatedMsg=no\n";
  std::string message;
  for (int i = 0; i < 30; ++i)
    message += static_cast<char>('a' + i % 26);
  for (const int32_t options : {0, 3}) {
    SCOPED_TRACE(options);
    for (int i = 0; i < 2; ++i) {
      YmxRequest send(YMX_SEND_MESSAGE, session);
      send.name(20, "").name(13, "").name(21, "").data(message);
      send.send(h);
      ASSERT_EQ(h.recv_block<ymx_reply>().comp_code, 0);
    }
    got = receive(h, session, 12, 0, "KEEP");
    EXPECT_EQ(got.comp_code, 2) << "a policy without the attribute refuses";
    EXPECT_EQ(got.reason, 29);
    got = receive(h, session, 12, options, "CUT");
    EXPECT_EQ(got.comp_code, 1);
    EXPECT_EQ(got.reason, 71);
    EXPECT_EQ(got.data_length, 30);
    ASSERT_EQ(got.message_bytes, 12);
    EXPECT_EQ(h.recv(12), message.substr(0, 12));
    got = receive(h, session, 100, 0, "CUT");
    EXPECT_EQ(got.comp_code, 0) << "the cut message is gone; the next one comes whole";
    ASSERT_EQ(got.message_bytes, 30);
    EXPECT_EQ(h.recv(30), message);
  }
  got = receive(h, session, 12, 0, "CUT");
  EXPECT_EQ(got.comp_code, 2);
  EXPECT_EQ(got.reason, 24) << "no message left";
  EXPECT_EQ(got.message_bytes, 0);

  YmxRequest end(YMX_TERMINATE, session);
  end.header[2] = 1;
  end.name(13, "");
  end.send(h);
  const auto t = h.recv_block<ymx_reply>();
  EXPECT_EQ(t.comp_code, 0);
  EXPECT_EQ(t.session, 0);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(Helpers, ApplicationMessagingOffsetsOutsideTheBlockAreNoNames) {
  HelperProcess h(kYmx);
  expect_start_status(h);
  YmxRequest init(YMX_INITIALIZE);
  init.name(11, "APP");
  init.header[13] = 400; // past the block: no policy
  init.send(h);
  const auto r = h.recv_block<ymx_reply>();
  EXPECT_EQ(r.comp_code, 0);
  // A send whose data offset equals the block's length sends no bytes.
  YmxRequest send(YMX_SEND_MESSAGE, r.session);
  send.name(20, "").name(13, "").name(21, "").data("");
  send.send(h);
  EXPECT_EQ(h.recv_block<ymx_reply>().comp_code, 0);
  EXPECT_EQ(receive(h, r.session, 10, 1).data_length, 0);
  h.send_words(std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 9}); // a short header, then the parent goes
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 1);
}

} // namespace
