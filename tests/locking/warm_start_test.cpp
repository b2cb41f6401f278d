// Warm-start recovery driven as the roll-forward program drives it: records
// registered for a real hashed file and replayed by TXwarm or by the passes
// of handleHashTable, with the file's LSN (header byte 292) deciding what
// is replayed; the redo of an overflow block unlinked from a group's chain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../storage/chain_walk.h"
#include "../storage/open_read_support.h"
#include "log_tap.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

using namespace velmora::test;
using velmora::load_le32;
using velmora::store_le32;
using velmora::store_le64;

namespace {

struct HashedFile {
  HashedFileSpec spec;
  std::string path;
  fdesc fd{};
  HashedFile(const std::string &p, std::int32_t logid, std::uint32_t revision = 0) : path(p) {
    spec.type = 18;
    spec.modulus = 2;
    spec.revision = revision;
    { RecordFileWriter(path, spec).write(); }
    int status = 0;
    EXPECT_EQ(open_path(fd, path, &status), 1);
    fd.fd_logid = logid;
  }
  ~HashedFile() { close_fd(fd); }
  void set_lsn(std::uint32_t log, std::uint32_t off) {
    LG_last_lsn[0] = log;
    LG_last_lsn[1] = off;
    DBwrite_lsn(&fd);
  }
  std::pair<std::uint32_t, std::uint32_t> lsn() {
    std::uint32_t l[2] = {0, 0};
    EXPECT_EQ(DBread_lsn(&fd, l), 0);
    return {l[0], l[1]};
  }
};

std::vector<unsigned char> record_of_kind(std::uint32_t inner, std::size_t size = 48) {
  std::vector<unsigned char> r(size, 0);
  store_le32(r.data(), inner);
  return r;
}

int call(fdesc &fd, std::vector<unsigned char> &rec, std::uint32_t log, std::uint32_t off, int mode,
         int *registered = nullptr) {
  std::uint32_t pos[5] = {0, 0, 0, log, off};
  int reg = 0;
  return TXwarm(&fd, 0, nullptr, static_cast<int>(rec.size()), rec.data(), pos, mode,
                static_cast<int>(load_le32(rec.data())), registered != nullptr ? registered : &reg);
}

fdesc *g_resolved = nullptr;
void *resolve_fd(std::int32_t, int) {
  return g_resolved;
}

} // namespace

// The LSN test: a record at the file's own LSN or older changes nothing; one
// byte later in the same log, or any offset of a later log, is replayed and
// stamps the file. A kind without a block redo only stamps.
TEST(WarmStart, LsnDecidesWhatIsReplayed) {
  in_engine([] {
    TempDir dir;
    struct Case {
      std::uint32_t log, off;
      bool replayed;
    } cases[] = {{5, 1000, false}, {5, 999, false}, {4, 90000, false},
                 {5, 1001, true},  {6, 0, true},    {6, 512, true}};
    std::int32_t id = 7;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.log) + "," + std::to_string(c.off));
      HashedFile f(dir.str() + "/F" + std::to_string(id), id);
      ++id;
      f.set_lsn(5, 1000);
      auto rec = record_of_kind(5);
      int registered = 0;
      EXPECT_EQ(call(f.fd, rec, c.log, c.off, TXWARM_REGISTER, &registered), 0);
      EXPECT_EQ(registered, 1);
      EXPECT_EQ(call(f.fd, rec, c.log, c.off, 0), 0);
      const auto want = c.replayed ? std::make_pair(c.log, c.off) : std::make_pair(5u, 1000u);
      EXPECT_EQ(f.lsn(), want);
    }
  });
}

// Registration keeps the latest record of a file; a replay with the older
// record's LSN does nothing. Codes 69 and above are never stored for
// replay. A record registered after the entry was replayed is due again.
TEST(WarmStart, RegistrationKeepsTheLatestRecord) {
  in_engine([] {
    TempDir dir;
    HashedFile f(dir.str() + "/R", 41);
    f.set_lsn(3, 600);
    auto rec = record_of_kind(5);
    EXPECT_EQ(call(f.fd, rec, 3, 700, TXWARM_REGISTER), 0);
    EXPECT_EQ(call(f.fd, rec, 3, 800, TXWARM_REGISTER), 0);
    std::uint32_t l[2] = {0, 0};
    ASSERT_EQ(TXwarm_lookup(&f.fd, l), 1);
    EXPECT_EQ(l[1], 800u);
    EXPECT_EQ(call(f.fd, rec, 3, 700, 0), 0);
    EXPECT_EQ(f.lsn(), std::make_pair(3u, 600u));

    g_resolved = &f.fd;
    handleHashTable(TXWARM_PASS_OTHERS, resolve_fd);
    EXPECT_EQ(f.lsn(), std::make_pair(3u, 800u));
    EXPECT_EQ(TXwarm_lookup(&f.fd, l), 0) << "the entry is done";

    EXPECT_EQ(call(f.fd, rec, 3, 900, TXWARM_REGISTER), 0);
    ASSERT_EQ(TXwarm_lookup(&f.fd, l), 1) << "a newer record is due again";
    handleHashTable(TXWARM_PASS_OTHERS, resolve_fd);
    EXPECT_EQ(f.lsn(), std::make_pair(3u, 900u));

    auto never = record_of_kind(TXW_NEVER_REPLAYED);
    int registered = 0;
    EXPECT_EQ(call(f.fd, never, 4, 0, TXWARM_REGISTER, &registered), 0);
    EXPECT_EQ(registered, 0);
    handleHashTable(TXWARM_PASS_OTHERS, resolve_fd);
    EXPECT_EQ(f.lsn(), std::make_pair(3u, 900u)) << "never replayed";
    g_resolved = nullptr;
  });
}

// Inner codes 10 and 11: the group's chain loses its link to the first
// listed block; every listed block, each beyond the end of the file and
// first written, goes to the free chain in list order ahead of its head.
// One block and a chain of three.
TEST(WarmStart, BlocksUnlinkedFromTheirChainAreFreed) {
  in_engine([] {
    TempDir dir;
    for (std::uint32_t inner : {TXW_BLOCK_TAKEN, TXW_BLOCK_FREED}) {
      for (const int blocks : {1, 3}) {
        SCOPED_TRACE(std::to_string(inner) + " with " + std::to_string(blocks) + " blocks");
        HashedFile f(dir.str() + "/U" + std::to_string(inner) + "_" + std::to_string(blocks),
                     50 + static_cast<std::int32_t>(inner) + 10 * blocks);
        f.set_lsn(2, 512);
        const std::int64_t group = f.spec.data_start();
        const std::int64_t end = static_cast<std::int64_t>(std::filesystem::file_size(f.path));
        std::vector<std::int64_t> freed;
        for (int i = 0; i < blocks; ++i)
          freed.push_back(end + (i + 1) * f.spec.group_size());
        const int h = ::open(f.path.c_str(), O_RDWR);
        ASSERT_GE(h, 0);
        // The group's chain: the group, then the blocks in order.
        std::int64_t at = group;
        for (const std::int64_t b : freed) {
          unsigned char link[4];
          store_le32(link, static_cast<std::uint32_t>(b));
          ASSERT_EQ(::pwrite(h, link, 4, at), 4);
          at = b;
        }
        int head_at = 0, head_size = 0, head_kind = 0;
        ASSERT_EQ(filehdr_get_offsize(&f.fd, 5, &head_at, &head_size, &head_kind), 0);
        unsigned char head[4];
        store_le32(head, 0x1234 * 512);
        ASSERT_EQ(::pwrite(h, head, 4, head_at), 4);
        auto rec = record_of_kind(inner, 32 + 8 * freed.size());
        store_le64(rec.data() + 8, 0x1234 * 512);
        store_le32(rec.data() + 20, static_cast<std::uint32_t>(1 + freed.size()));
        store_le64(rec.data() + 24, static_cast<std::uint64_t>(group));
        for (std::size_t i = 0; i < freed.size(); ++i)
          store_le64(rec.data() + 32 + 8 * i, static_cast<std::uint64_t>(freed[i]));
        ASSERT_EQ(call(f.fd, rec, 2, 600, TXWARM_REGISTER), 0);
        ASSERT_EQ(call(f.fd, rec, 2, 600, 0), 0);
        unsigned char b[12];
        ASSERT_EQ(::pread(h, b, 4, group), 4);
        EXPECT_EQ(load_le32(b), 0u) << "the chain ends before the freed blocks";
        for (std::size_t i = 0; i < freed.size(); ++i) {
          ASSERT_EQ(::pread(h, b, 12, freed[i]), 12);
          const std::uint32_t next = i + 1 < freed.size() ? static_cast<std::uint32_t>(freed[i + 1]) : 0x1234u * 512;
          EXPECT_EQ(load_le32(b), next) << "block " << i << " links to the next free block";
          EXPECT_EQ(load_le32(b + 8), 1u << 17) << "block " << i << " is free";
        }
        int off = 0, size = 0, kind = 0;
        ASSERT_EQ(filehdr_get_offsize(&f.fd, 5, &off, &size, &kind), 0);
        ASSERT_EQ(::pread(h, b, 4, off), 4);
        EXPECT_EQ(static_cast<std::int64_t>(load_le32(b)), freed[0]) << "the head of the free chain";
        EXPECT_EQ(f.lsn(), std::make_pair(2u, 600u));
        ::close(h);
      }
    }
  });
}

namespace {

std::int64_t free_head(HashedFile &f) {
  int off = 0, size = 0, kind = 0;
  EXPECT_EQ(filehdr_get_offsize(&f.fd, 5, &off, &size, &kind), 0);
  const int w = f.fd.fd_layout == 5 ? 8 : 4;
  std::string b(8, '\0');
  const int h = ::open(f.path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(h, b.data(), w, off), w);
  ::close(h);
  return w == 8 ? static_cast<std::int64_t>(velmora::load_le64(reinterpret_cast<unsigned char *>(b.data())))
                : static_cast<std::int64_t>(load_le32(reinterpret_cast<unsigned char *>(b.data())));
}

// The free chain from its head: each block's offset, all flagged free.
std::vector<std::int64_t> free_chain(HashedFile &f) {
  std::vector<std::int64_t> out;
  const int w = f.fd.fd_layout == 5 ? 8 : 4;
  const int h = ::open(f.path.c_str(), O_RDONLY);
  for (std::int64_t cur = free_head(f); cur != 0 && out.size() < 100;) {
    out.push_back(cur);
    unsigned char b[24] = {};
    EXPECT_EQ(::pread(h, b, sizeof b, cur), static_cast<ssize_t>(sizeof b));
    EXPECT_NE(load_le32(b + 2 * w) & (1u << 17), 0u) << "block " << cur << " is free";
    cur = w == 8 ? static_cast<std::int64_t>(velmora::load_le64(b)) : static_cast<std::int64_t>(load_le32(b));
  }
  ::close(h);
  return out;
}

// Takes n blocks and gives them back, so that the free chain holds them
// (the caller keeps the file out of the log meanwhile): the chain.
std::vector<std::int64_t> make_free_chain(HashedFile &f, int n) {
  const std::int64_t first = DBgetover(&f.fd, n, key("K"), 0);
  EXPECT_NE(first, 0);
  EXPECT_EQ(Post_DBgetover(&f.fd), 0);
  EXPECT_EQ(DBretover(&f.fd, first), 0);
  return free_chain(f);
}

} // namespace

// Inner codes 8 and 9: a taking of overflow blocks cut off after the free
// chain's head moved (the blocks belong to nothing) is replayed from the
// record the file layer logged: the blocks are back on the free chain in
// their order, the key's record as it stands is kept; a large record written
// afterwards reuses them and the file does not grow.
TEST(WarmStart, TakenBlocksGoBackToTheFreeChain) {
  in_engine([] {
    TempDir dir;
    for (std::uint32_t revision : {0x10Cu, 0x20Cu}) {
      SCOPED_TRACE(revision);
      HashedFile f(dir.str() + "/T" + std::to_string(revision),
                   70 + static_cast<std::int32_t>(revision & 0xFF), revision);
      f.set_lsn(1, 512);
      const std::int32_t logid = f.fd.fd_logid;
      f.fd.fd_logid = 0; // made before logging starts
      const std::vector<std::int64_t> chain = make_free_chain(f, 3);
      ASSERT_EQ(chain.size(), 3u);
      ASSERT_EQ(write_record(f.fd, "K", "as it stands"), 0);
      f.fd.fd_logid = logid;
      const auto size = std::filesystem::file_size(f.path);

      velmora::test::LogTap tap; // logging active: the record reaches the log
      DBtest = 22;               // after the head moved, before the blocks are used
      EXPECT_EQ(DBgetover(&f.fd, 3, key("K"), 0), 0);
      DBtest = 0;
      const auto logged = tap.records();
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].op, 13);
      EXPECT_EQ(free_head(f), 0) << "the blocks are lost until recovery";
      std::vector<unsigned char> rec(logged[0].data.begin(), logged[0].data.end());
      ASSERT_EQ(rec[0], TXW_CHAIN_TAKEN);
      std::uint32_t pos[5] = {0, 0, 0, 1, 600};
      int registered = 0;
      unsigned char k[] = {'K'};
      ASSERT_EQ(
          TXwarm(&f.fd, 1, k, static_cast<int>(rec.size()), rec.data(), pos, TXWARM_REGISTER, 9, &registered),
          0);
      ASSERT_EQ(TXwarm(&f.fd, 1, k, static_cast<int>(rec.size()), rec.data(), pos, 0, 9, &registered), 0);
      EXPECT_EQ(free_chain(f), chain);
      EXPECT_EQ(f.lsn(), std::make_pair(1u, 600u));
      int status = 0;
      EXPECT_EQ(read_record(f.fd, "K", &status), "as it stands")
          << "the record the blocks were not for stays";
      f.fd.fd_logid = 0; // the log is gone with the tap
      const std::string big(5000, 'b');
      ASSERT_EQ(write_record(f.fd, "BIG", big), 0);
      EXPECT_EQ(read_record(f.fd, "BIG", &status), big);
      EXPECT_EQ(std::filesystem::file_size(f.path), size) << "the blocks were reused";
    }
  });
}

// Two takings of one change cut off after both moved the free chain's head,
// their records replayed oldest first: every block of both is on the free
// chain again, once, and the file stamped with the newer record.
TEST(WarmStart, TwoTakingsReplayedOldestFirstLoseNoBlock) {
  in_engine([] {
    TempDir dir;
    HashedFile f(dir.str() + "/T2", 75);
    f.set_lsn(1, 512);
    const std::int32_t logid = f.fd.fd_logid;
    f.fd.fd_logid = 0; // made before logging starts
    std::vector<std::int64_t> chain = make_free_chain(f, 4);
    ASSERT_EQ(chain.size(), 4u);
    f.fd.fd_logid = logid;

    velmora::test::LogTap tap;
    for (int taking = 0; taking < 2; ++taking) {
      DBtest = 22; // the taking stops after the head moved
      EXPECT_EQ(DBgetover(&f.fd, 2, key("K"), 0), 0);
    }
    DBtest = 0;
    const auto logged = tap.records();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(free_head(f), 0) << "the blocks are lost until recovery";
    std::uint32_t off = 600;
    for (const auto &r : logged) {
      std::vector<unsigned char> rec(r.data.begin(), r.data.end());
      ASSERT_EQ(rec[0], TXW_CHAIN_TAKEN);
      ASSERT_EQ(call(f.fd, rec, 1, off, TXWARM_REGISTER), 0);
      ASSERT_EQ(call(f.fd, rec, 1, off, 0), 0);
      off += 100;
    }
    std::vector<std::int64_t> after = free_chain(f);
    std::sort(after.begin(), after.end());
    std::sort(chain.begin(), chain.end());
    EXPECT_EQ(after, chain);
    EXPECT_EQ(f.lsn(), std::make_pair(1u, 700u));
    f.fd.fd_logid = 0; // the log is gone with the tap
  });
}

// The B-tree node helpers write exactly their words: link word 1 at node +
// 4 (+ 8 in the 64-bit layout), word 2 at + 8 (+ 16), and a free-node
// header of kind 4 with the next link; a node beyond the end is first
// covered by a block.
TEST(WarmStart, NodeLinkAndFreeNodeWords) {
  in_engine([] {
    TempDir dir;
    for (std::uint32_t revision : {0x10Cu, 0x20Cu}) {
      SCOPED_TRACE(revision);
      HashedFile f(dir.str() + "/N" + std::to_string(revision), 90, revision);
      ASSERT_EQ(f.fd.fd_layout, revision == 0x20Cu ? 5 : 3);
      const int w = f.fd.fd_layout == 5 ? 8 : 4;
      const std::int64_t node = f.spec.data_start();
      const std::int64_t beyond = static_cast<std::int64_t>(std::filesystem::file_size(f.path)) + 2048;
      ASSERT_EQ(TXwarm_set_link(1, &f.fd, node, 0x1200), 0);
      ASSERT_EQ(TXwarm_set_link(2, &f.fd, node, 0x3400), 0);
      ASSERT_EQ(TXwarm_free_node(&f.fd, beyond, 0x5600), 0);
      const int h = ::open(f.path.c_str(), O_RDONLY);
      unsigned char b[24] = {};
      ASSERT_EQ(::pread(h, b, sizeof b, node), static_cast<ssize_t>(sizeof b));
      EXPECT_EQ(load_le32(b + w), 0x1200u);
      EXPECT_EQ(load_le32(b + 2 * w), 0x3400u);
      ASSERT_EQ(::pread(h, b, sizeof b, beyond), static_cast<ssize_t>(sizeof b));
      EXPECT_EQ(load_le32(b), 4u) << "kind 4 and a 16-bit 0";
      EXPECT_EQ(load_le32(b + w), 0x5600u);
      if (w == 8) {
        EXPECT_EQ(load_le32(b + 4), 0u);
      }
      ::close(h);
      EXPECT_GE(std::filesystem::file_size(f.path),
                static_cast<std::uintmax_t>(beyond + f.spec.group_size()));
    }
  });
}
