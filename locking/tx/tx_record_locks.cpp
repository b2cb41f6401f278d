// The record locks of a transaction: the lock manager reports every record
// lock it grants while a transaction is active (TXRecordLock), the cache
// keeps it in the key's entry at the level that took it, with the file
// entry's READL and READU counts, and the clean-up gives it back when the
// transaction ends (or, at a nested rollback, when the level took it).
#include "tx_internal.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/tx.h"

namespace velmora::tx {

namespace {

void count_grant(FileEntry *fe, uint32_t granted, bool readl_before) {
  if (granted == LK_READL) {
    ++fe->readl;
  } else if (granted == LK_READU) {
    ++fe->readu;
    if (readl_before) --fe->readl;
  }
}

} // namespace

void release_record_lock(fdesc *fd, const std::string &key, CacheEntry &e, int mode) {
  if (const int rc = release_cached_lock(fd, key, e, mode | 8); rc != 0) fail(rc);
}

} // namespace velmora::tx

using namespace velmora;
using namespace velmora::tx;

extern "C" KQ_EXPORT int TXRecordLock(fdesc *fd, int idlen, const unsigned char *id, int64_t group, int kind,
                                      int existing) {
  transaction_record *t = TX_active;
  if (t == nullptr || fd->fd_notx) return 0;
  if (fd->fd_type == FT_PARTITIONED || fd->fd_type == FT_TYPE41) {
    warning(KQMSG_TX_FILE_TYPE, fd->fd_type, fd->fd_mf.mf_path);
    fail(KQMSG_FATAL_AFTER_WARNING);
  }
  const uint32_t granted = static_cast<uint32_t>(kind) & LK_KIND_MASK;
  const uint32_t previous = static_cast<uint32_t>(existing) & LK_KIND_MASK;
  if (granted == 0) return 0;
  FileEntry *fe = attach(t, fd);
  const std::string key(reinterpret_cast<const char *>(id), idlen > 0 ? static_cast<std::size_t>(idlen) : 0u);
  CacheEntry *found = nullptr;
  std::unique_ptr<CacheEntry> disk_copy;
  CacheTree::iterator place;
  const int rc = find_for_change(t, fd, fe, key, &found, &disk_copy, &place);
  if (rc > 0) fail(rc);
  const uint32_t g[2] = {static_cast<uint32_t>(group),
                         static_cast<uint32_t>(static_cast<uint64_t>(group) >> 32)};
  std::unique_ptr<CacheEntry> fresh;
  CacheEntry *e = nullptr;
  if (rc == 0 && found->file == fe) {
    e = found;
    if (disk_copy) fresh = std::move(disk_copy);
    e->group[0] = g[0];
    e->group[1] = g[1];
    if (e->lock_now != 0) {
      if (e->lock_now == LK_READL && granted == LK_READU) {
        --fe->readl;
        ++fe->readu;
      }
      if (granted == LK_READU || e->lock_now == 0) e->lock_now = granted;
    } else {
      const uint32_t before = e->lock_before;
      e->lock_before = previous;
      e->lock_now = granted;
      if (!(previous == granted && before == granted)) count_grant(fe, granted, before == LK_READL);
    }
  } else {
    fresh = std::make_unique<CacheEntry>();
    e = fresh.get();
    e->group[0] = g[0];
    e->group[1] = g[1];
    e->lock_before = previous;
    if (rc == 0) {
      // Cached at an enclosing level: the new entry carries its state.
      e->flags = found->flags;
      e->op = found->op;
      e->data = found->data;
      e->preimage = found->preimage;
      const bool enclosing_holds = found->lock_now == previous || found->lock_before == previous;
      if (granted != previous || !enclosing_holds) {
        e->lock_now = granted;
        count_grant(fe, granted, found->lock_now == LK_READL || found->lock_before == LK_READL);
      }
    } else {
      e->lock_now = granted;
      count_grant(fe, granted, false);
    }
  }
  e->file = fe;
  if (!fresh) return 0; // changed in place in the tree
  if (!fe->in_memory) {
    if (const int prc = put_diskcache(t, fe, key, *e); prc != 0) fail(prc);
    return 0;
  }
  const int64_t bytes = static_cast<int64_t>(key.size() + e->data.size() + e->preimage.size());
  put_in_tree(fe, place, key, std::move(fresh));
  note_tree_growth(fe, fd);
  account(fe, bytes);
  // No spill while the cache is being applied: the apply walks the trees.
  if (!(t->top->flags & TXF_COMMITTING)) {
    if (const int lrc = enforce_limit(t); lrc != 0) fail(lrc);
  }
  return 0;
}
