// Remote database files against kqnetd on loopback: the open reply read
// into a descriptor (shapes by revision, 64-bit values as decimal text,
// dynamic-file paths, secondary-index entries), the revision gates of the
// record, information and encryption calls, and a dynamic file served by
// the host's own file layer: read, written with marks, probed, deleted,
// cleared and closed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hashed_file_builder.h"
#include "hex_text.h"
#include "kqnetd_server.h"
#include "message_home.h"
#include "remote_dbfile.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"
#include "velmora/kqstr.h"
#include "velmora/netfile.h"
#include "velmora/nlsmap.h"

extern "C" int netDBactivatekey(const char *key, const char *password, const char *host, int on);
extern "C" void netgetinfo30(fdesc *fd, int change);

namespace {

using velmora::test::hex_bytes;
using velmora::test::KqnetdServer;
using velmora::test::TempDir;

[[maybe_unused]] ::testing::Environment *const g_home =
    ::testing::AddGlobalTestEnvironment(new velmora::test::MessageHome);

void be32(std::string &s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void padded(std::string &s, const std::string &text) {
  s += text;
  while (s.size() % 4 != 0)
    s.push_back('\0');
}

// One secondary-index entry as a server of revision 0x9411 or later sends
// it (with a locale), most significant byte first.
std::string index_entry(const std::string &server_path) {
  std::string e;
  be32(e, 9);    // remote file number
  be32(e, 1024); // start of groups
  be32(e, 2048); // node size
  be32(e, 1);    // flag word
  e += 'D';
  e += std::string("\x01\x02\x03\x04", 4);
  e += static_cast<char>(4); // field name length
  e += static_cast<char>(3); // mode byte
  e += '\0';
  be32(e, 2); // locale kind
  be32(e, 5);
  padded(e, "en_US");
  e += std::string("INDEX.000\0", 10);
  e += std::string("\x00\x03", 2);
  padded(e, "ABC");
  padded(e, "NAME");
  padded(e, server_path + std::string(1, '\0'));
  return e;
}

// The open reply's 22 (or 23) fields, any of them replaced.
std::string open_reply(std::map<int, std::string> fields, int count = 22) {
  const std::map<int, std::string> base = {
      {1, "i:1"},  {2, "i:30"},  {3, "i:5"},  {4, "i:0"},   {5, "i:3"},  {6, "i:4"},
      {7, "i:30"}, {8, "i:2048"}, {9, "i:0"}, {10, "i:1024"}, {11, "i:0"}, {12, "i:0"},
      {13, "i:6"}, {14, "i:3"},  {15, "i:3"}, {16, "i:0"},  {17, "b:"},  {18, "i:0"},
      {19, "i:0"}, {20, "i:0"},  {21, "b:"},  {22, "i:0xACEF020C"}, {23, "i:255"}};
  std::string out = "20=";
  for (int f = 1; f <= count; ++f) {
    const auto given = fields.find(f);
    out += (given != fields.end() ? given->second : base.at(f)) + (f < count ? " " : "");
  }
  return out;
}

class RemoteDbFiles : public ::testing::Test {
protected:
  void SetUp() override {
    Warnmode = 1;
    velmora::test::reset_connections();
  }
  void TearDown() override {
    velmora::test::reset_connections();
    server_.reset();
  }
  void start(std::vector<std::string> extra) {
    server_ = std::make_unique<KqnetdServer>(root_.str(), record(), extra);
  }
  std::string record() const { return work_.str() + "/requests"; }
  std::string path(const std::string &p) const { return server_->host() + "!" + p; }
  // Opens a remote path into fd: the open's result.
  int open(fdesc &fd, const std::string &p, int *status) {
    fd = fdesc{};
    const std::string whole = path(p);
    const int connection = netfile(whole.c_str());
    if (connection <= 0) return -100;
    fd.fd_mf.mf_conn = static_cast<uint16_t>(connection);
    char *text = static_cast<char *>(KQmalloc(whole.size() + 1));
    std::memcpy(text, whole.c_str(), whole.size() + 1);
    const int r = netDBopen(&fd, text, status, 0);
    if (r == 0) KQfree(text);
    return r;
  }

  TempDir root_{"kqnet-db-root"};
  TempDir work_{"kqnet-db-work"};
  std::unique_ptr<KqnetdServer> server_;
};

TEST_F(RemoteDbFiles, OpenRepliesByRevision) {
  const std::string entry = index_entry("/data/I_CUST/INDEX.000");
  const struct {
    const char *revision;
    std::string reply;
    int result;
    int message; // the last message number, or 0 for none
    int err;     // errno after the open, or -1 when not checked
  } cases[] = {
      {"9531", open_reply({}, 23), 0, KQMSG_REMOTE_BAD_REPLY, 0},
      {"9532", open_reply({}, 22), 0, KQMSG_REMOTE_BAD_REPLY, 0},
      {"9521", open_reply({{18, "t:5"}}), 0, KQMSG_REMOTE_BAD_REPLY, 0},
      {"9411", open_reply({{17, "i:0"}}), 0, KQMSG_REMOTE_BAD_REPLY, 0},
      {"9411", open_reply({{4, "i:80000"}}), 0, 0, 80000},
      {"9411", open_reply({{4, "i:80021"}}), 0, KQMSG_REMOTE_NO_DESCRIPTOR, 0},
      {"9411", open_reply({{1, "i:0"}, {2, "i:-3"}}), 0, 0, -1},
      {"9521", open_reply({{5, "t:4294967296"}, {9, "t:-2"}}), 1, 0, -1},
      {"9531", open_reply({{18, "t:8589934592"}}), 1, 0, -1},
      {"9532", open_reply({{23, "i:0x100C8"}}, 23), 1, 0, -1},
      {"9411", open_reply({{12, "i:1"}, {17, "b:" + hex_bytes(entry)}}), 1, 0, -1},
      {"9411", open_reply({{12, "i:2"}, {17, "b:" + hex_bytes(entry)}}), 0, KQMSG_REMOTE_BAD_REPLY, -1},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n++ << " revision " << c.revision);
    start({"-revision", c.revision, "-reply", c.reply, "-reply", "22=i:0"});
    fdesc fd{};
    int status = 0;
    errno = 0;
    Warnmode = 1;
    const int r = open(fd, "/data/CUST", &status);
    EXPECT_EQ(r, c.result);
    if (c.message != 0) {
      EXPECT_EQ(last_msgno(), c.message);
    }
    if (c.err >= 0) {
      EXPECT_EQ(errno, c.err);
    }
    if (r == 0) {
      EXPECT_EQ(fd.fd_isopen, 0);
      EXPECT_EQ(velmora::net::netdesc_find(1), nullptr) << "a failed open leaves no remote descriptor";
    } else {
      EXPECT_EQ(std::string(fd.fd_mf.mf_path), path("/data/CUST/DATA.30"));
      ASSERT_NE(fd.fd_over, nullptr);
      EXPECT_EQ(std::string(fd.fd_over->mf_path), path("/data/CUST/OVER.30"));
      EXPECT_GE(fd.fd_mf.mf_fd, 10001);
      EXPECT_GE(fd.fd_over->mf_fd, 10001);
      EXPECT_NE(fd.fd_over->mf_fd, fd.fd_mf.mf_fd);
      EXPECT_EQ(fd.fd_mf.mf_rfno, 5);
      EXPECT_EQ(fd.fd_over->mf_rfno, 6);
      EXPECT_EQ(fd.fd_layout, 5);
      EXPECT_EQ(fd.fd_itemhdr, 24);
      EXPECT_EQ(fd.fd_isopen, 1);
      EXPECT_NE(fd.fd_t30info, nullptr);
      if (std::string(c.revision) == "9521") {
        EXPECT_EQ(fd.fd_modulus, 4294967296LL);
        EXPECT_EQ(fd.fd_freechain, -2);
      }
      if (std::string(c.revision) == "9531") {
        EXPECT_EQ(fd.fd_partinfo, 8589934592LL);
      }
      EXPECT_EQ(fd.fd_maxkey, std::string(c.revision) == "9532" ? 0xC8 : 255);
      if (fd.fd_indexes != nullptr) {
        const idxdesc *ix = fd.fd_indexes;
        EXPECT_EQ(std::string(ix->ix_fd.fd_mf.mf_path), path("/data/I_CUST/INDEX.000"));
        EXPECT_EQ(ix->ix_fd.fd_mf.mf_rfno, 9);
        EXPECT_EQ(ix->ix_fd.fd_datastart, 1024);
        EXPECT_EQ(ix->ix_fd.fd_grpsize, 2048);
        EXPECT_EQ(ix->ix_fd.fd_type, 25);
        EXPECT_EQ(std::string(ix->ix_fd.fd_collname), "en_US");
        EXPECT_EQ(std::string(ix->ix_file), "INDEX.000");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ix->ix_dict), 3), "ABC");
        EXPECT_EQ(std::string(ix->ix_name), "NAME");
        EXPECT_EQ(ix->ix_kind, 'D');
        EXPECT_EQ(ix->ix_next, nullptr);
        EXPECT_NE(velmora::net::netdesc_find(ix->ix_fd.fd_mf.mf_fd - 10000), nullptr);
      }
      const std::string sent = velmora::test::recorded(record(), 20).at(0).at(1);
      EXPECT_EQ(sent, "b:" + hex_bytes("/data/CUST"));
      netDBclose(&fd);
      EXPECT_EQ(fd.fd_isopen, 0);
      EXPECT_EQ(fd.fd_mf.mf_path, nullptr);
      EXPECT_EQ(fd.fd_indexes, nullptr);
    }
    velmora::test::reset_connections();
    server_.reset();
    std::filesystem::remove(record());
  }
}

// The calls a server's revision allows: arguments sent, refusals before
// anything is sent.
TEST_F(RemoteDbFiles, RevisionGates) {
  const std::string hashed = open_reply({{2, "i:2"}, {7, "i:2"}, {22, "i:0xACEF010C"}});
  const struct {
    const char *revision;
    int read_words;  // arguments of a read, the code not counted
    int write_words; // arguments of a write
  } cases[] = {{"8321", 2, 4}, {"8331", 3, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.revision);
    start({"-revision", c.revision, "-reply", hashed, "-reply", "30=i:0 i:0 t:REC", "-reply", "33=i:0 i:0 i:0",
           "-reply", "22=i:0"});
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open(fd, "/data/H", &status), 1);
    EXPECT_EQ(status, 2);
    STR id{2, reinterpret_cast<unsigned char *>(const_cast<char *>("K1"))};
    const STR rec = netDBread(&fd, id, &status);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data), static_cast<size_t>(rec.length)), "REC");
    KQfree(rec.data);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(netDBwrite(&fd, id, id, 1, &status), 0);
    EXPECT_EQ(velmora::test::recorded(record(), 30).at(0).size(), static_cast<size_t>(c.read_words));
    EXPECT_EQ(velmora::test::recorded(record(), 33).at(0).size(), static_cast<size_t>(c.write_words));
    netDBclose(&fd);
    velmora::test::reset_connections();
    server_.reset();
    std::filesystem::remove(record());
  }

  // FILEINFO needs 0x8121; statistics need all nineteen values; the
  // encryption calls need 0xA201 and a protected connection.
  start({"-revision", "8120", "-reply", open_reply({{2, "i:2"}, {7, "i:2"}}), "-reply", "59=i:0 i:1 i:2 i:3 i:4 i:5 i:6 i:7 i:8 i:9 i:10 i:11 i:12 i:13 i:14 i:15 i:16 i:17",
         "-reply", "22=i:0"});
  fdesc fd{};
  int status = 0;
  ASSERT_EQ(open(fd, "/data/H", &status), 1);
  const STR info = netDBfinfo(&fd, 5);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_TOO_OLD);
  EXPECT_EQ(info.length, 0);
  EXPECT_TRUE(velmora::test::recorded(record(), 64).empty());
  int32_t stats[18];
  for (int32_t &s : stats)
    s = -7;
  EXPECT_EQ(netgetstats(&fd, stats), -1);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_BAD_REPLY);
  for (int32_t s : stats)
    EXPECT_EQ(s, -7);
  EXPECT_EQ(netencinfo(fd.fd_mf.mf_conn, 0), -1);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_NO_ENCRYPTION);
  netDBclose(&fd);
  velmora::test::reset_connections();
  server_.reset();

  start({});
  // A host whose entry holds no revision yet: refused before the call.
  EXPECT_EQ(netDBactivatekey("K", "secret", server_->host().c_str(), 1), -1);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_NO_ENCRYPTION);
  velmora::test::reset_connections();
  // An identified host over plain TCP: the password is not sent.
  ASSERT_GT(netfile(path("/x").c_str()), 0);
  EXPECT_EQ(netDBactivatekey("K", "secret", server_->host().c_str(), 1), -1);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_KEY_INSECURE);
  EXPECT_TRUE(velmora::test::recorded(record(), 84).empty());
}

// A connection made again: the next operation opens the file again first,
// sending the dynamic file's path whole; a header value that changed is
// announced and taken over. A close whose reply has the wrong shape leaves
// the descriptor open.
TEST_F(RemoteDbFiles, ReopenAndCloseShapes) {
  start({"-revision", "9532", "-reply", open_reply({}, 23), "-reply", "53=i:0 i:20 i:80 i:50 i:7 i:4 i:1600 i:99 i:0 i:2",
         "-reply", "22=i:0 i:0"});
  fdesc fd{};
  int status = 0;
  ASSERT_EQ(open(fd, "/data/CUST", &status), 1);
  fd.fd_grpsize = 1024;
  ++netconns[fd.fd_mf.mf_conn].generation;
  netgetinfo30(&fd, 0);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_HEADER_CHANGED);
  EXPECT_EQ(fd.fd_grpsize, 2048);
  EXPECT_EQ(std::string(fd.fd_mf.mf_path), path("/data/CUST/DATA.30"));
  EXPECT_EQ(get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr), 7);
  const auto opens = velmora::test::recorded(record(), 20);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].at(0), "i:1");
  EXPECT_EQ(opens[1].at(1), "b:" + hex_bytes("/data/CUST"));
  netDBclose(&fd);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_BAD_REPLY);
  EXPECT_EQ(fd.fd_isopen, 1);
  EXPECT_NE(fd.fd_mf.mf_path, nullptr);
  EXPECT_NE(fd.fd_over, nullptr);
  // Abandoned: what the descriptor holds here goes, the open list and the
  // pool included.
  velmora::net::release_db_descriptor(&fd);
  EXPECT_EQ(fd.fd_isopen, 0);
  EXPECT_EQ(fd.fd_mf.mf_path, nullptr);
  velmora::test::reset_connections();
  server_.reset();
}

// A dynamic file served by the host's own file layer.
TEST_F(RemoteDbFiles, DynamicFileThroughTheHostsFileLayer) {
  // The server's engine joins this home (other tests may have pointed the
  // environment elsewhere).
  velmora::test::TestHome home;
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(root_.path() / "data");
  velmora::test::HashedFileSpec spec;
  spec.type = 30;
  spec.modulus = 3;
  spec.separation = 2;
  velmora::test::RecordFileWriter w(root_.str() + "/data/CUST", spec);
  w.add("C1", "Ann\xFE" "Paris");
  w.add("C2", "Bob\xFE" "Rome");
  w.write();
  start({});
  fdesc fd{};
  int status = 0;
  ASSERT_EQ(open(fd, "/data/CUST", &status), 1);
  EXPECT_EQ(status, 30);
  EXPECT_EQ(std::string(fd.fd_mf.mf_path), path("/data/CUST/DATA.30"));
  EXPECT_EQ(std::string(fd.fd_over->mf_path), path("/data/CUST/OVER.30"));
  EXPECT_EQ(fd.fd_type, 30);

  auto str = [](const std::string &s) { return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))}; };
  auto read = [&](const std::string &id, int *st) {
    const STR r = netDBread(&fd, str(id), st);
    std::string out(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length > 0 ? r.length : 0));
    KQfree(r.data);
    return out;
  };
  EXPECT_EQ(read("C1", &status), "Ann\xFE" "Paris");
  EXPECT_EQ(status, 0);
  const std::string marked = "Eve\xFE" "Oslo\xFD" "Bergen\xFC" "Nord";
  EXPECT_EQ(netDBwrite(&fd, str("C3"), str(marked), 0, &status), 0);
  EXPECT_EQ(read("C3", &status), marked);
  netDBprobe(&fd, str("C3"), &status);
  EXPECT_EQ(status, 0);
  netDBprobe(&fd, str("NONE"), &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(read("NONE", &status), "");
  EXPECT_NE(status, 0);
  EXPECT_EQ(netDBdelete(&fd, str("C2"), 0), 0);
  read("C2", &status);
  EXPECT_NE(status, 0);
  netgetinfo30(&fd, 0);
  EXPECT_GE(get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr), 3);
  const STR fi = netDBfinfo(&fd, 3); // the file's kind: 3 a dynamic file
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(fi.data), static_cast<size_t>(fi.length)), "3");
  KQfree(fi.data);
  int st = 1;
  const STR status_data = netDBstatus(&fd, &st);
  EXPECT_EQ(st, 0);
  EXPECT_GT(status_data.length, 0);
  KQfree(status_data.data);
  EXPECT_EQ(netDBclrfl(&fd, 0), 0);
  read("C1", &status);
  EXPECT_NE(status, 0);
  read("C3", &status);
  EXPECT_NE(status, 0);
  netDBclose(&fd);
  EXPECT_EQ(fd.fd_isopen, 0);
  // A remote file's NLS map is its host's business: the file opens and the
  // map is refused.
  const std::string whole = path("/data/CUST");
  EXPECT_EQ(NLSfilemap(static_cast<int>(whole.size()), whole.c_str(), 7, "DEFAULT"), -1);
  EXPECT_EQ(last_msgno(), KQMSG_REMOTE_MAP);
  velmora::test::reset_connections();
  server_.reset();
}

} // namespace
