// Warm-start recovery: the per-process file table of registered
// structure-change records, the LSN test that decides whether a file still
// lacks a change, the dispatch of a block change to the file layer's redo
// table (include/velmora/block_redo.h) and the stamp of the file's LSN
// afterwards.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "velmora/block_redo.h"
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

namespace velmora::locking {
namespace {

// One entry per log id: registering again overwrites the key, data and LSN, so just the latest
// record of a file can be replayed. Each entry owns the rest of its bucket's chain through next.
struct WarmEntry {
  std::int32_t logid = 0;
  std::uint32_t lsn[2] = {0, 0};
  std::vector<unsigned char> key;
  std::vector<unsigned char> data;
  // -1 keeps the entry out of the file-operation and others passes; the struct-only pass goes by
  // log id and does not look at it.
  int inner = -1;
  // Once set, TXwarm_lookup no longer reports the entry and run_entry skips it in all three
  // passes.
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

// Widened before negating, because the lowest 32-bit id has no positive counterpart. Ids 7 and -7
// share a bucket; find_entry tells them apart by the full id.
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

// Struct-only is decided by log id and file operation by opcode, so an entry with opcode 20 can be
// both. When flags ask for several passes, the done mark left by an earlier one stops the next.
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
    // In this pass the resolver's untyped result is read as a path, while redo_with reads it as an
    // open descriptor; the pass argument tells the resolver which to return.
    auto *path =
        static_cast<const char *>(resolver != nullptr ? resolver(e.logid, TXWARM_PASS_FILE_OPS) : nullptr);
    // A null path or a nonzero result leaves the entry due for a later call.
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
  // TXwarm reads just words 3 and 4 of the position, the LSN pair; the first three stay zero.
  std::uint32_t position[5] = {0, 0, 0, 0, 0};
  (void)DBread_lsn(fd, position + 3);
  // The opcode is the record's first four bytes, little-endian: 0A 00 00 00 gives 10. A shorter
  // record gives -1.
  const int inner = record.length >= 4 ? static_cast<int>(load_le32(record.data)) : -1;
  int registered = 0;
  return TXwarm(fd, 0, nullptr, record.length, record.data, position, 0, inner, &registered);
}

extern "C" {

KQ_EXPORT int TXwarm(fdesc *fd, int keylen, unsigned char *key, int datalen, unsigned char *data,
                     const uint32_t *position, int mode, int inner, int *registered) {
  if (DBtest != 0) std::fprintf(stdout, "TXwarm() invoked for DBtest = %d\n", DBtest);
  WarmTable &t = table();
  // handleHashTable does nothing until this flag is set, and TXwarm alone sets it.
  if (!t.initialised) {
    for (auto &b : t.buckets)
      b.reset();
    t.initialised = true;
  }
  const std::uint32_t lsn[2] = {position[3], position[4]};
  if (mode == TXWARM_REGISTER) {
    // The flag is written only on success, so the caller must clear it beforehand; the return
    // value is 0 either way.
    if (TXwarm_register(fd, lsn, keylen, key, datalen, data, inner) == 1 && registered != nullptr)
      *registered = 1;
    return 0;
  }
  std::uint32_t known[2] = {0, 0};
  if (TXwarm_lookup(fd, known) == 0) return 0;
  // Both words must equal the registered LSN; any other record is passed over with 0, as is a file
  // with no entry or a finished one.
  if (known[0] != lsn[0] || known[1] != lsn[1]) return 0;
  return TXwarm_redo(fd, keylen, key, datalen, data, lsn);
}

KQ_EXPORT void initWarmLog(void) {}

// Entries stay in the table after a run, so the passes may be spread over several calls with
// different flags.
KQ_EXPORT void handleHashTable(int flags, TXwarm_resolver resolver) {
  WarmTable &t = table();
  if (!t.initialised) return;
  for (auto &head : t.buckets)
    for (WarmEntry *e = head.get(); e != nullptr; e = e->next.get())
      run_entry(*e, flags, resolver);
}

// Fills lsn only when it returns 1; otherwise the caller's words are untouched.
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
    // The old chain must move into next before head is replaced, or the assignment would destroy
    // it.
    fresh->next = std::move(head);
    head = std::move(fresh);
    e = head.get();
  }
  // A record newer than the one already replayed makes the entry due again:
  // the done mark belongs to the record it was set for.
  if (e->done && storage::lsn_newer(lsn, e->lsn)) e->done = false;
  e->key.clear();
  e->data.clear();
  // Overwritten only after the done test above, which needs the previous record's LSN to compare
  // with.
  e->lsn[0] = lsn[0];
  e->lsn[1] = lsn[1];
  // Such a record still replaces the earlier one: its LSN is kept, the key and data stay empty,
  // and 0 tells TXwarm not to report a registration.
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
  // A type 30 file with fd_over set needs both handles ready before anything is read or changed.
  if (MFcheck_keep(&fd->fd_mf) != 0 ||
      (fd->fd_type == 30 && fd->fd_over != nullptr && MFcheck(fd->fd_over) != 0)) {
    mwarning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
    return -1;
  }
  std::uint32_t file[2] = {0, 0};
  (void)DBread_lsn(fd, file);
  // Unless the record is newer than the file, the change counts as present and is not applied
  // again.
  if (!storage::lsn_newer(lsn, file)) return 0;
  const int inner = datalen >= 4 && data != nullptr ? static_cast<int>(load_le32(data)) : -1;
  std::fprintf(stdout, "\nTrying WarmStart recovery of file:%s opcode=%d lsn<%d,%d> vs file<%d,%d>.\n",
               fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "", inner, static_cast<int>(lsn[0]),
               static_cast<int>(lsn[1]), static_cast<int>(file[0]), static_cast<int>(file[1]));
  int result = 0;
  const bool block_change = inner >= 8 && inner <= 18;
  if (block_change) result = storage::redo_block_change(fd, inner, data, datalen, keylen, key);
  // A failed block change leaves the file's LSN alone, so the file still counts as lacking it.
  // Opcode 10 is stamped only if its redo returns 0; opcode 25 changes no block here and is
  // stamped directly.
  if (!block_change || result == 0) {
    LG_last_lsn[0] = lsn[0];
    LG_last_lsn[1] = lsn[1];
    DBwrite_lsn(fd);
  }
  std::fprintf(stdout, "Done with code=%d.\n", result);
  std::fflush(stdout);
  return result;
}

}
