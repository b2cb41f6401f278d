// Room for a new item in a group (DBalloc), continuing from the state the
// group search left: the noted free item, else the first sufficient free
// item or block further along the chain, else the noted best block once
// compacted, else a new overflow block chained to the group's end.
//
// alloc_item takes the cursor's block as its search left it (or as the
// freeing after it wrote it): the bytes in the buffer are the file's, and
// the walk goes on from them. DBalloc, whose caller may have changed the
// shared buffer since its search, reads the block again first, and so
// does every allocation in resize mode, where a read moves the block's
// sectors the way the sector map says.
#include <algorithm>
#include <cstring>

#include "record_change.h"
#include "storage_internal.h"
#include "velmora/check.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbsearch.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"
#include "velmora/overflow.h"

namespace velmora::storage {
namespace {

enum class Walk { FreeItem, BestBlock, End, Failed };

// Walks on from fiptr to the chain's end, as the search does but without
// keys: stops at the first free item that fits within the noted size, or
// at a block whose free total does.
Walk walk_on(fdesc *fd, std::int64_t need, GroupCursor &c) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int32_t G = fd->fd_grpsize;
  const bool dynamic = fd->fd_type == 30;
  BlockCursor &b = c.block;
  std::int64_t base = b.lastblk;
  VELMORA_ASSERT(c.fiptr >= b.buf && c.fiptr < b.buf + G,
                 "the search's notes hold until the next search: its item lies in the block buffer");
  std::int64_t item_off = base + (c.fiptr - b.buf);
  bool first = true;
  std::int64_t guard = 0;
  for (;;) {
    if (++guard > (1 << 24)) return Walk::Failed;
    unsigned char *item = b.buf + (item_off - base);
    c.fiptr = item;
    const std::int64_t f = item_link(item, l);
    const std::uint32_t flags = item_flags(item, l);
    const bool leaves = (flags & flag_bit(DBF_FWDOUT)) || !(f > base && f < base + G);
    const std::int64_t len = leaves ? base + G - item_off : f - item_off;
    if (len < l.header) return Walk::Failed;
    if (!first && (flags & flag_bit(DBF_FREE))) {
      c.sbbsz += len;
      c.cisiz = len;
      if (need <= len && len <= c.svssiz) {
        c.svsptr = item_off;
        c.svssiz = len;
        c.svsblk = c.blink;
        c.svs30 = b.ovf30;
        return Walk::FreeItem;
      }
    }
    first = false;
    if (leaves || f == 0) {
      if (need <= c.sbbsz && c.sbbsz <= c.svbsiz) {
        c.svbptr = base;
        c.svbsiz = c.sbbsz;
        c.svbblk = c.sbbbk;
        c.svb30 = b.ovf30;
        return Walk::BestBlock;
      }
    }
    if (f == 0) return Walk::End;
    if (!leaves) {
      c.blink = item_off;
      item_off = f;
      if (item_off - base + l.header > G) return Walk::Failed;
      continue;
    }
    c.blink = c.sbbbk = base;
    b.ovf30 = dynamic ? 1 : 0;
    if (rblok(fd, f, b) != 0) return Walk::Failed;
    c.sbbsz = 0;
    base = f;
    item_off = f;
  }
}

std::uint32_t restore_word9(MF *mf, std::uint32_t was) {
  if (mf != nullptr && mf->mf_word9 > was) mf->mf_word9 = was;
  return 0;
}

// Makes the cursor's buffer the new overflow block at offset, empty. The
// block is written whole before anything reads it, so its bytes in the
// file are not read first; in resize mode they are, as the read moves the
// block's sectors the way the sector map says.
int start_new_block(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  if (doing_resize && inpflg) {
    if (rblok(fd, offset, b) != 0) return -1;
  } else {
    b.lastblk = offset;
  }
  std::memset(b.buf, 0, static_cast<std::size_t>(fd->fd_grpsize));
  return 0;
}

// Room for a new item, continuing from the search; read_again: without a
// noted free item, the block the search ended in is read again before the
// walk goes on in it. Laid into both callers.
__attribute__((always_inline)) inline unsigned char *allocate(fdesc *fd, int64_t size, GroupCursor &c, bool read_again) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int32_t G = fd->fd_grpsize;
  const bool dynamic = fd->fd_type == 30;
  BlockCursor &b = c.block;
  const std::int64_t H = l.header;
  const std::int64_t need = size + H;
  MF *word9_mf = dynamic && fd->fd_over != nullptr ? fd->fd_over : &fd->fd_mf;
  const std::uint32_t word9 = word9_mf->mf_word9;
  bool took_buffer = false;
  int forced12 = -1; // flag 12 decided by a new overflow block

  auto fail = [&]() -> unsigned char * {
    restore_word9(word9_mf, word9);
    if (took_buffer) Post_DBgetover(fd);
    return nullptr;
  };

  if (need > G) return fail();
  if (c.svsptr == 0) {
    // Walk on from where the search stopped.
    if (read_again && rblok(fd, b.lastblk, b) != 0) return fail();
    Walk w = walk_on(fd, need, c);
    if (w == Walk::Failed) return fail();
    if (w == Walk::End && c.svbptr != 0) w = Walk::BestBlock;
    if (w == Walk::End) {
      // A new overflow block at the group's end.
      const std::int64_t P = b.lastblk;
      const bool prev_primary = dynamic ? b.ovf30 == 0 : P < fd->fd_datastart + fd->fd_modulus * G;
      unsigned char *last = c.fiptr;
      const std::int64_t B = take_overflow(fd, 1, nulstr, P, b, c.change, true);
      if (B == 0) return fail();
      took_buffer = true;
      if (c.change != nullptr) c.change->before_change(b);
      set_item_link(last, l, B);
      if (dynamic) set_item_flags(last, l, item_flags(last, l) | flag_bit(DBF_FWDOUT));
      if (wblok(fd, P, b) != 0) return fail();
      if (dynamic) {
        b.ovf30 = 1;
        c.svs30 = 1;
      }
      forced12 = dynamic && prev_primary ? 1 : 0;
      if (start_new_block(fd, B, b) != 0) return fail();
      set_item_link(b.buf, l, 0);
      set_item_word2(b.buf, l, P ^ G);
      std::uint32_t fl = flag_bit(DBF_FREE);
      if (forced12 == 1) fl |= flag_bit(DBF_BACKOUT);
      set_item_flags(b.buf, l, fl);
      c.svsptr = B;
      c.svssiz = G;
      c.svsblk = P;
      // Under a record change the new block is written once, with the
      // record laid in: should the change be taken back, a block taken off
      // the free chain gets its published image back, and one taken past
      // the end goes to the free chain as a free block, whatever it holds.
      if (c.change == nullptr && wblok(fd, B, b) != 0) return fail();
      if (Post_DBgetover(fd) != 0) return fail();
      took_buffer = false;
    } else if (w == Walk::BestBlock) {
      // Compact the best block.
      c.svs30 = c.svb30;
      if (compact_block(fd, c) != 0) return fail();
    }
  }

  // Use the noted free item.
  const std::int64_t in_buffer_base = b.lastblk;
  if (!(c.svsptr >= in_buffer_base && c.svsptr < in_buffer_base + G) || (dynamic && c.svs30 != b.ovf30)) {
    const std::int64_t block = c.svsptr - ((c.svsptr - fd->fd_datastart) % G + G) % G;
    b.ovf30 = c.svs30;
    if (rblok(fd, block, b) != 0) return fail();
  }
  const std::int64_t base = b.lastblk;
  VELMORA_ASSERT(c.svsptr >= base && c.svsptr + H <= base + G, "the noted free item lies in the block read");
  unsigned char *item = b.buf + (c.svsptr - base);
  const std::uint32_t own = item_flags(item, l);
  if (c.change != nullptr) {
    // What the allocation alters: the item taken whole, or the new item's
    // head, the free rest's head after it and the next item's backward
    // link (the record is laid into the new item next).
    const std::int64_t from = c.svsptr - base;
    std::int64_t to = from + c.svssiz;
    if (c.svssiz - H >= need) {
      to = from + need + H;
      const std::int64_t next = item_link(item, l);
      if (!(own & flag_bit(DBF_FWDOUT)) && next > base && next < base + G) to = std::max(to, next - base + H);
    }
    c.change->before_change_bytes(b, from, std::min<std::int64_t>(to, G));
  }
  c.blink = c.svsblk;
  const bool f12 = forced12 >= 0 ? forced12 == 1 : (own & flag_bit(DBF_BACKOUT)) != 0;
  if (c.svssiz - H < need) {
    // Taken whole.
    std::uint32_t fl = own & (flag_bit(DBF_FWDOUT) | flag_bit(DBF_DELETED));
    if (f12) fl |= flag_bit(DBF_BACKOUT);
    set_item_flags(item, l, fl);
    if (dynamic) DBload_delta += c.svssiz;
    return item;
  }
  // Split: the rest stays free after the new item.
  unsigned char *rest = item + need;
  set_item_link(rest, l, item_link(item, l));
  set_item_word2(rest, l, c.svsptr ^ (c.svssiz - need));
  set_item_flags(rest, l, flag_bit(DBF_FREE) | (own & flag_bit(DBF_FWDOUT)));
  const std::int64_t next = item_link(item, l);
  if (!(own & flag_bit(DBF_FWDOUT)) && next > base && next < base + G) {
    unsigned char *after = b.buf + (next - base);
    set_item_word2(after, l, item_word2(after, l) ^ c.svsptr ^ (c.svsptr + need));
  }
  set_item_link(item, l, c.svsptr + need);
  set_item_word2(item, l, c.svsblk ^ need);
  // The group's delete mark stays with the item that begins the block.
  set_item_flags(item, l, (f12 ? flag_bit(DBF_BACKOUT) : 0) | (own & flag_bit(DBF_DELETED)));
  if (dynamic) DBload_delta += need;
  return item;
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT unsigned char *DBalloc(fdesc *fd, int64_t size) {
  GroupCursor c = GroupCursor::from_globals();
  c.block = BlockCursor::from_globals(fd);
  unsigned char *item = allocate(fd, size, c, true);
  c.publish();
  c.block.publish(fd);
  return item;
}
}

// DBalloc on a cursor: room for a new item, continuing from the search.
VELMORA_HOT unsigned char *velmora::storage::alloc_item(fdesc *fd, int64_t size, GroupCursor &c) {
  return allocate(fd, size, c, doing_resize && inpflg);
}
