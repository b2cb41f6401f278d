// The BASIC application-messaging functions over the real q7ymxproxy and
// the stand-in library: a session opened, a 100 KB message sent and
// received whole by a receive that asks for any length, a receive cut to
// its buffer under a policy that accepts it, the session checks
// (111, 112), the one-session rule (115), the receive options (119), and a
// session value that ends with its last holder.
#include "ext_support.h"

#include "temp_dir.h"
#include "test_home.h"
#include "velmora/messaging.h"
#include "velmora/protolog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::test;
using A = ObjectAssembler;

namespace velmora {
void kqhome_forget();
}

namespace {

class ExtYm : public ExtTest {
protected:
  TestHome home;
  void SetUp() override {
    ExtTest::SetUp();
    velmora::kqhome_forget();
    std::filesystem::create_directories(home.home() + "/bin");
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/helpers/q7ymxproxy",
                                    home.home() + "/bin/q7ymxproxy");
    setenv("VELMORA_QUEUE_DIR", (home.root() + "/queues").c_str(), 1);
    static int tests = 0;
    serial_ = 100 * ++tests;
  }
  void TearDown() override {
    ymx_close();
    U_setLogHook(nullptr);
    unsetenv("VELMORA_QUEUE_DIR");
    ExtTest::TearDown();
  }
  // ymInitialize into v[0] (reason v[3]): the value.
  int initialize(Vars &v) {
    v.set(1, "APP");
    v.set(2, "");
    return value(OP_YMINITIALIZE, {v[0], v[1], v[2], v[3]});
  }
  int send(vdesc *session, const std::string &data, Vars &v) {
    v.set(4, "");
    v.set(5, data);
    return value(OP_YMSENDMSG, {session, v[4], v[4], v[5], v[4], v[3]});
  }
  // ymReceiveMsg in its nine- or ten-argument form over v[0] (session),
  // buffer length v[6], data length v[7], data v[8], reason v[3], options v[9]
  // and the policy named by the given value (none: no policy).
  int receive(Vars &v, bool with_options, vdesc *policy = nullptr) {
    A a;
    std::vector<A::Slot> s;
    for (int i = 0; i < 12; ++i)
      s.push_back(a.arg());
    std::vector<A::Operand> words{A::word(with_options ? 10 : 9),
                                  A::in(s[0]), A::in(s[1]), A::in(s[policy != nullptr ? 9 : 1]), A::in(s[1]),
                                  A::in(s[2]),
                                  A::in(s[3]), A::in(s[4]), A::in(s[1]), A::in(s[5])};
    if (with_options) words.push_back(A::in(s[6]));
    words.push_back(A::in(s[7]));
    a.op_with(OP_YMRECEIVEMSG, words);
    a.op(OP_KQSTAT, {A::in(s[8])});
    a.op(OP_RETURN);
    vdesc result{}, status{}, unused[3]{};
    v.set(4, "");
    const int fatal = run_program("RECV" + std::to_string(++serial_), a,
                                  {v[0], v[4], v[6], v[7], v[8], v[3], v[9], &result, &status,
                                   policy != nullptr ? policy : &unused[0], &unused[1], &unused[2]});
    EXPECT_EQ(fatal, 0);
    EXPECT_EQ(result.type, VD_INTEGER);
    EXPECT_EQ(status.w0.ival, result.w0.ival);
    const int r = result.w0.ival;
    rel_var(&result);
    rel_var(&status);
    return r;
  }
};

TEST_F(ExtYm, MessageOfAnyLengthReceivedWhole) {
  Vars v(10);
  ASSERT_EQ(initialize(v), 0);
  ASSERT_EQ(v[0]->type, VD_MSGSESSION);
  const std::string big(100 * 1024, 'm');
  EXPECT_EQ(send(v[0], big, v), 0);
  v.set(6, -1); // any length: options 3
  v.set(7, 0);
  v.set(8, "");
  EXPECT_EQ(receive(v, false), 0);
  EXPECT_EQ(v.text(7), "i" + std::to_string(big.size()));
  EXPECT_EQ(v.text(8), big);
  // Buffer length 0, a data length wanted and a numeric data variable: the
  // length only (options 1); the message stays.
  EXPECT_EQ(send(v[0], "four", v), 0);
  v.set(6, 0);
  rel_var(v[7]);
  v.set(8, 5);
  EXPECT_EQ(receive(v, false), 0);
  EXPECT_EQ(v.text(7), "i4");
  EXPECT_EQ(v.text(8), "i5");
  v.set(6, 10);
  v.set(8, "");
  EXPECT_EQ(receive(v, false), 0);
  EXPECT_EQ(v.text(8), "four");
}

// A policy that accepts truncated messages: a buffer shorter than the
// message gives the warning 1 with reason 71, the message's first
// buffer-length bytes and its whole length, and takes the message; without
// the policy the same receive gives 2 and 29 and leaves the data variable.
TEST_F(ExtYm, TruncatedReceiveUnderAPolicyThatAcceptsIt) {
  Vars v(11);
  ASSERT_EQ(initialize(v), 0);
  std::ofstream(home.root() + "/queues/DEFAULT/CUT.policy") << "AcceptTruncatedMsg=yes\n";
  const std::string message = "0123456789abcdefghij";
  EXPECT_EQ(send(v[0], message, v), 0);
  v.set(6, 8);
  v.set(7, 0);
  v.set(8, "before");
  v.set(9, 0);
  EXPECT_EQ(receive(v, true), 2);
  EXPECT_EQ(v.text(3), "i29");
  EXPECT_EQ(v.text(7), "i20") << "the length needed";
  EXPECT_EQ(v.text(8), "before");
  v.set(10, "CUT");
  EXPECT_EQ(receive(v, true, v[10]), 1);
  EXPECT_EQ(v.text(3), "i71");
  EXPECT_EQ(v.text(7), "i20");
  EXPECT_EQ(v.text(8), message.substr(0, 8));
  // The nine-argument form (buffer length above 0: options 0) finds the
  // queue empty.
  v.set(8, "");
  EXPECT_EQ(receive(v, false, v[10]), 2);
  EXPECT_EQ(v.text(3), "i24");
  EXPECT_EQ(v.text(8), "");
}

TEST_F(ExtYm, SessionChecksAndOptionsRefusedWithoutACall) {
  Vars v(10);
  v.set(0, 5); // an integer is no session
  EXPECT_EQ(send(v[0], "x", v), 111);
  EXPECT_EQ(v.text(3), "i0");
  // Options 4 are refused before the session is looked at.
  v.set(6, 10);
  v.set(9, 4);
  EXPECT_EQ(receive(v, true), 119);
  EXPECT_EQ(v.text(3), "i0");
  // A failed initialize (no queue folder) leaves a session value of 0.
  unsetenv("VELMORA_QUEUE_DIR");
  EXPECT_EQ(initialize(v), 2);
  ASSERT_EQ(v[0]->type, VD_MSGSESSION);
  EXPECT_EQ(send(v[0], "x", v), 112);
}

TEST_F(ExtYm, OneSessionAtATimeAndTheLastHolderEndsIt) {
  Vars v(10), w(10);
  ASSERT_EQ(initialize(v), 0);
  w.set(0, "kept");
  EXPECT_EQ(initialize(w), HELPER_CONNECTED);
  EXPECT_EQ(w.text(0), "kept");
  // Re-opening through the same variable closes the open session first.
  EXPECT_EQ(initialize(v), 0);
  // A copy of the value holds the session too: releasing the copy keeps it.
  vdesc copy{};
  move(v[0], &copy);
  ASSERT_EQ(copy.type, VD_MSGSESSION);
  rel_var(&copy);
  EXPECT_EQ(send(v[0], "still open", v), 0);
  // The last holder's release terminates it: a new session can open.
  rel_var(v[0]);
  EXPECT_EQ(initialize(w), 0);
}

} // namespace
