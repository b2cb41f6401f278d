// Remote locks, selections, scans and blocks against kqnetd on loopback:
// a record lock held by one session's connection refuses another session
// until it is released or its connection ends; the lock request's layouts
// by revision; selections in memory and through spill packets; the block
// byte order, with DBbuf kept in this host's order after a write; a remote
// directory scan.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hashed_file_builder.h"
#include "hex_text.h"
#include "kqnetd_server.h"
#include "message_home.h"
#include "remote_dbfile.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/atvar.h"
#include "velmora/dbblock.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/errlayer.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"
#include "velmora/netdblocks.h"
#include "velmora/netfile.h"
#include "velmora/select.h"

namespace {

using velmora::test::hex_bytes;
using velmora::test::KqnetdServer;
using velmora::test::TempDir;

[[maybe_unused]] ::testing::Environment *const g_home =
    ::testing::AddGlobalTestEnvironment(new velmora::test::MessageHome);

STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A canned open reply of a hashed file (type 2, group 2048, layout 3), with
// the 23rd field of hosts from revision 0x9532.
std::string hashed_open_reply(bool wide = true) {
  return std::string("20=i:1 i:2 i:5 i:0 i:3 i:4 i:2 i:2048 i:0 i:1024 i:0 i:0 i:0 i:3 i:0 i:0 b: i:0 i:0 i:0 b: "
                     "i:0xACEF010C") +
         (wide ? " i:255" : "");
}

class RemoteLocks : public ::testing::Test {
protected:
  void SetUp() override {
    Warnmode = 1;
    velmora::test::reset_connections();
  }
  void TearDown() override {
    velmora::test::reset_connections();
    server_.reset();
  }
  void start(std::vector<std::string> extra) { server_ = std::make_unique<KqnetdServer>(root_.str(), record(), extra); }
  void restart(std::vector<std::string> extra) {
    velmora::test::reset_connections();
    server_.reset();
    std::filesystem::remove(record());
    start(std::move(extra));
  }
  std::string record() const { return work_.str() + "/requests"; }
  std::string path(const std::string &p) const { return server_->host() + "!" + p; }
  int open(fdesc &fd, const std::string &p) {
    fd = fdesc{};
    const std::string whole = path(p);
    const int connection = netfile(whole.c_str());
    if (connection <= 0) return -100;
    fd.fd_mf.mf_conn = static_cast<uint16_t>(connection);
    char *text = static_cast<char *>(KQmalloc(whole.size() + 1));
    std::memcpy(text, whole.c_str(), whole.size() + 1);
    int status = 0;
    const int r = netDBopen(&fd, text, &status, 0);
    if (r == 0) KQfree(text);
    return r;
  }
  // A hashed file of the given records under the root, served by the
  // host's own file layer (its engine joins this test's home).
  void hashed_file(const std::string &name, const std::vector<std::string> &ids, int modulus = 3) {
    home_ = std::make_unique<velmora::test::TestHome>();
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home_->home() + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root_.path() / "data");
    velmora::test::HashedFileSpec spec;
    spec.type = 2;
    spec.modulus = modulus;
    spec.separation = 2;
    velmora::test::RecordFileWriter w(root_.str() + "/data/" + name, spec);
    for (const std::string &id : ids)
      w.add(id, "data of " + id);
    w.write();
  }

  TempDir root_{"kqnet-lock-root"};
  TempDir work_{"kqnet-lock-work"};
  std::unique_ptr<velmora::test::TestHome> home_;
  std::unique_ptr<KqnetdServer> server_;
};

// A second session in a process of its own: it opens the file on its own
// connection and answers each "R" with the status of a READU that does not
// wait; "Q" ends it (and its connection).
class SecondSession {
public:
  explicit SecondSession(const std::string &whole) {
    if (::pipe(to_) != 0 || ::pipe(from_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_[1]);
      ::close(from_[0]);
      run(whole);
      ::_exit(0);
    }
    ::close(to_[0]);
    ::close(from_[1]);
  }
  ~SecondSession() { quit(); }
  int readu() {
    const char c = 'R';
    int status = -1;
    if (::write(to_[1], &c, 1) != 1 || ::read(from_[0], &status, sizeof status) != sizeof status) return -1;
    return status;
  }
  void quit() {
    if (pid_ <= 0) return;
    const char c = 'Q';
    (void)!::write(to_[1], &c, 1);
    ::waitpid(pid_, nullptr, 0);
    ::close(to_[1]);
    ::close(from_[0]);
    pid_ = -1;
  }

private:
  void run(const std::string &whole) {
    fdesc fd{};
    bool opened = false;
    for (char c; ::read(to_[0], &c, 1) == 1 && c == 'R';) {
      if (!opened) {
        const int connection = netfile(whole.c_str());
        fd.fd_mf.mf_conn = static_cast<uint16_t>(connection > 0 ? connection : 0);
        char *text = static_cast<char *>(KQmalloc(whole.size() + 1));
        std::memcpy(text, whole.c_str(), whole.size() + 1);
        int st = 0;
        opened = connection > 0 && netDBopen(&fd, text, &st, 0) != 0;
      }
      int status = -1;
      if (opened) {
        const STR rec = netDBReadLockEx(&fd, str("C1"), &status, LK_READU | LK_READ, 0, 1);
        if (rec.data != nulstr.data) KQfree(rec.data);
      }
      (void)!::write(from_[1], &status, sizeof status);
    }
  }
  int to_[2] = {-1, -1}, from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(RemoteLocks, RecordLockHoldsAgainstAnotherSessionUntilReleasedOrItsConnectionEnds) {
  hashed_file("CUST", {"C1", "C2"});
  start({});
  SecondSession other(path("/data/CUST"));
  fdesc fd{};
  ASSERT_NE(open(fd, "/data/CUST"), 0);
  int status = -1;
  STR rec = netDBReadLockEx(&fd, str("C1"), &status, LK_READU | LK_READ, 0, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data), static_cast<size_t>(rec.length)), "data of C1");
  KQfree(rec.data);
  EXPECT_EQ(status & 2, 0) << status;
  int first = 0, second = 0;
  EXPECT_NE(netDBrecordlockedEx(&fd, str("C1"), &first, &second, 1), 0) << "the host sees the lock";

  EXPECT_NE(other.readu() & 2, 0) << "the second session is refused while the first holds the lock";
  EXPECT_EQ(netDBreleaseEx(&fd, str("C1"), 1), 0);
  const int granted = other.readu();
  EXPECT_EQ(granted & 2, 0) << granted;

  // Now the second session holds it; ending its connection gives it back.
  rec = netDBReadLockEx(&fd, str("C1"), &status, LK_READU | LK_READ, 0, 1);
  if (rec.data != nulstr.data) KQfree(rec.data);
  EXPECT_NE(status & 2, 0);
  other.quit();
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    rec = netDBReadLockEx(&fd, str("C1"), &status, LK_READU | LK_READ, 0, 1);
    if (rec.data != nulstr.data) KQfree(rec.data);
    freed = (status & 2) == 0;
    if (!freed) ::usleep(100000);
  }
  EXPECT_TRUE(freed) << "the ended connection's locks are cleared on the host";
  EXPECT_EQ(netDBrelease(&fd, str("C1")), 0);
  netDBclose(&fd);
}

// The lock request's layouts by revision, the watch word rule and the
// limits, against canned replies.
TEST_F(RemoteLocks, LockRequestLayoutsByRevision) {
  const struct {
    const char *revision;
    int kind;
    int flags;
    int64_t group;
    int result;          // -1: refused before the call
    size_t words;        // recorded arguments, the code not counted
    const char *group_w; // the group word as recorded
  } cases[] = {
      {"8130", 3, 0x10000, 5, 0, 5, "i:5"},
      {"8130", 3, 0x20000, 5, -1, 0, nullptr},
      {"8130", 1, 0x40000000, 0, 0, 5, "i:0"},
      {"9521", 3, 0x10000, 4294967296LL, 0, 6, "b:34323934393637323936"},
      {"9520", 3, 0x10000, 4294967296LL, 0, 6, "i:0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.revision << " kind " << c.kind << " flags " << c.flags);
    const bool old = std::string(c.revision) < "8131";
    restart({"-revision", c.revision, "-reply", hashed_open_reply(false), "-reply",
             old ? "1=i:0 i:0 i:0x10017" : "1=i:0 i:0 i:0x10017 i:7", "-reply", "22=i:0"});
    fdesc fd{};
    ASSERT_EQ(open(fd, "/data/H"), 1);
    watchlock = 99;
    int state = 0;
    const int r = netsemop(c.kind, &fd, c.flags, &state, 0, c.group, nullptr, 2,
                           reinterpret_cast<const unsigned char *>("K1"));
    EXPECT_EQ(r, c.result);
    const auto sent = velmora::test::recorded(record(), 1);
    if (c.result == -1) {
      EXPECT_EQ(last_msgno(), KQMSG_REMOTE_TOO_OLD);
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].size(), c.words);
      EXPECT_EQ(sent[0].at(old ? 3 : 4), c.group_w);
      // The holder on this host (node byte 1, loopback) loses its node byte.
      EXPECT_EQ(watchlock, 0x17);
      EXPECT_EQ(state, c.kind == 1 && !old ? 7 : 0x40000000);
    }
    netDBclose(&fd);
  }

  // A watch word of another node stays whole; a release leaves it alone;
  // an id of 255 bytes is sent, one of 256 is not; a 3-field reply from a
  // new host is refused.
  restart({"-reply", hashed_open_reply(), "-reply", "1=i:0 i:0 i:0x50017 i:0", "-reply", "22=i:0"});
  fdesc fd{};
  ASSERT_EQ(open(fd, "/data/H"), 1);
  EXPECT_EQ(netsemop(3, &fd, LK_READ, nullptr, 0, 1024, nullptr, 0, nullptr), 0);
  EXPECT_EQ(watchlock, 0x50017);
  watchlock = 5;
  EXPECT_EQ(netsemop(4, &fd, LK_READ, nullptr, 0, 1024, nullptr, 0, nullptr), 0);
  EXPECT_EQ(watchlock, 5);
  const std::string id255(255, 'x'), id256(256, 'x');
  EXPECT_EQ(netsemop(3, &fd, LK_READ, nullptr, 0, 1024, nullptr, 255,
                     reinterpret_cast<const unsigned char *>(id255.data())),
            0);
  EXPECT_EQ(netsemop(3, &fd, LK_READ, nullptr, 0, 1024, nullptr, 256,
                     reinterpret_cast<const unsigned char *>(id256.data())),
            -1);
  EXPECT_EQ(velmora::test::recorded(record(), 1).size(), 3u);
  netDBclose(&fd);
  restart({"-reply", hashed_open_reply(), "-reply", "1=i:0 i:0 i:0", "-reply", "22=i:0"});
  ASSERT_EQ(open(fd, "/data/H"), 1);
  EXPECT_EQ(netsemop(3, &fd, LK_READ, nullptr, 0, 1024, nullptr, 0, nullptr), -1);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_BAD_REPLY);
  // Clearing one remote path's locks sends the whole path and the id.
  const std::string p = path("/data/H");
  EXPECT_EQ(netsemop(8, nullptr, fd.fd_mf.mf_conn, nullptr, 0, 0, p.c_str(), 2,
                     reinterpret_cast<const unsigned char *>("K1")),
            -1)
      << "a reply of three values is refused";
  const auto clears = velmora::test::recorded(record(), 1);
  ASSERT_EQ(clears.size(), 2u);
  EXPECT_EQ(clears[1].at(0), "i:8");
  EXPECT_EQ(clears[1].at(3), "i:" + std::to_string(p.size() + 1));
  EXPECT_EQ(clears[1].at(4), "b:" + hex_bytes(p));
  EXPECT_EQ(clears[1].at(5), "b:" + hex_bytes("K1"));
  netDBclose(&fd);
}

// Selections: in memory up to SELBUF_MAX, through spill packets above it,
// in the host's order either way, @SELECTED set; replies that announce
// more than they carry are refused.
TEST_F(RemoteLocks, SelectionsInMemoryAndThroughSpillPackets) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i)
    ids.push_back("ID" + std::to_string(i));
  hashed_file("MANY", ids, 37);
  start({});
  fdesc fd{};
  ASSERT_NE(open(fd, "/data/MANY"), 0);
  auto selected_ids = [](sellist &l) {
    std::string bytes;
    if (l.sl_mf != nullptr) {
      std::ifstream in(l.sl_path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      for (char &c : bytes)
        if (c == '\n') c = static_cast<char>(AM);
    } else if (l.sl_buf != nullptr) {
      bytes.assign(reinterpret_cast<const char *>(l.sl_buf), static_cast<size_t>(l.sl_used));
    }
    return bytes;
  };
  const int32_t saved = SELBUF_MAX;
  SELBUF_MAX = 1 << 20;
  sellist memory{};
  ASSERT_EQ(netsselect(&fd, &memory, 0), 0);
  EXPECT_EQ(memory.sl_mf, nullptr);
  EXPECT_EQ(memory.sl_state, SEL_READABLE);
  const std::string in_memory = selected_ids(memory);
  SELclose(&memory);
  SELBUF_MAX = 64;
  sellist spilled{};
  ASSERT_EQ(netsselect(&fd, &spilled, 0), 0);
  EXPECT_NE(spilled.sl_mf, nullptr);
  EXPECT_EQ(selected_ids(spilled), in_memory) << "the same ids in the same order";
  EXPECT_EQ(static_cast<int>(ATvar[AT_SELECTED].w0.dval), 300);
  std::set<std::string> seen;
  size_t start = 0;
  for (size_t at; (at = in_memory.find(static_cast<char>(AM), start)) != std::string::npos; start = at + 1)
    seen.insert(in_memory.substr(start, at - start));
  EXPECT_EQ(seen, std::set<std::string>(ids.begin(), ids.end()));
  SELclose(&spilled);
  netDBclose(&fd);

  // Canned replies: exactly SELBUF_MAX stays in memory; one byte more
  // spills; a packet ending in 31 and an ids field shorter than its total
  // are refused with 80001.
  SELBUF_MAX = 8;
  const std::string eight = hex_bytes("AB\xFE" "CD\xFE" "F\xFE");
  const struct {
    std::string reply;
    std::vector<std::string> packets;
    int result;
    bool spills;
  } cases[] = {
      {"39=i:8 i:0 i:0 i:0 i:3 b:" + eight, {}, 0, false},
      {"39=i:9 i:0 i:0 i:1 i:3", {"39=i:0 i:0 t:ABCDEFGH i:32"}, 0, true},
      {"39=i:9 i:0 i:0 i:1 i:3", {"39=i:0 i:0 t:ABCDEFGH i:31"}, -1, true},
      {"39=i:8 i:0 i:0 i:0 i:3 b:" + hex_bytes("AB\xFE"), {}, -1, false},
      {"39=i:9 i:0 i:0 i:0 i:3", {}, 0, true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(n++);
    std::vector<std::string> extra = {"-reply", hashed_open_reply(), "-reply", c.reply, "-reply", "22=i:0"};
    for (const std::string &p : c.packets) {
      extra.push_back("-packet");
      extra.push_back(p);
    }
    restart(extra);
    fdesc h{};
    ASSERT_EQ(open(h, "/data/H"), 1);
    sellist l{};
    errno = 0;
    EXPECT_EQ(netsselect(&h, &l, 0), c.result);
    if (c.result == 0) {
      EXPECT_EQ(l.sl_mf != nullptr, c.spills);
      EXPECT_EQ(static_cast<int>(ATvar[AT_SELECTED].w0.dval), 3);
    } else {
      EXPECT_EQ(last_msgno(), KQMSG_REMOTE_BAD_REPLY);
    }
    SELclose(&l);
    netDBclose(&h);
  }
  SELBUF_MAX = saved;
}

// Blocks: group and B-tree node blocks converted to the wire order and
// back for layouts 1, 3 and 5.
TEST(RemoteBlocks, ByteOrderRoundTripsAndTheFlagWord) {
  auto put32 = [](std::vector<unsigned char> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  auto put64 = [](std::vector<unsigned char> &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); };
  auto put16 = [](std::vector<unsigned char> &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
  const int group = 2048;
  const int64_t offset = 4096;
  const struct {
    int layout;
    uint32_t header_word;
  } layouts[] = {{1, 0xACEF010B}, {3, 0xACEF010C}, {5, 0xACEF020C}};
  for (const auto &l : layouts) {
    SCOPED_TRACE(l.layout);
    const bool wide = l.layout == 5;
    const int flags_at = wide ? 16 : 8;
    // Two items: a record with flags 4, 5 and a zero last data byte, then
    // a free item (flag 1) reaching the end of the block.
    std::vector<unsigned char> b(group, 0);
    const int64_t second = 200;
    wide ? put64(b, 0, static_cast<uint64_t>(offset + second)) : put32(b, 0, static_cast<uint32_t>(offset + second));
    wide ? put64(b, 8, 77) : put32(b, 4, 77);
    put32(b, flags_at, (1u << 20) | (1u << 21));
    put32(b, second + flags_at, 0x00020000);
    wide ? put64(b, second, 0) : put32(b, second, 0);
    const int header = wide ? 24 : 12;
    put32(b, header + (second - header) - 8, 0x11223344);
    b[second - 1] = 0;
    std::vector<unsigned char> wire = b;
    ASSERT_EQ(NETflipbuf(wire.data(), static_cast<uint32_t>(offset), 0, 2, 1, 3, 0, 0, 2, group, 1024, 0,
                         static_cast<int>(l.header_word)),
              0);
    EXPECT_NE(wire, b);
    EXPECT_EQ(wire[second + flags_at], 0x00);
    EXPECT_EQ(wire[second + flags_at + 1], 0x00);
    EXPECT_EQ(wire[second + flags_at + 2], 0x40);
    EXPECT_EQ(wire[second + flags_at + 3], 0x00);
    EXPECT_EQ(wire[header + (second - header) - 8], 0x11) << "the word near the end of the data goes out too";
    ASSERT_EQ(NETflipbuf(wire.data(), static_cast<uint32_t>(offset), 0, 1, 2, 3, 0, 0, 2, group, 1024, 0,
                         static_cast<int>(l.header_word)),
              0);
    EXPECT_EQ(wire, b);

    // B-tree nodes of each kind.
    const int node = 8192;
    for (uint16_t kind : {1, 2, 4, 8}) {
      SCOPED_TRACE(kind);
      std::vector<unsigned char> t(node, 0);
      put16(t, 0, kind);
      put16(t, 2, 9);
      if (kind == 2) {
        const int count_at = wide ? 24 : 12, offsets = wide ? 26 : 14, entries = wide ? 538 : 526;
        put16(t, count_at, 2);
        put16(t, offsets, 0);
        put16(t, offsets + 2, 16);
        put16(t, entries, 0x4000);
        wide ? put64(t, entries + 2, 0x0102030405060708ULL) : put32(t, entries + 2, 0x01020304);
        put16(t, entries + 16, 0x1000);
      } else if (kind == 1) {
        put16(t, wide ? 3080 : 1540, 1);
        wide ? put64(t, 8, 123456789) : put32(t, 4, 123456);
      } else {
        put32(t, 4, 42);
        wide ? put64(t, 8, 43) : put32(t, 8, 43);
      }
      std::vector<unsigned char> tw = t;
      ASSERT_EQ(NETflipbuf(tw.data(), 8192, 0, 2, 1, 0, 0, 0, 25, node, 0, 0, static_cast<int>(l.header_word)), 0);
      EXPECT_NE(tw, t);
      EXPECT_EQ(tw[0], 0);
      EXPECT_EQ(tw[1], kind);
      ASSERT_EQ(NETflipbuf(tw.data(), 8192, 0, 1, 2, 0, 0, 0, 25, node, 0, 0, static_cast<int>(l.header_word)), 0);
      EXPECT_EQ(tw, t);
    }
    // A kind word with none of the bits is refused both ways and left as it was.
    std::vector<unsigned char> bad(node, 0);
    put16(bad, 0, 0x10);
    put32(bad, 4, 7);
    const std::vector<unsigned char> before = bad;
    EXPECT_EQ(NETflipbuf(bad.data(), 8192, 0, 2, 1, 0, 0, 0, 25, node, 0, 0, static_cast<int>(l.header_word)), -1);
    EXPECT_EQ(bad, before);
    std::reverse(bad.begin(), bad.begin() + 2);
    EXPECT_EQ(NETflipbuf(bad.data(), 8192, 0, 1, 2, 0, 0, 0, 25, node, 0, 0, static_cast<int>(l.header_word)), -1);
  }
}

// A block read and written back through the host: DBbuf keeps this
// host's order after the write, and the block reads back the same.
TEST_F(RemoteLocks, BlockWriteLeavesTheBufferInThisHostsOrder) {
  hashed_file("BLK", {"A1", "A2", "A3"});
  start({});
  fdesc fd{};
  ASSERT_NE(open(fd, "/data/BLK"), 0);
  velmora::storage::point_block_buffer(&fd);
  const int64_t group = fd.fd_datastart;
  ASSERT_EQ(netDBrblok(&fd, static_cast<uint32_t>(group), 0), 0);
  const std::vector<unsigned char> read(DBbuf, DBbuf + fd.fd_grpsize);
  ASSERT_EQ(netDBwblok(&fd, static_cast<uint32_t>(group), 0), 0);
  EXPECT_EQ(std::vector<unsigned char>(DBbuf, DBbuf + fd.fd_grpsize), read);
  std::memset(DBbuf, 0, static_cast<size_t>(fd.fd_grpsize));
  ASSERT_EQ(netDBrblok(&fd, static_cast<uint32_t>(group), 0), 0);
  EXPECT_EQ(std::vector<unsigned char>(DBbuf, DBbuf + fd.fd_grpsize), read);
  // The header block travels too.
  ASSERT_EQ(netDBrblok(&fd, 0, 0), 0);
  EXPECT_EQ(fd.fd_lastblk, 0);
  netDBclose(&fd);
}

// A directory scanned on its host returns every name once; only the part
// after the first "!" is sent.
TEST_F(RemoteLocks, RemoteDirectoryScanReturnsEveryNameOnce) {
  hashed_file("UNUSED", {});
  std::filesystem::create_directories(root_.path() / "dir!x");
  for (const char *name : {"R1", "R2", "R3"})
    std::ofstream(root_.path() / "dir!x" / name) << name;
  start({});
  const std::string whole = path("/dir!x");
  std::multiset<std::string> names;
  for (char *n = DBscandir(whole.c_str(), 19); n != nullptr; n = DBscandir(nullptr, 19)) {
    names.insert(n);
    KQfree(n);
  }
  DBscandir(reinterpret_cast<const char *>(static_cast<intptr_t>(-1)), 19);
  EXPECT_EQ(names, (std::multiset<std::string>{"R1", "R2", "R3"}));
  const auto starts = velmora::test::recorded(record(), 47);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].at(0), "i:-2");
  EXPECT_EQ(starts[0].at(2), "b:" + hex_bytes("/dir!x"));
}

// The remote scan routines against canned replies: the B-tree step sends the start
// key from revision 0x8331; BSCAN passes a status through and turns an
// engine message into 10; a record scan's end leaves the caller's strings.
TEST_F(RemoteLocks, ScanStubsByRevisionAndReply) {
  for (const char *revision : {"8330", "8331"}) {
    SCOPED_TRACE(revision);
    restart({"-revision", revision, "-reply", hashed_open_reply(false), "-reply", "55=i:0 i:0 t:K1 t:R1", "-reply",
             "22=i:0"});
    fdesc fd{};
    ASSERT_EQ(open(fd, "/data/H"), 1);
    const std::string k0 = "K0";
    STR key = str(k0), rec{0, nullptr};
    EXPECT_EQ(netDBscnat25(&fd, &key, &rec, 2, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(key.data), static_cast<size_t>(key.length)), "K1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data), static_cast<size_t>(rec.length)), "R1");
    EXPECT_EQ(netDBscnat25(nullptr, &key, &rec, 0, 0), 0) << "the next step goes to the same file";
    const auto sent = velmora::test::recorded(record(), 55);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), std::string(revision) == "8331" ? 5u : 4u);
    EXPECT_EQ(sent[0].at(1), "i:-3");
    EXPECT_EQ(sent[1].at(1), "i:0");
    netDBscnat25(reinterpret_cast<fdesc *>(static_cast<intptr_t>(-1)), nullptr, nullptr, 0, 0);
    EXPECT_EQ(netDBscnat25(nullptr, &key, &rec, 0, 0), -1) << "no remote scan after its end";
    netDBclose(&fd);
  }
  for (const auto &[reply, result] : std::vector<std::pair<std::string, int>>{{"35=i:3 t:K t:R", 3},
                                                                              {"35=i:80001 t:K t:R", 10}}) {
    SCOPED_TRACE(reply);
    restart({"-reply", hashed_open_reply(), "-reply", reply, "-reply", "22=i:0"});
    fdesc fd{};
    ASSERT_EQ(open(fd, "/data/H"), 1);
    STR key{0, nullptr}, rec{0, nullptr};
    const std::string none, ascending = "A";
    EXPECT_EQ(netDBreadbscan(&fd, str(none), str(none), &key, &rec, str(ascending), 1), result);
    if (result == 3) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(key.data), static_cast<size_t>(key.length)), "K");
      KQfree(key.data);
      KQfree(rec.data);
    }
    netDBclose(&fd);
  }
  restart({"-reply", hashed_open_reply(), "-reply", "72=i:0 i:-1 t:K t:R i:0 t:77", "-reply", "22=i:0"});
  fdesc fd{};
  ASSERT_EQ(open(fd, "/data/H"), 1);
  DBscanhandle h{};
  const std::string mine = "MINE", kept = "KEPT";
  STR id = str(mine), rec = str(kept);
  EXPECT_EQ(netDBscanread(&fd, -1, &id, &rec, 0, 0, nullptr, &h), -1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(id.data), static_cast<size_t>(id.length)), "MINE");
  EXPECT_EQ(h.sh_counter, 77) << "the host's position as decimal text";
  EXPECT_EQ(velmora::test::recorded(record(), 72).at(0).at(4), "b:") << "no key without flags bit 1";
  netDBclose(&fd);
}

} // namespace
