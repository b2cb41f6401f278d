// Copying a found record out of its item (DBgetrec): the bytes after the
// key's 0xFF, followed, for a large record, by the data of its chain of
// overflow buffers, read through a buffer of its own so that the group
// block the search left in the cursor's buffer stays as it was. Padding is
// removed as the item's flags say: trailing 0xFF bytes, or a recorded pad
// length (DBread_pads).
#include <cstring>
#include <vector>

#include "read_steps.h"
#include "storage_internal.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"

namespace velmora::storage {
namespace {

// The pad length recorded at the end of len bytes of data, or -1 when the
// data is too short to hold the count it claims.
std::int64_t pad_length(const unsigned char *data, std::int64_t len) {
  if (len < 1) return -1;
  const unsigned char *end = data + len;
  const unsigned char b1 = end[-1];
  if (b1 & 0x80) {
    if (len < 2) return -1;
    return (b1 & 0x7F) * 256 + end[-2];
  }
  if (b1 != 0) return b1;
  if (len < 8) return -1;
  return load_le32(end - 8);
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBread_pads(const unsigned char *end) {
  const unsigned char b1 = end[-1];
  if (b1 & 0x80) return (b1 & 0x7F) * 256 + end[-2];
  if (b1 != 0) return b1;
  return static_cast<int>(load_le32(end - 8));
}
}

namespace velmora::storage {
namespace {

// The length of copied bytes of data once the padding the item's flags
// name is taken off, or -1 when a recorded pad length cannot be right.
[[gnu::always_inline]] inline std::int64_t unpadded(const unsigned char *data, std::int64_t length,
                                                    bool pad_counted, bool pad_recorded) {
  if (pad_counted) {
    if (!pad_recorded) return length;
    const std::int64_t pad = pad_length(data, length);
    if (pad < 0 || pad > length) return -1;
    return length - pad;
  }
  while (length > 0 && data[length - 1] == 0xFF)
    --length;
  return length;
}

// Hands the copied bytes out as the record once their padding is taken
// off; a pad length that cannot be right frees them and fails.
[[gnu::always_inline]] inline int hand_out(unsigned char *data, std::int64_t copied, bool pad_counted,
                                           bool pad_recorded, STR *out) {
  const std::int64_t length = unpadded(data, copied, pad_counted, pad_recorded);
  if (length < 0) {
    KQfree(data);
    warning(KQMSG_BAD_STRUCTURE);
    return -1;
  }
  out->length = static_cast<std::int32_t>(length);
  out->data = data;
  return 0;
}

// The record of an ordinary item (no overflow buffers): the bytes after
// its ID's 0xFF, in one allocation.
[[gnu::always_inline]] inline int copy_item(const unsigned char *item, const ItemLayout &l,
                                            std::uint32_t flags, std::int64_t bytes, int id_length,
                                            STR *out) {
  const unsigned char *key = item + l.small_key;
  const void *ff = id_length >= 0 && id_length < bytes && key[id_length] == 0xFF
                       ? key + id_length
                       : std::memchr(key, 0xFF, static_cast<std::size_t>(bytes));
  if (ff == nullptr) {
    warning(KQMSG_BAD_STRUCTURE);
    return -1;
  }
  const unsigned char *part = static_cast<const unsigned char *>(ff) + 1;
  const std::int64_t part_len = bytes - (part - key);
  auto *data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(part_len)));
  if (data == nullptr && part_len > 0) {
    warning(KQMSG_NO_MEMORY_FOR_RECORD);
    return -1;
  }
  if (part_len > 0) std::memcpy(data, part, static_cast<std::size_t>(part_len));
  return hand_out(data, part_len, (flags & flag_bit(DBF_PADCOUNTED)) != 0, (flags & flag_bit(DBF_PADLEN)) != 0,
                  out);
}

// The record of a large item: the item's part, then the data of each of
// its overflow buffers in turn, each buffer's backward link checked.
[[gnu::noinline]] int copy_large(fdesc *fd, const unsigned char *item, std::uint32_t flags,
                                 std::int64_t bytes, std::int64_t item_block, int entry_ovf30, STR *out) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const int G = fd->fd_grpsize;
  // The overflow buffers' own cursor, starting from the item's block.
  BlockCursor chain{nullptr, item_block, entry_ovf30};
  const std::int64_t nbuf = load_le32(item + l.word4);
  const unsigned char *key = item + l.large_key;
  bytes -= l.large_key - l.small_key;
  if (bytes < 0) {
    warning(KQMSG_BAD_STRUCTURE);
    return -1;
  }
  std::vector<unsigned char> own(static_cast<std::size_t>(G), 0);
  chain.buf = own.data();
  count_file_stat(fd, 4);
  // Skip the record ID and its 0xFF.
  const void *ff = std::memchr(key, 0xFF, static_cast<std::size_t>(bytes));
  if (ff == nullptr) {
    warning(KQMSG_BAD_STRUCTURE);
    return -1;
  }
  const unsigned char *part = static_cast<const unsigned char *>(ff) + 1;
  std::int64_t part_len = bytes - (part - key);
  if (flags & flag_bit(DBF_ALLOVER)) part_len = 0;

  // The whole record's length.
  const std::int64_t per_buffer = G - l.header;
  const std::int64_t total = per_buffer * nbuf + part_len;
  if (total > 0x7FFFFFFF) {
    warning(KQMSG_NO_MEMORY_FOR_RECORD);
    return -1;
  }
  auto *data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(total)));
  if (data == nullptr && total > 0) {
    warning(KQMSG_NO_MEMORY_FOR_RECORD);
    return -1;
  }
  // The padding flags and the first link.
  const bool pad_counted = (flags & flag_bit(DBF_PADCOUNTED)) != 0;
  bool pad_recorded = (flags & flag_bit(DBF_PADLEN)) != 0;
  std::int64_t link = item_link(item + l.small_key, l);
  bool skip_check = false;
  if (fd->fd_type == 30) {
    chain.ovf30 = 1;
    skip_check = true;
  }
  // The item's part, then each buffer's.
  std::int64_t copied = 0;
  std::int64_t remaining = nbuf;
  for (;;) {
    if (part_len > 0) std::memcpy(data + copied, part, static_cast<std::size_t>(part_len));
    copied += part_len;
    const std::int64_t prev = chain.lastblk;
    if (remaining == 0) break;
    if (rblok(fd, link, chain) != 0) {
      KQfree(data);
      warning(KQMSG_BLOCK_UNREADABLE);
      return -1;
    }
    if (!skip_check) {
      const std::int64_t fwd = item_link(chain.buf, l);
      const std::int64_t blen = (fwd > link && fwd < link + G) ? fwd - link : G;
      const std::int64_t computed = item_word2(chain.buf, l) ^ blen;
      if (computed != prev) {
        KQfree(data);
        const char *path = entry_ovf30 && fd->fd_over != nullptr ? fd->fd_over->mf_path : fd->fd_mf.mf_path;
        displayBadBlink(path, computed, prev, item_block);
        warning(KQMSG_BAD_STRUCTURE);
        return -1;
      }
    }
    skip_check = false;
    pad_recorded = (item_flags(chain.buf, l) & flag_bit(DBF_PADLEN)) != 0;
    part = chain.buf + l.small_key;
    part_len = per_buffer;
    link = item_link(chain.buf, l);
    --remaining;
  }
  return hand_out(data, copied, pad_counted, pad_recorded, out);
}

// The copy for one item layout, fixed when compiled so that the item's
// words are read without testing their width.
// Searched: the item is one find_item found, whose length it checked to
// lie inside the block from the same backward link; any other item's is
// checked here.
template <int Layout, bool Searched>
[[gnu::always_inline]] inline int copy_in_layout(fdesc *fd, unsigned char *item, const BlockCursor &block,
                                                 std::int64_t blink, STR *out, int id_length) {
  constexpr ItemLayout l = ItemLayout::of(Layout);
  const int G = fd->fd_grpsize;
  const int entry_ovf30 = block.ovf30;
  const std::int64_t item_block = block.lastblk;
  const std::int64_t at = item - block.buf;
  // The item's length and its bytes after the header.
  const std::int64_t len = item_word2(item, l) ^ blink;
  const std::int64_t bytes = len - l.header;
  if (!Searched && (at < 0 || bytes < 0 || at + len > G)) {
    displayBadBlink(fd->fd_mf.mf_path, len, G - at, item_block);
    warning(KQMSG_BAD_STRUCTURE);
    return -1;
  }
  // An ordinary item holds the whole record; a large record's buffers are
  // read into a buffer of their own.
  const std::uint32_t flags = item_flags(item, l);
  const bool large = (flags & flag_bit(DBF_LARGE)) && load_le32(item + l.word4) != 0;
  if (!large) return copy_item(item, l, flags, bytes, id_length, out);
  return copy_large(fd, item, flags, bytes, item_block, entry_ovf30, out);
}

} // namespace
} // namespace velmora::storage

// DBgetrec on a cursor: the item lies in the block the cursor's search
// stopped on, whose backward link it carries.
VELMORA_HOT int velmora::storage::copy_record(fdesc *fd, unsigned char *item, const GroupCursor &c, STR *out,
                                              int id_length) {
  *out = STR{0, nullptr};
  return fd->fd_layout == ItemLayout::kWide
             ? copy_in_layout<ItemLayout::kWide, false>(fd, item, c.block, c.blink, out, id_length)
             : copy_in_layout<0, false>(fd, item, c.block, c.blink, out, id_length);
}

VELMORA_HOT int velmora::storage::copy_found(fdesc *fd, unsigned char *item, const FoundItem &c, STR *out,
                                             int id_length) {
  *out = STR{0, nullptr};
  return fd->fd_layout == ItemLayout::kWide
             ? copy_in_layout<ItemLayout::kWide, true>(fd, item, c.block, c.blink, out, id_length)
             : copy_in_layout<0, true>(fd, item, c.block, c.blink, out, id_length);
}

extern "C" {

KQ_EXPORT int DBgetrec(fdesc *fd, unsigned char *item, STR *out) {
  GroupCursor c = GroupCursor::from_globals();
  c.block = BlockCursor::from_globals(fd);
  return copy_record(fd, item, c, out);
}
}
