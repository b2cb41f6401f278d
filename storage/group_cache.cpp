// The change counts of file blocks and the primary group blocks a
// descriptor keeps between reads (group_cache.h says how they fit).
#include "group_cache.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "storage_internal.h"
#include "velmora/change_counts.h"
#include "velmora/check.h"
#include "velmora/hot_path.h"
#include "velmora/kqstr.h"
#include "velmora/netfile.h"

namespace velmora::storage {

// The kept blocks of one descriptor: slot s holds the block at offsets[s]
// (-1 when empty), read under stamps[s] while this process's own bumps of
// those counts summed own[s]; the blocks lie one after another in blocks,
// slots of the group size. The descriptor is named by its address and the
// file's identity and shape, so that a descriptor another file's open
// reused is never taken for the one that was kept.
struct GroupCache {
  const fdesc *owner;
  std::uint32_t dev, ino;
  std::int32_t grpsize;
  std::int64_t datastart;
  int slots;
  std::int64_t *offsets;
  std::uint32_t *stamps;
  std::uint32_t *own;
  unsigned char *blocks;
};

namespace {

constexpr int kSpanShift = kChangeSpanShift;
constexpr std::int64_t kHeaderBytes = kChangeHeaderBytes; // never kept
constexpr std::int32_t kLargestKept = 8192;               // larger groups are not kept

// The sum of the change counts of the spans [offset, offset + size)
// touches, taken before the bytes are read.
std::uint32_t stamp_of(std::int64_t offset, std::int64_t size) {
  std::uint32_t sum = 0;
  for (std::int64_t s = offset >> kSpanShift; s <= (offset + size - 1) >> kSpanShift; ++s)
    sum += __atomic_load_n(change_count_of_span(s), __ATOMIC_ACQUIRE);
  return sum;
}

// The sum of this process's own bumps of the same counts.
std::uint32_t own_of(std::int64_t offset, std::int64_t size) {
  std::uint32_t sum = 0;
  for (std::int64_t s = offset >> kSpanShift; s <= (offset + size - 1) >> kSpanShift; ++s)
    sum += own_change_counts[static_cast<std::uint64_t>(s) % MS_CHANGE_COUNTS];
  return sum;
}

// The number of whole groups of size g in rel bytes (rel 0 or more): a
// shift for the usual group sizes, which are powers of two.
std::int64_t groups_in(std::int64_t rel, std::int32_t g) {
  const auto ug = static_cast<std::uint32_t>(g);
  if ((ug & (ug - 1)) == 0) return rel >> std::countr_zero(ug);
  return rel / g;
}

// The file types whose primary group blocks may be kept, one bit a type:
// the hashed types, the B-tree and the dynamic file.
constexpr unsigned kTypeBits = 32;
constexpr std::uint32_t kKeptTypes = [] {
  std::uint32_t bits = (1u << FT_DYNAMIC) | (1u << FT_BTREE);
  for (int t = FT_HASHED_FIRST; t <= FT_HASHED_LAST; ++t)
    bits |= 1u << t;
  return bits;
}();
static_assert(FT_DYNAMIC < 32 && FT_BTREE < 32 && FT_HASHED_LAST < 32, "every kept type has a bit");

// The index of the descriptor's primary group block at offset (0 for the
// first group) when the block may be kept; -1 when it may not. Compiled
// into each lookup, which runs it on every read.
[[gnu::always_inline]] inline std::int64_t kept_index(const fdesc *fd, std::int64_t offset, const BlockCursor &b) {
  if (DBchangecounts == nullptr || b.ovf30 || doing_resize) return -1;
  const auto type = static_cast<unsigned>(fd->fd_type);
  if (type >= kTypeBits || ((kKeptTypes >> type) & 1u) == 0) return -1;
  const MF &mf = fd->fd_mf;
  if (mf.mf_remote || mf.mf_open != 1 || mf.mf_fd < 0 || mf.mf_fd >= NET_REMOTE_HANDLE_BASE) return -1;
  const std::int32_t g = fd->fd_grpsize;
  if (g <= 0 || g > kLargestKept || offset < kHeaderBytes || offset < fd->fd_datastart) return -1;
  const std::int64_t rel = offset - fd->fd_datastart;
  const std::int64_t index = groups_in(rel, g);
  return index * g == rel ? index : -1;
}

// stamp_of and own_of of the same bytes in one pass over their spans (most
// blocks lie in one span).
[[gnu::always_inline]] inline void stamp_and_own(std::int64_t offset, std::int64_t size, std::uint32_t &stamp,
                                                 std::uint32_t &own) {
  const std::int64_t first = offset >> kSpanShift, last = (offset + size - 1) >> kSpanShift;
  if (first == last) {
    stamp = __atomic_load_n(change_count_of_span(first), __ATOMIC_ACQUIRE);
    own = own_change_counts[static_cast<std::uint64_t>(first) % MS_CHANGE_COUNTS];
    return;
  }
  std::uint32_t sum = 0, mine = 0;
  for (std::int64_t s = first; s <= last; ++s) {
    sum += __atomic_load_n(change_count_of_span(s), __ATOMIC_ACQUIRE);
    mine += own_change_counts[static_cast<std::uint64_t>(s) % MS_CHANGE_COUNTS];
  }
  stamp = sum;
  own = mine;
}

// rblok for a block kept_index let through (the primary part of a local
// file whose handle is open, outside resize mode): one positioned read of
// the whole block. An interrupted, short or failed read is left to rblok,
// which tries again, completes the block or reports.
[[gnu::always_inline]] inline int read_keepable(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  MF &mf = fd->fd_mf;
  const auto size = static_cast<std::size_t>(fd->fd_grpsize);
  if (::pread(mf.mf_fd, b.buf, size, offset) != static_cast<ssize_t>(size)) return rblok(fd, offset, b);
  mf.mf_clock = 1;
  b.lastblk = offset;
  return 0;
}

// Whether the descriptor's primary group block at offset may be kept.
bool keepable(const fdesc *fd, std::int64_t offset, const BlockCursor &b) {
  return kept_index(fd, offset, b) >= 0;
}

static_assert((kGroupCacheSlots & (kGroupCacheSlots - 1)) == 0, "a narrow descriptor's slot is a mask away");

// The slot of the group of the given index (0 for the first group).
int slot_in(const GroupCache *c, std::int64_t index) {
  if (c->slots == kGroupCacheSlots) return static_cast<int>(index & (kGroupCacheSlots - 1));
  return static_cast<int>(index % c->slots);
}

int slot_of(const GroupCache *c, std::int64_t offset) {
  return slot_in(c, groups_in(offset - c->datastart, c->grpsize));
}

// Whether slot's block is still the file's bytes at offset: every count
// of its spans moved since it was kept by this process's own writes alone
// (an own write over the block itself let it go or kept what it wrote).
VELMORA_HOT bool current(const GroupCache *c, int slot, std::int64_t offset) {
  return c->offsets[slot] == offset &&
         stamp_of(offset, c->grpsize) - c->stamps[slot] == own_of(offset, c->grpsize) - c->own[slot];
}

// The process's kept blocks: a few descriptors' at a time, the oldest
// given up for a new one.
constexpr int kKeptFiles = 8;
static_assert(kKeptFiles <= 32, "the places in use are bits of one word");
struct KeptFiles {
  GroupCache *files[kKeptFiles] = {};
  unsigned used = 0; // bit i set while files[i] holds blocks
  int next = 0;
  int last = 0; // the place last found, looked at first
};
// Constant-initialised, so that reaching it asks no guard on every write.
constinit KeptFiles g_kept_files;
KeptFiles &kept_files() {
  return g_kept_files;
}

// The kept place lent to a rewrite as its block buffer (RewriteInPlace),
// one at a time: while lent, the slot keeps nothing and no read or other
// write fills it. offset: the block the place was lent for. written: the
// offset of the last write from the lent place, kept when the loan ends
// (-1: none, or bytes changed since), with the write's stamp and this
// process's bumps then.
struct Loan {
  GroupCache *c = nullptr;
  unsigned char *place = nullptr; // the slot's block
  int slot = -1;
  std::int64_t offset = -1;
  std::int64_t written = -1;
  std::uint32_t stamp = 0, own = 0;
};
constinit Loan g_loan;

// Whether slot of c is lent to a rewrite.
bool lent(const GroupCache *c, int slot) {
  return c == g_loan.c && slot == g_loan.slot;
}

bool same_file(const GroupCache *c, const fdesc *fd) {
  return c != nullptr && c->owner == fd && c->dev == fd->fd_dev && c->ino == fd->fd_ino && c->grpsize == fd->fd_grpsize &&
         c->datastart == fd->fd_datastart;
}

// Lets go of every kept block the bytes [offset, offset + size) of any
// file overlap: a write of this process, seen before and after its
// transfer (a block the writer keeps as written is kept again after it).
VELMORA_HOT void let_go_of_written(std::int64_t offset, std::int64_t size) {
  if (size <= 0) return;
  for (unsigned m = g_kept_files.used; m != 0; m &= m - 1) {
    GroupCache *c = g_kept_files.files[std::countr_zero(m)];
    const std::int64_t rel = offset - c->datastart;
    const std::int64_t last = rel + size - 1;
    if (last < 0) continue;
    const std::int64_t from = rel < 0 ? 0 : groups_in(rel, c->grpsize);
    const std::int64_t to = groups_in(last, c->grpsize);
    if (from == to) {
      // A write inside one group, the usual block write.
      const int s = slot_in(c, from);
      if (c->offsets[s] == c->datastart + from * c->grpsize) c->offsets[s] = -1;
      continue;
    }
    if (to - from >= c->slots) {
      for (int s = 0; s < c->slots; ++s)
        c->offsets[s] = -1;
      continue;
    }
    for (std::int64_t g = from; g <= to; ++g) {
      const std::int64_t at = c->datastart + g * c->grpsize;
      const int s = slot_in(c, g);
      if (c->offsets[s] == at) c->offsets[s] = -1;
    }
  }
}

// Frees the kept blocks in place and empties it.
void free_cache(GroupCache *&place) {
  VELMORA_ASSERT(place != g_loan.c, "kept blocks lent to a rewrite stay until the rewrite ends");
  KQfree(place);
  place = nullptr;
  g_kept_files.used &= ~(1u << (&place - g_kept_files.files));
}

// New empty kept blocks of the descriptor with the given number of slots,
// in the process's table (in place of the descriptor's own, else of a free
// place, else of the oldest narrow one); null when memory ran out.
GroupCache *make_cache(fdesc *fd, int slots) {
  KeptFiles &kept = kept_files();
  for (GroupCache *&c : kept.files)
    if (same_file(c, fd)) free_cache(c);
  const std::size_t n = static_cast<std::size_t>(slots);
  const std::size_t bytes =
      sizeof(GroupCache) + n * (sizeof(std::int64_t) + 2 * sizeof(std::uint32_t)) + n * fd->fd_grpsize;
  auto *c = static_cast<GroupCache *>(KQmalloc(bytes));
  if (c == nullptr) return nullptr;
  c->owner = fd;
  c->dev = fd->fd_dev;
  c->ino = fd->fd_ino;
  c->grpsize = fd->fd_grpsize;
  c->datastart = fd->fd_datastart;
  c->slots = slots;
  c->offsets = reinterpret_cast<std::int64_t *>(c + 1);
  c->stamps = reinterpret_cast<std::uint32_t *>(c->offsets + n);
  c->own = c->stamps + n;
  c->blocks = reinterpret_cast<unsigned char *>(c->own + n);
  for (std::size_t s = 0; s < n; ++s)
    c->offsets[s] = -1;
  GroupCache **place = nullptr;
  for (GroupCache *&free_place : kept.files)
    if (free_place == nullptr) {
      place = &free_place;
      break;
    }
  // The oldest goes, a wide one only when every other is wide too.
  for (int tries = 0; place == nullptr && tries < 2 * kKeptFiles; ++tries) {
    GroupCache *&oldest = kept.files[kept.next];
    kept.next = (kept.next + 1) % kKeptFiles;
    if (oldest == g_loan.c || (oldest->slots > kGroupCacheSlots && tries < kKeptFiles)) continue;
    free_cache(oldest);
    place = &oldest;
  }
  *place = c;
  kept.used |= 1u << (place - kept.files);
  own_write_seen = let_go_of_written;
  return c;
}

VELMORA_HOT GroupCache *find_cache(const fdesc *fd) {
  KeptFiles &kept = kept_files();
  if (same_file(kept.files[kept.last], fd)) return kept.files[kept.last];
  for (int i = 0; i < kKeptFiles; ++i)
    if (same_file(kept.files[i], fd)) {
      kept.last = i;
      return kept.files[i];
    }
  return nullptr;
}

// The descriptor's kept blocks, made empty on first use; null when memory
// ran out.
VELMORA_HOT GroupCache *cache_of(fdesc *fd) {
  if (GroupCache *c = find_cache(fd)) return c;
  drop_group_cache(fd);
  return make_cache(fd, kGroupCacheSlots);
}

unsigned char *block_of(GroupCache *c, int slot) {
  return c->blocks + static_cast<std::size_t>(slot) * c->grpsize;
}

// Keeps the block read from the file under stamp (and own, this process's
// bumps then) in slot.
void keep(GroupCache *c, int slot, std::int64_t offset, std::uint32_t stamp, std::uint32_t own) {
  c->offsets[slot] = offset;
  c->stamps[slot] = stamp;
  c->own[slot] = own;
}

// Copies the block kept in slot into the cursor when it is current
// (`kept`); else reads it from the file and keeps what was read there.
int copy_or_read(fdesc *fd, GroupCache *c, int slot, std::int64_t offset, bool kept, BlockCursor &b) {
  const std::int32_t g = c->grpsize;
  if (kept) {
    std::memcpy(b.buf, block_of(c, slot), static_cast<std::size_t>(g));
    b.lastblk = offset;
    fd->fd_mf.mf_clock = 1;
    return 0;
  }
  const std::uint32_t stamp = stamp_of(offset, g);
  const std::uint32_t own = own_of(offset, g);
  const int rc = rblok(fd, offset, b);
  if (rc == 0 && !lent(c, slot)) {
    std::memcpy(block_of(c, slot), b.buf, static_cast<std::size_t>(g));
    keep(c, slot, offset, stamp, own);
  } else if (rc != 0) {
    c->offsets[slot] = -1;
  }
  return rc;
}

} // namespace

std::uint32_t block_stamp(std::int64_t offset, std::int64_t size) {
  return stamp_of(offset, size);
}

int rblok_kept(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  const std::int64_t index = b.buf == nullptr ? -1 : kept_index(fd, offset, b);
  if (index < 0) return rblok(fd, offset, b);
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return rblok(fd, offset, b);
  const int slot = slot_in(c, index);
  return copy_or_read(fd, c, slot, offset, current(c, slot, offset), b);
}

VELMORA_HOT int rblok_kept_view(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  const std::int64_t index = b.buf == nullptr ? -1 : kept_index(fd, offset, b);
  if (index < 0) return rblok(fd, offset, b);
  // The kept blocks last found, looked at here before any call.
  GroupCache *const last = g_kept_files.files[g_kept_files.last];
  GroupCache *c = same_file(last, fd) ? last : cache_of(fd);
  if (c == nullptr) return rblok(fd, offset, b);
  const int slot = slot_in(c, index);
  const std::int32_t g = c->grpsize;
  // A slot that keeps another block (the usual case) is known without a
  // call.
  if (c->offsets[slot] == offset && current(c, slot, offset)) {
    b.buf = block_of(c, slot);
    b.lastblk = offset;
    fd->fd_mf.mf_clock = 1;
    return 0;
  }
  if (lent(c, slot)) return rblok(fd, offset, b);
  // Read into the kept place itself; it holds nothing until the read is
  // whole.
  std::uint32_t stamp = 0, own = 0;
  stamp_and_own(offset, g, stamp, own);
  c->offsets[slot] = -1;
  BlockCursor kept{block_of(c, slot), b.lastblk, b.ovf30};
  const int rc = read_keepable(fd, offset, kept);
  if (rc != 0) return rc;
  keep(c, slot, offset, stamp, own);
  b = kept;
  return 0;
}

int rblok_kept_view(fdesc *fd, std::int64_t offset, BlockCursor &b, unsigned char *home) {
  b.buf = home;
  return rblok_kept_view(fd, offset, b);
}

namespace {

// Where a block written at offset for the descriptor would be kept: its
// descriptor's kept blocks and slot; cache is null when the descriptor
// keeps no blocks or may not keep this one.
struct WrittenPlace {
  GroupCache *cache = nullptr;
  int slot = -1;
};

[[gnu::always_inline]] inline WrittenPlace written_place(const fdesc *fd, std::int64_t offset) {
  // The block lent to the rewrite under way: its place was found when it
  // was lent, and nothing that decides it changes while the group stays
  // latched.
  if (g_loan.c != nullptr && g_loan.offset == offset && g_loan.c->owner == fd) return WrittenPlace{g_loan.c, g_loan.slot};
  const BlockCursor primary{nullptr, 0, 0};
  const std::int64_t index = kept_index(fd, offset, primary);
  if (index < 0) return {};
  GroupCache *c = find_cache(fd);
  if (c == nullptr) return {};
  return WrittenPlace{c, slot_in(c, index)};
}

// keep_block_written for the place found.
[[gnu::always_inline]] inline void keep_written_at(const WrittenPlace &at, std::int64_t offset,
                                                   const unsigned char *bytes, bool whole, const CountsSeen &seen) {
  GroupCache *c = at.cache;
  if (c == nullptr) return;
  const bool from_loan = g_loan.c != nullptr && bytes == g_loan.place;
  if (from_loan) g_loan.written = -1;
  if (!whole) return;
  const std::int32_t g = c->grpsize;
  const int slot = at.slot;
  // The write bumped each span it touched once before and once after its
  // transfer; any other move means another write met it.
  const std::int64_t spans = ((offset + g - 1) >> kSpanShift) - (offset >> kSpanShift) + 1;
  if (seen.after - seen.before != static_cast<std::uint32_t>(2 * spans)) {
    if (c->offsets[slot] == offset) c->offsets[slot] = -1;
    return;
  }
  if (lent(c, slot)) {
    // Written from the lent place itself: kept when the loan ends, if the
    // place still holds these bytes then.
    if (from_loan) {
      g_loan.written = offset;
      g_loan.stamp = seen.after;
      g_loan.own = seen.own;
    }
    return;
  }
  if (bytes != block_of(c, slot)) std::memcpy(block_of(c, slot), bytes, static_cast<std::size_t>(g));
  keep(c, slot, offset, seen.after, seen.own);
}

} // namespace

VELMORA_HOT void keep_block_written(const fdesc *fd, std::int64_t offset, const unsigned char *bytes, bool whole,
                                    const CountsSeen &seen) {
  keep_written_at(written_place(fd, offset), offset, bytes, whole, seen);
}

void keep_written(fdesc *fd, std::int64_t offset, const unsigned char *bytes, std::uint32_t before) {
  const BlockCursor primary{nullptr, 0, 0};
  const std::int64_t index = kept_index(fd, offset, primary);
  if (index < 0) return;
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return;
  const CountsSeen seen{before, stamp_of(offset, c->grpsize), own_of(offset, c->grpsize)};
  keep_written_at(WrittenPlace{c, slot_in(c, index)}, offset, bytes, true, seen);
}

namespace {

// Reads the primary group blocks from offset on, up to the end of the
// slots and before end_offset, in one transfer into the kept blocks.
void fill_ahead(fdesc *fd, GroupCache *c, std::int64_t offset, std::int64_t end_offset) {
  const std::int32_t g = c->grpsize;
  const int first = slot_of(c, offset);
  int n = std::min(c->slots - first, kGroupCacheSlots);
  const std::int64_t left = (end_offset - offset) / g;
  if (left < n) n = static_cast<int>(left);
  if (n <= 1) return; // a single block is read on its own
  if (c == g_loan.c && g_loan.slot >= first && g_loan.slot < first + n) return;
  std::uint32_t stamps[kGroupCacheSlots];
  std::uint32_t owns[kGroupCacheSlots];
  for (int i = 0; i < n; ++i) {
    stamps[i] = stamp_of(offset + std::int64_t{i} * g, g);
    owns[i] = own_of(offset + std::int64_t{i} * g, g);
    c->offsets[first + i] = -1;
  }
  int got = -1;
  for (int tries = 0; tries < kIoTries; ++tries) {
    errno = 0;
    got = mf_read_once(&fd->fd_mf, offset, block_of(c, first), n * g);
    if (got >= 0 || errno != EINTR) break;
  }
  // Only whole blocks are kept; a block the file ends inside is read again
  // on its own, as rblok completes it.
  for (int i = 0; got > 0 && i < got / g; ++i)
    keep(c, first + i, offset + std::int64_t{i} * g, stamps[i], owns[i]);
  fd->fd_mf.mf_clock = 1;
}

} // namespace

void read_groups_ahead(fdesc *fd, std::int64_t offset, std::int64_t end_offset) {
  const BlockCursor primary{nullptr, 0, 0};
  if (!keepable(fd, offset, primary) || offset >= end_offset) return;
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return;
  if (current(c, slot_of(c, offset), offset)) return;
  fill_ahead(fd, c, offset, end_offset);
}

int rblok_ahead(fdesc *fd, std::int64_t offset, std::int64_t end_offset, BlockCursor &b) {
  const std::int64_t index = b.buf == nullptr ? -1 : kept_index(fd, offset, b);
  if (index < 0) return rblok(fd, offset, b);
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return rblok(fd, offset, b);
  const int slot = slot_in(c, index);
  bool kept = current(c, slot, offset);
  if (!kept && offset < end_offset) {
    fill_ahead(fd, c, offset, end_offset);
    kept = current(c, slot, offset);
  }
  return copy_or_read(fd, c, slot, offset, kept, b);
}

void drop_group_cache(const fdesc *fd) {
  for (GroupCache *&c : kept_files().files)
    if (c != nullptr && c->owner == fd) free_cache(c);
}

void keep_groups_wide(fdesc *fd, bool wide) {
  const BlockCursor primary{nullptr, 0, 0};
  if (!keepable(fd, fd->fd_datastart, primary)) return;
  GroupCache *c = find_cache(fd);
  if (!wide) {
    if (c != nullptr && c->slots > kGroupCacheSlots)
      for (GroupCache *&place : kept_files().files)
        if (place == c) free_cache(place);
    return;
  }
  const std::int64_t most = kWideKeptBytes / fd->fd_grpsize;
  const int slots = static_cast<int>(std::clamp<std::int64_t>(fd->fd_modulus, kGroupCacheSlots, most));
  if (c != nullptr && c->slots >= slots) return;
  make_cache(fd, slots);
}

bool keeps_groups(const fdesc *fd) {
  for (const GroupCache *c : kept_files().files)
    if (same_file(c, fd)) return true;
  return false;
}

int rblok_to_rewrite(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  const std::int64_t index = b.buf == nullptr ? -1 : kept_index(fd, offset, b);
  if (index < 0) return rblok(fd, offset, b);
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return rblok(fd, offset, b);
  const int slot = slot_in(c, index);
  if (current(c, slot, offset)) {
    std::memcpy(b.buf, block_of(c, slot), static_cast<std::size_t>(c->grpsize));
    b.lastblk = offset;
    fd->fd_mf.mf_clock = 1;
    return 0;
  }
  return rblok(fd, offset, b);
}

VELMORA_HOT RewriteInPlace::RewriteInPlace(fdesc *fd, std::int64_t offset, BlockCursor &b) : b_(b) {
  const std::int64_t index = b.buf == nullptr || g_loan.c != nullptr ? -1 : kept_index(fd, offset, b);
  // The kept blocks last found, looked at here before any call.
  GroupCache *const last = g_kept_files.files[g_kept_files.last];
  GroupCache *c = index < 0 ? nullptr : same_file(last, fd) ? last : cache_of(fd);
  if (c == nullptr) {
    rc = rblok_to_rewrite(fd, offset, b);
    return;
  }
  const int slot = slot_in(c, index);
  unsigned char *place = block_of(c, slot);
  // A slot that keeps another block (the usual case) is known without a
  // call.
  if (c->offsets[slot] == offset && current(c, slot, offset)) {
    b.buf = place;
    b.lastblk = offset;
    fd->fd_mf.mf_clock = 1;
  } else {
    BlockCursor in_place{place, b.lastblk, b.ovf30};
    c->offsets[slot] = -1;
    rc = rblok(fd, offset, in_place);
    if (rc != 0) return;
    b = in_place;
  }
  // The place holds no kept block while the rewrite changes it.
  c->offsets[slot] = -1;
  g_loan = Loan{c, place, slot, offset, -1, 0, 0};
  place_ = place;
}

VELMORA_HOT void RewriteInPlace::finish(bool whole) {
  if (place_ == nullptr) return;
  // The loan's other fields mean nothing once no kept blocks are lent.
  GroupCache *const c = g_loan.c;
  g_loan.c = nullptr;
  place_ = nullptr;
  // Kept as the file's bytes at the offset last written from the place,
  // when the rewrite's last transfer was that write and nothing changed
  // the bytes after it.
  const std::int64_t written = g_loan.written;
  if (!whole || written < 0 || b_.buf != g_loan.place || b_.ovf30 || b_.lastblk != written) return;
  keep(c, g_loan.slot, written, g_loan.stamp, g_loan.own);
}

} // namespace velmora::storage
