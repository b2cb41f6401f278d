// The end of a transaction level's cache: the merge of a committed child's
// cache and file entries into its parent's, and the clean-up that frees a
// level's cache, gives back its file locks and removes its disk cache file.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "../../storage/group_cache.h"
#include "tx_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/tx.h"

namespace velmora::tx {

namespace {

// Merges a child's cache entry into the parent's entry of the same key.
void merge_entry(CacheEntry &y, const CacheEntry &x) {
  y.flags = x.flags;
  y.op = x.op;
  y.group[0] = x.group[0];
  y.group[1] = x.group[1];
  if (y.lock_before == 0 && y.lock_now == 0) y.lock_before = x.lock_before;
  if (x.lock_now & (LK_READL | LK_READU)) y.lock_now = x.lock_now;
  y.data = x.data;
  if (x.flags & (TXE_EXISTED | TXE_MISSING)) y.preimage = x.preimage;
}

// Hands one of a child's entries to the parent's file entry f: into its
// tree (merged or moved) when f is in memory, into the parent's disk cache
// file otherwise. The bytes the entry took in the child's memory count
// have been removed by the caller.
int deliver_to_parent(FileEntry *f, const std::string &key, std::unique_ptr<CacheEntry> x) {
  transaction_record *p = f->owner;
  if (f->in_memory) {
    auto it = f->tree.find(key);
    if (it == f->tree.end() || it->second == nullptr) {
      x->file = f;
      const int64_t b = entry_bytes(key, *x);
      if (it == f->tree.end()) {
        f->tree.emplace(key, std::move(x));
        note_tree_growth(f, nullptr);
      } else {
        it->second = std::move(x);
      }
      account(f, b);
    } else {
      const int64_t before = entry_bytes(key, *it->second);
      merge_entry(*it->second, *x);
      account(f, entry_bytes(key, *it->second) - before);
    }
    return 0;
  }
  if (!p->disk) {
    if (const int rc = make_diskcache(p); rc != 0) return rc;
  }
  const std::string id = f->prefix + key;
  std::unique_ptr<CacheEntry> y;
  const int rc = read_diskcache(p, id, &y, KQMSG_TX_UNPACK);
  if (rc > 0) return rc;
  if (rc == 0) {
    merge_entry(*y, *x);
  } else {
    y = std::move(x);
  }
  y->file = f;
  return write_disk_record(*p->disk, id, *y, false);
}

// Merges a child's file entry e into the parent's f and frees e.
void merge_file_entry_into(FileEntry *f, std::unique_ptr<FileEntry> e) {
  if (e->lock_now != 0) {
    f->lock_now = e->lock_now;
    if (f->lock_before == 0) f->lock_before = e->lock_before;
  }
  f->new_keys.insert(f->new_keys.end(), std::make_move_iterator(e->new_keys.begin()),
                     std::make_move_iterator(e->new_keys.end()));
  f->changed += e->changed;
  f->readl = e->readl;
  f->readu = e->readu;
  transaction_record *p = f->owner;
  for (std::size_t i = 0; i < e->descriptors.size(); ++i) {
    fdesc *d = e->descriptors[i];
    fdtxref *node = nullptr;
    for (fdtxref *r = d->fd_txrefs; r != nullptr; r = r->tr_next)
      if (r->tr_tx == e.get()) {
        node = r;
        break;
      }
    const bool next_is_parent = node != nullptr && node->tr_next != nullptr &&
                                static_cast<FileEntry *>(node->tr_next->tr_tx)->owner == p;
    if (node != nullptr && (next_is_parent || (i == 0 && d->fd_opencount <= 1)))
      remove_chain_node(d, e.get());
    else if (node != nullptr)
      node->tr_tx = f;
    if (i == 0) {
      // The child's reference on its first descriptor is given back; the
      // parent keeps its own on the descriptor it applies and closes.
      DBclose(d);
    }
    if (d->fd_isopen && std::find(f->descriptors.begin(), f->descriptors.end(), d) == f->descriptors.end()) {
      auto at = f->descriptors.empty() ? f->descriptors.end() : f->descriptors.begin() + 1;
      f->descriptors.insert(at, d);
    } else if (std::find(f->descriptors.begin(), f->descriptors.end(), d) == f->descriptors.end()) {
      fdesc_free_if_abandoned(d); // the child held the last reference of a file its program let go
    }
  }
}

std::unique_ptr<FileEntry> take_file(transaction_record *t, FileEntry *fe) {
  for (auto it = t->files.begin(); it != t->files.end(); ++it)
    if (it->get() == fe) {
      std::unique_ptr<FileEntry> out = std::move(*it);
      t->files.erase(it);
      return out;
    }
  return nullptr;
}

} // namespace

int commit_child(transaction_record *t) {
  transaction_record *p = t->parent;
  // The level's scans walk its file entries' key lists, which the merge
  // below hands to the parent: they end here.
  close_scans(t);
  // A parent with no cache of its own takes the child's disk cache file as
  // it is.
  if (t->disk && !p->disk && p->files.empty()) p->disk = std::move(t->disk);
  if (t->disk) {
    const std::vector<std::string> ids(t->disk->ids.begin(), t->disk->ids.end());
    for (const std::string &id : ids) {
      std::unique_ptr<CacheEntry> x;
      const int rc = read_diskcache(t, id, &x, KQMSG_TX_UNPACK);
      if (rc != 0) return rc < 0 ? KQMSG_TX_UNPACK : rc;
      if (fail_point(KQMSG_TX_CACHE_OPEN, false)) return KQMSG_TX_CACHE_OPEN;
      if (fail_point(KQMSG_TX_CACHE_WRITE, false)) return KQMSG_TX_CACHE_WRITE;
      std::string key;
      FileEntry *e = entry_for_id(t, id, &key);
      if (e == nullptr) return KQMSG_TX_UNPACK;
      if (e->enclosing != nullptr && e->enclosing->owner == p) {
        if (const int drc = deliver_to_parent(e->enclosing, key, std::move(x)); drc != 0) return drc;
        continue;
      }
      // The file entry passes to the parent whole below: its records go
      // to the parent's disk cache file unchanged.
      if (const int crc = copy_to_parent_disk(p, id, *x); crc != 0) return crc;
    }
    remove_diskcache(t);
  }
  while (!t->files.empty()) {
    std::unique_ptr<FileEntry> e = take_file(t, t->files.front().get());
    FileEntry *f = e->enclosing;
    if (f == nullptr || f->owner != p) {
      e->owner = p;
      p->files.insert(p->files.begin(), std::move(e));
      continue;
    }
    if (e->in_memory) {
      for (auto &[key, x] : e->tree) {
        if (x == nullptr) continue;
        const int64_t b = static_cast<int64_t>(key.size() + x->data.size() + x->preimage.size());
        account(e.get(), -b);
        if (const int rc = deliver_to_parent(f, key, std::move(x)); rc != 0) return rc;
      }
      e->tree.clear();
    }
    merge_file_entry_into(f, std::move(e));
  }
  merge_index_caches(t, p);
  return 0;
}

int clean_cache(transaction_record *t, int mode) {
  if (mode != 0) t->flags |= TXF_CLEANED;
  int first_failure = 0;
  if (mode != 0 && t->disk) {
    for (const std::string &id : std::vector<std::string>(t->disk->ids.begin(), t->disk->ids.end())) {
      std::unique_ptr<CacheEntry> e;
      const int rc = read_diskcache(t, id, &e, KQMSG_TX_UNPACK);
      if (rc != 0) {
        if (first_failure == 0) first_failure = rc < 0 ? KQMSG_TX_UNPACK : rc;
        continue;
      }
      std::string key;
      FileEntry *fe = entry_for_id(t, id, &key);
      if (fe != nullptr && !fe->descriptors.empty())
        release_record_lock(fe->descriptors.front(), key, *e, mode);
    }
  }
  remove_diskcache(t);
  while (!t->files.empty()) {
    std::unique_ptr<FileEntry> fe = std::move(t->files.front());
    t->files.erase(t->files.begin());
    fdesc *first = fe->descriptors.empty() ? nullptr : fe->descriptors.front();
    if (mode != 0)
      for (auto &[key, e] : fe->tree)
        if (e != nullptr) release_record_lock(first, key, *e, mode);
    if (fe->in_memory && mode != 0) account(fe.get(), -fe->memory);
    fe->tree.clear();
    if (first != nullptr) {
      if (fe->lock_now != 0) {
        if (mode == 1 && fe->lock_before != 0) {
          int held = 0;
          DBfsemp(first, fe->lock_before, &held, 2); // restore the enclosing level's mode
        } else if (mode != 0) {
          DBfsemv(first);
        }
      } else if (fe->lock_before != 0 && mode == 2) {
        DBfsemv(first);
      }
    }
    for (std::size_t i = 0; i < fe->descriptors.size(); ++i) {
      fdesc *d = fe->descriptors[i];
      // The blocks kept wide for the transaction's changes go with it.
      if (t->parent == nullptr && d->fd_isopen) storage::keep_groups_wide(d, false);
      for (fdtxref **pp = &d->fd_txrefs; *pp != nullptr; pp = &(*pp)->tr_next)
        if ((*pp)->tr_tx == fe.get()) {
          fdtxref *n = *pp;
          *pp = n->tr_next;
          KQfree(n);
          break;
        }
      // The transaction's reference on the first descriptor, which is its
      // own: the last level that holds it frees it.
      if (i == 0 && d->fd_isopen) {
        DBclose(d);
        fdesc_free_if_abandoned(d);
      }
    }
  }
  close_scans(t);
  return first_failure;
}

} // namespace velmora::tx
