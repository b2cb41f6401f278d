// Part information of a part file: the partitioning algorithm's text, the
// file's own part number and the whole "@PART.ALGORITHM" record, kept in
// a chain of whole overflow buffers that header field 17 names (in
// "OVER.30" for a dynamic file). Each buffer is one item covering the
// block: word 1 links to the next buffer, word 2 is the bytes it carries
// XOR the previous buffer's offset, flags 3 and 4 mark it (flag 5 the last
// one when it carries padding to a multiple of 4).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "partitioned_internal.h"
#include "storage_internal.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/overflow.h"
#include "velmora/partfile.h"

namespace velmora::storage {
namespace {

constexpr std::uint32_t kFlagPartInfo = 1u << 19; // flag 3
constexpr std::uint32_t kFlagCounted = 1u << 20;  // flag 4
constexpr std::uint32_t kFlagPadded = 1u << 21;   // flag 5
constexpr std::uint32_t kCountedPadRevision = 0x107;
const char kAlgorithmRecord[] = "@PART.ALGORITHM";

// The file whose free chain holds the buffers.
MF *info_mf(fdesc *fd) {
  return fd->fd_type == 30 && fd->fd_over != nullptr ? fd->fd_over : &fd->fd_mf;
}

// Header field 17 in the file's layout; a layout without it is fatal.
HeaderField field17(const fdesc *fd) {
  const auto f = header_field(fd->fd_layout, FH_PARTLIST);
  if (!f || !f->present()) fatal(KQMSG_HEADER_FIELD, FH_PARTLIST);
  return *f;
}

std::int64_t load_word(const unsigned char *p, int width, int kind) {
  return width == 8 ? static_cast<std::int64_t>(to_file64(kind, load_le64(p)))
                    : static_cast<std::int32_t>(to_file32(kind, load_le32(p)));
}
void store_word(unsigned char *p, int width, int kind, std::int64_t v) {
  if (width == 8)
    store_le64(p, to_file64(kind, static_cast<std::uint64_t>(v)));
  else
    store_le32(p, to_file32(kind, static_cast<std::uint32_t>(v)));
}

bool read_field17(fdesc *fd, int kind, std::int64_t *value) {
  const HeaderField f = field17(fd);
  unsigned char b[8] = {};
  if (mf_pread(&fd->fd_mf, f.offset, b, f.size) != f.size) return false;
  *value = load_word(b, f.size, kind);
  return true;
}
bool write_field17(fdesc *fd, int kind, std::int64_t value) {
  const HeaderField f = field17(fd);
  unsigned char b[8] = {};
  store_word(b, f.size, kind, value);
  return mf_pwrite(&fd->fd_mf, f.offset, b, f.size) == f.size;
}

// Where the words of a buffer's item header lie.
struct InfoItem {
  int width;  // words 1 and 2
  int flags;  // offset of the flag word
  int header; // item header size: the bytes start here
  static InfoItem of(const fdesc *fd) {
    return fd->fd_layout == 5 ? InfoItem{8, 16, 24} : InfoItem{4, 8, 12};
  }
};

// A B-tree file's overflow allocation may leave the header latch held;
// it is given back at once.
void release_btree_header_latch(fdesc *fd) {
  if (fd->fd_type == 25 && t25hdrlatch != 0) {
    DBwsemv(fd, 0);
    t25hdrlatch = 0;
  }
}

// Runs Post_DBgetover when it goes out of scope, once.
class PostGetover {
public:
  explicit PostGetover(fdesc *fd) : fd_(fd) {}
  ~PostGetover() { run(); }
  void run() {
    if (fd_ != nullptr) Post_DBgetover(fd_);
    fd_ = nullptr;
  }
  PostGetover(const PostGetover &) = delete;
  PostGetover &operator=(const PostGetover &) = delete;

private:
  fdesc *fd_;
};

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBwrite_part(fdesc *fd, STR info) {
  if (!part_file_ready(fd)) return -1;
  const HeaderField f17 = field17(fd);
  const InfoItem it = InfoItem::of(fd);
  const int G = fd->fd_grpsize;
  const std::int64_t share = G - it.header;
  const std::int64_t n = std::max(info.length, 0);
  const std::int64_t padded = (n + 3) & ~std::int64_t{3};
  const auto revision = static_cast<std::uint32_t>(fd->fd_magic) & 0xFFFFu;
  MF *mf = info_mf(fd);

  // The first buffer, named by field 17.
  std::int64_t here = DBgetover(fd, 1, nulstr, f17.offset);
  release_btree_header_latch(fd);
  {
    PostGetover post(fd);
    if (here == 0) return 1;
    const int kind = file_order(fd);
    if (kind < 0 || !write_field17(fd, kind, here)) return 1;
  }
  const int kind = file_order(fd);
  fd->fd_partinfo = here;

  std::vector<unsigned char> buf(static_cast<std::size_t>(G));
  std::int64_t prev = 0, done = 0;
  // Full buffers while the rest does not fit one.
  while (padded - done > share) {
    std::fill(buf.begin(), buf.end(), 0);
    store_le32(buf.data() + it.flags, to_file32(kind, kFlagPartInfo | kFlagCounted));
    std::memcpy(buf.data() + it.header, info.data + done, static_cast<std::size_t>(share));
    store_word(buf.data() + it.width, it.width, kind, share ^ prev);
    const std::int64_t next = DBgetover(fd, 1, nulstr, here);
    release_btree_header_latch(fd);
    PostGetover post(fd);
    if (next == 0) return 1;
    store_word(buf.data(), it.width, kind, next);
    if (mf_pwrite(mf, here, buf.data(), G) != G) return 1;
    post.run();
    done += share;
    prev = here;
    here = next;
  }
  // The last buffer, with the padding to a multiple of 4.
  std::fill(buf.begin(), buf.end(), 0);
  const std::int64_t bytes = n - done, rest = padded - done, pad = rest - bytes;
  std::uint32_t flags = kFlagPartInfo | kFlagCounted;
  if (bytes > 0) std::memcpy(buf.data() + it.header, info.data + done, static_cast<std::size_t>(bytes));
  if (pad > 0) {
    flags |= kFlagPadded;
    unsigned char *area = buf.data() + it.header + bytes;
    if (revision < kCountedPadRevision)
      std::memset(area, 0xFF, static_cast<std::size_t>(pad));
    else
      DBwrite_pads(area, static_cast<int>(pad), static_cast<int>(revision));
  }
  store_le32(buf.data() + it.flags, to_file32(kind, flags));
  store_word(buf.data() + it.width, it.width, kind, rest ^ prev);
  if (mf_pwrite(mf, here, buf.data(), G) != G) return 1;
  if (fd->fd_type == 30) DBupdinfo30(fd);
  return 0;
}

KQ_EXPORT STR *DBread_part(fdesc *fd) {
  auto *failed = static_cast<STR *>(PART_FAILED);
  if (!part_file_ready(fd)) return failed;
  std::int64_t at = fd->fd_partinfo;
  if (at <= 0 || at % 512 != 0) return failed;
  const InfoItem it = InfoItem::of(fd);
  const int G = fd->fd_grpsize;
  const int kind = fd->fd_mf.mf_remote != 0 ? DBfile_byteorder(fd) : BYTEORDER_NATIVE;
  if (kind < 0) return failed;
  const auto revision = static_cast<std::uint32_t>(fd->fd_magic) & 0xFFFFu;
  MF *mf = info_mf(fd);
  std::vector<unsigned char> buf(static_cast<std::size_t>(G));
  std::string out;
  std::int64_t prev = 0;
  // A chain can hold no more buffers than its file has blocks.
  for (int guard = 0; at != 0; ++guard) {
    if (guard > (1 << 20) || at % 512 != 0 || mf_pread(mf, at, buf.data(), G) != G) return failed;
    const std::uint32_t flags = to_file32(kind, load_le32(buf.data() + it.flags));
    const std::uint32_t need = prev == 0 ? kFlagPartInfo : kFlagPartInfo | kFlagCounted;
    if ((flags & need) != need) return failed;
    std::int64_t len = load_word(buf.data() + it.width, it.width, kind) ^ prev;
    if (len < 0 || len > G - it.header) return failed;
    const unsigned char *bytes = buf.data() + it.header;
    if (flags & kFlagPadded) {
      if (revision < kCountedPadRevision) {
        for (int i = 0; i < 3 && len > 0 && bytes[len - 1] == 0xFF; ++i)
          --len;
      } else if (len > 0) {
        const int pad = DBread_pads(bytes + len);
        if (pad < 0 || pad > len) return failed;
        len -= pad;
      }
    }
    out.append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(len));
    prev = at;
    at = load_word(buf.data(), it.width, kind);
  }
  auto *s = static_cast<STR *>(KQmalloc(sizeof(STR)));
  s->length = static_cast<std::int32_t>(out.size());
  s->data = static_cast<unsigned char *>(KQmalloc(out.size()));
  if (!out.empty()) std::memcpy(s->data, out.data(), out.size());
  return s;
}

KQ_EXPORT int DBget_part_info(fdesc *fd, STR *out) {
  *out = STR{0, nullptr};
  if (!part_file_ready(fd)) return -1;
  if (fd->fd_partinfo == 0) return -1;
  STR *info = DBread_part(fd);
  if (info == PART_FAILED) {
    printmsg(KQMSG_PART_UNREADABLE, fd->fd_mf.mf_path);
    return -1;
  }
  struct Free {
    STR *s;
    ~Free() {
      KQfree(s->data);
      KQfree(s);
    }
  } release{info};
  const int kind = file_order(fd);
  if (kind < 0) return 1;
  const unsigned char *p = info->data;
  const std::int64_t len = info->length;
  const std::uint32_t magic = len >= 4 ? to_file32(kind, load_le32(p)) : 0;
  if ((magic & PART_MAGIC_OLD) != PART_MAGIC_OLD) {
    printmsg(KQMSG_PART_INFO_BAD_MAGIC, fd->fd_mf.mf_path);
    return -1;
  }
  if (magic >= PART_MAGIC_LIMIT) {
    printmsg(KQMSG_PART_INFO_NEW_MAGIC, fd->fd_mf.mf_path);
    return -1;
  }
  const std::int64_t T = len >= 8 ? static_cast<std::int32_t>(to_file32(kind, load_le32(p + 4))) : -1;
  if (T < 0 || 12 + T > len) {
    printmsg(KQMSG_PART_INFO_BAD_MAGIC, fd->fd_mf.mf_path);
    return -1;
  }
  KQfree(fd->fd_partalgname);
  fd->fd_partalgname = static_cast<char *>(KQmalloc(static_cast<std::size_t>(T) + 1));
  std::memcpy(fd->fd_partalgname, p + 8, static_cast<std::size_t>(T));
  fd->fd_partalgname[T] = '\0';
  fd->fd_partno = static_cast<std::int32_t>(to_file32(kind, load_le32(p + 8 + T)));
  if (fd->fd_partno <= 0) {
    printmsg(KQMSG_BAD_PART_NO, fd->fd_mf.mf_path, fd->fd_partno);
    KQfree(fd->fd_partalgname);
    fd->fd_partalgname = nullptr;
    return -1;
  }
  const std::size_t rec = static_cast<std::size_t>(len - 12 - T);
  out->length = static_cast<std::int32_t>(rec);
  out->data = static_cast<unsigned char *>(KQmalloc(rec));
  if (rec > 0) std::memcpy(out->data, p + 12 + T, rec);
  return 0;
}

KQ_EXPORT int DBadd_part(fdesc *dict, fdesc *part, int partno) {
  if (!part_file_ready(dict)) return -1;
  const int kind = file_order(part);
  if (kind < 0) return 1;
  STR id{static_cast<std::int32_t>(sizeof kAlgorithmRecord - 1),
         reinterpret_cast<unsigned char *>(const_cast<char *>(kAlgorithmRecord))};
  int status = 0;
  STR rec = DBread(dict, id, &status);
  if (status & 1) {
    KQfree(rec.data);
    printmsg(KQMSG_NO_ALGORITHM);
    return 1;
  }
  // magic, T, the text with its NUL and 0xFF fill, the part number, the record.
  STR text = dyn_extract(rec, 2, 0, 0);
  const std::size_t T = (static_cast<std::size_t>(text.length) + 1 + 3) & ~std::size_t{3};
  std::vector<unsigned char> info(12 + T + static_cast<std::size_t>(rec.length), 0xFF);
  store_le32(info.data(), to_file32(kind, PART_MAGIC));
  store_le32(info.data() + 4, to_file32(kind, static_cast<std::uint32_t>(T)));
  if (text.length > 0) std::memcpy(info.data() + 8, text.data, static_cast<std::size_t>(text.length));
  info[8 + static_cast<std::size_t>(text.length)] = 0;
  store_le32(info.data() + 8 + T, to_file32(kind, static_cast<std::uint32_t>(partno)));
  if (rec.length > 0) std::memcpy(info.data() + 12 + T, rec.data, static_cast<std::size_t>(rec.length));
  KQfree(text.data);
  KQfree(rec.data);
  if (!part_file_ready(part)) return -1;
  // Information the part held before is given back to its free chain
  // first, so that adding a part again never strands the old buffers.
  std::int64_t old = 0;
  if (!read_field17(part, kind, &old)) return 1;
  if (old > 0 && DBdel_part(part) != 0) return 1;
  STR s{static_cast<std::int32_t>(info.size()), info.data()};
  return DBwrite_part(part, s) == 0 ? 0 : 1;
}

KQ_EXPORT int DBdel_part(fdesc *fd) {
  if (!part_file_ready(fd)) return -1;
  const HeaderField f17 = field17(fd);
  const int kind = file_order(fd);
  if (kind < 0) return 1;
  std::int64_t start = 0;
  if (!read_field17(fd, kind, &start)) return 1;
  if (start <= 0) return -1;
  // A pseudo item whose word 1 is the chain's start.
  const InfoItem it = InfoItem::of(fd);
  unsigned char item[40] = {};
  store_word(item, it.width, BYTEORDER_NATIVE, start);
  const bool btree = fd->fd_type == 25;
  if (btree) PFswitch = 1;
  const int rc = DBrelover(fd, item, nulstr, f17.offset);
  if (btree) PFswitch = 0;
  Post_DBrelover(fd);
  release_btree_header_latch(fd);
  if (rc != 0) return 1;
  if (!write_field17(fd, kind, 0)) return 1;
  fd->fd_partinfo = 0;
  return 0;
}

} // extern "C"
