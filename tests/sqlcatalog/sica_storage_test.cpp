// Where a table's SQL descriptor is kept: the chain of overflow buffers that
// header field 16 names, checked on disk by reading the file's bytes here
// (not through the file layer) for hashed files of each header layout and
// for a dynamic file: no padding at 220 bytes, three pad bytes and flag 5 at
// 221, a record of several buffers, removal and a second removal, a damaged
// chain, and the edit table stored into a new file and read back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "sica_support.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"

using namespace velmora::test;
using velmora::load_le32;
using velmora::load_le64;

namespace {

constexpr std::uint32_t kFlag2 = 1u << 18, kFlag4 = 1u << 20, kFlag5 = 1u << 21;

struct Kind {
  const char *what;
  int type;
  int layout;
  int field16;     // offset of header field 16
  int width;       // its width
  int item_header; // 12 or 24
};
const Kind kKinds[] = {
    {"hashed, layout 1", 2, 1, 512, 4, 12},
    {"hashed, layout 3", 18, 3, 92, 4, 12},
    {"hashed, layout 5", 18, 5, 88, 8, 24},
    {"dynamic, layout 3", 30, 3, 92, 4, 12},
};

// The file's bytes as they lie on disk.
class Disk {
public:
  Disk(const std::string &path, const Kind &k, int group) : k_(k), group_(group) {
    header_ = k.type == 30 ? path + "/DATA.30" : path;
    chain_ = k.type == 30 ? path + "/OVER.30" : path;
  }
  std::int64_t field16() const {
    unsigned char b[8] = {};
    read(header_, k_.field16, b, k_.width);
    return k_.width == 8 ? static_cast<std::int64_t>(load_le64(b)) : static_cast<std::int32_t>(load_le32(b));
  }
  // One buffer of the chain.
  Bytes block(std::int64_t at) const {
    Bytes b(static_cast<std::size_t>(group_));
    read(chain_, at, b.data(), group_);
    return b;
  }
  std::int64_t link(const Bytes &b) const {
    return k_.width == 8 ? static_cast<std::int64_t>(load_le64(b.data())) : i32(b.data(), 0);
  }
  std::int64_t word2(const Bytes &b) const {
    return k_.width == 8 ? static_cast<std::int64_t>(load_le64(b.data() + 8)) : i32(b.data(), 4);
  }
  std::uint32_t flags(const Bytes &b) const { return load_le32(b.data() + (k_.width == 8 ? 16 : 8)); }
  void write_flags(std::int64_t at, std::uint32_t f) const {
    const int fd = ::open(chain_.c_str(), O_WRONLY);
    unsigned char b[4];
    velmora::store_le32(b, f);
    EXPECT_EQ(::pwrite(fd, b, 4, at + (k_.width == 8 ? 16 : 8)), 4);
    ::close(fd);
  }
  int group() const { return group_; }

private:
  static void read(const std::string &path, std::int64_t at, unsigned char *b, int n) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::pread(fd, b, static_cast<std::size_t>(n), at), n) << path << " at " << at;
    ::close(fd);
  }
  const Kind &k_;
  int group_;
  std::string header_, chain_;
};

// An open file, closed when the object ends.
struct Opened {
  fdesc fd{};
  bool ok = false;
  explicit Opened(const std::string &path) {
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    ok = DBopen(&fd, p, &status, DBO_SQL_ANYWAY) == 1;
    if (!ok) KQfree(p);
    EXPECT_TRUE(ok) << path << " status " << status;
  }
  ~Opened() {
    if (ok) DBclose(&fd);
  }
};

std::string make_file(const AttachedEngine &eng, const Kind &k, const char *name) {
  const std::string path = eng.home().root() + "/" + name;
  EXPECT_EQ(do_mkdb(path.c_str(), k.type, 1, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, k.layout), 0) << k.what;
  return path;
}

// Stores bytes as they are (the chain does not look inside them).
int store(fdesc *fd, const Bytes &b, int free_old) {
  return DBupdateSICA(fd, b.data(), static_cast<int32_t>(b.size()), free_old);
}

Bytes read_back(fdesc *fd) {
  int32_t length = -5;
  unsigned char *b = DBreadSICA(fd, &length);
  if (SICA_RC(b) != 1) {
    ADD_FAILURE() << "read gave " << SICA_RC(b) << ", length " << length;
    return {};
  }
  Bytes out(b, b + length);
  KQfree(b);
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>(i * 7 + 0xF0);
  return b;
}

TEST(SicaStorage, TheChainOnDiskForEachKindOfFile) {
  in_engine([](AttachedEngine &eng) {
    for (const Kind &k : kKinds) {
      SCOPED_TRACE(k.what);
      const std::string path = make_file(eng, k, "F");
      Opened f(path);
      ASSERT_TRUE(f.ok);
      Disk disk(path, k, f.fd.fd_grpsize);
      int32_t length = -5;
      EXPECT_EQ(DBreadSICA(&f.fd, &length), nullptr);
      EXPECT_EQ(length, 0) << "field 16 holds no address";

      // 220 bytes: one buffer, no padding.
      const Bytes b220 = pattern(220);
      ASSERT_EQ(store(&f.fd, b220, 0), 0);
      std::int64_t first = disk.field16();
      ASSERT_GT(first, 0);
      Bytes blk = disk.block(first);
      EXPECT_EQ(disk.flags(blk) & (kFlag2 | kFlag4 | kFlag5), kFlag2 | kFlag4);
      EXPECT_EQ(disk.word2(blk), 220);
      EXPECT_EQ(disk.link(blk), 0);
      EXPECT_EQ(Bytes(blk.begin() + k.item_header, blk.begin() + k.item_header + 220), b220);
      EXPECT_EQ(read_back(&f.fd), b220);

      // 221 bytes replace them: three pad bytes, flag 5, the counted pad.
      const Bytes b221 = pattern(221);
      ASSERT_EQ(store(&f.fd, b221, 1), 0);
      first = disk.field16();
      blk = disk.block(first);
      EXPECT_EQ(disk.flags(blk) & (kFlag2 | kFlag4 | kFlag5), kFlag2 | kFlag4 | kFlag5);
      EXPECT_EQ(disk.word2(blk), 224);
      EXPECT_EQ(blk[static_cast<std::size_t>(k.item_header + 223)], 3) << "the pad's length in its last byte";
      EXPECT_EQ(read_back(&f.fd), b221);

      // Several buffers: each carries flags 2 and 4 and its length XOR the
      // previous buffer's offset; only the last has flag 5.
      const Bytes big = pattern(static_cast<std::size_t>(disk.group()) * 3 + 301);
      const std::int64_t padded = static_cast<std::int64_t>(big.size() + 3) / 4 * 4;
      ASSERT_EQ(store(&f.fd, big, 1), 0);
      const std::int64_t capacity = disk.group() - k.item_header;
      std::int64_t at = disk.field16(), prev = 0, total = 0;
      int buffers = 0;
      while (at != 0) {
        const Bytes b = disk.block(at);
        const std::int64_t next = disk.link(b);
        const std::int64_t len = disk.word2(b) ^ prev;
        EXPECT_EQ(disk.flags(b) & (kFlag2 | kFlag4), kFlag2 | kFlag4);
        EXPECT_EQ((disk.flags(b) & kFlag5) != 0, next == 0);
        EXPECT_EQ(len, next != 0 ? capacity : padded - total);
        total += len;
        prev = at;
        at = next;
        ++buffers;
      }
      EXPECT_EQ(total, padded);
      EXPECT_EQ(buffers, static_cast<int>((padded + capacity - 1) / capacity));
      EXPECT_EQ(read_back(&f.fd), big);

      // Removal frees the chain; a second removal is refused.
      ASSERT_EQ(DBupdateSICA(&f.fd, nullptr, 1, 1), 0);
      EXPECT_EQ(disk.field16(), 0);
      length = -5;
      EXPECT_EQ(DBreadSICA(&f.fd, &length), nullptr);
      EXPECT_EQ(length, 0);
      EXPECT_EQ(DBupdateSICA(&f.fd, nullptr, 1, 1), -1);
      EXPECT_EQ(velmora::last_message_number(), KQMSG_SICA_NOT_STORED);
      EXPECT_EQ(disk.field16(), 0);
      EXPECT_EQ(DBfreeSICA(&f.fd), 0);
      EXPECT_EQ(DBwriteSICA(&f.fd, b220.data(), 0), -1);

      // The freed buffers are taken again for the next record.
      ASSERT_EQ(store(&f.fd, big, 0), 0);
      std::int64_t highest = 0;
      for (at = disk.field16(); at != 0; at = disk.link(disk.block(at)))
        highest = std::max(highest, at);
      ASSERT_EQ(store(&f.fd, b220, 1), 0);
      ASSERT_EQ(store(&f.fd, big, 1), 0);
      for (at = disk.field16(); at != 0; at = disk.link(disk.block(at)))
        EXPECT_LE(at, highest) << "no new buffer at the end of the file";
      ASSERT_EQ(DBupdateSICA(&f.fd, nullptr, 1, 1), 0);
      std::filesystem::remove_all(path);
    }
  });
}

TEST(SicaStorage, ADamagedChainReadsAsAFailure) {
  in_engine([](AttachedEngine &eng) {
    const Kind &k = kKinds[1];
    const std::string path = make_file(eng, k, "F");
    Opened f(path);
    ASSERT_TRUE(f.ok);
    Disk disk(path, k, f.fd.fd_grpsize);
    ASSERT_EQ(store(&f.fd, pattern(1200), 0), 0);
    const std::int64_t second = disk.link(disk.block(disk.field16()));
    ASSERT_NE(second, 0);
    disk.write_flags(second, kFlag4);
    int32_t length = -5;
    EXPECT_EQ(SICA_RC(DBreadSICA(&f.fd, &length)), -1) << "a buffer without flag 2";
    EXPECT_EQ(length, 0);
    // A directory file has no descriptor and is not looked at.
    const std::string dir = eng.home().root() + "/D";
    ASSERT_EQ(do_mkdb(dir.c_str(), 19, 1, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0755, 3), 0);
    Opened d(dir);
    ASSERT_TRUE(d.ok);
    length = -5;
    EXPECT_EQ(DBreadSICA(&d.fd, &length), nullptr);
    EXPECT_EQ(length, -5);
  });
}

TEST(SicaStorage, TheEditTableIsStoredAndReadBackWhole) {
  in_engine([](AttachedEngine &eng) {
    Sica rec = edited_record();
    rec.seal();
    const Bytes record = rec.bytes();
    const std::string path = make_file(eng, kKinds[1], "ORDER_LINES");
    {
      Opened f(path);
      ASSERT_TRUE(f.ok);
      // decode, edit, checksum (above), encode, update.
      unsigned char *stored = DBencodeSICA(rec.copy(), rec.size());
      ASSERT_EQ(SICA_RC(stored), 1);
      EXPECT_EQ(DBupdateSICA(&f.fd, stored, rec.size(), 0), 0);
      KQfree(stored);
    }
    Opened again(path);
    ASSERT_TRUE(again.ok);
    int32_t length = 0;
    unsigned char *bytes = DBreadSICA(&again.fd, &length);
    ASSERT_EQ(SICA_RC(bytes), 1);
    ASSERT_EQ(length, rec.size());
    EXPECT_NE(Bytes(bytes, bytes + length), record) << "stored scrambled";
    SICA *decoded = DBdecodeSICA(bytes, length);
    EXPECT_EQ(Bytes(decoded, decoded + length), record);
    KQfree(decoded);
  });
}

} // namespace
