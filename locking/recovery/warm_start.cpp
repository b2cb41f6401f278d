// Warm-start recovery: the per-process file table of registered
// structure-change records, the LSN test that decides whether a file still
// lacks a change, the dispatch on the record's inner code, the redo of the
// overflow-block changes and the stamp of the file's LSN afterwards.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "velmora/dbblock.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/log_capture.h"
#include "velmora/mf.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"
#include "warm_block_redo.h"

namespace velmora::storage {
void point_block_buffer(const fdesc *fd);
DBhashfn update_hash_routine(fdesc *fd);
} // namespace velmora::storage

namespace velmora::locking {
namespace {

constexpr std::uint32_t kFreeNodeKind = 4;
constexpr std::uint32_t kFlagFwdOut = 1u << (16 + 13);

struct WarmEntry {
  std::int32_t logid = 0;
  std::uint32_t lsn[2] = {0, 0};
  std::vector<unsigned char> key;
  std::vector<unsigned char> data;
  int inner = -1;
  bool done = false;
  std::unique_ptr<WarmEntry> next;
};

struct WarmTable {
  bool initialised = false;
  std::array<std::unique_ptr<WarmEntry>, TXWARM_BUCKETS> buckets;
};

WarmTable &table() {
  static WarmTable t;
  return t;
}

int bucket_of(std::int32_t logid) {
  const long long id = logid < 0 ? -static_cast<long long>(logid) : logid;
  return static_cast<int>(id % TXWARM_BUCKETS);
}

WarmEntry *find_entry(std::int32_t logid) {
  for (WarmEntry *e = table().buckets[static_cast<std::size_t>(bucket_of(logid))].get(); e != nullptr;
       e = e->next.get())
    if (e->logid == logid) return e;
  return nullptr;
}

// a is newer than b when its log number is higher, or equal with a higher
// offset.
bool lsn_newer(const std::uint32_t a[2], const std::uint32_t b[2]) {
  if (a[0] != b[0]) return a[0] > b[0];
  return static_cast<std::int32_t>(a[1]) > static_cast<std::int32_t>(b[1]);
}

// Inner codes 10 and 11: overflow blocks were unlinked from a group's chain
// and freed. The record lists the block the chain starts at, then the
// blocks (the first of them is where the chain is cut). The chain from its
// start loses the link to the first listed block; every listed block goes
// to the free chain, in list order ahead of the old head.
int redo_block_unlinked(fdesc *fd, const unsigned char *rec, int len) {
  if (len < 40) return -1;
  const std::int64_t old_head = static_cast<std::int64_t>(load_le64(rec + 8));
  const bool starts_over = load_le32(rec + 16) != 0;
  const std::int64_t listed_count = load_le32(rec + 20);
  // The start and at least one block, whatever the count says.
  const std::int64_t n = std::max<std::int64_t>(listed_count, 2);
  if (24 + 8 * n > len) return -1;
  const std::int64_t start = static_cast<std::int64_t>(load_le64(rec + 24));
  std::vector<std::int64_t> freed;
  for (std::int64_t i = 1; i < n; ++i) {
    const auto block = static_cast<std::int64_t>(load_le64(rec + 24 + 8 * i));
    if (block <= 0) return -1;
    freed.push_back(block);
  }
  const int w = link_width(fd);
  const std::int64_t head_off = field5_offset(fd);
  MF *over = block_file(fd);
  MF *mf = starts_over ? over : &fd->fd_mf;
  std::int64_t cur = start;
  const int hsize = 2 * w + 4;
  for (int guard = 0; cur > 0 && guard < 1000000; ++guard) {
    unsigned char h[24] = {};
    if (!pread_all(mf, cur, h, hsize)) return -1;
    const std::int64_t fwd = load_le_word(h, w);
    const bool leaves = (load_le32(h + 2 * w) & kFlagFwdOut) != 0;
    if (fwd == freed.front()) {
      if (!write_word(mf, cur, w, 0)) return -1;
      break;
    }
    if (leaves) mf = over;
    cur = fwd;
  }
  std::int64_t next = old_head;
  for (auto it = freed.rbegin(); it != freed.rend(); ++it) {
    if (!write_free_block(fd, over, *it, next)) return -1;
    next = *it;
  }
  return write_word(over, head_off, w, next) ? 0 : -1;
}

bool listed(const unsigned char *rec, std::int64_t n, std::int64_t block) {
  for (std::int64_t i = 0; i < n; ++i)
    if (static_cast<std::int64_t>(load_le64(rec + 24 + 8 * i)) == block) return true;
  return false;
}

// Inner codes 8 and 9 of a hashed or dynamic file: the record of the key
// (its data in the listed overflow blocks) is freed, and the listed blocks
// go back to the free chain in list order ahead of the old head.
int redo_chain_freed(fdesc *fd, const unsigned char *rec, int len, int keylen, const unsigned char *key) {
  if (len < 24) return -1;
  const std::int64_t old_head = static_cast<std::int64_t>(load_le64(rec + 8));
  const std::int64_t n = load_le32(rec + 20);
  if (n < 0 || 24 + 8 * n > len) return -1;
  const std::int64_t head_off = field5_offset(fd);
  if (keylen > 0 && key != nullptr) {
    DBhashfn fn = storage::update_hash_routine(fd);
    if (fn == nullptr) return -1;
    const std::uint64_t h = fn(keylen, key);
    const std::int64_t group =
        fd->fd_type == 30 ? T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32))
                          : DBhash(fd, h);
    storage::point_block_buffer(fd);
    ovf30 = 0;
    if (DBrblok(fd, group) != 0) return -1;
    int notfound = 0;
    unsigned char *item = DBsrchgrp(fd, keylen, key, 0, &notfound);
    if (item == DB_GROUP_BROKEN) return -1;
    // Only the item whose data the listed blocks hold is freed: an item of
    // the key without them is the record as it stands (the old version
    // when the change was cut off before its item was placed) and stays.
    std::uint32_t first[2] = {0, 0};
    const bool owns = item != nullptr && get_flag(fd, item, DBF_LARGE, nullptr) == 1 &&
                      listed(rec, n, get_dbitemval(fd, item, 3, first));
    if (owns) {
      (void)set_flag(fd, item, DBF_LARGE, 0);
      if (DBfreeitem(fd, item, 0) != 0) return -1;
    }
  }
  MF *over = block_file(fd);
  std::int64_t next = old_head;
  for (std::int64_t i = n - 1; i >= 0; --i) {
    const auto block = static_cast<std::int64_t>(load_le64(rec + 24 + 8 * i));
    if (block <= 0 || !write_free_block(fd, over, block, next)) return -1;
    next = block;
  }
  if (n == 0) return 0;
  return write_word(over, head_off, link_width(fd), next) ? 0 : -1;
}

int redo_block_change(fdesc *fd, int inner, const unsigned char *rec, int len, int keylen,
                      const unsigned char *key) {
  switch (inner) {
  case TXW_CHAIN_FREED:
  case TXW_CHAIN_TAKEN:
    if (fd->fd_type != 25) return redo_chain_freed(fd, rec, len, keylen, key);
    return redo_btree_chain_freed(fd, rec, len, keylen, key);
  case TXW_BLOCK_TAKEN:
  case TXW_BLOCK_FREED:
    if (fd->fd_type != 25) return redo_block_unlinked(fd, rec, len);
    break;
  case TXW_GROUP_SPLIT:
    if (fd->fd_type == 30) return redo_group_split(fd, rec, len);
    break;
  case TXW_GROUP_MERGE:
    if (fd->fd_type == 30) return redo_group_merge(fd, rec, len);
    break;
  case TXW_PARENT_REPLACED:
    if (fd->fd_type == 25) return redo_parent_replaced(fd, rec, len);
    break;
  case TXW_ENTRIES_SHARED:
    if (fd->fd_type == 25) return redo_entries_shared(fd, rec, len);
    break;
  case TXW_LEAF_RELEASED:
    if (fd->fd_type == 25) return redo_leaf_released(fd, rec, len);
    break;
  case TXW_NODE_SPLIT:
    if (fd->fd_type == 25) return redo_node_split(fd, rec, len);
    break;
  case TXW_ROOT_SPLIT:
    if (fd->fd_type == 25) return redo_root_split(fd, rec, len);
    break;
  default:
    break;
  }
  // A block change whose replay this build does not hold: the file is left
  // unstamped, so the record stays due.
  std::fprintf(stdout, "WarmStart recovery of opcode %d is not available for %s.\n", inner,
               fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "");
  return -1;
}

void run_entry(WarmEntry &e, int flags, TXwarm_resolver resolver) {
  const bool struct_only = e.logid >= LG_STRUCT_ONLY_FIRST && e.logid <= LG_STRUCT_ONLY_LAST;
  const bool file_op = e.inner >= 19 && e.inner <= 68;
  auto redo_with = [&](int pass) {
    auto *fd = static_cast<fdesc *>(resolver != nullptr ? resolver(e.logid, pass) : nullptr);
    if (fd != nullptr)
      (void)TXwarm_redo(fd, static_cast<int>(e.key.size()), e.key.data(), static_cast<int>(e.data.size()),
                        e.data.data(), e.lsn);
    e.done = true;
  };
  if ((flags & TXWARM_PASS_STRUCT_ONLY) != 0 && struct_only && !e.done) redo_with(TXWARM_PASS_STRUCT_ONLY);
  if ((flags & TXWARM_PASS_FILE_OPS) != 0 && file_op && !e.done) {
    auto *path =
        static_cast<const char *>(resolver != nullptr ? resolver(e.logid, TXWARM_PASS_FILE_OPS) : nullptr);
    if (path != nullptr)
      e.done = TXwarm_file_op(path, static_cast<int>(e.key.size()), e.key.data(),
                              static_cast<int>(e.data.size()), e.data.data()) == 0;
  }
  if ((flags & TXWARM_PASS_OTHERS) != 0 && !struct_only && !file_op && e.inner >= 0 && !e.done)
    redo_with(TXWARM_PASS_OTHERS);
}

} // namespace

std::vector<std::string> &warm_replays() {
  static std::vector<std::string> records;
  return records;
}

} // namespace velmora::locking

using namespace velmora;
using namespace velmora::locking;

// The file layer's crash-test stops hand the record built so far here: it
// is kept for inspection and offered to recovery as a replay at the file's
// own LSN, which replays only a record registered for that LSN.
int TXwarm(fdesc *fd, STR record) {
  warm_replays().emplace_back(reinterpret_cast<const char *>(record.data),
                              static_cast<std::size_t>(record.length < 0 ? 0 : record.length));
  std::uint32_t position[5] = {0, 0, 0, 0, 0};
  (void)DBread_lsn(fd, position + 3);
  const int inner = record.length >= 4 ? static_cast<int>(load_le32(record.data)) : -1;
  int registered = 0;
  return TXwarm(fd, 0, nullptr, record.length, record.data, position, 0, inner, &registered);
}

extern "C" {

KQ_EXPORT int TXwarm(fdesc *fd, int keylen, unsigned char *key, int datalen, unsigned char *data,
                     const uint32_t *position, int mode, int inner, int *registered) {
  if (DBtest != 0) std::fprintf(stdout, "TXwarm() invoked for DBtest = %d\n", DBtest);
  WarmTable &t = table();
  if (!t.initialised) {
    for (auto &b : t.buckets)
      b.reset();
    t.initialised = true;
  }
  const std::uint32_t lsn[2] = {position[3], position[4]};
  if (mode == TXWARM_REGISTER) {
    if (TXwarm_register(fd, lsn, keylen, key, datalen, data, inner) == 1 && registered != nullptr)
      *registered = 1;
    return 0;
  }
  std::uint32_t known[2] = {0, 0};
  if (TXwarm_lookup(fd, known) == 0) return 0;
  if (known[0] != lsn[0] || known[1] != lsn[1]) return 0;
  return TXwarm_redo(fd, keylen, key, datalen, data, lsn);
}

KQ_EXPORT void initWarmLog(void) {}

KQ_EXPORT void handleHashTable(int flags, TXwarm_resolver resolver) {
  WarmTable &t = table();
  if (!t.initialised) return;
  for (auto &head : t.buckets)
    for (WarmEntry *e = head.get(); e != nullptr; e = e->next.get())
      run_entry(*e, flags, resolver);
}

int TXwarm_lookup(fdesc *fd, uint32_t lsn[2]) {
  const WarmEntry *e = find_entry(fd->fd_logid);
  if (e == nullptr || e->done) return 0;
  lsn[0] = e->lsn[0];
  lsn[1] = e->lsn[1];
  return 1;
}

int TXwarm_register(fdesc *fd, const uint32_t lsn[2], int keylen, const unsigned char *key, int datalen,
                    const unsigned char *data, int inner) {
  WarmEntry *e = find_entry(fd->fd_logid);
  if (e == nullptr) {
    auto fresh = std::make_unique<WarmEntry>();
    fresh->logid = fd->fd_logid;
    auto &head = table().buckets[static_cast<std::size_t>(bucket_of(fd->fd_logid))];
    fresh->next = std::move(head);
    head = std::move(fresh);
    e = head.get();
  }
  // A record newer than the one already replayed makes the entry due again:
  // the done mark belongs to the record it was set for.
  if (e->done && lsn_newer(lsn, e->lsn)) e->done = false;
  e->key.clear();
  e->data.clear();
  e->lsn[0] = lsn[0];
  e->lsn[1] = lsn[1];
  if (inner >= TXW_NEVER_REPLAYED) {
    e->inner = -1;
    return 0;
  }
  if (keylen > 0 && key != nullptr) e->key.assign(key, key + keylen);
  if (datalen > 0 && data != nullptr) e->data.assign(data, data + datalen);
  e->inner = inner;
  return 1;
}

int TXwarm_redo(fdesc *fd, int keylen, unsigned char *key, int datalen, unsigned char *data,
                const uint32_t lsn[2]) {
  if (MFcheck_keep(&fd->fd_mf) != 0 ||
      (fd->fd_type == 30 && fd->fd_over != nullptr && MFcheck(fd->fd_over) != 0)) {
    mwarning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
    return -1;
  }
  std::uint32_t file[2] = {0, 0};
  (void)DBread_lsn(fd, file);
  if (!lsn_newer(lsn, file)) return 0;
  const int inner = datalen >= 4 && data != nullptr ? static_cast<int>(load_le32(data)) : -1;
  std::fprintf(stdout, "\nTrying WarmStart recovery of file:%s opcode=%d lsn<%d,%d> vs file<%d,%d>.\n",
               fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "", inner, static_cast<int>(lsn[0]),
               static_cast<int>(lsn[1]), static_cast<int>(file[0]), static_cast<int>(file[1]));
  int result = 0;
  const bool block_change = inner >= 8 && inner <= 18;
  if (block_change) result = redo_block_change(fd, inner, data, datalen, keylen, key);
  if (!block_change || result == 0) {
    LG_last_lsn[0] = lsn[0];
    LG_last_lsn[1] = lsn[1];
    DBwrite_lsn(fd);
  }
  std::fprintf(stdout, "Done with code=%d.\n", result);
  std::fflush(stdout);
  return result;
}

int TXwarm_repair(fdesc *fd, int keylen, unsigned char *key, int datalen, unsigned char *data,
                  const uint32_t *lsn) {
  const int inner = datalen >= 4 && data != nullptr ? static_cast<int>(load_le32(data)) : -1;
  if (inner < 8 || inner > 18) return -1;
  if (redo_block_change(fd, inner, data, datalen, keylen, key) != 0) return -1;
  if (lsn == nullptr) return 0;
  std::uint32_t file[2] = {0, 0};
  (void)DBread_lsn(fd, file);
  if (!lsn_newer(lsn, file)) return 0;
  LG_last_lsn[0] = lsn[0];
  LG_last_lsn[1] = lsn[1];
  DBwrite_lsn(fd);
  return 0;
}

int TXwarm_set_link(int kind, fdesc *fd, int64_t node, int64_t value) {
  const int w = link_width(fd);
  const std::int64_t at = node + (kind == 1 ? w : 2 * w);
  MF *mf = block_file(fd);
  if (!cover_block(fd, mf, node)) return -1;
  return write_word(mf, at, w, value) ? 0 : -1;
}

int TXwarm_free_node(fdesc *fd, int64_t node, int64_t next) {
  const int w = link_width(fd);
  unsigned char h[16] = {};
  store_le16(h, static_cast<std::uint16_t>(kFreeNodeKind));
  store_le_word(h + w, w, next);
  MF *mf = block_file(fd);
  if (!cover_block(fd, mf, node)) return -1;
  return pwrite_all(mf, node, h, 2 * w) ? 0 : -1;
}
}
