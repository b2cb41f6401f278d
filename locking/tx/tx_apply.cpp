// The outermost commit's apply of the cache to the files and its undo.
//
// The apply first completes the before-image of every cached write and
// delete, logs the prepare record, and then hands each cached record to the
// file layer's typed writer or deleter: the disk cache file's records first,
// then the in-memory file entries in list order, each tree in key order,
// counting them in the transaction's applied count. A static hashed file's
// records go in the order of their groups instead (key order within a
// group, the order kept for the undo), and the writes of one group's
// records go to the file layer together, which writes the group's block
// once for as many of them as its first block takes. A commit that fails
// part way is undone by the rollback: the same records in the same order,
// up to the applied count, get their before-images back.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tx_internal.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dbwrite_group.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/tx.h"

namespace velmora::tx {

namespace {

constexpr uint32_t kReplicatedFile = 0x10000000u;

// The replication ids of the replicated files a committing transaction
// touched, field-mark separated.
std::string g_repl_list;

fdesc *first_descriptor(const FileEntry *fe) {
  return fe != nullptr && !fe->descriptors.empty() ? fe->descriptors.front() : nullptr;
}

// Applies one cached record through the typed writer or deleter.
int apply_record(fdesc *d, const std::string &key, const CacheEntry *e, bool check) {
  if (fail_point(KQMSG_TX_UNPACK, true) || e == nullptr || d == nullptr) return KQMSG_TX_UNPACK;
  if (check && (fail_point(KQMSG_TX_PREIMAGE_CHECK, true) || !file_ready(d)))
    return warn_fail(KQMSG_TX_PREIMAGE_CHECK, d->fd_mf.mf_path);
  if (fail_point(KQMSG_TX_FILE_TYPE, true) || uncacheable_type(d)) {
    warning(KQMSG_TX_FILE_TYPE, d->fd_type, d->fd_mf.mf_path);
    return KQMSG_FATAL_AFTER_WARNING;
  }
  if (e->op != TXOP_WRITE && e->op != TXOP_DELETE) return 0;
  // Without a before-image the undo could not put the record back: the
  // record is not changed.
  if (!(e->flags & (TXE_EXISTED | TXE_MISSING))) {
    warning(KQMSG_TX_APPLY_REFUSED, key.c_str(), d->fd_mf.mf_path);
    return KQMSG_FATAL_AFTER_WARNING;
  }
  int rc = 0;
  if (!fail_point(KQMSG_TX_APPLY_REFUSED, true)) {
    if (e->op == TXOP_WRITE) {
      int status = 0;
      rc = DBwrite_type(d, view(key), view(e->data), view(e->preimage), DBU_KEEPLOCK, &status);
    } else {
      rc = DBdelete_type(d, view(key), view(e->preimage), DBU_KEEPLOCK);
    }
  } else {
    rc = -1;
  }
  if (rc != 0) {
    warning(KQMSG_TX_APPLY_REFUSED, key.c_str(), d->fd_mf.mf_path);
    return KQMSG_FATAL_AFTER_WARNING;
  }
  return 0;
}

// Puts one record's before-image back. Failures are warnings only; the
// count of those that could not be restored is kept.
void restore_record(fdesc *d, const std::string &key, const CacheEntry &e, bool check, int *unrestored) {
  if (d == nullptr || fail_point(KQMSG_TX_UNDO_CHECK, true, true) || (check && !file_ready(d))) {
    warning(KQMSG_TX_UNDO_CHECK, d != nullptr ? d->fd_mf.mf_path : "");
    ++*unrestored;
    return;
  }
  if (fail_point(KQMSG_TX_UNDO_TYPE, true, true) || uncacheable_type(d)) {
    warning(KQMSG_TX_UNDO_TYPE, d->fd_type, d->fd_mf.mf_path);
    ++*unrestored;
    return;
  }
  int rc = 0;
  if (e.flags & TXE_EXISTED) {
    int status = 0;
    rc = fail_point(KQMSG_TX_UNDO_REFUSED, true, true)
             ? -1
             : DBwrite_type(d, view(key), view(e.preimage), view(e.data), DBU_KEEPLOCK, &status);
  } else if (e.flags & TXE_MISSING) {
    rc = fail_point(KQMSG_TX_UNDO_REFUSED, true, true)
             ? -1
             : DBdelete_type(d, view(key), view(e.data), DBU_KEEPLOCK);
  } else if (e.op == TXOP_WRITE || e.op == TXOP_DELETE) {
    // Never applied without a before-image; nothing to put back.
    return;
  }
  if (rc != 0) {
    warning(KQMSG_TX_UNDO_REFUSED, key.c_str(), d->fd_mf.mf_path);
    ++*unrestored;
  }
}

// Completes the before-images of every cached write and delete.
int update_preimages(transaction_record *t) {
  if (t->disk) {
    // Known without reading the file; each entry written back leaves the
    // set, so walk a copy.
    const std::vector<std::string> missing(t->disk->without_before_image.begin(),
                                           t->disk->without_before_image.end());
    for (const std::string &id : missing) {
      std::unique_ptr<CacheEntry> e;
      const int rc = read_diskcache(t, id, &e, KQMSG_TX_UNPACK);
      if (rc != 0) return rc < 0 ? KQMSG_TX_UNPACK : rc;
      std::string key;
      FileEntry *fe = entry_for_id(t, id, &key);
      fdesc *d = first_descriptor(fe);
      if (d == nullptr) return KQMSG_TX_UNPACK;
      if (const int prc = read_preimage(d, key, e.get(), true); prc != 0) return prc;
      if (const int wrc = put_diskcache(t, fe, key, *e); wrc != 0) return wrc;
    }
  }
  for (std::size_t i = 0; i < t->files.size(); ++i) {
    FileEntry *fe = t->files[i].get();
    if (!fe->in_memory) continue;
    fdesc *d = first_descriptor(fe);
    bool first = true;
    std::size_t walked = 0;
    for (auto &[key, e] : fe->tree) {
      ++walked;
      if (e == nullptr || !needs_before_image(*e)) continue;
      const std::size_t before = e->preimage.size();
      if (const int rc = read_preimage(d, key, e.get(), first); rc != 0) return rc;
      first = false;
      account(fe, static_cast<int64_t>(e->preimage.size() - before));
      if (t->top->cache_in_memory > t->top->cache_limit) {
        // The rest of this file's records get their before-images as the
        // entry is spilled.
        if (const int rc = spill(fe, true, walked); rc != 0) return rc;
        break;
      }
    }
  }
  return 0;
}

// Whether a file entry's records go to the file bucketed by group.
bool by_group(const FileEntry &fe, fdesc *d) {
  constexpr std::size_t kFewest = 2;
  return d != nullptr && fe.tree.size() >= kFewest && !fail_codes_set() && !uncacheable_type(d) &&
         !indexes_in_use(d) && storage::group_writes_fit(d) && d->fd_modulus > 0;
}

// The tree's records in the order of their groups, key order within a
// group (a counting sort by the group's number), with each one's group;
// false when a key's group is not one of the file's.
bool group_order(FileEntry &fe, fdesc *d, std::vector<CacheTree::iterator> &order,
                 std::vector<std::size_t> &groups) {
  const auto modulus = static_cast<std::size_t>(d->fd_modulus);
  const int64_t size = d->fd_grpsize;
  std::vector<std::size_t> starts(modulus + 1, 0);
  std::vector<std::size_t> of_tree;
  of_tree.reserve(fe.tree.size());
  for (const auto &[key, e] : fe.tree) {
    if (e == nullptr) {
      of_tree.push_back(modulus);
      continue;
    }
    const int64_t at = storage::write_group_of(d, view(key)) - d->fd_datastart;
    if (at < 0 || at % size != 0 || static_cast<std::size_t>(at / size) >= modulus) return false;
    of_tree.push_back(static_cast<std::size_t>(at / size));
    ++starts[of_tree.back() + 1];
  }
  for (std::size_t g = 1; g <= modulus; ++g)
    starts[g] += starts[g - 1];
  order.assign(starts[modulus], fe.tree.end());
  groups.assign(starts[modulus], 0);
  std::size_t i = 0;
  for (auto it = fe.tree.begin(); it != fe.tree.end(); ++it, ++i) {
    const std::size_t g = of_tree[i];
    if (g == modulus) continue;
    groups[starts[g]] = g;
    order[starts[g]++] = it;
  }
  return true;
}

// A write the file layer may make together with others of its group: a
// write with its before-image.
bool joins_group_write(const CacheEntry &e) {
  return e.op == TXOP_WRITE && (e.flags & (TXE_EXISTED | TXE_MISSING));
}

// Applies a file entry's records in the order of their groups, the writes
// of one group's run that join a group write together.
int apply_by_group(transaction_record *t, FileEntry &fe, fdesc *d, ApplyPublication &published) {
  std::vector<std::size_t> groups;
  if (!group_order(fe, d, fe.apply_order, groups)) {
    fe.apply_order.clear();
    return -1;
  }
  fe.apply_generation = fe.tree.generation();
  const std::vector<CacheTree::iterator> &order = fe.apply_order;
  std::vector<storage::GroupRecord> run;
  std::size_t published_to = 0;
  for (std::size_t i = 0; i < order.size();) {
    // The file is checked with the first record, as in key order.
    if (i > 0 && joins_group_write(*order[i]->second)) {
      std::size_t end = i + 1;
      while (end < order.size() && groups[end] == groups[i] && joins_group_write(*order[end]->second))
        ++end;
      if (end - i > 1) {
        run.clear();
        for (std::size_t k = i; k < end; ++k) {
          if (k >= published_to) published.add(d, order[k]->first, *order[k]->second);
          run.push_back({view(order[k]->first), view(order[k]->second->data)});
        }
        published_to = std::max(published_to, end);
        std::size_t done = 0;
        const int rc = storage::write_group_records(d, run, &done);
        t->applied += static_cast<int32_t>(done);
        if (rc != 0) {
          warning(KQMSG_TX_APPLY_REFUSED, order[i + done - 1]->first.c_str(), d->fd_mf.mf_path);
          return KQMSG_FATAL_AFTER_WARNING;
        }
        i += done;
        if (done > 0) continue;
      }
    }
    const auto &[key, e] = *order[i];
    ++t->applied;
    if (i >= published_to) published.add(d, key, *e);
    if (const int rc = apply_record(d, key, e.get(), i == 0); rc != 0) return rc;
    ++i;
  }
  return 0;
}

void report_replication(transaction_record *t, int phase) {
  velmora::observers::replication().log_tx(0, t->number, phase, view(g_repl_list));
}

} // namespace

bool replication_active() {
  return DBshmseg != nullptr && attached_config_word(KQC_QDRMODE) != 0 &&
         ms_word(DBshmseg, MS_REPL_STATE) != 2;
}

int prepare(transaction_record *t) {
  ApplyPublication published;
  return prepare(t, published);
}

int prepare(transaction_record *t, ApplyPublication &published) {
  if (const int rc = update_preimages(t); rc != 0) return rc;
  if (t->flags & TXF_LOGGED) {
    if (const int rc = TXlogdata(t, 0, nullptr, 0, nullptr, nullptr, TXLOG_PREPARE); rc != 0) return rc;
  }
  if (!t->integrity) t->integrity = std::make_unique<std::array<uintptr_t, 6>>();
  uintptr_t &repl = (*t->integrity)[5];
  if (replication_active()) {
    for (const auto &fe : t->files) {
      fdesc *d = first_descriptor(fe.get());
      if (d == nullptr || !(d->fd_replflags & kReplicatedFile)) continue;
      if (!(repl & kReplListStarted)) {
        repl |= kReplListStarted;
        g_repl_list.clear();
        g_repl_list.reserve(256);
      } else {
        g_repl_list.push_back(static_cast<char>(0xFE));
      }
      g_repl_list += std::to_string(d->fd_replid);
    }
    if (repl & kReplListStarted) report_replication(t, 1);
  }
  if (t->disk) {
    const std::vector<std::string> ids(t->disk->ids.begin(), t->disk->ids.end());
    for (const std::string &id : ids) {
      std::unique_ptr<CacheEntry> e;
      const int rc = read_diskcache(t, id, &e, KQMSG_TX_UNPACK);
      if (rc != 0) return rc < 0 ? KQMSG_TX_UNPACK : rc;
      ++t->applied;
      std::string key;
      FileEntry *fe = entry_for_id(t, id, &key);
      if (fdesc *d = first_descriptor(fe)) published.add(d, key, *e);
      if (const int arc = apply_record(first_descriptor(fe), key, e.get(), true); arc != 0) return arc;
    }
  }
  for (const auto &fe : t->files)
    fe->apply_order.clear();
  for (const auto &fe : t->files) {
    if (!fe->in_memory) continue;
    fdesc *d = first_descriptor(fe.get());
    if (by_group(*fe, d)) {
      if (const int rc = apply_by_group(t, *fe, d, published); rc >= 0) {
        if (rc != 0) return rc;
        continue;
      }
    }
    bool first = true;
    for (const auto &[key, e] : fe->tree) {
      if (e == nullptr) continue;
      ++t->applied;
      const bool check = first || (d != nullptr && indexes_in_use(d));
      first = false;
      if (d != nullptr) published.add(d, key, *e);
      if (const int rc = apply_record(d, key, e.get(), check); rc != 0) return rc;
    }
  }
  if (replication_active() && (repl & kReplListStarted)) {
    repl &= ~kReplListStarted;
    report_replication(t, 2);
    g_repl_list.clear();
  }
  return 0;
}

int uncommit(transaction_record *t) {
  CriticalSection cs;
  t->flags |= TXF_UNDO;
  if (replication_active() && t->integrity && !((*t->integrity)[5] & kReplUndoReported)) {
    (*t->integrity)[5] |= kReplUndoReported;
    report_replication(t, 3);
    g_repl_list.clear();
  }
  TXlatch_releaseall(&t->latches);
  int walked = 0;
  int unrestored = 0;
  bool done = false;
  if (t->disk) {
    // The restores may rewrite records of the disk cache file (their lock
    // words): walk a copy of its ids.
    const std::vector<std::string> ids(t->disk->ids.begin(), t->disk->ids.end());
    for (const std::string &id : ids) {
      if (++walked > t->applied) {
        done = true;
        break;
      }
      std::unique_ptr<CacheEntry> e;
      if (read_diskcache(t, id, &e, KQMSG_TX_UNDO_UNPACK) != 0) {
        warning(KQMSG_TX_UNDO_UNPACK);
        ++unrestored;
        continue;
      }
      std::string key;
      FileEntry *fe = entry_for_id(t, id, &key);
      restore_record(first_descriptor(fe), key, *e, true, &unrestored);
    }
  }
  for (std::size_t i = 0; !done && i < t->files.size(); ++i) {
    FileEntry *fe = t->files[i].get();
    if (!fe->in_memory) continue;
    fdesc *d = first_descriptor(fe);
    bool first = true;
    auto restore = [&](const std::string &key, const CacheEntry &e) {
      if (++walked > t->applied) return false;
      const bool check = first || (d != nullptr && indexes_in_use(d));
      first = false;
      restore_record(d, key, e, check, &unrestored);
      return true;
    };
    if (!fe->apply_order.empty() && fe->apply_generation == fe->tree.generation()) {
      // The records in the order the apply took them.
      for (const CacheTree::iterator &it : fe->apply_order)
        if (!restore(it->first, *it->second)) {
          done = true;
          break;
        }
      continue;
    }
    for (const auto &[key, e] : fe->tree) {
      if (e == nullptr) continue;
      if (!restore(key, *e)) {
        done = true;
        break;
      }
    }
  }
  (void)done;
  t->applied = 0;
  // A record that could not be put back leaves the files changed: the
  // rollback reports the failure instead of success.
  return unrestored != 0 ? KQMSG_TX_UNDO_REFUSED : 0;
}

} // namespace velmora::tx
