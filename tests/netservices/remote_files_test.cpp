// Remote files against the remote-file server kqnetd on loopback: paths,
// identify, descriptors, the file primitives and streams, a server killed
// and started again mid-session, time-outs and remote user ids.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kqnetd_server.h"
#include "message_home.h"
#include "netremote.h"
#include "temp_dir.h"
#include "velmora/dirscan.h"
#include "velmora/errlayer.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"
#include "velmora/netconn.h"
#include "velmora/netfile.h"

namespace {

using velmora::test::TempDir;

// Registered during static initialization, so it is in place before the tests run. googletest owns
// and deletes the object; the pointer exists just to make the call happen at namespace scope.
[[maybe_unused]] ::testing::Environment *const g_home =
    ::testing::AddGlobalTestEnvironment(new velmora::test::MessageHome);

using Server = velmora::test::KqnetdServer;
using velmora::test::reset_connections;


// Each test gets its own server on a temporary root and a second directory for the request record.
// A test can therefore check three sides of one call: the client's result, the words sent, and the
// file on the server's disk.
class RemoteFiles : public ::testing::Test {
protected:
  void SetUp() override {
    Warnmode = 1;
    // The connection table netconns is global to the process, so entries left by an earlier test
    // would point at a server that has gone.
    reset_connections();
    std::filesystem::create_directories(root_.path() / "t");
    start();
  }
  void TearDown() override {
    server_.reset();
    reset_connections();
  }
  void start(std::vector<std::string> extra = {}) {
    // The first call passes port 0 and the next line keeps the port the server reports. Later
    // starts pass that port again, so paths built by host() and descriptors already open still
    // lead to the new server.
    server_ = std::make_unique<Server>(root_.str(), record_path(), extra, port_);
    port_ = server_->port();
  }
  void restart() {
    // The old server must stop first: start() constructs the new one before the assignment
    // destroys the old, and both use the same port.
    server_->stop();
    start();
  }
  std::string record_path() const { return work_.str() + "/requests"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string path(const std::string &p) const { return host() + "!" + p; }
  // The recorded requests, each a line of words; cleared afterwards.
  std::vector<std::vector<std::string>> requests(bool clear = true) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string s; words >> s;)
        w.push_back(s);
      out.push_back(w);
    }
    // Removing the record sets a new baseline. Tests call requests() just for this effect, so that
    // a following requests_of() counts what came after it.
    if (clear) std::filesystem::remove(record_path());
    return out;
  }
  // Leaves the record in place, so several codes can be looked up in one recording. Word 0 is the
  // request code, and the arguments start at word 1.
  std::vector<std::vector<std::string>> requests_of(const std::string &code) const {
    std::vector<std::vector<std::string>> out;
    for (auto &r : requests(false))
      if (!r.empty() && r[0] == code) out.push_back(r);
    return out;
  }

  TempDir root_{"kqnet-root"};
  TempDir work_{"kqnet-work"};
  int port_ = 0;
  std::unique_ptr<Server> server_;
};

// The bytes repeat after 251 positions, and 251 divides neither 1024 nor 8192, so a block put at
// the wrong place or sent twice shows up in a comparison. With seed 7 the text starts 7, 38, 69,
// and byte 8 is 255 % 251 = 4.
std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// A file that cannot be opened gives an empty string, so a comparison with expected data fails
// instead of throwing.
std::string read_all(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The byte length of a recorded b:<hex> argument.
size_t bytes_length(const std::string &word) {
  // Two hex digits stand for one byte: "b:313530" has 8 characters, so (8 - 2) / 2 = 3. Another
  // kind of argument gives npos, which matches no expected length.
  return word.rfind("b:", 0) == 0 ? (word.size() - 2) / 2 : std::string::npos;
}

// The cases fix the rule: a remote path has a non-empty host without "/" before the "!", and after
// it either "/", a drive such as "C:\", or a backslash followed by another slash of either kind. A
// single backslash or a bare name stays local.
TEST(RemotePaths, TellsRemoteFromLocal) {
  const struct {
    const char *path;
    bool remote;
    const char *host;
  } cases[] = {
      {"server!/u/data/FILE", true, "server"}, {"server!C:\\data", true, "server"},
      {"C:\\dir\\server!/x", true, "C:\\dir\\server"}, {"server!\\\\x", true, "server"},
      {"server!\\/x", true, "server"},         {"server!/", true, "server"},
      {"server!\\data", false, ""},            {"server!data", false, ""},
      {"server!", false, ""},                  {"!/x", false, ""},
      {"dir/server!/x", false, ""},            {"/plain/path", false, ""},
  };
  for (const auto &c : cases) {
    std::string host;
    EXPECT_EQ(velmora::net::remote_path(c.path, &host), c.remote) << c.path;
    if (c.remote) {
      EXPECT_EQ(host, c.host) << c.path;
    } else {
      // -1 means the path is local. A remote path whose connection fails gives 0 instead, and
      // callers depend on the difference.
      EXPECT_EQ(netfile(c.path), -1) << c.path;
    }
  }
}

TEST_F(RemoteFiles, OpenWriteAndReadBackInTurns) {
  const int fd = netopen(path("/t/a").c_str(), MFO_RDWR | MFO_CREAT | MFO_TRUNC, 0644);
  ASSERT_GE(fd, 10000);
  const std::string data = pattern(3000);
  EXPECT_EQ(netwrite(fd, data.data(), 3000), 3000);
  // The write left the position at 3000, so without this seek the read would start at the end of
  // the file.
  EXPECT_EQ(netlseekdisp(fd, 0, 0, SEEK_SET, 1), 0);
  std::string back(3000, '\0');
  EXPECT_EQ(netread(fd, back.data(), 3000), 3000);
  EXPECT_EQ(back, data);
  EXPECT_EQ(read_all(root_.path() / "t/a"), data);

  const auto opens = requests_of("12");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0][1], "i:1035"); // 0x40B: read-write, create, truncate
  // Transfers are cut into turns of at most 1024 bytes: 3000 = 1024 + 1024 + 952. The reads below
  // ask for the same sizes, the last one just for what is still missing.
  std::vector<size_t> turns;
  for (auto &w : requests_of("18"))
    turns.push_back(bytes_length(w[2]));
  EXPECT_EQ(turns, (std::vector<size_t>{1024, 1024, 952}));
  std::vector<std::string> asked;
  for (auto &r : requests_of("14"))
    asked.push_back(r[2]);
  EXPECT_EQ(asked, (std::vector<std::string>{"i:1024", "i:1024", "i:952"}));

  // A second open of the same host reuses the connection: one identify.
  const int other = netopen(path("/t/b").c_str(), MFO_WRONLY | MFO_CREAT, 0644);
  ASSERT_GE(other, 10000);
  EXPECT_EQ(requests_of("3").size(), 1u);
  kq_stat_rec st{};
  EXPECT_EQ(netkq_fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3000);
  EXPECT_EQ(netkq_stat(path("/t/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3000);
  EXPECT_EQ(netaccess(path("/t/a").c_str(), 0), 0);
  EXPECT_EQ(netaccess(path("/t/none").c_str(), 0), -1);
  // The server's error reaches the caller through the local errno, as a local access() would
  // report it.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(netchsize(fd, 10), 0);
  EXPECT_EQ(read_all(root_.path() / "t/a"), data.substr(0, 10));
  EXPECT_EQ(netclose(fd), 0);
  EXPECT_EQ(netclose(other), 0);
  EXPECT_EQ(netread(fd, back.data(), 1), -1);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_NO_DESCRIPTOR);
  EXPECT_EQ(netread(10000, back.data(), 1), -1); // id 0: no entry
}

// The recorded bytes of a text as the server's record writes them.
std::string recorded_bytes(const std::string &text, bool complemented = false) {
  std::string out = "b:";
  // The loop variable must be unsigned: a negative char would print as more than two hex digits
  // and spoil the complement. For "1" (0x31) the plain form is 31 and the complemented one 255 -
  // 49 = 206, CE.
  for (unsigned char c : text) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", complemented ? 255 - c : c);
    out += hex;
  }
  return out;
}

TEST_F(RemoteFiles, PasswordGoesComplementedAndStaysStored) {
  // The entry is filled by hand before any connection exists: in use, but with handle -1, the mark
  // of an entry that is not connected. netfile() then has to find it by host and identify with its
  // user and password.
  netconn &e = netconns[1];
  e.in_use = 1;
  e.handle = -1;
  const std::string h = host(), user = velmora::test::PamStack::user();
  const char *password = velmora::test::PamStack::password();
  for (auto [field, text] : {std::pair{&e.host, h.c_str()}, {&e.user, user.c_str()}, {&e.password, password}}) {
    *field = static_cast<char *>(KQmalloc(std::strlen(text) + 1));
    std::strcpy(*field, text);
  }
  ASSERT_EQ(netfile(path("/t/x").c_str()), 1);
  const auto ids = requests_of("3");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(ids[0].size(), 8u); // signature, address, name, user, second, password, revision
  EXPECT_EQ(ids[0][4], recorded_bytes(user));
  EXPECT_EQ(ids[0][5], "b:");
  EXPECT_EQ(ids[0][6], recorded_bytes(password, true));
  EXPECT_EQ(ids[0][7], "i:41473"); // 0xA201
  // The complement must be made on a copy. Changing the stored password in place would send it
  // wrongly when the connection is identified again.
  EXPECT_STREQ(e.password, password);
  EXPECT_EQ(e.generation, 1);
  EXPECT_EQ(e.revision, 0xA201);
}

TEST_F(RemoteFiles, DescriptorIdsFillBlocksAndAreReused) {
  std::vector<int> fds;
  // One more than the 128 ids of a block, so the last open has to start a second block. Id n is
  // seen by callers as descriptor 10000 + n, counted from 1.
  for (int i = 0; i < 129; ++i) {
    const int fd = netopen(path("/t/f" + std::to_string(i)).c_str(), MFO_WRONLY | MFO_CREAT, 0644);
    ASSERT_GE(fd, 10000);
    fds.push_back(fd);
  }
  EXPECT_EQ(fds[0], 10001);
  EXPECT_EQ(fds[128], 10129); // the first slot of block 1
  // Frees id 5 in the middle of a full block; the next open must take it again rather than go on
  // to 10130.
  ASSERT_EQ(netclose(10005), 0);
  const int again = netopen(path("/t/again").c_str(), MFO_WRONLY | MFO_CREAT, 0644);
  EXPECT_EQ(again, 10005);
  // Keeps the list equal to what is really open, so the loop below closes each descriptor once.
  fds[4] = again;
  for (int fd : fds)
    EXPECT_EQ(netclose(fd), 0);
}

TEST_F(RemoteFiles, StreamsBufferReadsAndWrites) {
  const std::string data = pattern(10000);
  {
    std::ofstream(root_.path() / "t/s", std::ios::binary) << data;
  }
  FILE *in = netfopen(path("/t/s").c_str(), "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(netfileno(in) >= 10000, true);
  char first[100];
  ASSERT_EQ(netfread(first, 1, 100, in), 100u);
  EXPECT_EQ(std::string(first, 100), data.substr(0, 100));
  EXPECT_EQ(netftell(in), 100); // one refill of 8192 bytes
  requests();
  // The refill moved the server's position to 8192 while the caller stands at 100. A relative seek
  // must therefore go out as the absolute 100 + 50 = 150; sending 50 from the current place would
  // land at 8242.
  ASSERT_EQ(netfseek(in, 50, SEEK_CUR), 0);
  const auto seeks = requests_of("10");
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_EQ(seeks[0][2], "b:313530"); // "150" as decimal text
  // The cast matters here: data[150] is 4657 % 251 = 139, negative where char is signed, while
  // netfgetc() returns bytes as 0 to 255 and keeps -1 for the end.
  EXPECT_EQ(netfgetc(in), static_cast<unsigned char>(data[150]));
  EXPECT_EQ(netfeof(in), 0);
  EXPECT_EQ(netfseek(in, 0, SEEK_END), 0);
  // The end is reported straight after the seek, before any read has failed, unlike feof() in the
  // C library.
  EXPECT_EQ(netfeof(in), -1);
  EXPECT_EQ(netfgetc(in), -1);
  EXPECT_EQ(netfclose(in), 0);

  EXPECT_EQ(netfopen(path("/t/s").c_str(), "rb"), nullptr);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_STREAM_MODE);

  FILE *out = netfopen(path("/t/w").c_str(), "w");
  ASSERT_NE(out, nullptr);
  requests();
  // One byte more than the buffer holds. The full 8192 bytes go out and the last byte waits in the
  // buffer, so the file has 8192 bytes while netftell() already counts 8193.
  for (int i = 0; i < 8193; ++i)
    ASSERT_EQ(netfputc(data[static_cast<size_t>(i)], out), static_cast<unsigned char>(data[static_cast<size_t>(i)]));
  EXPECT_EQ(requests_of("18").size(), 8u); // one 8192-byte buffer in turns of 1024
  EXPECT_EQ(read_all(root_.path() / "t/w").size(), 8192u);
  EXPECT_EQ(netftell(out), 8193);
  EXPECT_EQ(netfflush(out), 0);
  EXPECT_EQ(read_all(root_.path() / "t/w"), data.substr(0, 8193));
  const char *more = "XYZ";
  // These three bytes are not flushed here, so netfclose() has to write them.
  EXPECT_EQ(netfwrite(more, 1, 3, out), 3u);
  EXPECT_EQ(netfclose(out), 0);
  EXPECT_EQ(read_all(root_.path() / "t/w"), data.substr(0, 8193) + "XYZ");

  // Overwriting inside data read: the buffer goes back where it was read.
  FILE *rw = netfopen(path("/t/w").c_str(), "r+");
  ASSERT_NE(rw, nullptr);
  char two[2];
  ASSERT_EQ(netfread(two, 1, 2, rw), 2u);
  // The refill took the server's position far past byte 2. On close the buffer must go back to
  // offset 0, where it was read, or the "!" would land behind the data read.
  EXPECT_EQ(netfputc('!', rw), '!');
  EXPECT_EQ(netftell(rw), 3);
  EXPECT_EQ(netfclose(rw), 0);
  std::string expect = data.substr(0, 8193) + "XYZ";
  expect[2] = '!';
  EXPECT_EQ(read_all(root_.path() / "t/w"), expect);
}

TEST_F(RemoteFiles, RestartedServerReidentifiesAndReopensWhereItStood) {
  const int fd = netopen(path("/t/r").c_str(), MFO_RDWR | MFO_CREAT | MFO_TRUNC, 0644);
  ASSERT_GE(fd, 10000);
  const std::string data = pattern(3000, 3);
  ASSERT_EQ(netwrite(fd, data.data(), 3000), 3000);
  // A position that is neither the start nor the end, so a reopen that forgets to seek gives
  // different bytes.
  ASSERT_EQ(netlseekdisp(fd, 1000, 0, SEEK_SET, 1), 1000);
  const int connection = netfile(path("/t/r").c_str());
  ASSERT_GT(connection, 0);
  EXPECT_EQ(netconns[connection].generation, 1);

  requests();
  restart();
  std::string back(500, '\0');
  // The new server knows nothing of the descriptor. This one call has to notice the lost
  // connection, identify again, reopen the file, return to 1000 and then read, using the path and
  // position kept on the client.
  ASSERT_EQ(netread(fd, back.data(), 500), 500);
  EXPECT_EQ(back, data.substr(1000, 500));
  EXPECT_EQ(netconns[connection].generation, 2);
  const auto opens = requests_of("12");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0][1], "i:3"); // read-write, neither create-truncate nor exclusive again
  // Reopening with the first flags, 0x40B, would have truncated the file, so its content is
  // checked as well as the flags.
  EXPECT_EQ(read_all(root_.path() / "t/r"), data);
  EXPECT_EQ(requests_of("3").size(), 1u);

  // A write cut by a restart goes on at its place.
  requests();
  restart();
  ASSERT_EQ(netwrite(fd, "ABCDE", 5), 5);
  std::string expect = data;
  // The place is 1000 from the seek plus the 500 bytes read since.
  expect.replace(1500, 5, "ABCDE");
  EXPECT_EQ(read_all(root_.path() / "t/r"), expect);
  EXPECT_EQ(netconns[connection].generation, 3);
  EXPECT_EQ(netclose(fd), 0);
}

TEST_F(RemoteFiles, TimeOutMakesALostConnectionFailAtOnce) {
  const int fd = netopen(path("/t/o").c_str(), MFO_RDWR | MFO_CREAT, 0644);
  ASSERT_GE(fd, 10000);
  const int connection = netfile(path("/t/o").c_str());
  ASSERT_EQ(kqn_set_timeout(connection, 5), 0);
  requests();
  restart();
  char b[4];
  EXPECT_EQ(netread(fd, b, 4), -1); // no retry: the new server is not asked
  EXPECT_TRUE(requests_of("3").empty());
  // The entry stays in the table but is marked as not connected, so a later call can connect it
  // again.
  EXPECT_EQ(netconns[connection].handle, -1);

  // Without the time-out the lost connection is made again.
  ASSERT_EQ(kqn_set_timeout(connection, 0), 0);
  // 0 is the end of the still empty file, not a failure: the descriptor outlived the refused read
  // and was reopened on the new connection.
  EXPECT_EQ(netread(fd, b, 4), 0);
  EXPECT_EQ(requests_of("3").size(), 1u);
  EXPECT_EQ(netclose(fd), 0);
}

TEST_F(RemoteFiles, UnreachableHostIsNeverOpenedAsALocalFile) {
  server_->stop();
  // A local folder named like the host part holds a file of that name.
  const std::string cwd = std::filesystem::current_path();
  // Taken as a local name, the remote path would be relative to the current directory, so the test
  // moves to where the look-alike folder is made.
  std::filesystem::current_path(work_.path());
  std::filesystem::create_directories(work_.path() / (host() + "!"));
  // 0 says "remote, but not connected". Treating it like -1 would send the caller on to the local
  // file system.
  EXPECT_EQ(netfile(path("/t/a").c_str()), 0);
  EXPECT_EQ(netopen(path("/t/a").c_str(), MFO_RDWR | MFO_CREAT, 0644), -1);
  EXPECT_FALSE(std::filesystem::exists(work_.path() / (host() + "!") / "t"));
  EXPECT_EQ(netfopen(path("/t/a").c_str(), "w"), nullptr);
  // The directory must be left before work_ is removed. The checks since the move are EXPECTs,
  // which do not return early, so this line is reached even when one fails.
  std::filesystem::current_path(cwd);
  // The failed connection left no entry behind.
  for (int i = 1; i < NETCONN_COUNT; ++i)
    EXPECT_EQ(netconns[i].in_use, 0);
}

TEST_F(RemoteFiles, LoadedRemoteIdWithoutPasswordIsRefusedWithoutATerminal) {
  // What a phantom inherits after SET.REMOTE.ID: the user id, no password.
  const std::string value = host() + "\xFC" + "remote" + "\xFC\xFC";
  ::setenv("KQNETRID", value.c_str(), 1);
  // The variable holds host, user and two empty fields separated by 0xFC. An entry loaded from it
  // has no password, and its prompt flag is set instead.
  kqnetrid_load(netconns, NETCONN_COUNT - 1);
  ::unsetenv("KQNETRID");
  ASSERT_EQ(netconns[1].in_use, 1);
  EXPECT_EQ(netconns[1].prompt, 1);
  // Standard input is pointed at /dev/null for the one call, so that asking for a password finds
  // no terminal even when the tests run from one. The saved copy restores it afterwards.
  const int saved = ::dup(0);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  const int r = netfile(path("/t/a").c_str());
  ::dup2(saved, 0);
  ::close(saved);
  ::close(null);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_NO_PASSWORD);
  EXPECT_TRUE(requests_of("3").empty()); // no empty password was sent
  EXPECT_EQ(netconns[1].in_use, 1);      // the remote id stays
}

TEST_F(RemoteFiles, MakePathCreatesBelowARemoteDirectory) {
  const int connection = netfile(path("/t").c_str());
  ASSERT_GT(connection, 0);
  // The last part of the path becomes a regular file; the parts before it become directories.
  EXPECT_EQ(netmkpath(path("/t").c_str(), "d1/d2/file", connection), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.path() / "t/d1/d2/file"));
  // The platform's mkpath hands a remote directory to its server.
  mkpath(path("/t").c_str(), "m1/file");
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.path() / "t/m1/file"));
  // One request from each of the two calls, which shows that mkpath() went to the server and did
  // not create the path itself.
  EXPECT_EQ(requests_of("62").size(), 2u);
}

TEST_F(RemoteFiles, OldServersGetNarrowSeeksAndNoTruncate) {
  server_->stop();
  // The old server is stopped first because the new one takes over its port. The revision is given
  // as hexadecimal text and appears in the table as 0x9111.
  start({"-revision", "9111"});
  const int fd = netopen(path("/t/n").c_str(), MFO_RDWR | MFO_CREAT, 0644);
  ASSERT_GE(fd, 10000);
  EXPECT_EQ(netconns[netfile(path("/t/n").c_str())].revision, 0x9111);
  EXPECT_EQ(netlseekdisp(fd, 20, 0, SEEK_SET, 1), 20);
  // The offset travels as a plain integer here, where the newer server in the stream test got it
  // as decimal text in bytes.
  EXPECT_EQ(requests_of("10").back()[2], "i:20");
  // Refused on the client: the next line shows that no truncate request reached the server.
  EXPECT_EQ(netchsize(fd, 0), -1);
  EXPECT_TRUE(requests_of("80").empty());
  kq_stat_rec st{};
  EXPECT_EQ(netkq_fstat(fd, &st), 0);
  EXPECT_EQ(netclose(fd), 0);
}

TEST(RemoteTable, ConnectionInfoAndTimeOutsAcrossLevels) {
  reset_connections();
  const auto str = [](const char *s) {
    // The STR points straight at the literal and carries its length without the terminator. The
    // cast drops const just to fit the type, so the callee must not write through it.
    return STR{static_cast<int32_t>(std::strlen(s)), reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
  };
  // Asking for the time-out of an unknown host gives 0 and adds no entry, whereas asking for the
  // index below creates one.
  EXPECT_EQ(kqn_conn_info(str("server"), NETCONN_INFO_TIMEOUT), 0);
  EXPECT_EQ(netconns[1].in_use, 0);
  EXPECT_EQ(kqn_conn_info(str("server"), NETCONN_INFO_INDEX), 1);
  // "ser" finds the entry of "server", so a leading part of the host name is enough to match.
  EXPECT_EQ(kqn_conn_info(str("ser"), NETCONN_INFO_INDEX), 1);
  EXPECT_EQ(kqn_conn_info(str("server"), NETCONN_INFO_HANDLE), -1);
  ASSERT_EQ(kqn_set_timeout(1, 30), 0);
  EXPECT_EQ(kqn_conn_info(str("server"), NETCONN_INFO_TIMEOUT), 30);
  // Entry 2 is not in use, so the time-out is refused.
  EXPECT_EQ(kqn_set_timeout(2, 30), -1);

  // One element fewer than the table has, because entry 0 is not used and connections count from
  // 1.
  int32_t level[NETCONN_COUNT - 1];
  Kqn_Save_Level(level);
  ASSERT_EQ(kqn_set_timeout(1, 7), 0); // set inside the level
  // Brings back the 30 saved before the level and drops the 7 set inside it. Kqn_Clear_Level()
  // then sets the time-out to 0.
  Kqn_Restore_Level(level);
  EXPECT_EQ(netconns[1].timeout, 30);
  Kqn_Clear_Level();
  EXPECT_EQ(netconns[1].timeout, 0);
  reset_connections();
}

TEST(RemoteTable, RemoteIdsTravelWithoutTheirPasswords) {
  reset_connections();
  ::unsetenv("KQNETRID");
  // A loose entry, never put into netconns, so its fields may point at local arrays.
  netconn e{};
  char host_a[] = "alpha", host_b[] = "beta", user[] = "u1", pw[] = "secret";
  e.host = host_a;
  e.user = user;
  e.password = pw;
  ASSERT_EQ(kqnetrid_store(&e, NETCONN_COUNT - 1), 0);
  e.host = host_b;
  ASSERT_EQ(kqnetrid_store(&e, NETCONN_COUNT - 1), 0);
  char user2[] = "u2";
  e.host = host_a;
  e.user = user2;
  // The host is already stored, so its user is replaced in place: alpha stays before beta and is
  // not added a second time.
  ASSERT_EQ(kqnetrid_store(&e, NETCONN_COUNT - 1), 0);
  const std::string now = std::getenv("KQNETRID");
  // 0xFC separates fields and 0xFD separates entries. The literal is split before "beta" because
  // "b" and "e" are hex digits and would otherwise be read as part of the \xFD escape.
  EXPECT_EQ(now, "alpha\xFCu2\xFC\xFC\xFD"
                 "beta\xFCu1\xFC\xFC");
  EXPECT_EQ(now.find("secret"), std::string::npos);
  kqnetrid_load(netconns, NETCONN_COUNT - 1);
  EXPECT_STREQ(netconns[1].host, "alpha");
  EXPECT_STREQ(netconns[1].user, "u2");
  EXPECT_EQ(netconns[1].password, nullptr);
  EXPECT_EQ(netconns[1].prompt, 1);
  EXPECT_STREQ(netconns[2].host, "beta");
  EXPECT_EQ(netconns[3].in_use, 0);
  ::unsetenv("KQNETRID");
  reset_connections();
}

} // namespace
