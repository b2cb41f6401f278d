// Items of group blocks: the word and flag accessors every other routine
// of the file layer uses, freeing an item with merging of its free
// neighbours (DBfreeitem), and compacting a block (DBcompact).
//
// Both operations work on the state the group search left in its cursor:
// the block in the cursor's buffer (its lastblk names it), the current
// item, its backward link and the notes. Neither
// trusts a link that would take it outside the block: a neighbour whose
// header would cross the block's end is not merged, and a block whose
// recovered item lengths do not tile it is left as it was (DBcompact
// gives warning 40015 and -1 then).
#include <cstring>
#include <vector>

#include "record_change.h"
#include "storage_internal.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/overflow.h"

extern "C" {
KQ_EXPORT int64_t DBload_delta = 0;
}

namespace velmora::storage {

namespace {

constexpr std::uint32_t kPositionFlags = flag_bit(DBF_BACKOUT) | flag_bit(DBF_FWDOUT);
// What a freed item keeps: its position flags and the group's delete mark,
// which only a group's first item carries.
constexpr std::uint32_t kKeptWhenFreed = kPositionFlags | flag_bit(DBF_DELETED);

// A file offset inside the block [base, base + size) at which an item
// header still fits; its address in the buffer, else null.
unsigned char *item_at(unsigned char *buf, std::int64_t offset, std::int64_t base, std::int32_t size,
                       const ItemLayout &l) {
  if (offset < base || offset - base + l.header > size) return nullptr;
  return buf + (offset - base);
}

bool strictly_inside(std::int64_t link, std::int64_t base, std::int32_t size) {
  return link > base && link < base + size;
}

// Re-points the backward link of the item at `next` (when it lies in the
// block) from old_back to new_back.
void relink_back(unsigned char *buf, std::int64_t next, std::int64_t base, std::int32_t size,
                 const ItemLayout &l, std::int64_t old_back, std::int64_t new_back) {
  if (!strictly_inside(next, base, size)) return;
  unsigned char *n = item_at(buf, next, base, size, l);
  if (n == nullptr) return;
  set_item_word2(n, l, item_word2(n, l) ^ old_back ^ new_back);
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int64_t get_dbitemval(fdesc *fd, unsigned char *item, int word, uint32_t out[2]) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  std::int64_t v;
  switch (word) {
  case 1:
    v = item_link(item, l);
    break;
  case 2:
    v = item_word2(item, l);
    break;
  case 3:
    v = l.word == 8 ? static_cast<std::int64_t>(load_le64(item + l.word3))
                    : static_cast<std::int64_t>(static_cast<std::int32_t>(load_le32(item + l.word3)));
    break;
  case 4:
    v = static_cast<std::int32_t>(load_le32(item + l.word4));
    break;
  default:
    return -1;
  }
  if (out != nullptr) {
    out[0] = static_cast<uint32_t>(v);
    out[1] = static_cast<uint32_t>(static_cast<std::uint64_t>(v) >> 32);
  }
  return v;
}

KQ_EXPORT int set_dbitemval(fdesc *fd, unsigned char *item, int word, uint32_t low, uint32_t high) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t v = static_cast<std::int64_t>((std::uint64_t{high} << 32) | low);
  switch (word) {
  case 1:
    set_item_link(item, l, v);
    return 1;
  case 2:
    set_item_word2(item, l, v);
    return 1;
  case 3:
    if (l.word == 8)
      store_le64(item + l.word3, static_cast<std::uint64_t>(v));
    else
      store_le32(item + l.word3, low);
    return 1;
  case 4:
    store_le32(item + l.word4, low);
    return 1;
  default:
    return -1;
  }
}

KQ_EXPORT int get_flag(fdesc *fd, unsigned char *item, int flag, int *out) {
  if (flag < 1 || flag > 14) return -1;
  const std::uint32_t w = item_flags(item, ItemLayout::of(fd->fd_layout));
  const int v = flag == 14 ? static_cast<int>(w >> 30) : static_cast<int>((w >> (16 + flag)) & 1u);
  if (out != nullptr) *out = v;
  return v;
}

KQ_EXPORT int set_flag(fdesc *fd, unsigned char *item, int flag, int value) {
  if (flag < 1 || flag > 14) return 0;
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  std::uint32_t w = item_flags(item, l);
  if (flag == 14)
    w = (w & ~flag_bit(14)) | ((static_cast<std::uint32_t>(value) & 3u) << 30);
  else
    w = (w & ~flag_bit(flag)) | ((static_cast<std::uint32_t>(value) & 1u) << (16 + flag));
  set_item_flags(item, l, w);
  return 1;
}

KQ_EXPORT unsigned char *get_data(fdesc *fd, unsigned char *item, unsigned char **out) {
  unsigned char *p = item + ItemLayout::of(fd->fd_layout).small_key;
  if (out != nullptr) *out = p;
  return p;
}

KQ_EXPORT int set_data(fdesc *fd, unsigned char *item, const unsigned char *bytes, int count) {
  if (bytes == nullptr) return 0;
  if (count > 0)
    std::memcpy(item + ItemLayout::of(fd->fd_layout).small_key, bytes, static_cast<std::size_t>(count));
  return 1;
}

KQ_EXPORT unsigned char *get_ovxdata(fdesc *fd, unsigned char *item, unsigned char **out) {
  unsigned char *p = item + ItemLayout::of(fd->fd_layout).large_key;
  if (out != nullptr) *out = p;
  return p;
}

KQ_EXPORT int set_ovxdata(fdesc *fd, unsigned char *item, const unsigned char *bytes, int count) {
  if (bytes == nullptr) return 0;
  if (count > 0)
    std::memcpy(item + ItemLayout::of(fd->fd_layout).large_key, bytes, static_cast<std::size_t>(count));
  return 1;
}

KQ_EXPORT int DBfreeitem(fdesc *fd, unsigned char *item, int64_t needed) {
  GroupCursor c = GroupCursor::from_globals();
  c.block = BlockCursor::from_globals(fd);
  const int rc = free_item(fd, item, needed, c);
  c.publish();
  c.block.publish(fd);
  return rc;
}

KQ_EXPORT int DBcompact(fdesc *fd) {
  GroupCursor c = GroupCursor::from_globals();
  c.block = BlockCursor::from_globals(fd);
  const int rc = compact_block(fd, c);
  c.publish();
  c.block.publish(fd);
  return rc;
}
}

// DBfreeitem on a cursor: frees the item (and a large record's buffers),
// merges it with free neighbours in its block and writes the block. Under
// a record write's change (the cursor's) the block's image is published
// first, and the buffers' release joins the change.
int velmora::storage::free_item(fdesc *fd, unsigned char *item, int64_t needed, GroupCursor &c) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int32_t size = fd->fd_grpsize;
  BlockCursor &b = c.block;
  const std::int64_t base = b.lastblk;
  const std::int64_t item_off = base + (item - b.buf);
  std::uint32_t flags = item_flags(item, l);
  if (c.change != nullptr) c.change->before_change(b, RecordChange::Then::WritesMore);

  // A large record gives its data buffers back to the free chain, unless
  // the chain's start is not a block of the groups' area: freeing from
  // there would write over the header or a stranger's bytes, so the
  // buffers are left where they are and the damage reported.
  struct ReleaseFinish {
    fdesc *fd = nullptr;
    ~ReleaseFinish() {
      if (fd != nullptr) Post_DBrelover(fd);
    }
  } release_finish;
  if (flags & flag_bit(DBF_LARGE)) {
    const std::int64_t start = load_le_word(item + l.word3, l.word);
    if (start != 0 && (start < fd->fd_datastart || (start - fd->fd_datastart) % size != 0)) {
      warning(KQMSG_BAD_STRUCTURE, fd->fd_mf.mf_path);
    } else {
      const unsigned char *key = item + l.large_key;
      const unsigned char *end = b.buf + size;
      const unsigned char *stop =
          key < end ? static_cast<const unsigned char *>(std::memchr(key, 0xFF, end - key)) : nullptr;
      STR logkey{static_cast<int32_t>(stop ? stop - key : 0), const_cast<unsigned char *>(key)};
      release_overflow(fd, item + l.word3, logkey, 0, b, c.change);
      release_finish.fd = fd;
    }
  }

  // Free: the position flags survive, and the group's delete mark on its
  // first item.
  flags = (flags & kKeptWhenFreed) | flag_bit(DBF_FREE);
  set_item_flags(item, l, flags);

  // Its length.
  const std::int64_t own = item_word2(item, l) ^ c.blink;
  std::int64_t len = own;
  if (fd->fd_type == 30) DBload_delta -= own;

  // Absorb a free item that follows in the block. The search stopped at
  // this item, so the block's free total does not count that one yet.
  std::int64_t absorbed = 0;
  if (!(flags & flag_bit(DBF_FWDOUT))) {
    const std::int64_t next_off = item_link(item, l);
    unsigned char *next =
        strictly_inside(next_off, base, size) ? item_at(b.buf, next_off, base, size, l) : nullptr;
    if (next != nullptr && (item_flags(next, l) & flag_bit(DBF_FREE))) {
      const std::int64_t next_len = item_word2(next, l) ^ item_off;
      const std::int64_t after = item_link(next, l);
      const std::uint32_t next_flags = item_flags(next, l);
      set_item_link(item, l, after);
      set_item_word2(item, l, c.blink ^ (len + next_len));
      if (!(next_flags & flag_bit(DBF_FWDOUT))) relink_back(b.buf, after, base, size, l, next_off, item_off);
      flags = (flags & ~flag_bit(DBF_FWDOUT)) | (next_flags & flag_bit(DBF_FWDOUT));
      set_item_flags(item, l, flags);
      len += next_len;
      absorbed = next_len;
    }
  }

  // Merge into a free item before it in the block (already counted).
  std::int64_t cur_off = item_off;
  if (!(flags & flag_bit(DBF_BACKOUT)) && c.blink >= base && c.blink < item_off) {
    unsigned char *prev = item_at(b.buf, c.blink, base, size, l);
    if (prev != nullptr && (item_flags(prev, l) & flag_bit(DBF_FREE))) {
      const std::int64_t prev_len = item_off - c.blink;
      const std::int64_t prev_back = item_word2(prev, l) ^ prev_len;
      const std::int64_t after = item_link(item, l);
      set_item_link(prev, l, after);
      set_item_word2(prev, l, prev_back ^ (prev_len + len));
      if (!(flags & flag_bit(DBF_FWDOUT))) relink_back(b.buf, after, base, size, l, item_off, c.blink);
      set_item_flags(prev, l, (item_flags(prev, l) & ~flag_bit(DBF_FWDOUT)) | (flags & flag_bit(DBF_FWDOUT)));
      c.fiptr = prev;
      cur_off = c.blink;
      c.blink = prev_back;
      len += prev_len;
    } else {
      c.fiptr = item;
    }
  } else {
    c.fiptr = item;
  }

  // Write the block, then finish the release.
  const int rc = wblok(fd, base, b);
  if (release_finish.fd != nullptr) {
    release_finish.fd = nullptr;
    Post_DBrelover(fd);
  }

  // The block's free total and the insert candidate.
  c.sbbsz += own + absorbed;
  c.cisiz = len;
  if (needed != 0 && len >= needed + l.header) {
    c.svsptr = cur_off;
    c.svssiz = len;
    c.svsblk = c.blink;
    c.svs30 = b.ovf30;
  }
  return rc;
}

// DBcompact on a cursor: moves the records of the noted best block to its
// start, leaving one free item after them (the block is not written).
int velmora::storage::compact_block(fdesc *fd, GroupCursor &c) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int32_t size = fd->fd_grpsize;
  BlockCursor &blk = c.block;
  if (c.svbptr == 0 || size <= 0 || blk.buf == nullptr) return -1;

  // The best block into the buffer.
  if (c.svbptr != blk.lastblk || c.svb30 != blk.ovf30) {
    blk.ovf30 = c.svb30;
    if (rblok(fd, c.svbptr, blk) != 0) return -1;
  }
  const std::int64_t base = c.svbptr;
  const bool dynamic = fd->fd_type == 30;

  // An overflow block of a dynamic file keeps flag 12 on its first item;
  // the group's delete mark stays on whatever item comes first.
  const bool first_back_out = dynamic && blk.ovf30 && (item_flags(blk.buf, l) & flag_bit(DBF_BACKOUT));
  const std::uint32_t group_mark = item_flags(blk.buf, l) & flag_bit(DBF_DELETED);

  // Move the items in use down, in a copy until the block proved sound.
  std::vector<unsigned char> work(blk.buf, blk.buf + size);
  unsigned char *b = work.data();
  std::int64_t read = 0, kept = 0;
  std::int64_t running_back = c.svbblk;
  std::int64_t prev_kept = -1;
  std::int64_t link_out = 0;
  while (read < size) {
    if (read + l.header > size) break;
    const std::int64_t len = item_word2(b + read, l) ^ running_back;
    if (len < l.header || len > size - read) {
      warning(KQMSG_BAD_STRUCTURE, fd->fd_mf.mf_path);
      return -1;
    }
    link_out = item_link(b + read, l);
    const bool in_use = !(item_flags(b + read, l) & flag_bit(DBF_FREE));
    running_back = base + read;
    if (in_use) {
      if (kept != read) std::memmove(b + kept, b + read, static_cast<std::size_t>(len));
      unsigned char *it = b + kept;
      set_item_link(it, l, base + kept + len);
      set_item_word2(it, l, (prev_kept < 0 ? c.svbblk : base + prev_kept) ^ len);
      set_item_flags(it, l, item_flags(it, l) & ~(flag_bit(DBF_FWDOUT) | flag_bit(DBF_DELETED)));
      prev_kept = kept;
      kept += len;
    }
    read += len;
  }
  if (read != size) {
    warning(KQMSG_BAD_STRUCTURE, fd->fd_mf.mf_path);
    return -1;
  }

  // One free item after the kept ones, carrying the link out.
  const std::int64_t free_len = size - kept;
  c.svssiz = free_len;
  c.svsblk = prev_kept < 0 ? c.svbblk : base + prev_kept;
  c.svsptr = base + kept;
  std::int64_t last = prev_kept;
  if (free_len > 0) {
    unsigned char *f = b + kept;
    set_item_link(f, l, link_out);
    set_item_word2(f, l, c.svsblk ^ free_len);
    set_item_flags(f, l, flag_bit(DBF_FREE));
    last = kept;
  } else {
    set_item_link(b + prev_kept, l, link_out);
  }

  // The position flags of a dynamic file's blocks.
  if (dynamic) {
    if (first_back_out)
      set_item_flags(b, l, item_flags(b, l) | flag_bit(DBF_BACKOUT));
    else if (!blk.ovf30)
      set_item_flags(b + last, l, item_flags(b + last, l) | flag_bit(DBF_FWDOUT));
  }
  set_item_flags(b, l, item_flags(b, l) | group_mark);
  if (c.change != nullptr) c.change->before_change(blk);
  std::memcpy(blk.buf, b, static_cast<std::size_t>(size));

  // Counted as a compaction.
  count_file_stat(fd, kStatCompaction);
  return 0;
}
