// Records of one group written under one latch (velmora/dbwrite_group.h).
//
// The steps are the hashed writer's (record_write.cpp) for records that
// fit their group's first block: the group's write latch, its block read
// into its kept place, then for each record the group search, the item
// found (reused when large enough) or room allocated in the block, and the
// record laid in; the block is written once, before the latch goes. The
// search reads any further block of the group into a buffer of its own, so
// the first block with the records laid in stays as it is; a record that
// would need more than that block is left to the one-record writer, after
// the block is written and the latch given back.
#include <cstring>
#include <vector>

#include "group_cache.h"
#include "read_steps.h"
#include "record_fill.h"
#include "storage_internal.h"
#include "update_common.h"
#include "velmora/check.h"
#include "velmora/dbblock.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbsearch.h"
#include "velmora/dbwrite.h"
#include "velmora/dbwrite_group.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/nlstext.h"
#include "velmora/sqlinfo.h"

extern "C" {
extern STR DBcurkey;
}

namespace velmora::storage {
namespace {

// The record-lock probe's answer (DBrecord_probe): the file's lock in
// the high half (its mode, and kMine when this process holds it), the
// record's in the low half. Only this process holds locks on the record
// when the file is not locked or locked exclusively by this process, and
// the record not locked or update-locked by this process.
constexpr std::uint32_t kMine = 0x10000u;
constexpr std::uint32_t kOwnUpdateLock = 0x2001u;
bool only_own_locks(std::int32_t probed) {
  const auto answer = static_cast<std::uint32_t>(probed);
  const std::uint32_t file = answer & 0xFFFF0000u;
  const std::uint32_t record = answer & 0xFFFFu;
  return (file == 0 || file == (LK_FX | kMine)) && (record == 0 || record == kOwnUpdateLock);
}

// Lays an ordinary record into the item (of length itemlen) in the block:
// false, with nothing changed, when it does not fit.
bool lay_record(const fdesc *fd, unsigned char *item, std::int64_t itemlen, STR id, STR rec) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const int revision = static_cast<int>(fd->fd_magic & 0xFFFF);
  const std::int64_t cap = itemlen - l.small_key - id.length - 1;
  if (rec.length > cap) return false;
  set_item_flags(item, l, laid_item_flags(fd, item_flags(item, l), revision));
  unsigned char *data = item + l.small_key;
  std::memcpy(data, id.data, static_cast<std::size_t>(id.length));
  data[id.length] = 0xFF;
  unsigned char *p = data + id.length + 1;
  if (rec.length > 0) std::memcpy(p, rec.data, static_cast<std::size_t>(rec.length));
  pad_item_tail(item, l, p + rec.length, cap - rec.length, revision);
  return true;
}

} // namespace

bool group_writes_fit(const fdesc *fd) {
  fdesc *f = const_cast<fdesc *>(fd);
  return fd->fd_type >= FT_HASHED_FIRST && fd->fd_type <= FT_HASHED_LAST && !fd->fd_mf.mf_remote &&
         !remote_file(f) && (fd->fd_layout == 1 || fd->fd_layout == 3 || fd->fd_layout == 5) &&
         fd->fd_indexes == nullptr && !(NLSon && fd->fd_mapout != nullptr) && !replicated(fd) &&
         !doing_resize && fd->fd_grpsize > 0 && update_hash_routine(f) != nullptr;
}

std::int64_t write_group_of(fdesc *fd, STR id) {
  const DBhashfn fn = update_hash_routine(fd);
  return fn == nullptr ? -1 : DBhash(fd, fn(id.length, id.data));
}

int write_group_records(fdesc *fd, std::span<const GroupRecord> records, std::size_t *done) {
  *done = 0;
  if (records.empty() || !group_writes_fit(fd)) return 0;
  if (!AK_update) DBsuspend();
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t G = fd->fd_grpsize;
  DBload_delta = 0;
  UpdateSignals cs;
  DBcurkey = records.front().id;
  // Another process's lock on the first record is waited for by the
  // one-record writer.
  GroupLatch latch;
  if (latch_for_update(fd, records.front().id, DBcurkey, true, 0, cs, latch) != LatchResult::Held) return 0;
  const std::int64_t group = latch.group;
  OperationEnd operation_end;
  HandleWords handle_words(&fd->fd_mf, nullptr);

  GroupCursor cur;
  cur.block = BlockCursor::for_record(fd);
  RewriteInPlace rewrite(fd, group, cur.block);
  if (rewrite.rc != 0) {
    *done = 1;
    return DBR_BLOCK;
  }
  // A group copied into a resized file is followed by the one-record writer.
  if (get_flag(fd, cur.block.buf, DBF_RESIZED, nullptr) == 1) return 0;
  unsigned char *const first = cur.block.buf;
  // The cursor back on the group's first block, where the records are laid.
  auto on_first_block = [&] {
    cur.block.buf = first;
    cur.block.lastblk = group;
    cur.block.ovf30 = 0;
  };
  std::vector<unsigned char> further(static_cast<std::size_t>(G));
  std::size_t laid = 0;
  // A record the writer failed on: the records before it are still written.
  bool failed = false;
  for (const GroupRecord &r : records) {
    if (write_group_of(fd, r.id) != group) break;
    // The latch request checked the first record's locks; a later one is
    // written here only when no other process can hold a lock on it or the
    // file, as the latch would be granted.
    if (laid > 0) {
      std::int32_t owner = 0;
      if (!only_own_locks(DBrecord_probe(fd, r.id, group, &owner))) break;
    }
    const std::int64_t place = round_up(static_cast<std::int64_t>(r.id.length) + r.record.length + 1, l.word);
    if (place > G - l.header) break;
    on_first_block();
    cur.further = further.data();
    int notfound = 1;
    unsigned char *item = search_group(fd, r.id.length, r.id.data, place, &notfound, cur);
    if (item == DB_GROUP_BROKEN) {
      failed = true;
      break;
    }
    // The search went on into the group's further blocks.
    if (cur.block.buf != first || cur.block.lastblk != group) {
      on_first_block();
      if (item != nullptr || cur.svsptr < group || cur.svsptr >= group + G || cur.svs30 != 0) break;
    }
    std::int64_t itemlen = 0;
    if (item != nullptr) {
      itemlen = item_word2(item, l) ^ cur.blink;
      if (l.header + place > itemlen || (item_flags(item, l) & flag_bit(DBF_LARGE))) break;
    } else {
      // Room from a free item of the first block, which the allocation
      // takes without a transfer.
      if (cur.svsptr < group || cur.svsptr >= group + G || cur.svs30 != 0) break;
      item = alloc_item(fd, place, cur);
      if (item == nullptr) {
        failed = true;
        break;
      }
      VELMORA_ASSERT(cur.block.buf == first && cur.block.lastblk == group,
                     "the room is in the group's first block");
      itemlen = item_word2(item, l) ^ cur.blink;
    }
    VELMORA_ASSERT(latch.held(), "the group's write latch is held while its items are filled");
    if (!lay_record(fd, item, itemlen, r.id, r.record)) {
      failed = true;
      break;
    }
    DBcurkey = r.id;
    ++laid;
  }
  int result = 0;
  if (laid > 0) {
    on_first_block();
    if (wblok(fd, group, cur.block) != 0) result = DBR_BLOCK;
    rewrite.finish(result == 0);
    // The header's mark that the file was updated since its SQL stamp.
    if (fd->fd_sqltime != 0 && !(fd->fd_sqlflags & FHS_UPDATED)) {
      fd->fd_sqlflags |= FHS_UPDATED;
      write_header_field(fd, FH_SQLFLAGS, fd->fd_sqlflags);
    }
    if (result == 0) append_update_log(fd);
  }
  latch.release();
  if (result != 0 || failed) {
    *done = laid + (failed ? 1 : 0);
    if (*done == 0) *done = 1;
    return DBR_BLOCK;
  }
  *done = laid;
  return 0;
}

} // namespace velmora::storage
