// Where a table's SQL descriptor is stored: header field 16 names the first
// of a chain of whole overflow buffers (in "OVER.30" for a dynamic file)
// that hold the encoded record, padded to a multiple of 4. Each buffer is
// one item covering the block:
//   word 1  the next buffer of the chain, 0 in the last
//   word 2  the bytes it carries (padding included) XOR the previous
//           buffer's offset (0 for the first)
//   flags   2 and 4 on every buffer; 5 on the last when it ends in padding
// DBreadSICA reads the chain under the header read latch, DBupdateSICA
// frees the old chain and writes the new one under the header write latch
// (DBfreeSICA and DBwriteSICA take no latch). docs/sica_format.md has the
// byte table.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sica_layout.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/index_update.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/netfile.h"
#include "velmora/overflow.h"

namespace velmora::sqlcatalog {
namespace {

using storage::flag_bit;
using storage::ItemLayout;

// Flags 2 and 4 mark every buffer of the chain; flag 5 the last one when it
// ends in padding.
constexpr std::uint32_t kChainFlags = flag_bit(DBF_SQLAREA) | flag_bit(DBF_PADCOUNTED);
constexpr std::uint32_t kPaddedFlag = flag_bit(DBF_PADLEN);
// Files older than this pad with 0xFF bytes instead of a counted pad.
constexpr int kCountedPadRevision = 0x107;
constexpr int kIoTries = 10;
constexpr int kBlockUnit = 512;
// A chain longer than this many buffers is taken as a loop.
constexpr int kMaxChain = 1 << 22;

bool is_directory(const fdesc *fd) {
  return fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
}

int revision(const fdesc *fd) {
  return static_cast<int>(fd->fd_magic & 0xFFFFu);
}

// The file's handles opened and kept from the sweep a while: the header's,
// and for a dynamic file its overflow part's. Warning 10028 when not.
bool handles_ready(fdesc *fd) {
  if (MFcheck_keep(&fd->fd_mf) == 0 &&
      (fd->fd_type != FT_DYNAMIC || fd->fd_over == nullptr || MFcheck_keep(fd->fd_over) == 0))
    return true;
  mwarning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
  return false;
}

// Header field 16 in the file's layout.
struct Field16 {
  int offset = -1;
  int width = 0;
};
bool find_field16(fdesc *fd, Field16 *f) {
  int kind = 0;
  return filehdr_get_offsize(fd, FH_SICA, &f->offset, &f->width, &kind) == 0 && f->width > 0;
}
Field16 field16_or_fatal(fdesc *fd) {
  Field16 f;
  if (!find_field16(fd, &f)) fatal(KQMSG_HEADER_FIELD, FH_SICA);
  return f;
}

// One transfer of the header field, repeated while interrupted: positioned
// on a local handle, seek then transfer on a remote one.
bool field_io(fdesc *fd, const Field16 &f, unsigned char *b, bool writing) {
  const MF *mf = &fd->fd_mf;
  for (int tries = 0; tries < kIoTries; ++tries) {
    long got = -1;
    if (mf->mf_remote != 0) {
      if (netlseekdisp(mf->mf_fd, f.offset, 0, SEEK_SET, 0) != f.offset) return false;
      got = writing ? netwrite(mf->mf_fd, b, static_cast<unsigned>(f.width))
                    : netread(mf->mf_fd, b, static_cast<unsigned>(f.width));
    } else {
      got = writing ? ::pwrite(mf->mf_fd, b, static_cast<std::size_t>(f.width), f.offset)
                    : ::pread(mf->mf_fd, b, static_cast<std::size_t>(f.width), f.offset);
    }
    if (got >= 1) return got == f.width;
    if (got < 0 && errno != EINTR) return false;
  }
  return false;
}
bool read_field16(fdesc *fd, const Field16 &f, std::int64_t *value) {
  unsigned char b[8] = {};
  if (!field_io(fd, f, b, false)) return false;
  *value = load_le_word(b, f.width);
  return true;
}
bool write_field16(fdesc *fd, const Field16 &f, std::int64_t value) {
  unsigned char b[8] = {};
  store_le_word(b, f.width, value);
  return field_io(fd, f, b, true);
}

// A block buffer of the group size as the file layer's current buffer,
// addressing a dynamic file's overflow part; the previous buffer, part and
// last block are given back when the object ends.
class ChainBuffer {
public:
  explicit ChainBuffer(fdesc *fd)
      : fd_(fd), buf_(static_cast<std::size_t>(fd->fd_grpsize), 0), saved_buf_(DBbuf), saved_ovf_(ovf30),
        saved_blk_(fd->fd_lastblk) {
    DBbuf = buf_.data();
    if (fd->fd_type == FT_DYNAMIC) ovf30 = 1;
  }
  ~ChainBuffer() {
    DBbuf = saved_buf_;
    ovf30 = saved_ovf_;
    fd_->fd_lastblk = saved_blk_;
  }
  ChainBuffer(const ChainBuffer &) = delete;
  ChainBuffer &operator=(const ChainBuffer &) = delete;
  unsigned char *data() { return buf_.data(); }
  void clear() { std::fill(buf_.begin(), buf_.end(), 0); }

private:
  fdesc *fd_;
  std::vector<unsigned char> buf_;
  unsigned char *saved_buf_;
  int saved_ovf_;
  std::int64_t saved_blk_;
};

// The header read latch (group 0), held for the object's life when granted.
class HeaderReadLatch {
public:
  explicit HeaderReadLatch(fdesc *fd) : fd_(DBrsemp(fd, 0, nulstr, LK_READ, LK_WAIT) == 0 ? fd : nullptr) {}
  ~HeaderReadLatch() {
    if (fd_ != nullptr) DBrsemv(fd_, 0, nulstr, LK_READ);
  }
  HeaderReadLatch(const HeaderReadLatch &) = delete;
  HeaderReadLatch &operator=(const HeaderReadLatch &) = delete;
  bool held() const { return fd_ != nullptr; }

private:
  fdesc *fd_;
};

// The header write latch (group 0). While it is held T30zero_is_locked says
// so, that the overflow allocation underneath does not take it again; the
// latch is given back first, then the mark.
class HeaderWriteLatch {
public:
  explicit HeaderWriteLatch(fdesc *fd) : saved_mark_(T30zero_is_locked) {
    if (DBwsemp(fd, 0, nulstr, 1) != 0) return;
    fd_ = fd;
    T30zero_is_locked = 1;
  }
  ~HeaderWriteLatch() {
    if (fd_ == nullptr) return;
    DBwsemv(fd_, 0);
    T30zero_is_locked = saved_mark_;
  }
  HeaderWriteLatch(const HeaderWriteLatch &) = delete;
  HeaderWriteLatch &operator=(const HeaderWriteLatch &) = delete;
  bool held() const { return fd_ != nullptr; }

private:
  fdesc *fd_ = nullptr;
  int saved_mark_;
};

// Runs the finishing step of an overflow allocation (Post_DBgetover) once,
// when finish() is called or the object ends, after the writes of the
// blocks that name the new buffer.
class AllocationFinish {
public:
  AllocationFinish() = default;
  explicit AllocationFinish(fdesc *fd) : fd_(fd) {}
  void arm(fdesc *fd) { fd_ = fd; }
  ~AllocationFinish() { finish(); }
  AllocationFinish(const AllocationFinish &) = delete;
  AllocationFinish &operator=(const AllocationFinish &) = delete;
  void finish() {
    if (fd_ != nullptr) Post_DBgetover(fd_);
    fd_ = nullptr;
  }

private:
  fdesc *fd_ = nullptr;
};

// The bytes a buffer carries once its padding is taken off; -1 when the
// pad does not fit them.
std::int64_t strip_pads(const fdesc *fd, const unsigned char *bytes, std::int64_t len) {
  if (revision(fd) < kCountedPadRevision) {
    for (int i = 0; i < 3 && len > 0 && bytes[len - 1] == 0xFF; ++i)
      --len;
    return len;
  }
  if (len <= 0) return -1;
  const int pad = DBread_pads(bytes + len);
  return pad < 0 || pad > len ? -1 : len - pad;
}

void write_pads(const fdesc *fd, unsigned char *area, int count) {
  if (revision(fd) < kCountedPadRevision)
    std::memset(area, 0xFF, static_cast<std::size_t>(count));
  else
    DBwrite_pads(area, count, revision(fd));
}

// Reads the chain from first into out: false on a failed read, a buffer
// without the chain's flags, or lengths that do not fit.
bool read_chain(fdesc *fd, std::int64_t first, unsigned char *block, std::string *out) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t capacity = fd->fd_grpsize - l.header;
  std::int64_t at = first, prev = 0;
  for (int n = 0; at != 0; ++n) {
    if (n >= kMaxChain || at < 0 || at % kBlockUnit != 0 || DBrblok(fd, at) != 0) return false;
    const std::uint32_t flags = storage::item_flags(block, l);
    if ((flags & kChainFlags) != kChainFlags) return false;
    std::int64_t len = storage::item_word2(block, l) ^ prev;
    if (len < 0 || len > capacity) return false;
    const unsigned char *bytes = block + l.header;
    if (flags & kPaddedFlag) len = strip_pads(fd, bytes, len);
    if (len < 0 || static_cast<std::int64_t>(out->size()) + len > std::numeric_limits<std::int32_t>::max())
      return false;
    out->append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(len));
    prev = at;
    at = storage::item_link(block, l);
  }
  return true;
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" {

KQ_EXPORT unsigned char *DBreadSICA(fdesc *fd, int32_t *length) {
  if (is_directory(fd)) return nullptr;
  if (!handles_ready(fd)) return nullptr;
  const Field16 f = field16_or_fatal(fd);
  velmora::CriticalSection held;
  HeaderReadLatch latch(fd);
  if (!latch.held()) return nullptr;
  ChainBuffer buffer(fd);
  auto failed = [&] {
    *length = 0;
    return SICA_FAIL(unsigned char, -1);
  };
  std::int64_t first = 0;
  if (!read_field16(fd, f, &first)) return failed();
  if (first <= 0) {
    *length = 0;
    return nullptr;
  }
  std::string bytes;
  if (!read_chain(fd, first, buffer.data(), &bytes)) return failed();
  *length = static_cast<int32_t>(bytes.size());
  return copy_block(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

KQ_EXPORT int DBwriteSICA(fdesc *fd, const unsigned char *bytes, int32_t length) {
  const Field16 f = field16_or_fatal(fd);
  if (length <= 0) return -1;
  const bool removing = bytes == nullptr && length == 1;
  if (bytes == nullptr && !removing) return 1;
  if (!AK_update) DBsuspend();
  const std::int64_t padded = pad4(length);
  ChainBuffer buffer(fd);
  if (!handles_ready(fd)) return 1;

  // The first buffer, named by the header field.
  std::int64_t here = 0;
  {
    AllocationFinish taken;
    if (!removing) {
      here = DBgetover(fd, 1, nulstr, f.offset);
      if (here == 0) return 1;
      taken.arm(fd);
    }
    if (!write_field16(fd, f, here)) return 1;
  }
  if (!removing) {
    const ItemLayout l = ItemLayout::of(fd->fd_layout);
    const std::int64_t capacity = fd->fd_grpsize - l.header;
    unsigned char *block = buffer.data();
    std::int64_t prev = 0, done = 0;
    // Full buffers while the rest does not fit one.
    while (padded - done > capacity) {
      buffer.clear();
      velmora::storage::set_item_flags(block, l, kChainFlags);
      std::memcpy(block + l.header, bytes + done, static_cast<std::size_t>(capacity));
      velmora::storage::set_item_word2(block, l, capacity ^ prev);
      const std::int64_t next = DBgetover(fd, 1, nulstr, here);
      if (next == 0) return 1;
      AllocationFinish taken(fd);
      velmora::storage::set_item_link(block, l, next);
      if (DBwblok(fd, here) != 0) return 1;
      taken.finish();
      done += capacity;
      prev = here;
      here = next;
    }
    // The last buffer, with the padding.
    buffer.clear();
    const std::int64_t rest = length - done;
    const int pads = static_cast<int>(padded - length);
    std::memcpy(block + l.header, bytes + done, static_cast<std::size_t>(rest));
    std::uint32_t flags = kChainFlags;
    if (pads > 0) {
      flags |= kPaddedFlag;
      write_pads(fd, block + l.header + rest, pads);
    }
    velmora::storage::set_item_flags(block, l, flags);
    velmora::storage::set_item_word2(block, l, (padded - done) ^ prev);
    if (DBwblok(fd, here) != 0) return 1;
  }
  if (fd->fd_type == FT_DYNAMIC) DBupdinfo30(fd);
  return 0;
}

KQ_EXPORT int DBfreeSICA(fdesc *fd) {
  if (!handles_ready(fd)) return -1;
  Field16 f;
  if (!find_field16(fd, &f)) return -1;
  std::int64_t start = 0;
  if (!read_field16(fd, f, &start)) return -1;
  if (start <= 0) return 0;
  // A stand-in item whose word 1 is the chain's start.
  unsigned char item[40] = {};
  store_le_word(item, ItemLayout::of(fd->fd_layout).word, start);
  const bool btree = fd->fd_type == FT_BTREE;
  if (btree) PFswitch = 1;
  const int rc = DBrelover(fd, item, nulstr, f.offset);
  if (btree) PFswitch = 0;
  Post_DBrelover(fd);
  return rc == 0 ? 1 : -1;
}

KQ_EXPORT int DBupdateSICA(fdesc *fd, const unsigned char *bytes, int32_t length, int free_old) {
  velmora::CriticalSection held;
  HeaderWriteLatch latch(fd);
  if (!latch.held()) {
    warning(KQMSG_LATCH_REFUSED);
    return -1;
  }
  if (free_old && DBfreeSICA(fd) != 1) {
    warning(KQMSG_SICA_NOT_STORED);
    return -1;
  }
  return DBwriteSICA(fd, bytes, length) == 0 ? 0 : -1;
}

} // extern "C"
