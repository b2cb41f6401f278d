// The record cache of a descriptor: records read from the file kept in a
// singly linked list sorted by ID length and then by the ID's bytes
// (unsigned), never evicted one by one, bounded by the descriptor's byte
// limit (each node costs its ID and record lengths plus 20). In keyword
// mode only records beginning with K, V, k or v are kept.
#include <cstring>

#include "velmora/dbread.h"

namespace velmora::storage {
namespace {

unsigned char *copy_bytes(const unsigned char *p, std::int32_t n) {
  auto *d = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(n)));
  if (d != nullptr && n > 0) std::memcpy(d, p, static_cast<std::size_t>(n));
  return d;
}

} // namespace

bool reccache_lookup(fdesc *fd, STR id, reccache_node **insert_after, STR *record) {
  *insert_after = nullptr;
  for (reccache_node *n = fd->fd_reccache; n != nullptr; n = n->rc_next) {
    if (n->rc_keylen > id.length) break;
    if (n->rc_keylen < id.length) {
      *insert_after = n;
      continue;
    }
    const int c = id.length > 0 ? std::memcmp(n->rc_key, id.data, static_cast<std::size_t>(id.length)) : 0;
    if (c > 0) break;
    if (c < 0) {
      *insert_after = n;
      continue;
    }
    record->length = n->rc_reclen;
    record->data = copy_bytes(n->rc_rec, n->rc_reclen);
    return true;
  }
  return false;
}

} // namespace velmora::storage

extern "C" {

KQ_EXPORT STR DBreccache_find(fdesc *fd, STR id, reccache_node **insert_after) {
  STR rec{0, nullptr};
  reccache_node *where = nullptr;
  velmora::storage::reccache_lookup(fd, id, &where, &rec);
  if (insert_after != nullptr) *insert_after = where;
  return rec;
}

KQ_EXPORT void DBreccache_add(fdesc *fd, STR id, STR record, reccache_node *insert_after) {
  if (fd->fd_replflags & FDR_KEYWORDS) {
    if (record.length == 0) return;
    const unsigned char c = record.data[0];
    if (c != 'K' && c != 'V' && c != 'k' && c != 'v') return;
  }
  const std::uint64_t cost = std::uint64_t{fd->fd_cacheused} + static_cast<std::uint32_t>(id.length) +
                             static_cast<std::uint32_t>(record.length) + RECCACHE_NODE_COST;
  if (cost >= fd->fd_cachelimit) return;
  auto *n = static_cast<reccache_node *>(KQmalloc(sizeof(reccache_node)));
  if (n == nullptr) return;
  n->rc_keylen = id.length;
  n->rc_key = velmora::storage::copy_bytes(id.data, id.length);
  n->rc_reclen = record.length;
  n->rc_rec = velmora::storage::copy_bytes(record.data, record.length);
  if (insert_after != nullptr) {
    n->rc_next = insert_after->rc_next;
    insert_after->rc_next = n;
  } else {
    n->rc_next = fd->fd_reccache;
    fd->fd_reccache = n;
  }
  fd->fd_cacheused = static_cast<std::uint32_t>(cost);
}
}
