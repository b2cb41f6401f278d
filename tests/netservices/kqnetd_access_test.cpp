// Who kqnetd lets in and where: nothing is served before an identify it
// accepts (a remote user id checked through PAM, or a client proven by the
// owner of its end of the loopback connection), a refused identify ends the
// connection, a server run by an ordinary user serves that user only, and
// paths stay inside the folders served: below -root, symbolic links
// followed, or without -root the home and its registered accounts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../rpc/rpc_args.h"
#include "hashed_file_writer.h"
#include "kqnetd_server.h"
#include "message_home.h"
#include "other_user.h"
#include "pam_stack.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/kqrpc.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/netconn.h"
#include "velmora/netfile.h"

namespace {

namespace fs = std::filesystem;
using velmora::test::KqnetdServer;
using velmora::test::PamStack;
using velmora::test::TempDir;

[[maybe_unused]] ::testing::Environment *const g_home =
    ::testing::AddGlobalTestEnvironment(new velmora::test::MessageHome);

constexpr int32_t kIdentify = 3;
constexpr int32_t kRevision = 0xA201;

kqrpc_arg I(int32_t v) { return velmora::test::int_arg(v); }
kqrpc_arg B(const std::string &s) { return velmora::test::block_arg(s); }

// A client of the "kqnet" service speaking its requests directly.
class RawClient {
public:
  explicit RawClient(const std::string &host) {
    kqrpc_init();
    int status = 0;
    kqrpc_wait wait{10, 0};
    c_ = kqrpc_connect(host.c_str(), "kqnet", &wait, &status);
  }
  ~RawClient() {
    if (c_ != 0) kqrpc_close(c_);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  bool connected() const { return c_ != 0; }
  // Sends the values and the code: the reply's first value (the message
  // word), or the RPC status of a call that failed.
  int32_t call(std::vector<kqrpc_arg> values, int32_t code) {
    values.push_back(I(code));
    std::vector<kqrpc_arg> reply(KQRPC_MAXARGS);
    int n = 0;
    kqrpc_wait wait{10, 0};
    const int st = kqrpc_call(c_, " ", static_cast<int>(values.size()), values.data(), &n, reply.data(), &wait);
    if (st != 0) return st;
    return n >= 1 && reply[0].type == KQRPC_INTEGER ? reply[0].value.i : -1;
  }
  // Identify without a remote user id: the local user name alone.
  int32_t identify(const std::string &name) { return call({I(0), I(0x7F000001), B(name), I(kRevision)}, kIdentify); }
  // Identify with a remote user id: the password complemented on the wire.
  int32_t identify(const std::string &user, std::string password) {
    for (char &c : password)
      c = static_cast<char>(~static_cast<unsigned char>(c));
    return call({I(0), I(0x7F000001), B(PamStack::user()), B(user), B(""), B(password), I(kRevision)}, kIdentify);
  }
  // Whether the server still answers on this connection.
  bool served() { return call({B("/")}, 16) == 0; }

private:
  int c_ = 0;
};

class KqnetdAccess : public ::testing::Test {
protected:
  void SetUp() override {
    Warnmode = 1;
    velmora::test::reset_connections();
    fs::create_directories(root_.path() / "t");
  }
  void TearDown() override {
    velmora::test::reset_connections();
    server_.reset();
  }
  void start(const std::string &root, std::vector<std::string> extra = {}) {
    server_ = std::make_unique<KqnetdServer>(root, work_.str() + "/requests", extra);
  }
  std::string path(const std::string &p) const { return server_->host() + "!" + p; }
  TempDir root_{"kqnet-access-root"};
  TempDir work_{"kqnet-access-work"};
  std::unique_ptr<KqnetdServer> server_;
};

TEST_F(KqnetdAccess, NothingIsServedBeforeAnIdentifyItAccepts) {
  start(root_.str());
  const std::string t = "/t", made = "/t/made", file = "/t/FILE", key = "key", pw = "pw", id = "id", one = "x",
                    zero = "0", dfile = "d/file"; // each argument points into a string that outlives the calls
  struct Request {
    const char *what;
    int32_t code;
    std::vector<kqrpc_arg> values;
  };
  const Request requests[] = {
      {"access", 4, {I(0), B(t)}},
      {"open, creating", 12, {I(0x40B), B(made)}},
      {"stat", 16, {B(t)}},
      {"read", 14, {I(0), I(10)}},
      {"write", 18, {I(1), B(one)}},
      {"fstat", 8, {I(0)}},
      {"lseek", 10, {I(0), B(zero), I(0)}},
      {"close", 6, {I(0)}},
      {"truncate", 80, {I(0), B(zero)}},
      {"mkpath", 62, {B(t), B(dfile)}},
      {"null and euro characters", 82, {}},
      {"database-file open", 20, {I(0), B(file)}},
      {"record delete", 26, {I(1), B(id)}},
      {"lock", 1, {I(1), I(1), B(id)}},
      {"selection", 38, {I(1), I(0)}},
      {"directory scan", 47, {B(t), I(0)}},
      {"key activation", 84, {I(1), B(key), B(pw)}},
  };
  for (const Request &r : requests) {
    RawClient c(server_->host());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.call(r.values, r.code), KQMSG_REMOTE_NOT_IDENTIFIED) << r.what;
    EXPECT_FALSE(c.served()) << "the connection ended after " << r.what;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "t/made"));
  EXPECT_FALSE(fs::exists(root_.path() / "t/d"));

  // Refused identifies end the connection too.
  struct Refusal {
    const char *what;
    std::function<int32_t(RawClient &)> identify;
    int32_t word;
  };
  const Refusal refusals[] = {
      {"a wrong password", [](RawClient &c) { return c.identify(PamStack::user(), "not-the-password"); },
       KQMSG_LOGON_REFUSED},
      {"an empty password", [](RawClient &c) { return c.identify(PamStack::user(), ""); }, KQMSG_LOGON_REFUSED},
      {"an unknown user", [](RawClient &c) { return c.identify("no-such-user", PamStack::password()); },
       KQMSG_LOGON_REFUSED},
      {"a name not the socket's owner", [](RawClient &c) { return c.identify("nobody"); }, KQMSG_LOGON_REFUSED},
      {"no user name", [](RawClient &c) { return c.identify(""); }, KQMSG_LOGON_REFUSED},
  };
  for (const Refusal &r : refusals) {
    RawClient c(server_->host());
    EXPECT_EQ(r.identify(c), r.word) << r.what;
    EXPECT_FALSE(c.served()) << "the connection ended after " << r.what;
  }
  // Accepted: the password of the user, or the owner of the socket.
  for (int with_password = 0; with_password <= 1; ++with_password) {
    RawClient c(server_->host());
    EXPECT_EQ(with_password ? c.identify(PamStack::user(), PamStack::password()) : c.identify(PamStack::user()), 0);
    EXPECT_TRUE(c.served());
  }
}

// The paths a client sends stay below -root: ".." is refused, and so is any
// path whose symbolic links lead out of the root, whether it exists, is
// made, or is a link that leads nowhere yet.
TEST_F(KqnetdAccess, PathsWhoseLinksLeadOutOfTheRootAreRefused) {
  const TempDir outside("kqnet-access-outside");
  outside.write("secret", "root's own");
  root_.write("in/file", "served");
  fs::create_directory_symlink(outside.path(), root_.path() / "out");
  fs::create_directory_symlink(fs::path("../..") / outside.path().filename(), root_.path() / "in/rel");
  fs::create_directory_symlink(root_.path() / "in", root_.path() / "in/back");
  fs::create_symlink(outside.path() / "planted", root_.path() / "dangling");
  start(root_.str());
  struct Case {
    const char *sent;
    int error; // 0: served
  } cases[] = {
      {"/in/file", 0},           {"//in/./file", 0},      {"/in/back/file", 0}, {"/in/none", ENOENT},
      {"/in/../in/file", EACCES}, {"/out", EACCES},        {"/out/secret", EACCES},
      {"/in/rel/secret", EACCES}, {"/dangling", EACCES},   {"/in/back/../../x", EACCES},
  };
  for (const Case &k : cases) {
    errno = 0;
    const int r = netaccess(path(k.sent).c_str(), F_OK);
    EXPECT_EQ(r, k.error == 0 ? 0 : -1) << k.sent;
    if (k.error != 0) {
      EXPECT_EQ(errno, k.error) << k.sent;
    }
  }
  // Nothing is made outside, through any of the links.
  for (const char *made : {"/dangling", "/out/new", "/in/rel/new"}) {
    EXPECT_EQ(netopen(path(made).c_str(), MFO_WRONLY | MFO_CREAT, 0644), -1) << made;
  }
  const int connection = netfile(path("/in").c_str());
  ASSERT_GT(connection, 0);
  EXPECT_EQ(netmkpath(path("/in").c_str(), "rel/made/file", connection), -1);
  EXPECT_EQ(netmkpath(path("/").c_str(), "out/made", connection), -1);
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(outside.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"secret"});
  // Inside, files and folders are made as before.
  const int fd = netopen(path("/in/back/new").c_str(), MFO_WRONLY | MFO_CREAT, 0644);
  EXPECT_GE(fd, 10000);
  EXPECT_EQ(netclose(fd), 0);
  EXPECT_EQ(netmkpath(path("/in").c_str(), "d1/d2/file", connection), 0);
  EXPECT_TRUE(fs::is_regular_file(root_.path() / "in/new"));
  EXPECT_TRUE(fs::is_regular_file(root_.path() / "in/d1/d2/file"));
}

// Without -root the server serves the installation's home and the account
// folders its account register names, and nothing else.
TEST_F(KqnetdAccess, WithoutARootTheHomeAndTheRegisteredAccountsAreServed) {
  const velmora::test::TestHome installation; // the server's home and registry
  const std::string home = installation.home();
  const TempDir account("kqnet-access-account"), other("kqnet-access-other");
  account.write("FILE", "x");
  other.write("FILE", "x");
  {
    velmora::filewriter::HashedFileSpec spec;
    velmora::filewriter::RecordFileWriter accounts(home + "/KQ.ACCOUNT", spec);
    accounts.add("ACC", std::string(10, '\xFE') + account.str());
    accounts.write();
  }
  start("");
  const struct {
    std::string sent;
    int error;
  } cases[] = {
      {home + "/KQ.ACCOUNT", 0},   {account.str() + "/FILE", 0}, {other.str() + "/FILE", EACCES},
      {"/etc/passwd", EACCES},     {"/", EACCES},
  };
  for (const auto &k : cases) {
    errno = 0;
    EXPECT_EQ(netaccess(path(k.sent).c_str(), F_OK), k.error == 0 ? 0 : -1) << k.sent;
    if (k.error != 0) {
      EXPECT_EQ(errno, k.error) << k.sent;
    }
  }
  // The server's sessions leave before their installation does.
  velmora::test::reset_connections();
  server_.reset();
}

// A server run by an ordinary user serves that user only: the client's
// socket must belong to that user, whoever the identify names.
TEST_F(KqnetdAccess, AServerOfAnOrdinaryUserServesThatUserOnly) {
  const passwd *nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs the administrator and the user nobody";
  const uid_t uid = nobody->pw_uid;
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  server_ = std::make_unique<KqnetdServer>(root_.str(), work_.str() + "/requests", std::vector<std::string>{}, 0,
                                           uid);
  {
    RawClient c(server_->host());
    EXPECT_EQ(c.identify(PamStack::user()), KQMSG_REMOTE_OTHER_USER);
    EXPECT_FALSE(c.served());
  }
  velmora::test::OtherUser as(uid);
  ASSERT_TRUE(as.ok());
  RawClient c(server_->host());
  EXPECT_EQ(c.identify("nobody"), 0);
  EXPECT_TRUE(c.served());
}

} // namespace
