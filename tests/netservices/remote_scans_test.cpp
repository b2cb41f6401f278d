// Remote scans against kqnetd serving real files through its own file
// layer: a B-tree file walked in key order through DBscant25 (forward,
// backward, from a key, moved to a key), through BSCAN (both directions,
// from a key) and through the record scan, every record once, records
// running into overflow pages included; and a field-encrypted hashed file
// whose records a scan reads raw over the connection and has the host
// decrypt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../security/encryption_support.h"
#include "kqnetd_server.h"
#include "message_home.h"
#include "remote_dbfile.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/btree.h"
#include "velmora/btscan.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/file_services.h"
#include "velmora/filecreate.h"
#include "velmora/kqstr.h"
#include "velmora/netdblocks.h"
#include "velmora/netfile.h"
#include "velmora/service.h"
#include "velmora/session.h"

namespace {

using velmora::test::KqnetdServer;
using velmora::test::TempDir;

[[maybe_unused]] ::testing::Environment *const g_home =
    ::testing::AddGlobalTestEnvironment(new velmora::test::MessageHome);

using Records = std::vector<std::pair<std::string, std::string>>;

STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string text(STR s) {
  if (s.data == nullptr || s.length <= 0) return {};
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length));
}

fdesc *request(int code) {
  return reinterpret_cast<fdesc *>(static_cast<intptr_t>(code));
}

std::string id_of(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "K%05d", n);
  return b;
}

// Every 37th record is longer than a node and runs into overflow pages.
std::string record_of(int n) {
  if (n % 37 == 3) return std::string(20000, static_cast<char>('a' + n % 26)) + "\xFE" + id_of(n);
  return "r" + std::to_string(n) + "\xFE" "x\xFDy";
}

class RemoteScans : public ::testing::Test {
protected:
  void SetUp() override {
    Warnmode = 1;
    velmora::test::reset_connections();
    home_ = std::make_unique<velmora::test::TestHome>();
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home_->home() + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root_.path() / "data");
  }
  void TearDown() override {
    velmora::test::reset_connections();
    server_.reset();
  }
  void start(const std::vector<std::string> &extra = {}) {
    velmora::test::reset_connections();
    server_.reset();
    server_ = std::make_unique<KqnetdServer>(root_.str(), work_.str() + "/requests", extra);
  }
  std::string local(const std::string &name) const { return root_.str() + "/data/" + name; }
  // Opens a file of the root as a caller opens "host!path".
  int open(fdesc &fd, const std::string &name) {
    fd = fdesc{};
    const std::string whole = server_->host() + "!/data/" + name;
    const int connection = netfile(whole.c_str());
    if (connection <= 0) return -100;
    fd.fd_mf.mf_conn = static_cast<uint16_t>(connection);
    char *p = static_cast<char *>(KQmalloc(whole.size() + 1));
    std::memcpy(p, whole.c_str(), whole.size() + 1);
    int status = 0;
    const int r = netDBopen(&fd, p, &status, 0);
    if (r == 0) KQfree(p);
    return r;
  }
  // Runs body in a process of its own joined to this test's engine (the
  // one kqnetd joins): files are made there through the file layer.
  template <class Body> void in_this_engine(Body body) {
    const int rc = velmora::test::run_in_child([&] {
      if (velmora_attach() != 1 || shminit(1) != 0) return 2;
      Warnmode = 1;
      body();
      velmora_detach();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_EQ(rc, 0) << "making the host's file failed (see above)";
  }

  TempDir root_{"kqnet-scan-root"};
  TempDir work_{"kqnet-scan-work"};
  std::unique_ptr<velmora::test::TestHome> home_;
  std::unique_ptr<KqnetdServer> server_;
};

// A plain DBscant25 scan from its starting call to its end.
Records plain_scan(fdesc *fd, int mode, const std::string &from, int *last) {
  Records got;
  std::string start = from;
  STR k = str(start), r{0, nullptr};
  int rc = DBscant25(fd, &k, &r, mode, 0, fd, nullptr);
  for (int guard = 0; rc == 0 && guard < 100000; ++guard) {
    got.emplace_back(text(k), text(r));
    rc = DBscant25(request(0), &k, &r, mode, 0, fd, nullptr);
  }
  *last = rc;
  return got;
}

// BSCAN from a restart to its end: the first result and the records.
Records bscan_all(fdesc *fd, const std::string &direction, const std::string &from, int *first, int *last) {
  Records got;
  int flags = BSCAN_RECORD | BSCAN_RESTART;
  std::string start = from;
  *first = -100;
  for (int guard = 0; guard < 100000; ++guard) {
    STR k{0, nullptr}, r{0, nullptr};
    const std::string none;
    const int rc = bscan(fd, str(none), str(start), &k, &r, str(direction), flags);
    if (*first == -100) *first = rc;
    flags = BSCAN_RECORD;
    start.clear();
    const bool more = rc == BSCAN_KEY || rc == BSCAN_NOT_FOUND;
    if (more) got.emplace_back(text(k), text(r));
    if (k.data != nulstr.data) KQfree(k.data);
    if (r.data != nulstr.data) KQfree(r.data);
    if (!more) {
      *last = rc;
      break;
    }
  }
  return got;
}

Records tail_from(const Records &all, const std::string &key, bool backward) {
  Records out;
  if (!backward) {
    for (const auto &p : all)
      if (p.first >= key) out.push_back(p);
  } else {
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->first <= key) out.push_back(*it);
  }
  return out;
}

TEST_F(RemoteScans, BtreeFileInKeyOrderThroughEveryScan) {
  const int count = 400;
  Records all;
  for (int i = 0; i < count; ++i)
    all.emplace_back(id_of(2 * i), record_of(2 * i));
  const std::string path = local("BT");
  in_this_engine([&] {
    ASSERT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3), 0);
    fdesc fd{};
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    ASSERT_EQ(DBopen(&fd, p, &status, 0), 1);
    // A mixed order, so that the tree's order is its own work.
    for (int step = 0; step < count; ++step) {
      const int i = (step * 151) % count;
      ASSERT_EQ(DBwrite(&fd, str(all[static_cast<size_t>(i)].first), str(all[static_cast<size_t>(i)].second), 0,
                        &status),
                0);
    }
    DBclose(&fd);
  });
  start();
  fdesc fd{};
  ASSERT_EQ(open(fd, "BT"), 1);
  ASSERT_EQ(fd.fd_type, FT_BTREE);
  const Records down(all.rbegin(), all.rend());
  size_t overflowing = 0;
  for (const auto &p : all)
    overflowing += p.second.size() > 8192 ? 1 : 0;
  ASSERT_GE(overflowing, 5u);

  // DBscant25: forward and backward from the ends and from keys held and
  // missing; the end comes as -1 after the starting call.
  const struct {
    int mode;
    const char *from;
    Records want;
  } plain[] = {
      {0, "", all},
      {T25SCAN_BACKWARD, "", down},
      {T25SCAN_ATKEY, "K00200", tail_from(all, "K00200", false)},
      {T25SCAN_ATKEY, "K00201", tail_from(all, "K00201", false)},
      {T25SCAN_ATKEY | T25SCAN_BACKWARD, "K00201", tail_from(all, "K00201", true)},
      {T25SCAN_ATKEY | T25SCAN_BACKWARD, "K00798", tail_from(all, "K00798", true)},
  };
  for (const auto &c : plain) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " from \"" << c.from << "\"");
    int last = 0;
    const Records got = plain_scan(&fd, c.mode, c.from, &last);
    EXPECT_EQ(last, -1);
    ASSERT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << "every record once, in key order, with its data";
  }
  // A start key past every key: nothing, and no scan left active.
  {
    int last = 0;
    EXPECT_TRUE(plain_scan(&fd, T25SCAN_ATKEY, "K99999", &last).empty());
    EXPECT_EQ(last, -1);
    STR k{0, nullptr}, r{0, nullptr};
    EXPECT_EQ(DBscant25(request(0), &k, &r, 0, 0, &fd, nullptr), -1);
  }
  // Moving the active scan to a key returns the key after it; keys only
  // returns empty records; an ended scan returns nothing more.
  {
    STR k{0, nullptr}, r{0, nullptr};
    ASSERT_EQ(DBscant25(&fd, &k, &r, 0, 1, &fd, nullptr), 0);
    EXPECT_EQ(text(k), "K00000");
    EXPECT_EQ(r.length, 0);
    std::string to = "K00500";
    k = str(to);
    ASSERT_EQ(DBscant25(request(-2), &k, &r, 0, 0, &fd, nullptr), 0);
    EXPECT_EQ(text(k), "K00502");
    EXPECT_EQ(text(r), record_of(502));
    ASSERT_EQ(DBscant25(request(0), &k, &r, 0, 0, &fd, nullptr), 0);
    EXPECT_EQ(text(k), "K00504");
    EXPECT_EQ(text(r), record_of(504)) << "a record over a node long";
    EXPECT_EQ(DBscant25(request(-1), nullptr, nullptr, 0, 0, &fd, nullptr), 0);
    EXPECT_EQ(DBscant25(request(0), &k, &r, 0, 0, &fd, nullptr), -1);
  }

  // BSCAN: ascending and descending from the ends, from a key held (1)
  // and one missing (2: the next key in the direction comes first).
  const struct {
    const char *direction, *from;
    int first;
    Records want;
  } scans[] = {
      {"A", "", BSCAN_KEY, all},
      {"D", "", BSCAN_KEY, down},
      {"A", "K00300", BSCAN_KEY, tail_from(all, "K00300", false)},
      {"A", "K00301", BSCAN_NOT_FOUND, tail_from(all, "K00301", false)},
      {"D", "K00301", BSCAN_NOT_FOUND, tail_from(all, "K00301", true)},
  };
  for (const auto &c : scans) {
    SCOPED_TRACE(testing::Message() << c.direction << " from \"" << c.from << "\"");
    int first = 0, last = 0;
    const Records got = bscan_all(&fd, c.direction, c.from, &first, &last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, BSCAN_END);
    ASSERT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << "every record once, in key order, with its data";
  }

  // The record scan of a remote B-tree file runs on the host too.
  {
    DBscanhandle h{};
    STR id{0, nullptr}, rec{0, nullptr};
    Records got;
    for (int rc = DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h); rc == 0 && got.size() <= all.size();
         rc = DBscan(&fd, 0, &id, &rec, 0, 0, nullptr, &h))
      got.emplace_back(text(id), text(rec));
    DBscan(&fd, -1, &id, &rec, 0, 0, nullptr, &h);
    for (STR *kept : {&h.sh_mapid, &h.sh_maprec})
      if (kept->data != nulstr.data) KQfree(kept->data);
    ASSERT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
  }
  // Each kind of scan ran on the host: B-tree steps, BSCAN steps, record
  // scan steps; a move to a key carries its key.
  const std::string sent = work_.str() + "/requests";
  EXPECT_FALSE(velmora::test::recorded(sent, 55).empty());
  EXPECT_FALSE(velmora::test::recorded(sent, 35).empty());
  EXPECT_FALSE(velmora::test::recorded(sent, 72).empty());
  bool moved = false;
  for (const auto &words : velmora::test::recorded(sent, 55))
    moved = moved || (words.at(1) == "i:-2" && words.at(4) == "b:4B3030353030");
  EXPECT_TRUE(moved) << "-2 sent with the key K00500";
  netDBclose(&fd);
}

// A field-encrypted hashed file on the host: a scan here reads its groups
// raw over the connection, so field 2 arrives encrypted, and the host, which
// holds the keys, gives each record back decrypted. A host older than the
// decryption call leaves the records as read.
TEST_F(RemoteScans, EncryptedRecordsComeBackPlainFromTheHost) {
  const std::string path = local("SECRET");
  const std::map<std::string, std::string> clear = {
      {"R1", "Ann\xFE" "card 4111\xFE" "Paris"},
      {"R2", "Bob\xFE" "card 5500\xFD" "and more\xFE" "Rome"},
      {"R3", "Eve\xFE\xFE" "Oslo"},
  };
  in_this_engine([&] {
    velmora::test::install_master_key("the host's master key");
    velmora::test::make_encryption_files();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(velmora::test::make_key("k1", "", "PUBLIC"), 0);
    velmora::test::make_file(path);
    {
      velmora::test::OpenFile f(path);
      ASSERT_TRUE(f.ok);
      ASSERT_TRUE(velmora::test::encrypt_file(f.fd, "2\xFCk1\xFC" "aes256\xFC" "CARD"));
    }
    velmora::test::OpenFile f(path);
    ASSERT_TRUE(f.ok);
    int status = 0;
    for (const auto &[id, rec] : clear)
      ASSERT_EQ(DBwrite(&f.fd, str(id), str(rec), 0, &status), 0);
    U_encryption_on = 0;
    const std::string raw = velmora::test::read_record(f.fd, "R1", &status);
    U_encryption_on = 1;
    EXPECT_EQ(raw.find("4111"), std::string::npos) << "the file holds field 2 encrypted";
  });

  auto scan = [](fdesc &fd) {
    std::map<std::string, std::string> seen;
    DBscanhandle h{};
    STR id{0, nullptr}, rec{0, nullptr};
    for (int rc = DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h); rc == 0 && seen.size() < 100;
         rc = DBscan(&fd, 0, &id, &rec, 0, 0, nullptr, &h))
      seen[text(id)] = text(rec);
    DBscan(&fd, -1, &id, &rec, 0, 0, nullptr, &h);
    return seen;
  };
  start();
  fdesc fd{};
  ASSERT_EQ(open(fd, "SECRET"), 1);
  ASSERT_NE(fd.fd_encdesc, nullptr) << "the open loaded the host's encryption descriptors";
  EXPECT_EQ(scan(fd), clear);
  EXPECT_FALSE(velmora::test::recorded(work_.str() + "/requests", 92).empty()) << "the host decrypted them";
  netDBclose(&fd);

  start({"-revision", "A200"});
  ASSERT_EQ(open(fd, "SECRET"), 1);
  const std::map<std::string, std::string> as_read = scan(fd);
  ASSERT_EQ(as_read.size(), clear.size());
  for (const auto &[id, rec] : as_read) {
    SCOPED_TRACE(id);
    const size_t first = rec.find('\xFE'), second = rec.find('\xFE', first + 1);
    const std::string field2 = rec.substr(first + 1, second - first - 1);
    EXPECT_EQ(rec.substr(0, first), clear.at(id).substr(0, clear.at(id).find('\xFE')));
    if (!field2.empty()) {
      EXPECT_TRUE(velmora::enc::is_encrypted_value(reinterpret_cast<const unsigned char *>(field2.data()),
                                                   static_cast<int>(field2.size())));
    }
  }
  netDBclose(&fd);
}

} // namespace
