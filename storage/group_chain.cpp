// The in-memory rebuild of dynamic-file group chains shared by the split and
// the merge: items are laid into fresh or compacted blocks by the rules of
// the record writer (an item too big for the rest of a block goes to the
// next block; a rest too small for an item header becomes the item's pad),
// the source chain is walked along its links with its pads trimmed, and
// every block moves through a buffer of its own.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "group_chain.h"
#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/mainseg.h"
#include "velmora/numbers.h"
#include "velmora/overflow.h"

extern "C" {
extern unsigned char *DBshmseg;
char *TRACEentry(void);
// Set while the split or merge asks for write latches: the lock manager
// then refuses (-3) where it would wait.
KQ_EXPORT int DBsplit_nowait = 0;
}

namespace velmora::storage {
namespace {

// These flags belong to the record and travel with it. The free mark is in neither set, so place
// cannot carry it along.
constexpr std::uint32_t kCarried = flag_bit(DBF_PADLEN) | flag_bit(DBF_PADCOUNTED) | flag_bit(DBF_LARGE) |
                                   flag_bit(DBF_ALLOVER) | flag_bit(DBF_STATE) | flag_bit(DBF_DELETED);
// These flags belong to a position in the chain, not to a record: they are set anew from where the
// item ends up.
constexpr std::uint32_t kPlace = flag_bit(DBF_BACKOUT) | flag_bit(DBF_FWDOUT);
constexpr int kInfoBytes = 56;
constexpr int kKeyEnd = 0xFF;

// Where an item's record data starts: after its key and the key's end mark.
std::int64_t data_start(const unsigned char *item, std::int64_t len, std::uint32_t flags,
                        const ItemLayout &l) {
  // The first 0xFF ends the key, so a key cannot hold that byte. Without an end mark the result is
  // len, which leaves no data to scan for pads.
  std::int64_t p = (flags & flag_bit(DBF_LARGE)) ? l.large_key : l.small_key;
  while (p < len && item[p] != kKeyEnd)
    ++p;
  return p < len ? p + 1 : len;
}

// Asks the lock manager not to wait for another process's latch, for the
// guard's life.
struct NoWait {
  NoWait() { DBsplit_nowait = 1; }
  // Sets 0, not the earlier value, so these guards must not nest: the inner one's end would let
  // the outer one's requests wait.
  ~NoWait() { DBsplit_nowait = 0; }
  NoWait(const NoWait &) = delete;
  NoWait &operator=(const NoWait &) = delete;
};

constexpr int kLatchTries = 1000;

} // namespace

// Returns 0 with the latch handed to out, -3 at once when the lock manager would have to wait, and
// 1 when other failures last through all tries, which takes about a second or more (1000 pauses of
// 1000 microseconds).
int latch_group_nowait(fdesc *fd, std::int64_t at, GroupLatch &out) {
  for (int i = 0; i < kLatchTries; ++i) {
    int r = 0;
    {
      NoWait nowait;
      r = DBwsemp(fd, at, nulstr, 0);
    }
    if (r == 0) {
      out.hold(fd, at);
      return 0;
    }
    if (r == -3) return -3;
    usleep(1000);
  }
  return 1;
}

int chain_read(fdesc *fd, bool over, std::int64_t at, unsigned char *buf) {
  BlockCursor b{buf, fd->fd_lastblk, over ? 1 : 0};
  return rblok(fd, at, b);
}

ChainWriteSeam &chain_write_seam() {
  static ChainWriteSeam seam = nullptr;
  return seam;
}

int chain_write(fdesc *fd, bool over, std::int64_t at, unsigned char *buf) {
  // A hook that returns true makes the write fail with -1 before any byte reaches the file.
  if (const ChainWriteSeam seam = chain_write_seam(); seam != nullptr && seam(over, at)) return -1;
  BlockCursor b{buf, fd->fd_lastblk, over ? 1 : 0};
  return wblok(fd, at, b);
}

ChainBuilder::ChainBuilder(fdesc *fd) : fd_(fd), l_(ItemLayout::of(fd->fd_layout)), G_(fd->fd_grpsize) {}

// The block starts as one free item. From here on pos_ and rest_ describe the free item at the end
// of the last block, last_ is the offset of the item that carries that block's link out, and back_
// is the address the next item laid down links back to.
void ChainBuilder::start_empty(std::int64_t at) {
  blocks.assign(1, ChainBlock{std::vector<unsigned char>(static_cast<std::size_t>(G_)), at});
  make_empty_block(blocks[0].bytes.data(), static_cast<std::int32_t>(G_), fd_->fd_layout, true);
  pos_ = 0;
  rest_ = G_;
  last_ = 0;
  back_ = 0;
}

// The block's link out is kept, so next_block later continues into the overflow blocks already
// there before it takes new ones. False means the items do not tile the block.
bool ChainBuilder::start_existing(std::int64_t at, const std::vector<unsigned char> &block) {
  blocks.assign(1, ChainBlock{block, at});
  return compact(blocks[0], 0, false);
}

// Gathers the block's records at its start in their order, with one free
// item after them that carries the block's link out.
bool ChainBuilder::compact(ChainBlock &b, std::int64_t back, bool first_over) {
  // The caller must have put b into blocks already: a single entry means b is the primary block.
  const bool primary = blocks.size() == 1;
  unsigned char *p = b.bytes.data();
  std::vector<unsigned char> out(static_cast<std::size_t>(G_), 0);
  std::int64_t pos = 0, blink = back, w = 0, prev = back, outgoing = 0, lastw = -1;
  while (pos < G_) {
    unsigned char *it = p + pos;
    // The second word is the length XORed with the address before it, so lengths can only be read
    // by walking from the front. For a block's first item that address is the previous block's
    // start (0 in a primary block), not its last item.
    const std::int64_t len = item_word2(it, l_) ^ blink;
    if (len < l_.header || pos + len > G_) return false;
    const std::uint32_t f = item_flags(it, l_);
    outgoing = item_link(it, l_);
    if (!(f & flag_bit(DBF_FREE))) {
      unsigned char *o = out.data() + w;
      std::memcpy(o, it, static_cast<std::size_t>(len));
      set_item_link(o, l_, b.at + w + len);
      set_item_word2(o, l_, len ^ prev);
      set_item_flags(o, l_, (f & ~kPlace) | (w == 0 && first_over ? flag_bit(DBF_BACKOUT) : 0));
      prev = b.at + w;
      lastw = w;
      w += len;
    }
    // blink follows the old addresses, needed to read the next length, while prev follows the new
    // ones being written.
    blink = b.at + pos;
    pos += len;
  }
  // For a 4096-byte block at 8192 with a record of 100, a free item of 60, a record of 200 and a
  // free item of 3736, the records land at 0 and 100, w is 300, rest is 3796 and prev is 8292. A
  // nonzero rest is made of whole free items, so a header fits in it.
  const std::int64_t rest = G_ - w;
  if (rest > 0) {
    unsigned char *o = out.data() + w;
    set_item_link(o, l_, outgoing);
    set_item_word2(o, l_, rest ^ prev);
    set_item_flags(o, l_,
                   flag_bit(DBF_FREE) | (primary ? flag_bit(DBF_FWDOUT) : 0) |
                       (w == 0 && first_over ? flag_bit(DBF_BACKOUT) : 0));
    pos_ = w;
    last_ = w;
  } else {
    // A full block has no free item, so its last record must carry the link out; the loop had
    // pointed it just past the block.
    unsigned char *o = out.data() + lastw;
    set_item_link(o, l_, outgoing);
    if (primary) set_item_flags(o, l_, item_flags(o, l_) | flag_bit(DBF_FWDOUT));
    pos_ = G_;
    last_ = lastw;
  }
  rest_ = rest;
  back_ = prev;
  b.bytes = std::move(out);
  return true;
}

bool ChainBuilder::next_block() {
  ChainBlock &cur = blocks.back();
  unsigned char *fill = cur.bytes.data() + (rest_ > 0 ? pos_ : last_);
  const std::int64_t link = item_link(fill, l_);
  const bool after_primary = blocks.size() == 1;
  // Pushing the new entry may reallocate blocks and leave cur dangling, so the address is copied
  // and the link stored before that.
  const std::int64_t prev_at = cur.at;
  if (link != 0) {
    // The chain already continues: its next block takes the items first.
    ChainBlock nb{std::vector<unsigned char>(static_cast<std::size_t>(G_)), link};
    if (chain_read(fd_, true, link, nb.bytes.data()) != 0) return false;
    blocks.push_back(std::move(nb));
    ++existing;
    return compact(blocks.back(), prev_at, after_primary);
  }
  const std::uint64_t at = split_space().get_over(fd_);
  if (at == 0) return false;
  set_item_link(fill, l_, static_cast<std::int64_t>(at));
  ChainBlock nb{std::vector<unsigned char>(static_cast<std::size_t>(G_), 0), static_cast<std::int64_t>(at)};
  unsigned char *f = nb.bytes.data();
  set_item_word2(f, l_, G_ ^ prev_at);
  set_item_flags(f, l_, flag_bit(DBF_FREE) | (after_primary ? flag_bit(DBF_BACKOUT) : 0));
  blocks.push_back(std::move(nb));
  pos_ = 0;
  rest_ = G_;
  last_ = 0;
  back_ = prev_at;
  return true;
}

bool ChainBuilder::place(const unsigned char *item, std::int64_t len, std::uint32_t flags,
                         std::int64_t pad_left) {
  const std::int64_t h = l_.header;
  const bool large = (flags & flag_bit(DBF_LARGE)) != 0;
  // A large item is given no pad here, so it needs an exact fit or room for a free item's header
  // behind it; otherwise the rest stays free and the next block is tried.
  while (len > rest_ || (large && rest_ - h < len && len < rest_))
    if (!next_block()) return false;
  ChainBlock &b = blocks.back();
  unsigned char *p = b.bytes.data() + pos_;
  const std::uint32_t ff = item_flags(p, l_);
  const std::int64_t flink = item_link(p, l_);
  std::uint32_t carried = flags & kCarried;
  const std::int64_t at = b.at + pos_;
  // If the header were 12 bytes and rest_ 40, an item of 32 would leave 8, too few for a header,
  // so it takes all 40 with a pad of 8. An item of 28 leaves 12, and the free item is cut instead.
  if (rest_ - h < len) {
    // The rest cannot hold an item header: the item takes it as pad.
    const std::int64_t pad = rest_ - len;
    split_space().spacedelta += pad;
    std::memcpy(p + h, item + h, static_cast<std::size_t>(len - h));
    if (pad > 0) {
      if (!(flags & flag_bit(DBF_PADCOUNTED))) {
        std::memset(p + len, 0xFF, static_cast<std::size_t>(pad));
      } else {
        std::memset(p + len, 0, static_cast<std::size_t>(pad));
        // The last byte counts the pads the item brought as well: 8 new ones after 3 left over
        // give 11.
        p[rest_ - 1] = static_cast<unsigned char>(pad + ((flags & flag_bit(DBF_PADLEN)) ? pad_left : 0));
      }
      carried |= flag_bit(DBF_PADLEN);
    }
    set_item_link(p, l_, flink);
    set_item_word2(p, l_, rest_ ^ back_);
    // An item that fills the rest is both the place's first and last item, so it takes both place
    // flags. When the free item is cut, the item keeps the back flag and the new free item gets
    // the forward one.
    set_item_flags(p, l_, (ff & kPlace) | carried);
    last_ = pos_;
    pos_ += rest_;
    rest_ = 0;
  } else {
    // The free item is cut: the item, then a free item with the rest.
    unsigned char *q = p + len;
    const std::int64_t rest = rest_ - len;
    std::memcpy(p + h, item + h, static_cast<std::size_t>(len - h));
    std::memset(q, 0, static_cast<std::size_t>(h));
    set_item_link(q, l_, flink);
    set_item_word2(q, l_, rest ^ at);
    set_item_flags(q, l_, flag_bit(DBF_FREE) | (ff & flag_bit(DBF_FWDOUT)));
    set_item_link(p, l_, at + len);
    set_item_word2(p, l_, len ^ back_);
    set_item_flags(p, l_, (ff & flag_bit(DBF_BACKOUT)) | carried);
    pos_ += len;
    last_ = pos_;
    rest_ = rest;
  }
  if (large) {
    // The first data buffer links back to the block holding the item, which has now changed. The
    // pair is only noted here; write stores the link.
    const std::int64_t first = load_le_word(item + l_.word3, l_.word);
    if (first != 0) data_heads.emplace_back(first, b.at);
  }
  back_ = at;
  return true;
}

std::int64_t ChainBuilder::tail_link() const {
  const unsigned char *fill = blocks.back().bytes.data() + (rest_ > 0 ? pos_ : last_);
  return item_link(fill, l_);
}

// A block that cannot be read ends the count and is not counted; one whose items do not tile it is
// counted but not followed. The limit ends a walk round a looped chain.
std::int64_t count_chain_blocks(fdesc *fd, std::int64_t at, std::int64_t from, std::int64_t limit) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t G = fd->fd_grpsize;
  std::vector<unsigned char> b(static_cast<std::size_t>(G));
  // A block's first item links back to the block before it.
  std::int64_t n = 0, back = from;
  while (at != 0 && n < limit) {
    if (chain_read(fd, true, at, b.data()) != 0) break;
    ++n;
    // The items tile the block; the last one links out of it.
    std::int64_t pos = 0, blink = back, link = 0;
    while (pos < G) {
      const std::int64_t len = item_word2(b.data() + pos, l) ^ blink;
      if (len < l.header || pos + len > G) return n;
      link = item_link(b.data() + pos, l);
      blink = at + pos;
      pos += len;
    }
    back = at;
    at = link;
  }
  return n;
}

// Returns -1 when everything is written, else the address of the block or data buffer that failed;
// what was written before it stays written.
std::int64_t ChainBuilder::write(fdesc *fd) {
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (chain_write(fd, i > 0, blocks[i].at, blocks[i].bytes.data()) != 0) return blocks[i].at;
  for (const auto &[buffer, block] : data_heads)
    if (!set_data_back_link(fd, buffer, block)) return buffer;
  return -1;
}

// Rewrites only the buffer's second word, the group size XORed with the block's address. It goes
// straight to mf_pwrite, so the hook of chain_write is not asked.
bool set_data_back_link(fdesc *fd, std::int64_t buffer, std::int64_t block) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  unsigned char word[8];
  store_le_word(word, l.word, fd->fd_grpsize ^ block);
  MF *over = fd->fd_over != nullptr ? fd->fd_over : &fd->fd_mf;
  return MFcheck(over) == 0 && mf_pwrite(over, buffer + l.word, word, l.word) == l.word;
}

bool walk_chain(fdesc *fd, std::int64_t first_at, std::vector<unsigned char> first,
                const std::function<bool(unsigned char *, std::int64_t, std::uint32_t, std::int64_t)> &take,
                std::vector<std::vector<unsigned char>> *images, std::int64_t &delta) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t G = fd->fd_grpsize;
  std::vector<unsigned char> buf = std::move(first);
  std::vector<unsigned char> item;
  std::int64_t at = first_at, pos = 0, blink = 0;
  bool over = false;
  // A chain never holds more items than its bytes allow: a longer walk is
  // a loop in a damaged file.
  std::int64_t steps = 0;
  // Each step is one item. With G at 4096 and an overflow file of 8192 bytes the bound is 3 * 4096
  // = 12288 steps.
  const std::int64_t bound = (1 + (fd->fd_over ? lseek(fd->fd_over->mf_fd, 0, SEEK_END) : 0) / G) * G;
  for (;;) {
    if (++steps > bound) return false;
    unsigned char *it = buf.data() + pos;
    const std::int64_t len = item_word2(it, l) ^ blink;
    if (len < l.header || pos + len > G) return false;
    std::uint32_t f = item_flags(it, l);
    const std::int64_t link = item_link(it, l);
    if (!(f & flag_bit(DBF_FREE))) {
      // Trimming works on a copy, so the block being walked stays as it was. The copy's header
      // still holds the old link and length word; the length that counts is the L passed to take.
      item.assign(it, it + len);
      std::int64_t L = len, left = 0;
      if (!(f & flag_bit(DBF_LARGE)) && (f & flag_bit(DBF_PADLEN))) {
        std::int64_t pads = 0;
        if (f & flag_bit(DBF_PADCOUNTED)) {
          pads = DBread_pads(item.data() + len);
        } else {
          // Stopping at the data's start keeps the key's end mark, also 0xFF, from being taken for
          // a pad when the data is empty.
          const std::int64_t from = data_start(item.data(), len, f, l);
          while (pads < len - from && item[static_cast<std::size_t>(len - 1 - pads)] == 0xFF)
            ++pads;
        }
        if (pads < 0 || pads > len - l.header) pads = 0;
        // Pads go in fours, so the length keeps its remainder by 4: of 7 pads, 4 are cut and 3
        // stay. The counted form then stores 3 in its new last byte.
        const std::int64_t cut = pads & ~std::int64_t{3};
        L -= cut;
        delta -= cut;
        left = pads - cut;
        if (left == 0)
          f &= ~flag_bit(DBF_PADLEN);
        else if (f & flag_bit(DBF_PADCOUNTED))
          item[static_cast<std::size_t>(L - 1)] = static_cast<unsigned char>(left);
      }
      if (!take(item.data(), L, f, left)) return false;
    }
    if (link == 0) break;
    // An overflow block can have an address that also falls inside the primary block's range, so
    // the range test alone is not enough and the flag decides.
    if (link < at || link >= at + G || (f & flag_bit(DBF_FWDOUT))) {
      // Blocks are listed as the walk leaves them, so a walk that fails later has already listed
      // some. The primary block is not listed, as over is still false there.
      if (over) split_space().released.push_back(static_cast<std::uint64_t>(at));
      std::vector<unsigned char> next(static_cast<std::size_t>(G));
      if (chain_read(fd, true, link, next.data()) != 0) return false;
      if (images) images->push_back(next);
      buf = std::move(next);
      blink = at;
      at = link;
      pos = 0;
      over = true;
    } else {
      blink = at + pos;
      pos = link - at;
    }
  }
  if (over) split_space().released.push_back(static_cast<std::uint64_t>(at));
  return true;
}

void recover_stopped(fdesc *fd, std::vector<unsigned char> &record) {
  std::uint32_t lsn[2] = {0, 0};
  DBread_lsn(fd, lsn);
  STR data{static_cast<std::int32_t>(record.size()), record.data()};
  velmora::observers::warm_start().stopped_change(fd, data);
}

Shape read_shape(fdesc *fd) {
  return {get_t30info(fd, fd->fd_t30info, T30_BASE, nullptr),
          get_t30info(fd, fd->fd_t30info, T30_NEXTSPLIT, nullptr),
          get_t30info(fd, fd->fd_t30info, T30_MODULUS, nullptr)};
}

// The value is passed as two 32-bit halves, low first: 0x100000002 goes as 2 and 1.
void put_shape_item(fdesc *fd, int item, std::int64_t v) {
  set_t30info(fd, fd->fd_t30info, item, static_cast<std::uint32_t>(v),
              static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
}

void put_shape(fdesc *fd, const Shape &s) {
  put_shape_item(fd, T30_BASE, s.B);
  put_shape_item(fd, T30_NEXTSPLIT, s.S);
  put_shape_item(fd, T30_MODULUS, s.M);
}

LocksBack::~LocksBack() {
  // While armed, the shape is put back first and the locks are moved after it.
  if (!armed) return;
  shape.restore_now();
  (void)DBmovelock(fd, from, to, 0);
}

// When recording, both files are committed before the lsn is written. The shared counter moves
// last, and only with a segment attached.
void settle_structure_change(fdesc *fd, bool recording, mainseg_offset counter) {
  DBupdinfo30(fd);
  if (recording) {
    (void)mf_commit(&fd->fd_mf);
    (void)mf_commit(fd->fd_over);
    DBwrite_lsn(fd);
  }
  if (DBshmseg != nullptr) ms_add_word(DBshmseg, counter, 1);
}

bool extend_after_record(fdesc *fd, bool logged) {
  if (split_space().extend(fd)) return true;
  if (logged) DBwrite_lsn(fd);
  return false;
}

// The message shows only the low 32 bits of the address. The result is 1 whether or not the
// take-back succeeds.
int give_up_written_change(ChangeInProgress &change, int n, std::int64_t at) {
  std::fprintf(stderr, "WRITE ERROR %d at address %u\n", n, static_cast<unsigned>(at));
  (void)change.take_back();
  return 1;
}

// Returns 0 when there is no stop. A change that was to be recorded but is not logged goes through
// recover_stopped; otherwise it is left published.
int end_structure_change(fdesc *fd, bool stop, bool recording, bool is_logged, ChangeInProgress &change,
                         std::vector<unsigned char> &record) {
  if (!stop) return 0;
  if (recording && !is_logged)
    recover_stopped(fd, record);
  else
    change.leave_published();
  DBtest = 0;
  return 1;
}

void trace_line(int level, const char *format, ...) {
  // The level is tested before a slot is asked for, so a line that is not wanted uses none.
  if (TRACElock < level) return;
  char *slot = TRACEentry();
  if (slot == nullptr) return;
  constexpr int kSlot = 100;
  va_list args;
  va_start(args, format);
  std::vsnprintf(slot, kSlot, format, args);
  va_end(args);
}

// out must hold 56 bytes. The count cleared is at bytes 28 to 31 in layout 1 and at 52 to 55, the
// last word copied, otherwise; the descriptor's own copy keeps its count.
void copy_info_cleared(const fdesc *fd, unsigned char *out) {
  std::memcpy(out, fd->fd_t30info, kInfoBytes);
  // The group-scan count (item 8) is never taken back by recovery.
  const int word = fd->fd_layout == 1 ? 7 : 13;
  store_le32(out + 4 * word, 0);
}

} // namespace velmora::storage
