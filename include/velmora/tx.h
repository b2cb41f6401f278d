/*
 * Transactions and the transaction cache.
 *
 * TXbegin pushes a transaction record onto the session's chain (TX_active
 * is the innermost); while one is active the file layer hands every write
 * and delete of a local file to the cache (TXwrite, TXdelete) and asks it
 * first on every read (TXread). A nested commit merges the child's cache
 * into its parent's; the outermost commit applies the cache to the files
 * through the typed writers and deleters, and a commit that fails part way
 * is undone from the before-images by the rollback. The cache keeps one
 * ordered tree per file and level in memory and spills whole file entries
 * to a private dynamic file (the disk cache file) when the outermost
 * transaction's bytes pass its cache limit.
 *
 * Every failure of begin, commit, rollback and the cache steps ends in a
 * fatal error (message numbers 9090xx, 9506xx); the caller's error layer
 * then rolls back through TXErrorRecovery.
 */
#ifndef VELMORA_TX_H
#define VELMORA_TX_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"

/* Flags of a transaction record. */
#define TXF_SETUP 0x1u
#define TXF_COMMITTING 0x2u
#define TXF_APPLIED 0x4u
#define TXF_CLEANED 0x8u
#define TXF_RM_DONE 0x10u
#define TXF_END_LOGGED 0x20u
#define TXF_RM_ENDED 0x40u
#define TXF_UNDO 0x80u
#define TXF_LOGGED 0x40000000u
#define TXF_UNLOGGED_WARNED 0x80000000u

/* Begin modes: the kind is the mode without TXM_INTERNAL. */
#define TXM_USER 1
#define TXM_STATEMENT 2
#define TXM_INTERNAL 0x400
#define TXM_CREATED 0x200
#define TX_ISOLATION_DEFAULT 42

/* Cache operations. */
#define TXOP_LOCK 0
#define TXOP_WRITE 2
#define TXOP_DELETE 3
#define TXOP_BEFORE 6
#define TXOP_MISSING 7

/* Flags of a cache entry. */
#define TXE_EXISTED 0x1u
#define TXE_MISSING 0x2u
#define TXE_NEWKEY 0x4u
#define TXE_CHANGED 0x10u

/* Log operations of transactions. */
#define TXLOG_BEGIN 5
#define TXLOG_COMMIT 6
#define TXLOG_ROLLBACK 7
#define TXLOG_WRITE 8
#define TXLOG_DELETE 9
#define TXLOG_BEFORE 11
#define TXLOG_PREPARE 12
#define TXLOG_BEFORE_MISSING 15

/* The X/Open transaction identifier handed to the resource managers. */
typedef struct TXxid {
  int32_t format_id;
  int32_t gtrid_length;
  int32_t bqual_length;
  unsigned char data[128];
} TXxid;

struct transaction_record;
typedef struct transaction_record transaction_record;

/* A resource manager's XA switch, in the order of the X/Open switch: its
 * name, flags (0 for a switch the engine accepts), version and ten entry
 * points. The engine calls only start, end, rollback and commit, as
 * entry(XID, resource manager id, flags 0). */
typedef int32_t (*TXxa_entry)(TXxid *xid, int32_t rmid, int32_t flags);
typedef struct TXxa_switch {
  char name[32];
  int32_t flags;
  int32_t version;
  int32_t (*xa_open)(char *info, int32_t rmid, int32_t flags);
  int32_t (*xa_close)(char *info, int32_t rmid, int32_t flags);
  TXxa_entry xa_start;
  TXxa_entry xa_end;
  TXxa_entry xa_rollback;
  TXxa_entry xa_prepare;
  TXxa_entry xa_commit;
  int32_t (*xa_recover)(TXxid *xids, int32_t count, int32_t rmid, int32_t flags);
  TXxa_entry xa_forget;
  int32_t (*xa_complete)(int32_t *handle, int32_t *retval, int32_t rmid, int32_t flags);
} TXxa_switch;

#define TXXA_SLOTS 3

KQ_EXTERN_C_BEGIN

KQ_EXPORT int32_t TXbegin(int16_t mode, int16_t isolation);
KQ_EXPORT int32_t TXcommit(transaction_record *t);
KQ_EXPORT int32_t TXrollback(transaction_record *t);
KQ_EXPORT int32_t TXErrorRecovery(transaction_record *t);
KQ_EXPORT transaction_record *TXcreate(int32_t number, transaction_record *parent);
KQ_EXPORT int32_t TXSetTransactionIsolation(transaction_record *t, int32_t mode, uint16_t isolation);
KQ_EXPORT uint32_t TXset_isolation_default(uint32_t level);
KQ_EXPORT int32_t TXlogdata(transaction_record *t, int32_t keylen, const unsigned char *key, int32_t datalen,
                            const unsigned char *data, fdesc *fd, int op);
/* The log ids of the files the chain touched, one per field; a new
 * allocation the caller frees. */
KQ_EXPORT STR TX_get_tlfils(transaction_record *t);

/* Isolation locks. TXCheckIsolation checks (flags bit 0 clear) or takes
 * (bit 0 set) the locks the active transaction's isolation level requires
 * for operation 1 read, 2 write or 3 delete of the key; wait bit 0 waits
 * while blocked. 0, or a message number. TXFileLock records a file lock
 * granted inside a transaction. TXDemoteRecordLock gives back (flags bit 0
 * clear) or demotes to READL (set) the record lock the active level took;
 * flags bit 1 leaves a disk-cached entry unwritten. */
KQ_EXPORT int32_t TXCheckIsolation(fdesc *fd, int32_t keylen, const unsigned char *key, int32_t op,
                                   int32_t wait, uint32_t flags);
KQ_EXPORT int TXFileLock(fdesc *fd, uint32_t granted, uint32_t previous);
/* A record lock granted inside a transaction, kept at the level that took
 * it (existing: the process held it already). */
KQ_EXPORT int TXRecordLock(fdesc *fd, int idlen, const unsigned char *id, int64_t group, int kind, int existing);
/* The latest change that the active transaction or an enclosing one made
 * to an index value: 0 removed (or added with this very key), 1 added with
 * another key, 2 unchanged by any level. */
struct idxdesc;
KQ_EXPORT int32_t TXcached_state(struct idxdesc *ix, int32_t keylen, const unsigned char *key, int32_t vallen,
                                 const unsigned char *value);
KQ_EXPORT int32_t TXDemoteRecordLock(fdesc *fd, int32_t keylen, const unsigned char *key, uint32_t flags,
                                     void *entry);

/* Transaction diagnostics (process-local settings; each setter returns 0).
 * The write-check and escalation overrides (iso1, iso2) answer -1 and
 * change nothing for anyone but the administrator. */
KQ_EXPORT int TXdiag_reset(void);
KQ_EXPORT int TXdiag_set_mode(int mode);
KQ_EXPORT int TXdiag_set_wait(int minutes);
KQ_EXPORT int TXdiag_set_level(int level);
KQ_EXPORT int TXdiag_set_file1(int device);
KQ_EXPORT int TXdiag_set_file2(int inode);
KQ_EXPORT int TXdiag_set_key(int key);
KQ_EXPORT int TXdiag_set_iso1(int value);
KQ_EXPORT int TXdiag_set_iso2(int value);
KQ_EXPORT int TXdiag_set_begin(int value);
KQ_EXPORT int TXdiag_set_failcode(int code);
KQ_EXPORT int TXdiag_set_failcount(int count);
KQ_EXPORT int TXdiag_set_failcode2(int code);
KQ_EXPORT int TXdiag_set_failcount2(int count);
KQ_EXPORT int TXdiag_show_tx(int count);
KQ_EXPORT int TXdiag_show_cache(int flags);
KQ_EXPORT int TXdiag_lock_table(int32_t owner);

/* Registers a resource manager's switch: its id 1..3 (the same id for a
 * name already registered), 0 when refused or when the table is full. */
KQ_EXPORT int32_t TXregister_xa(const TXxa_switch *sw);

/* The cache (TXwrite and TXdelete are declared in dbwrite.h, TXread and
 * TXselect in file_services.h). */
KQ_EXPORT int32_t TXencache(transaction_record *t, fdesc *fd, int32_t keylen, const unsigned char *key,
                            int32_t datalen, const unsigned char *data, int op);
/* The before-image of a record the caller read: *status bit 0 set means
 * the record does not exist. */
KQ_EXPORT void TXbefore(fdesc *fd, STR id, STR record, int *status);
KQ_EXPORT int TXhandover_file(fdesc *fd);
KQ_EXPORT int TXforget_file(void *file_entry, fdesc *fd);
KQ_EXPORT int TXFileUpdated(fdesc *fd);

/* The session's default isolation level (the per-process segment word). */
KQ_EXPORT int16_t TXget_isolation_default(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {
// Installs the probe that tells whether the active transaction is also
// carried by a resource manager holding work outside this process (line
// input is then refused); null removes it.
void set_tx_external_probe(bool (*probe)());
bool tx_external_in_use();
} // namespace velmora

namespace velmora::tx {

// The identifier keeps the 32-bit fields of the X/Open layout.
static_assert(sizeof(TXxid) == 140);

struct FileEntry;
struct IndexCacheList;

// One cached record of one file at one level.
struct CacheEntry {
  FileEntry *file = nullptr;
  uint32_t flags = 0;
  int32_t op = TXOP_LOCK;
  uint32_t reserved = 0;
  uint32_t group[2] = {0, 0};
  uint32_t lock_before = 0;
  uint32_t lock_now = 0;
  std::string preimage;
  std::string data;
};

// The order of cached keys: their bytes unsigned, a key before the longer
// keys it begins (the order std::string's comparison gives), compared
// eight bytes at a time in place, without a library call per tree level.
struct KeyOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    const char *x = a.data();
    const char *y = b.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t u = 0;
      uint64_t v = 0;
      std::memcpy(&u, x + i, 8);
      std::memcpy(&v, y + i, 8);
      if (u != v) return __builtin_bswap64(u) < __builtin_bswap64(v);
    }
    for (; i < n; ++i)
      if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    return a.size() < b.size();
  }
};

// The cached records of one file entry in key order (KeyOrder). The steps
// of one change (the isolation check, the probe, the before-image, the
// write, the lock) look the same key up one after another: the record found
// or put last is remembered, and so is the key looked up last without
// being found, with its place in the order, so that those steps make one
// descent of the order between them. A record is never taken out alone,
// only the whole tree cleared, and every put or clear forgets the key not
// found, so what is remembered stays true.
class CacheTree {
public:
  using Map = std::pmr::map<std::string, std::unique_ptr<CacheEntry>, KeyOrder>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  CacheTree() = default;
  CacheTree(const CacheTree &) = delete;
  CacheTree &operator=(const CacheTree &) = delete;

  iterator begin() noexcept { return map_.begin(); }
  iterator end() noexcept { return map_.end(); }
  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  // Counts the clears: an iterator kept from the tree is valid while the
  // count is the one it was taken at.
  uint64_t generation() const noexcept { return generation_; }

  iterator find(std::string_view key) {
    if (last_ != map_.end() && std::string_view(last_->first) == key) return last_;
    if (missing_known_ && std::string_view(missing_) == key) return map_.end();
    const iterator at = map_.lower_bound(key);
    if (at != map_.end() && std::string_view(at->first) == key) return last_ = at;
    missing_.assign(key.data(), key.size());
    missing_place_ = at;
    missing_known_ = true;
    return map_.end();
  }
  const_iterator find(std::string_view key) const { return const_cast<CacheTree *>(this)->find(key); }
  std::unique_ptr<CacheEntry> &at(std::string_view key) {
    const iterator it = find(key);
    if (it == map_.end()) throw std::out_of_range("CacheTree::at");
    return it->second;
  }
  const std::unique_ptr<CacheEntry> &at(std::string_view key) const {
    return const_cast<CacheTree *>(this)->at(key);
  }
  // The key's record, or a new one put at the hint (a place from an
  // earlier look-up, or end(): the place a look-up of the key without a
  // record found is taken then, else the put descends the order).
  iterator emplace_hint(const_iterator hint, const std::string &key, std::unique_ptr<CacheEntry> value) {
    if (hint == map_.end() && missing_known_ && missing_ == key) hint = missing_place_;
    missing_known_ = false;
    last_ = map_.emplace_hint(hint, key, std::move(value));
    return last_;
  }
  std::pair<iterator, bool> emplace(const std::string &key, std::unique_ptr<CacheEntry> value) {
    missing_known_ = false;
    auto made = map_.emplace(key, std::move(value));
    last_ = made.first;
    return made;
  }
  void clear() noexcept {
    map_.clear();
    nodes_.release();
    last_ = map_.end();
    missing_known_ = false;
    ++generation_;
  }

private:
  // The tree's nodes come from one arena and go back together when the
  // tree is cleared: a record is never taken out alone.
  std::pmr::monotonic_buffer_resource nodes_;
  Map map_{&nodes_};
  uint64_t generation_ = 0;
  iterator last_ = map_.end();
  // The key looked up last without a record, and the first record after it.
  std::string missing_;
  iterator missing_place_ = map_.end();
  bool missing_known_ = false;
};

// One file touched at one transaction level.
struct FileEntry {
  FileEntry *enclosing = nullptr;
  transaction_record *owner = nullptr;
  uint32_t serial = 0; // process-wide number, written into packed entries
  uint32_t device = 0;
  uint32_t inode = 0;
  bool in_memory = true;
  uint32_t lock_before = 0;
  uint32_t lock_now = 0;
  std::vector<fdesc *> descriptors; // the first is applied and closed at clean-up
  std::string prefix;               // disk-cache id prefix once spilled
  CacheTree tree;
  int64_t memory = 0;
  // The keys this level created, in the order it created them; only ever
  // added to while the entry lives (a scan walks them in place).
  std::deque<std::string> new_keys;
  // The tree slots of the first new keys (a prefix of new_keys, as long as
  // each slot was known when its key was added), valid while the tree's
  // generation is places_generation.
  std::deque<CacheTree::iterator> new_places;
  uint64_t places_generation = 0;
  // The order the last commit's apply handed the tree's records to the
  // file in, when it was not the tree's (records bucketed by group), for
  // the undo to walk; valid while the tree's generation is
  // apply_generation.
  std::vector<CacheTree::iterator> apply_order;
  uint64_t apply_generation = 0;
  int32_t changed = 0;
  int32_t log_id = 0;
  int32_t readl = 0;
  int32_t readu = 0;
};

// The disk cache file of one transaction record: the open descriptor, its
// path and the ids written to it, in the order the apply and the undo walk
// them. The id read or written last is kept with its packed entry; a write
// of it reaches the file only when another id is read or written, so that
// the steps of one change (before-image, data, lock) make one write and the
// next step's read of it makes none.
struct DiskCache {
  fdesc fd{};
  std::string path;
  std::set<std::string> ids;
  // The ids whose entries are a write or delete still without a
  // before-image, which the commit completes.
  std::set<std::string> without_before_image;
  std::string last_id;
  std::string last_packed;
  bool last_unwritten = false;
  ~DiskCache();
};

// An open scan over the records a transaction created in one file: the
// new-key lists of the file's entries from the scan's level outwards, each
// as long as it was when the scan opened (the lists only grow, and the
// entries outlive the scan, which ends with its level).
struct Scan {
  struct Part {
    const FileEntry *entry;
    std::size_t count;
  };
  transaction_record *tx = nullptr;
  fdesc *fd = nullptr;
  std::vector<Part> parts;
  std::size_t part = 0;
  std::size_t next = 0;
  STR key{0, nullptr};
  STR record{0, nullptr};
};

} // namespace velmora::tx

struct transaction_record {
  int32_t number = 0;
  int32_t end_time = 0;
  uint32_t flags = 0;
  int16_t begin_mode = 0;
  int16_t level = 0;
  int16_t isolation = 0;
  transaction_record *child = nullptr;
  transaction_record *parent = nullptr;
  transaction_record *top = nullptr;
  // File entries, the head (most recently attached) first.
  std::vector<std::unique_ptr<velmora::tx::FileEntry>> files;
  // The index caches of this level (index changes not yet applied).
  std::shared_ptr<velmora::tx::IndexCacheList> index_caches;
  uint32_t xa_mask = 0;
  TXxid xid{};
  int32_t cache_limit = 0;
  int64_t cache_in_memory = 0;
  std::unique_ptr<velmora::tx::DiskCache> disk;
  std::vector<std::unique_ptr<velmora::tx::Scan>> scans;
  int32_t applied = 0;
  // The lock manager's list of group latches taken inside the transaction
  // and its pool of free nodes.
  TXlatch *latches = nullptr;
  TXlatch *latch_pool = nullptr;
  // Outermost only: the six words shared with the SQL integrity checks.
  std::unique_ptr<std::array<uintptr_t, 6>> integrity;
};

namespace velmora::tx {

// Bits of word 5 of the integrity context: a replication list was started
// for this commit; the undo has been reported.
inline constexpr uintptr_t kReplListStarted = 1u << 30;
inline constexpr uintptr_t kReplUndoReported = 1u << 31;

// Cache steps shared by the transaction, cache and apply units; each
// returns 0 or a message number.
int find(transaction_record *t, fdesc *fd, const std::string &key, CacheEntry **entry,
         std::unique_ptr<CacheEntry> *disk_copy);
int read_preimage(fdesc *fd, const std::string &key, CacheEntry *entry, bool check);
int spill(FileEntry *fe, bool with_preimages, std::size_t count);
int put_diskcache(transaction_record *owner, FileEntry *fe, const std::string &key, const CacheEntry &entry);
int read_diskcache(transaction_record *owner, const std::string &id, std::unique_ptr<CacheEntry> *out,
                   int unpack_failure);
FileEntry *entry_for_id(transaction_record *owner, const std::string &id, std::string *key);
int commit_child(transaction_record *t);
int clean_cache(transaction_record *t, int mode);
int prepare(transaction_record *t);
int uncommit(transaction_record *t);
void lock_cached_record(fdesc *fd, STR id, int kinds, int wait);
// The file entry of the descriptor at transaction t, attached when the
// descriptor's chain does not begin with one of t.
FileEntry *attach(transaction_record *t, fdesc *fd);
// Gives back the record lock a cache entry records: mode 2 (end of the
// outermost transaction) every one, mode 1 (nested rollback) one that the
// entry's level took.
void release_record_lock(fdesc *fd, const std::string &key, CacheEntry &e, int mode);
// Spills file entries until the outermost memory count is within the limit.
int enforce_limit(transaction_record *t);

// Packs a cache entry into the disk cache record format and back.
std::string pack(const CacheEntry &e);
bool unpack(const unsigned char *bytes, std::size_t n, CacheEntry *e);

// Whether a file has secondary indexes in use.
bool indexes_in_use(const fdesc *fd);
// The outermost transaction's memory count, kept in step with a file
// entry's bytes.
void account(FileEntry *fe, int64_t bytes);

// Replication is on for this installation and ready.
bool replication_active();

} // namespace velmora::tx
#endif

#endif
