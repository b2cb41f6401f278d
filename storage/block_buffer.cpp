// The process's block buffer: the shared buffer DBbuffer sized for the
// largest group size in use (users counted in six size classes), the
// pointer DBbuf that block transfers use, and the statistics counters that
// the block and group code raises.
//
// The shared buffer is replaced inside a critical section, so that a
// signal handler never sees it half replaced. A new buffer is allocated
// before the old one is freed: when memory runs out the old buffer stays.
#include <cstring>

#include "storage_internal.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

extern "C" {
KQ_EXPORT unsigned char *DBbuf = nullptr;
KQ_EXPORT DBsharedbuf DBbuffer = {nullptr, 0, 0};
KQ_EXPORT int32_t DBbufusers[DB_BUFCLASSES] = {0, 0, 0, 0, 0, 0};
KQ_EXPORT int ovf30 = 0;
}

namespace velmora::storage {

int buffer_class(std::int32_t size) {
  if (size <= 512) return 0;
  if (size <= 1024) return 1;
  if (size <= 2048) return 2;
  if (size <= 4096) return 3;
  if (size <= 8192) return 4;
  return 5;
}

VELMORA_HOT unsigned char *block_buffer(const fdesc *fd) {
  return (fd != nullptr && fd->fd_grpbuf != nullptr) ? fd->fd_grpbuf : DBbuffer.bf_addr;
}

void point_block_buffer(const fdesc *fd) {
  DBbuf = block_buffer(fd);
}

void make_empty_block(unsigned char *buffer, std::int32_t group_size, int layout, bool dynamic_primary) {
  std::memset(buffer, 0, static_cast<std::size_t>(group_size));
  const ItemLayout l = ItemLayout::of(layout);
  set_item_word2(buffer, l, group_size);
  set_item_flags(buffer, l, flag_bit(DBF_FREE) | (dynamic_primary ? flag_bit(DBF_FWDOUT) : 0u));
}

VELMORA_HOT void count_file_stat(fdesc *fd, int n) {
  if (n < 0 || n >= FD_NSTATS) return;
  if (fd != nullptr && fd->fd_stats != nullptr) ++fd->fd_stats->fs_count[n];
  if (DBshmseg != nullptr) {
    ms_add_entry(DBshmseg, MS_FILE_STATS, static_cast<std::uint32_t>(n), 1);
  }
}

namespace {

// Replaces the shared buffer by one of size bytes (none for 0). False when
// memory ran out; the old buffer is then kept.
bool replace_shared(std::int32_t size, int cls) {
  unsigned char *fresh = nullptr;
  if (size > 0) {
    fresh = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(size)));
    if (fresh == nullptr) return false;
  }
  CriticalSection cs;
  unsigned char *old = DBbuffer.bf_addr;
  DBbuffer.bf_addr = fresh;
  DBbuffer.bf_size = fresh ? size : 0;
  DBbuffer.bf_class = fresh ? cls : 0;
  // A record operation that pointed DBbuf at the old buffer follows it.
  if (DBbuf == old) DBbuf = fresh;
  KQfree(old);
  return true;
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBgetbuf(int32_t size) {
  const int c = buffer_class(size);
  ++DBbufusers[c];
  if (size <= DBbuffer.bf_size) return 0;
  return replace_shared(size, c) ? 0 : -1;
}

KQ_EXPORT int DBfreebuf(unsigned char *buffer, int32_t size) {
  if (buffer != nullptr) {
    KQfree(buffer);
    return 0;
  }
  const int c = buffer_class(size);
  if (DBbufusers[c] > 0) --DBbufusers[c];
  if (DBbufusers[c] > 0 || c < DBbuffer.bf_class) return 0;
  int below = c - 1;
  while (below >= 0 && DBbufusers[below] == 0)
    --below;
  if (below < 0) {
    replace_shared(0, 0);
    return 0;
  }
  // Shrinking never fails for want of memory: keep the larger buffer then.
  replace_shared(512 << below, below);
  return 0;
}
}
