// The change counts of file blocks and the primary group blocks a
// descriptor keeps between reads (group_cache.h says how they fit).
#include "group_cache.h"

#include <cerrno>
#include <cstring>

#include "storage_internal.h"
#include "velmora/change_counts.h"
#include "velmora/kqstr.h"
#include "velmora/netfile.h"

namespace velmora::storage {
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

// Whether the descriptor's primary group block at offset may be kept; its
// slot in *slot when asked (one division gives both).
bool keepable(const fdesc *fd, std::int64_t offset, const BlockCursor &b, int *slot = nullptr) {
  if (DBchangecounts == nullptr || b.ovf30 || doing_resize) return false;
  if (fd->fd_type != FT_DYNAMIC && fd->fd_type != FT_BTREE &&
      (fd->fd_type < FT_HASHED_FIRST || fd->fd_type > FT_HASHED_LAST))
    return false;
  const MF &mf = fd->fd_mf;
  if (mf.mf_remote || mf.mf_open != 1 || mf.mf_fd < 0 || mf.mf_fd >= NET_REMOTE_HANDLE_BASE) return false;
  const std::int32_t g = fd->fd_grpsize;
  if (g <= 0 || g > kLargestKept || offset < kHeaderBytes || offset < fd->fd_datastart) return false;
  const std::int64_t from_start = offset - fd->fd_datastart;
  const std::int64_t group = from_start / g;
  if (group * g != from_start) return false;
  if (slot != nullptr) *slot = static_cast<int>(group % kGroupCacheSlots);
  return true;
}

int slot_of(const fdesc *fd, std::int64_t offset) {
  return static_cast<int>(((offset - fd->fd_datastart) / fd->fd_grpsize) % kGroupCacheSlots);
}

// The kept blocks of one descriptor: slot s holds the block at offsets[s]
// (-1 when empty), read under stamps[s]; the blocks lie one after another
// in blocks, kGroupCacheSlots of the group size. The descriptor is named
// by its address and the file's identity and shape, so that a descriptor
// another file's open reused is never taken for the one that was kept.
struct GroupCache {
  const fdesc *owner;
  std::uint32_t dev, ino;
  std::int32_t grpsize;
  std::int64_t datastart;
  std::int64_t offsets[kGroupCacheSlots];
  std::uint32_t stamps[kGroupCacheSlots];
  unsigned char *blocks;
};

// The process's kept blocks: a few descriptors' at a time, the oldest
// given up for a new one.
constexpr int kKeptFiles = 8;
struct KeptFiles {
  GroupCache *files[kKeptFiles] = {};
  int next = 0;
  int last = 0; // the place last found, looked at first
};
KeptFiles &kept_files() {
  static KeptFiles kept;
  return kept;
}

bool same_file(const GroupCache *c, const fdesc *fd) {
  return c != nullptr && c->owner == fd && c->dev == fd->fd_dev && c->ino == fd->fd_ino &&
         c->grpsize == fd->fd_grpsize && c->datastart == fd->fd_datastart;
}

// The descriptor's kept blocks, made empty on first use; null when memory
// ran out.
GroupCache *cache_of(fdesc *fd) {
  KeptFiles &kept = kept_files();
  if (same_file(kept.files[kept.last], fd)) return kept.files[kept.last];
  for (int i = 0; i < kKeptFiles; ++i)
    if (same_file(kept.files[i], fd)) {
      kept.last = i;
      return kept.files[i];
    }
  drop_group_cache(fd);
  const std::size_t bytes = sizeof(GroupCache) + std::size_t{kGroupCacheSlots} * fd->fd_grpsize;
  auto *c = static_cast<GroupCache *>(KQmalloc(bytes));
  if (c == nullptr) return nullptr;
  c->owner = fd;
  c->dev = fd->fd_dev;
  c->ino = fd->fd_ino;
  c->grpsize = fd->fd_grpsize;
  c->datastart = fd->fd_datastart;
  for (int s = 0; s < kGroupCacheSlots; ++s) {
    c->offsets[s] = -1;
    c->stamps[s] = 0;
  }
  c->blocks = reinterpret_cast<unsigned char *>(c + 1);
  kept.last = kept.next;
  GroupCache *&place = kept.files[kept.next];
  kept.next = (kept.next + 1) % kKeptFiles;
  KQfree(place);
  place = c;
  return c;
}

unsigned char *block_of(GroupCache *c, int slot) {
  return c->blocks + static_cast<std::size_t>(slot) * c->grpsize;
}

} // namespace

std::uint32_t block_stamp(std::int64_t offset, std::int64_t size) {
  return stamp_of(offset, size);
}

int rblok_kept(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  int slot = 0;
  if (!keepable(fd, offset, b, &slot) || b.buf == nullptr) return rblok(fd, offset, b);
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return rblok(fd, offset, b);
  const std::int32_t g = c->grpsize;
  const std::uint32_t stamp = stamp_of(offset, g);
  if (c->offsets[slot] == offset && c->stamps[slot] == stamp) {
    std::memcpy(b.buf, block_of(c, slot), static_cast<std::size_t>(g));
    b.lastblk = offset;
    fd->fd_mf.mf_clock = 1;
    return 0;
  }
  const int rc = rblok(fd, offset, b);
  if (rc == 0) {
    std::memcpy(block_of(c, slot), b.buf, static_cast<std::size_t>(g));
    c->offsets[slot] = offset;
    c->stamps[slot] = stamp;
  } else {
    c->offsets[slot] = -1;
  }
  return rc;
}

int rblok_kept_view(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  int slot = 0;
  if (!keepable(fd, offset, b, &slot) || b.buf == nullptr) return rblok(fd, offset, b);
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return rblok(fd, offset, b);
  const std::uint32_t stamp = stamp_of(offset, c->grpsize);
  if (c->offsets[slot] == offset && c->stamps[slot] == stamp) {
    b.buf = block_of(c, slot);
    b.lastblk = offset;
    fd->fd_mf.mf_clock = 1;
    return 0;
  }
  // Read into the kept place itself; it holds nothing until the read is
  // whole.
  c->offsets[slot] = -1;
  BlockCursor kept{block_of(c, slot), b.lastblk, b.ovf30};
  const int rc = rblok(fd, offset, kept);
  if (rc != 0) return rc;
  c->offsets[slot] = offset;
  c->stamps[slot] = stamp;
  b = kept;
  return 0;
}

int rblok_kept_view(fdesc *fd, std::int64_t offset, BlockCursor &b, unsigned char *home) {
  b.buf = home;
  return rblok_kept_view(fd, offset, b);
}

void keep_written(fdesc *fd, std::int64_t offset, const unsigned char *bytes, std::uint32_t before) {
  const BlockCursor primary{nullptr, 0, 0};
  if (!keepable(fd, offset, primary)) return;
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return;
  const std::int32_t g = c->grpsize;
  const int slot = slot_of(fd, offset);
  // The write bumped each span it touched once before and once after its
  // transfer; any other move means another write met it.
  const std::int64_t spans = ((offset + g - 1) >> kSpanShift) - (offset >> kSpanShift) + 1;
  const std::uint32_t now = stamp_of(offset, g);
  if (now != before + static_cast<std::uint32_t>(2 * spans)) {
    if (c->offsets[slot] == offset) c->offsets[slot] = -1;
    return;
  }
  std::memcpy(block_of(c, slot), bytes, static_cast<std::size_t>(g));
  c->offsets[slot] = offset;
  c->stamps[slot] = now;
}

namespace {

// Reads the primary group blocks from offset on, up to the end of the
// slots and before end_offset, in one transfer into the kept blocks.
void fill_ahead(fdesc *fd, GroupCache *c, std::int64_t offset, std::int64_t end_offset) {
  const std::int32_t g = c->grpsize;
  const int first = slot_of(fd, offset);
  int n = kGroupCacheSlots - first;
  const std::int64_t left = (end_offset - offset) / g;
  if (left < n) n = static_cast<int>(left);
  if (n <= 1) return; // a single block is read on its own
  std::uint32_t stamps[kGroupCacheSlots];
  for (int i = 0; i < n; ++i) {
    stamps[i] = stamp_of(offset + std::int64_t{i} * g, g);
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
  for (int i = 0; got > 0 && i < got / g; ++i) {
    c->offsets[first + i] = offset + std::int64_t{i} * g;
    c->stamps[first + i] = stamps[i];
  }
  fd->fd_mf.mf_clock = 1;
}

} // namespace

void read_groups_ahead(fdesc *fd, std::int64_t offset, std::int64_t end_offset) {
  const BlockCursor primary{nullptr, 0, 0};
  if (!keepable(fd, offset, primary) || offset >= end_offset) return;
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return;
  const int first = slot_of(fd, offset);
  if (c->offsets[first] == offset && c->stamps[first] == stamp_of(offset, c->grpsize)) return;
  fill_ahead(fd, c, offset, end_offset);
}

int rblok_ahead(fdesc *fd, std::int64_t offset, std::int64_t end_offset, BlockCursor &b) {
  if (!keepable(fd, offset, b) || b.buf == nullptr) return rblok(fd, offset, b);
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return rblok(fd, offset, b);
  const int slot = slot_of(fd, offset);
  const std::int32_t g = c->grpsize;
  const std::uint32_t stamp = stamp_of(offset, g);
  if (!(c->offsets[slot] == offset && c->stamps[slot] == stamp) && offset < end_offset)
    fill_ahead(fd, c, offset, end_offset);
  if (c->offsets[slot] == offset && c->stamps[slot] == stamp) {
    std::memcpy(b.buf, block_of(c, slot), static_cast<std::size_t>(g));
    b.lastblk = offset;
    fd->fd_mf.mf_clock = 1;
    return 0;
  }
  const int rc = rblok(fd, offset, b);
  if (rc == 0) {
    std::memcpy(block_of(c, slot), b.buf, static_cast<std::size_t>(g));
    c->offsets[slot] = offset;
    c->stamps[slot] = stamp;
  } else {
    c->offsets[slot] = -1;
  }
  return rc;
}

void drop_group_cache(const fdesc *fd) {
  for (GroupCache *&c : kept_files().files)
    if (c != nullptr && c->owner == fd) {
      KQfree(c);
      c = nullptr;
    }
}

bool keeps_groups(const fdesc *fd) {
  for (const GroupCache *c : kept_files().files)
    if (same_file(c, fd)) return true;
  return false;
}

int rblok_to_rewrite(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  if (!keepable(fd, offset, b) || b.buf == nullptr) return rblok(fd, offset, b);
  GroupCache *c = cache_of(fd);
  if (c == nullptr) return rblok(fd, offset, b);
  const int slot = slot_of(fd, offset);
  const std::int32_t g = c->grpsize;
  if (c->offsets[slot] == offset && c->stamps[slot] == stamp_of(offset, g)) {
    std::memcpy(b.buf, block_of(c, slot), static_cast<std::size_t>(g));
    b.lastblk = offset;
    fd->fd_mf.mf_clock = 1;
    return 0;
  }
  return rblok(fd, offset, b);
}

} // namespace velmora::storage
