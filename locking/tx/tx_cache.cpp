// The transaction cache: the records a transaction wrote, deleted or took
// before-images of, one ordered tree per file and level, looked up from the
// innermost level outwards; the spill of whole file entries to the
// transaction's disk cache file when the outermost transaction's bytes pass
// its limit; the file layer's entries (TXwrite, TXdelete, TXbefore, TXread,
// TXselect and the close hand-overs).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../../storage/group_cache.h"
#include "tx_internal.h"
#include "velmora/btree.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/kqsignal.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"
#include "velmora/tx.h"

namespace velmora::tx {

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string text(int32_t n, const unsigned char *p) {
  return n > 0 && p != nullptr ? std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(n))
                               : std::string();
}

// A transaction of many records revisits their groups in no order (the
// probes and before-images, then the apply in key order): from this many
// records of a file on, its descriptors keep a block per group.
constexpr std::size_t kWideAfterRecords = 64;

void note_tree_growth(FileEntry *fe, fdesc *fd) {
  if (fe->tree.size() != kWideAfterRecords) return;
  if (fd != nullptr) storage::keep_groups_wide(fd, true);
  for (fdesc *d : fe->descriptors)
    if (d != fd && d->fd_isopen) storage::keep_groups_wide(d, true);
}

int64_t entry_bytes(const std::string &key, const CacheEntry &e) {
  return static_cast<int64_t>(key.size() + e.data.size() + e.preimage.size());
}

// The warning of a step, then the fatal code that its callers raise.
int warn_fail(int msgno, const char *path) {
  warning(msgno, path != nullptr ? path : "");
  return KQMSG_FATAL_AFTER_WARNING;
}

// Partitioned files and SQL views are never cached whole.
bool uncacheable_type(const fdesc *fd) {
  return fd->fd_type == FT_PARTITIONED || fd->fd_type == FT_TYPE41;
}

// Makes sure the file (and a dynamic file's overflow part) is open.
bool file_ready(fdesc *fd) {
  if (MFcheck(&fd->fd_mf) != 0) return false;
  return fd->fd_type != FT_DYNAMIC || fd->fd_over == nullptr || MFcheck(fd->fd_over) == 0;
}

FileEntry *entry_of_identity(transaction_record *t, uint32_t ino, uint32_t dev) {
  for (const auto &fe : t->files)
    if (fe->inode == ino && fe->device == dev) return fe.get();
  return nullptr;
}

// Takes the descriptor's chain node that points at fe off the chain.
void remove_chain_node(fdesc *fd, FileEntry *fe) {
  for (fdtxref **pp = &fd->fd_txrefs; *pp != nullptr; pp = &(*pp)->tr_next)
    if ((*pp)->tr_tx == fe) {
      fdtxref *n = *pp;
      *pp = n->tr_next;
      KQfree(n);
      return;
    }
}

namespace {

uint32_t g_next_serial = 1;


STR copy_out(const std::string &s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), p};
}

// The entry checks of the cache's entries: false when the descriptor is
// outside transactions; a type the cache does not take is fatal.
bool entry_checks(fdesc *fd) {
  if (fd->fd_notx) return false;
  if (uncacheable_type(fd) || fail_point(KQMSG_TX_FILE_TYPE, true)) {
    warning(KQMSG_TX_FILE_TYPE, fd->fd_type, fd->fd_mf.mf_path);
    fail(KQMSG_FATAL_AFTER_WARNING);
  }
  return true;
}

// The file entry of the descriptor at transaction t: its first chain node
// when that belongs to t, else by identity from t outwards.
FileEntry *file_entry_from(transaction_record *t, fdesc *fd) {
  if (fd->fd_txrefs != nullptr) {
    auto *fe = static_cast<FileEntry *>(fd->fd_txrefs->tr_tx);
    if (fe->owner == t) return fe;
    if (t->begin_mode & TXM_CREATED)
      for (fdtxref *r = fd->fd_txrefs; r != nullptr; r = r->tr_next)
        if (static_cast<FileEntry *>(r->tr_tx)->owner == t) return static_cast<FileEntry *>(r->tr_tx);
  }
  for (transaction_record *cur = t; cur != nullptr; cur = cur->parent)
    if (FileEntry *fe = entry_of_identity(cur, fd->fd_ino, fd->fd_dev)) return fe;
  return nullptr;
}

void push_chain_node(fdesc *fd, FileEntry *fe) {
  auto *node = static_cast<fdtxref *>(KQcalloc(1, sizeof(fdtxref)));
  node->tr_tx = fe;
  node->tr_next = fd->fd_txrefs;
  fd->fd_txrefs = node;
}

std::string make_prefix(const FileEntry *fe) {
  return std::to_string(fe->inode) + "/" + std::to_string(fe->device) + "/";
}

// The descriptor a new file entry applies through and closes at its end:
// the enclosing level's (one reference more) when there is one, otherwise
// the file opened again by its path into a descriptor of the transaction's
// own, which the last of its holders frees. The caller's descriptor is only
// borrowed, so that its caller may close, free or reuse it while the
// transaction runs; only when the file cannot be opened again does the
// transaction take a reference on the caller's descriptor instead.
constexpr uint32_t kReplicationBits = 7u << 28;

fdesc *own_descriptor(const FileEntry *enclosing, fdesc *fd) {
  if (enclosing != nullptr && !enclosing->descriptors.empty()) {
    fdesc *shared = enclosing->descriptors.front();
    ++shared->fd_opencount;
    return shared;
  }
  if (fd->fd_mf.mf_path != nullptr && !fd->fd_mf.mf_remote) {
    std::string path = fd->fd_mf.mf_path;
    constexpr std::string_view kDynamicData = "/DATA.30";
    if (fd->fd_type == 30 && path.ends_with(kDynamicData)) path.resize(path.size() - kDynamicData.size());
    if (NLSon && NLSos_ipmap != nullptr) {
      int err = 0;
      STR m = NLSSTRmap(static_cast<int>(path.size()), reinterpret_cast<unsigned char *>(path.data()),
                        NLSos_ipmap, &err, 0);
      if (err == 0 && m.length > 0) path.assign(reinterpret_cast<const char *>(m.data), m.length);
      KQfree(m.data);
    }
    auto *copy = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
    auto *given = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(given, path.c_str(), path.size() + 1);
    int status = 0;
    if (DBopen(copy, given, &status, 0) == 1) {
      copy->fd_abandoned = 1; // freed by the holder that closes it last
      // The file's replication registration as the caller's descriptor
      // knows it, which the apply reports by.
      copy->fd_replid = fd->fd_replid;
      copy->fd_replflags = (copy->fd_replflags & ~kReplicationBits) | (fd->fd_replflags & kReplicationBits);
      return copy;
    }
    KQfree(given);
    KQfree(copy);
  }
  ++fd->fd_opencount;
  return fd;
}

} // namespace

// Attaches the descriptor to the active transaction: the file entry of this
// level (made when missing, inheriting from the nearest enclosing entry of
// the same file) and the descriptor's chain node.
FileEntry *attach(transaction_record *t, fdesc *fd) {
  if (fd->fd_txrefs != nullptr && static_cast<FileEntry *>(fd->fd_txrefs->tr_tx)->owner == t)
    return static_cast<FileEntry *>(fd->fd_txrefs->tr_tx);
  FileEntry *fe = entry_of_identity(t, fd->fd_ino, fd->fd_dev);
  if (fe == nullptr) {
    auto made = std::make_unique<FileEntry>();
    made->owner = t;
    made->serial = g_next_serial++;
    made->inode = fd->fd_ino;
    made->device = fd->fd_dev;
    made->log_id = fd->fd_logid;
    for (transaction_record *p = t->parent; p != nullptr; p = p->parent)
      if (FileEntry *enc = entry_of_identity(p, fd->fd_ino, fd->fd_dev)) {
        made->enclosing = enc;
        made->lock_before = enc->lock_now != 0 ? enc->lock_now : enc->lock_before;
        made->readl = enc->readl;
        made->readu = enc->readu;
        break;
      }
    made->descriptors.push_back(own_descriptor(made->enclosing, fd));
    fe = made.get();
    t->files.insert(t->files.begin(), std::move(made));
  }
  push_chain_node(fd, fe);
  if (fe->descriptors.empty() || fe->descriptors.front() != fd) fe->descriptors.push_back(fd);
  return fe;
}

bool indexes_in_use(const fdesc *fd) {
  return fd->fd_indexes != nullptr && !(fd->fd_idxflags & FHF_INDEX_OFF);
}

void account(FileEntry *fe, int64_t bytes) {
  fe->memory += bytes;
  if (fe->owner != nullptr && fe->owner->top != nullptr) fe->owner->top->cache_in_memory += bytes;
}

namespace {

// The key's entry at fe or the nearest enclosing level that holds it.
int find_from(FileEntry *start, const std::string &key, CacheEntry **entry,
              std::unique_ptr<CacheEntry> *disk_copy) {
  *entry = nullptr;
  for (FileEntry *fe = start; fe != nullptr; fe = fe->enclosing) {
    if (fe->in_memory) {
      auto it = fe->tree.find(key);
      if (it != fe->tree.end() && it->second != nullptr) {
        *entry = it->second.get();
        return 0;
      }
      continue;
    }
    transaction_record *owner = fe->owner;
    if (!owner->disk) continue;
    const std::string id = fe->prefix + key;
    if (static_cast<int>(id.size()) > max_id_length(*owner->disk)) {
      warning(KQMSG_TX_KEY_TOO_LONG, max_id_length(*owner->disk) - static_cast<int>(fe->prefix.size()));
      return KQMSG_FATAL_AFTER_WARNING;
    }
    std::unique_ptr<CacheEntry> copy;
    const int rc = read_diskcache(owner, id, &copy, KQMSG_TX_UNPACK);
    if (rc > 0) return rc;
    if (rc == 0) {
      copy->file = fe;
      *entry = copy.get();
      *disk_copy = std::move(copy);
      return 0;
    }
  }
  return -1;
}

} // namespace

int find(transaction_record *t, fdesc *fd, const std::string &key, CacheEntry **entry,
         std::unique_ptr<CacheEntry> *disk_copy) {
  return find_from(file_entry_from(t, fd), key, entry, disk_copy);
}

int find_for_change(transaction_record *t, fdesc *fd, FileEntry *fe, const std::string &key, CacheEntry **entry,
                    std::unique_ptr<CacheEntry> *disk_copy, CacheTree::iterator *place) {
  *place = fe->tree.end();
  if (!fe->in_memory || file_entry_from(t, fd) != fe) return find(t, fd, key, entry, disk_copy);
  // The key's slot at this level, when it has one, is the place; a new key
  // finds its place in the order when it is put.
  const auto it = fe->tree.find(key);
  *place = it;
  if (it != fe->tree.end() && it->second != nullptr) {
    *entry = it->second.get();
    return 0;
  }
  return find_from(fe->enclosing, key, entry, disk_copy);
}

CacheTree::iterator put_in_tree(FileEntry *fe, CacheTree::iterator place, const std::string &key,
                                std::unique_ptr<CacheEntry> fresh) {
  auto it = fe->tree.emplace_hint(place, key, nullptr);
  it->second = std::move(fresh);
  return it;
}

FileEntry *first_entry(transaction_record *t, fdesc *fd) {
  return file_entry_from(t, fd);
}

namespace {

// Keeps the tree slot of the key just added to fe's new keys, while the
// slots known form an unbroken prefix of the list and the tree has not
// been cleared since the first of them.
void note_new_place(FileEntry *fe, CacheTree::iterator slot) {
  if (fe->new_places.size() + 1 != fe->new_keys.size()) return;
  if (fe->new_places.empty())
    fe->places_generation = fe->tree.generation();
  else if (fe->places_generation != fe->tree.generation())
    return;
  fe->new_places.push_back(slot);
}

} // namespace

int read_preimage(fdesc *fd, const std::string &key, CacheEntry *entry, bool check) {
  if (fail_point(KQMSG_TX_PREIMAGE_CHECK, true)) return warn_fail(KQMSG_TX_PREIMAGE_CHECK, fd->fd_mf.mf_path);
  if (check && !file_ready(fd)) return warn_fail(KQMSG_TX_PREIMAGE_CHECK, fd->fd_mf.mf_path);
  if (uncacheable_type(fd)) {
    warning(KQMSG_TX_FILE_TYPE, fd->fd_type, fd->fd_mf.mf_path);
    return KQMSG_FATAL_AFTER_WARNING;
  }
  int status = 0;
  STR rec = DBread_type(fd, view(key), &status);
  if (status & 6) {
    KQfree(rec.data);
    return 0;
  }
  const bool missing = (status & 1) != 0;
  entry->preimage = missing ? std::string() : text(rec.length, rec.data);
  KQfree(rec.data);
  entry->flags |= missing ? TXE_MISSING : TXE_EXISTED;
  transaction_record *owner = entry->file != nullptr ? entry->file->owner : TX_active;
  // Every before-image of a logged transaction is logged: the roll-forward
  // puts it back when a crash cuts the apply off before the commit record.
  if (owner != nullptr && (owner->top->flags & TXF_LOGGED) && fd->fd_logid != 0) {
    const int rc = TXlogdata(owner, static_cast<int32_t>(key.size()),
                             reinterpret_cast<const unsigned char *>(key.data()),
                             static_cast<int32_t>(entry->preimage.size()),
                             reinterpret_cast<const unsigned char *>(entry->preimage.data()), fd,
                             missing ? TXLOG_BEFORE_MISSING : TXLOG_BEFORE);
    if (rc != 0) return rc;
  }
  return 0;
}

int spill(FileEntry *fe, bool with_preimages, std::size_t count) {
  transaction_record *owner = fe->owner;
  fe->prefix = make_prefix(fe);
  fe->in_memory = false;
  auto fail = [&](int rc) {
    fe->prefix.clear();
    fe->in_memory = true;
    return rc;
  };
  if (!owner->disk) {
    if (const int rc = make_diskcache(owner); rc != 0) return fail(rc);
  }
  fdesc *data_fd = fe->descriptors.empty() ? nullptr : fe->descriptors.front();
  std::size_t n = 0;
  bool first_read = true;
  for (auto &[key, entry] : fe->tree) {
    ++n;
    if (entry == nullptr) continue;
    if (static_cast<int>(fe->prefix.size() + key.size()) > max_id_length(*owner->disk)) {
      warning(KQMSG_TX_KEY_TOO_LONG, max_id_length(*owner->disk) - static_cast<int>(fe->prefix.size()));
      return fail(KQMSG_FATAL_AFTER_WARNING);
    }
    if (with_preimages && n > count && data_fd != nullptr && !(entry->flags & (TXE_EXISTED | TXE_MISSING)) &&
        (entry->op == TXOP_WRITE || entry->op == TXOP_DELETE)) {
      if (const int rc = read_preimage(data_fd, key, entry.get(), first_read); rc != 0) return fail(rc);
      first_read = false;
    }
    if (const int rc = write_disk_record(*owner->disk, fe->prefix + key, *entry, false); rc != 0)
      return fail(rc);
    entry.reset();
  }
  fe->tree.clear();
  account(fe, -fe->memory);
  return 0;
}

// Spills file entries, outermost level first, until the outermost
// transaction's memory count is within its limit again.
int enforce_limit(transaction_record *t) {
  transaction_record *top = t->top;
  for (transaction_record *cur = top; cur != nullptr && top->cache_in_memory > top->cache_limit;
       cur = cur->child)
    for (const auto &fe : cur->files) {
      if (top->cache_in_memory <= top->cache_limit) break;
      if (!fe->in_memory) continue;
      if (const int rc = spill(fe.get(), false, 0); rc != 0) return rc;
    }
  return 0;
}

namespace {

// The group a record of the file lies in, for its record lock.
int64_t record_group(fdesc *fd, STR id) {
  if (fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS) return 1;
  if (fd->fd_type >= FT_HASHED_FIRST && fd->fd_type <= FT_HASHED_LAST) {
    const DBhashfn fn = storage::hash_routine(fd->fd_type);
    return fn != nullptr ? DBhash(fd, fn(id.length, id.data)) : -1;
  }
  if (fd->fd_type == FT_BTREE) return DBt25leaf(fd, id.length, id.data, LK_READ, 1);
  return -1;
}

int64_t dynamic_group(fdesc *fd, STR id) {
  if (fd->fd_t30info == nullptr) return -1;
  const DBhashfn fn = storage::hash_routine(static_cast<int>(get_t30info(fd, fd->fd_t30info, 1, nullptr)));
  if (fn == nullptr) return -1;
  const uint64_t h = fn(id.length, id.data);
  return T30hash(fd, static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32));
}

} // namespace

int64_t key_group(fdesc *fd, STR id) {
  return fd->fd_type == FT_DYNAMIC ? dynamic_group(fd, id) : record_group(fd, id);
}

// Takes the record lock a locked read asks for on a record the cache
// serves: on the group the record lies in, with the read's group latch,
// which is given back once the lock is granted.
void lock_cached_record(fdesc *fd, STR id, int kinds, int wait) {
  const int mode = kinds & (LK_LATCH_MASK | LK_KIND_MASK);
  const int latch = kinds & LK_LATCH_MASK;
  const bool dynamic = fd->fd_type == FT_DYNAMIC;
  int64_t group = dynamic ? dynamic_group(fd, id) : record_group(fd, id);
  if (group < 0) {
    warning(KQMSG_TX_FILE_TYPE, fd->fd_type, fd->fd_mf.mf_path);
    fail(KQMSG_FATAL_AFTER_WARNING);
  }
  for (;;) {
    const int rc = DBrsemp(fd, group, id, mode, wait ? LK_WAIT : 0);
    if (rc != 0) {
      DBlockerr(rc, 0);
      fail(KQMSG_LOCK_REFUSED);
    }
    if (!dynamic) break;
    // A split or merge may have moved the key while the request waited.
    const int64_t now = dynamic_group(fd, id);
    if (now == group) break;
    DBrsemv(fd, group, id, mode);
    group = now;
  }
  if (latch != 0) DBrsemv(fd, group, STR{0, nullptr}, latch);
}

} // namespace velmora::tx

using namespace velmora;
using namespace velmora::tx;

extern "C" {

KQ_EXPORT int32_t TXencache(transaction_record *t, fdesc *fd, int32_t keylen, const unsigned char *keyp,
                            int32_t datalen, const unsigned char *data, int op) {
  FileEntry *fe = attach(t, fd);
  const std::string key = text(keylen, keyp);
  CacheEntry *found = nullptr;
  std::unique_ptr<CacheEntry> disk_copy;
  CacheTree::iterator place;
  const int rc = find_for_change(t, fd, fe, key, &found, &disk_copy, &place);
  if (rc > 0) return rc;
  std::unique_ptr<CacheEntry> fresh;
  CacheEntry *e = nullptr;
  bool in_tree = false;
  if (rc == 0 && found->file == fe) {
    if (disk_copy) {
      fresh = std::move(disk_copy);
      e = fresh.get();
    } else {
      e = found;
      in_tree = true;
    }
  } else if (rc == 0) {
    // Found at an enclosing level: a before-image it already has is kept.
    if ((op == TXOP_BEFORE || op == TXOP_MISSING) && (found->flags & (TXE_EXISTED | TXE_MISSING))) return 0;
    fresh = std::make_unique<CacheEntry>();
    fresh->flags = found->flags;
    fresh->group[0] = found->group[0];
    fresh->group[1] = found->group[1];
    fresh->lock_before = found->lock_now != 0 ? found->lock_now : found->lock_before;
    fresh->preimage = found->preimage;
    if (op == TXOP_BEFORE || op == TXOP_MISSING) {
      fresh->op = found->op;
      fresh->data = found->data;
    }
    e = fresh.get();
  } else {
    fresh = std::make_unique<CacheEntry>();
    e = fresh.get();
  }
  e->file = fe;
  const int64_t before = in_tree ? entry_bytes(key, *e) : 0;
  bool new_key = false;
  if (op == TXOP_BEFORE || op == TXOP_MISSING) {
    if (!(e->flags & (TXE_EXISTED | TXE_MISSING))) {
      if (op == TXOP_BEFORE) {
        e->preimage = text(datalen, data);
        e->flags |= TXE_EXISTED;
      } else {
        e->flags |= TXE_MISSING;
      }
    }
  } else {
    e->data.clear();
    if (op == TXOP_WRITE) {
      e->data = text(datalen, data);
    }
    if (!(t->top->begin_mode & TXM_CREATED) && !(e->flags & (TXE_NEWKEY | TXE_CHANGED))) {
      if (!(e->flags & (TXE_EXISTED | TXE_MISSING))) {
        if (const int prc = read_preimage(fd, key, e, true); prc != 0) return prc;
        // The read went through the file layer: the place found before it
        // is not relied on.
        place = fe->tree.end();
      }
      if (e->flags & TXE_EXISTED) {
        e->flags |= TXE_CHANGED;
        ++fe->changed;
      } else if (op == TXOP_WRITE) {
        fe->new_keys.push_back(key);
        e->flags |= TXE_NEWKEY;
        new_key = true;
      }
    }
    e->op = op;
  }
  // Put the entry: into the disk cache for a spilled file entry, else
  // into the tree, then keep the memory within the limit.
  if (!fe->in_memory) return put_diskcache(t, fe, key, *e);
  if (!in_tree) {
    const CacheTree::iterator slot = put_in_tree(fe, place, key, std::move(fresh));
    e = slot->second.get();
    if (new_key) note_new_place(fe, slot);
    note_tree_growth(fe, fd);
  } else if (new_key) {
    if (place == fe->tree.end()) place = fe->tree.find(key);
    if (place != fe->tree.end()) note_new_place(fe, place);
  }
  account(fe, entry_bytes(key, *e) - before);
  return enforce_limit(t);
}

KQ_EXPORT int TXwrite(fdesc *fd, STR id, STR record) {
  StepTrace trace("TXwrite");
  transaction_record *t = TX_active;
  if (t == nullptr || !entry_checks(fd)) return 0;
  attach(t, fd);
  // A write arriving while the outermost transaction applies its cache
  // cannot join it: it fails rather than being reported done.
  if (t->top->flags & TXF_COMMITTING) {
    warning(KQMSG_TX_WRITE_IN_COMMIT, fd->fd_mf.mf_path, text(id.length, id.data).c_str());
    fail(KQMSG_TX_WRITE_IN_COMMIT);
  }
  if (const int rc = TXIndexChanges(t, fd, id.length, id.data, record.length, record.data, TXOP_WRITE);
      rc != 0)
    fail(rc);
  if (const int rc = TXencache(t, fd, id.length, id.data, record.length, record.data, TXOP_WRITE); rc != 0)
    fail(rc);
  if (const int rc = TXlogdata(t, id.length, id.data, record.length, record.data, fd, TXLOG_WRITE); rc != 0)
    fail(rc);
  return 1;
}

KQ_EXPORT int TXdelete(fdesc *fd, STR id) {
  StepTrace trace("TXdelete");
  transaction_record *t = TX_active;
  if (t == nullptr || !entry_checks(fd)) return 0;
  attach(t, fd);
  if (t->top->flags & TXF_COMMITTING) {
    warning(KQMSG_TX_DELETE_IN_COMMIT, fd->fd_mf.mf_path, text(id.length, id.data).c_str());
    fail(KQMSG_TX_DELETE_IN_COMMIT);
  }
  if (const int rc = TXIndexChanges(t, fd, id.length, id.data, 0, nullptr, TXOP_DELETE); rc != 0) fail(rc);
  if (const int rc = TXencache(t, fd, id.length, id.data, 0, nullptr, TXOP_DELETE); rc != 0) fail(rc);
  if (const int rc = TXlogdata(t, id.length, id.data, 0, nullptr, fd, TXLOG_DELETE); rc != 0) fail(rc);
  return 1;
}

KQ_EXPORT void TXbefore(fdesc *fd, STR id, STR record, int *status) {
  transaction_record *t = TX_active;
  if (t == nullptr || !entry_checks(fd)) return;
  attach(t, fd);
  const bool missing = status != nullptr && (*status & 1);
  const int op = missing ? TXOP_MISSING : TXOP_BEFORE;
  if (const int rc = TXencache(t, fd, id.length, id.data, record.length, record.data, op); rc != 0) fail(rc);
  if ((t->top->flags & TXF_LOGGED) && fd->fd_logid != 0) {
    const int rc = TXlogdata(t, id.length, id.data, record.length, record.data, fd,
                             missing ? TXLOG_BEFORE_MISSING : TXLOG_BEFORE);
    if (rc != 0) fail(rc);
  }
}

KQ_EXPORT STR TXread(struct fdesc *fd, int idlen, const unsigned char *id, int *status, int kinds,
                     int *served, int wait) {
  *served = 0;
  transaction_record *t = TX_active;
  if (t == nullptr || !entry_checks(fd)) return STR{0, nullptr};
  CacheEntry *e = nullptr;
  std::unique_ptr<CacheEntry> disk_copy;
  const int rc = find(t, fd, text(idlen, id), &e, &disk_copy);
  if (rc > 0) fail(rc);
  if (rc < 0) {
    *status = 1;
    return STR{0, nullptr};
  }
  STR out{0, nullptr};
  if (e->op == TXOP_DELETE) {
    *status |= 1;
    *served = 1;
  } else if (e->op == TXOP_WRITE) {
    *status &= ~1;
    *served = 1;
    out = copy_out(e->data);
  }
  if (*served && (kinds & LK_KIND_MASK)) {
    *status &= ~2;
    const uint32_t held = e->lock_now != 0 ? e->lock_now : e->lock_before;
    const bool upgrade = (kinds & LK_KIND_MASK) == LK_READU && held == LK_READL;
    if (held == 0 || upgrade)
      lock_cached_record(fd, STR{idlen, const_cast<unsigned char *>(id)}, kinds, wait);
    if ((kinds & LK_KIND_MASK) == LK_READU && watchlock != 0) *status |= 8;
  }
  return out;
}

KQ_EXPORT int TXhandover_file(fdesc *fd) {
  for (transaction_record *t = TX_active; t != nullptr; t = t->parent)
    if (FileEntry *fe = entry_of_identity(t, fd->fd_ino, fd->fd_dev)) {
      if (!fe->descriptors.empty()) fe->descriptors.front()->fd_filelock = 1;
      fd->fd_filelock = 0;
      break;
    }
  return 0;
}

KQ_EXPORT int TXforget_file(void *file_entry, fdesc *fd) {
  auto *fe = static_cast<FileEntry *>(file_entry);
  if (fe == nullptr) return 0;
  for (std::size_t i = 1; i < fe->descriptors.size(); ++i)
    if (fe->descriptors[i] == fd) {
      fe->descriptors.erase(fe->descriptors.begin() + static_cast<std::ptrdiff_t>(i));
      // A file lock taken through the closing descriptor stays held for
      // the transaction, on the descriptor it closes at its end.
      if (fd->fd_filelock != 0) {
        fe->descriptors.front()->fd_filelock = fd->fd_filelock;
        fd->fd_filelock = 0;
      }
      break;
    }
  return 0;
}

KQ_EXPORT int TXFileUpdated(fdesc *fd) {
  for (transaction_record *t = TX_active; t != nullptr; t = t->parent)
    if (FileEntry *fe = entry_of_identity(t, fd->fd_ino, fd->fd_dev); fe != nullptr && fe->changed != 0)
      return 1;
  return 0;
}

} // extern "C"
