// Record write. Read top-down: DBwrite applies the layers every write
// passes (guards, the hand-over of remote files, the part of a partitioned
// file, the pre-update check, the SQL stage, encryption, the referential
// check, the transaction cache) and keeps the lock chain, statistics and
// log after the typed writer; the typed write (DBwrite_type, and laid into
// DBwrite) maps ID and record to the file's character map, keeps the
// replication record's copies and chooses the typed writer; DBwrite_hashed
// writes a hashed or dynamic file: group latch, group search, room for the
// item, fill_item, then the header mark, index update, replication record,
// latch release and the split/merge decision. DBwrite_pads and DBsuspend
// close the file.
//
// The steps these call live in four places: read_steps.h (record_prepare.cpp:
// the remote test, part choice, the ID and record in stored form),
// update_check.h (the pre-update check, DBpreupd's body, laid in here),
// update_common.h (update_common.cpp: the latch guards and the latch
// request, header words and the split/merge decision shared with the
// delete) and dbsearch.h/overflow.h
// (group_search.cpp, item_alloc.cpp, group_items.cpp, overflow_alloc.cpp:
// the search, the allocation and the overflow buffers).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "group_cache.h"
#include "read_steps.h"
#include "record_change.h"
#include "record_fill.h"
#include "storage_internal.h"
#include "update_check.h"
#include "update_common.h"
#include "velmora/check.h"
#include "velmora/conv.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbsearch.h"
#include "velmora/dbwrite.h"
#include "velmora/encryption.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/overflow.h"
#include "velmora/remote_files.h"
#include "velmora/sqlinfo.h"
#include "velmora/trans.h"

extern "C" {
extern unsigned char *DBshmseg;
KQ_EXPORT int DBchanged = 0;
KQ_EXPORT STR DBcurkey = {0, nullptr};
KQ_EXPORT int DBqdr_pending = 0;
KQ_EXPORT STR DBqdr_key = {0, nullptr};
KQ_EXPORT STR DBqdr_data = {0, nullptr};
KQ_EXPORT int DBBFLG = 3;
}

namespace velmora::storage {

// Set by a typed writer or deleter that ended locked out after DBwrite or
// DBdelete would count it: they then leave the count out.
thread_local bool g_take_back_count = false;

namespace {

// Where a record goes: the item found or allocated, and its length (taken
// while the search's backward link still belongs to it).
struct ItemCursor {
  unsigned char *item;
  std::int64_t length;
};

STR copy_str(STR s) {
  STR c{s.length, nullptr};
  if (s.length > 0) {
    c.data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(s.length)));
    std::memcpy(c.data, s.data, static_cast<std::size_t>(s.length));
  }
  return c;
}

// Whether the main segment holds updates back (DBsuspend waits then).
bool updates_suspended() {
  return DBshmseg != nullptr && velmora::ms_word(DBshmseg, MS_UPDATES_SUSPENDED) != 0;
}

bool sql_stage(fdesc *fd, STR id, STR rec, int flags, int *status, int *result);
int fill_item(fdesc *fd, const ItemLayout &l, const ItemCursor &at, STR id, STR rec, bool big, GroupCursor &cur);

// The typed write of a file with an NLS map: the ID and the record in the
// map's stored form (the copies freed when the write ends).
__attribute__((noinline)) int write_mapped(fdesc *fd, STR id, STR rec, STR old, int flags, int *status) {
  struct Mapped {
    STR mid{0, nullptr}, mrec{0, nullptr};
    ~Mapped() {
      if (mid.data != nullptr) KQfree(mid.data);
      if (mrec.data != nullptr) KQfree(mrec.data);
    }
  } c;
  int err = 0;
  c.mid = NLSSTRmap(id.length, id.data, fd->fd_mapout, &err, 1);
  if (err != 0) {
    velmora::observers::row_integrity().release_locks();
    return DBR_MAP_ID;
  }
  id = c.mid;
  // A compiled I-descriptor's object code is stored as it is.
  const int head = nls_mapped_length(rec);
  err = 0;
  c.mrec = NLSSTRmap(head, rec.data, fd->fd_mapout, &err, 1);
  if (err != 0 && velmora::config_word(KQC_NLSWRITEELSE) != 0) {
    velmora::observers::row_integrity().release_locks();
    return DBR_MAP_REC;
  }
  if (head < rec.length) {
    const int tail = rec.length - head;
    STR joined{c.mrec.length + tail,
               static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(c.mrec.length + tail)))};
    if (c.mrec.length > 0) std::memcpy(joined.data, c.mrec.data, static_cast<std::size_t>(c.mrec.length));
    std::memcpy(joined.data + c.mrec.length, rec.data + head, static_cast<std::size_t>(tail));
    KQfree(c.mrec.data);
    c.mrec = joined;
  }
  rec = c.mrec;
  if (fd->fd_type == FT_BTREE) return DBwrite_t25(fd, id, rec, old, flags, status);
  return DBwrite_hashed(fd, id, rec, old, flags, status, nullptr);
}

// The typed write of the ID and record as the file stores them.
__attribute__((always_inline)) inline int write_as_stored(fdesc *fd, STR id, STR rec, STR old, int flags,
                                                           int *status) {
  const bool dir = fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
  if (NLSon && !dir && fd->fd_mapout != nullptr) return write_mapped(fd, id, rec, old, flags, status);
  if (dir) return DBwrite_dir(fd, id, rec, flags, status);
  if (fd->fd_type == FT_BTREE) return DBwrite_t25(fd, id, rec, old, flags, status);
  return DBwrite_hashed(fd, id, rec, old, flags, status, nullptr);
}

// The typed write of a replicated file: the replication record's copies of
// the ID and the record, which the typed writer hands over with the change,
// go when the write ends.
__attribute__((noinline)) int write_replicated(fdesc *fd, STR id, STR rec, STR old, int flags, int *status) {
  DBqdr_pending = 1;
  DBqdr_key = copy_str(id);
  DBqdr_data = copy_str(rec);
  struct ReplicationCopy {
    ~ReplicationCopy() {
      if (DBqdr_pending) {
        KQfree(DBqdr_key.data);
        KQfree(DBqdr_data.data);
      }
      DBqdr_key = DBqdr_data = STR{0, nullptr};
      DBqdr_pending = 0;
    }
  } copy;
  return write_as_stored(fd, id, rec, old, flags, status);
}

// The typed write: ID and record mapped to the file's character map, then
// the writer of the file's type. DBwrite's body and DBwrite_type share it.
__attribute__((always_inline)) inline int write_typed(fdesc *fd, STR id, STR rec, STR old, int flags,
                                                       int *status) {
  if (!AK_update && updates_suspended()) DBsuspend();
  DBqdr_pending = 0;
  DBcurkey = id;
  if (replicated(fd) && replication_state() != 2) return write_replicated(fd, id, rec, old, flags, status);
  return write_as_stored(fd, id, rec, old, flags, status);
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT VELMORA_HOT int DBwrite(fdesc *fd, STR id, STR rec, int flags, int *status) {
  DBcurop = 2;
  trans_flush_pending = 1; // translations cached before this change may be stale
  if (fd->fd_encsys && !velmora::observers::allowed(velmora::observers::encryption().write_allowed)) {
    warning(KQMSG_ENC_SYSTEM, "WRITE");
    return DBR_BLOCK;
  }
  if (remote_file(fd)) {
    if (TX_active != nullptr) fatal(KQMSG_REMOTE_WRITE_IN_TX);
    return velmora::remote::ops().netDBwrite(fd, id, rec, flags, status);
  }
  if (replicated(fd) && replication_state() == 0) {
    *status = DBS_REPL;
    fatal(KQMSG_REPL_NOT_READY);
  }
  *status = DBS_WRITING;
  if (fd->fd_type == FT_PARTITIONED) {
    // Choosing a part needs the partitioning algorithm's evaluation.
    std::int32_t whole = 0;
    if (!part_number(fd->fd_dfalg, id, &whole, rec)) return DBR_NOT_WHOLE;
    fdesc *part = part_descriptor(fd, whole);
    if (part == nullptr) return DBR_NO_PART;
    fd = part;
    if (remote_file(fd)) {
      if (TX_active != nullptr) fatal(KQMSG_REMOTE_WRITE_IN_TX);
      return velmora::remote::ops().netDBwrite(fd, id, rec, flags, status);
    }
  }
  const STR plain = rec;
  const int pre = check_operation(fd, id, DBP_WRITE);
  if (pre != 0) return pre;
  if (bad_record_id(id)) return DBR_REFUSED;
  int sql_result = 0;
  if (sql_stage(fd, id, rec, flags, status, &sql_result)) return sql_result;
  STR stored = rec;
  OwnedStr encrypted; // the stored form, when encryption made a copy
  if (fd->fd_encdesc != nullptr) {
    int copied = 0;
    if (velmora::observers::encryption().encrypt(fd, &stored, &copied) < 0) {
      *status = DBR_ENCRYPT;
      return DBR_ENCRYPT;
    }
    if (copied) encrypted.s = stored;
  }
  const velmora::observers::RowIntegrity &rows = velmora::observers::row_integrity();
  const int refer = rows.check_refer(fd, id, plain, -1, nullptr);
  if (refer != 0) {
    rows.release_locks();
    *status = DBS_REFERRED;
    return refer;
  }
  DBchanged = 1;
  if (TX_active != nullptr && velmora::observers::transaction_cache().write(fd, id, stored) != 0) return 0;
  const int nls = NLSon;
  if (fd->fd_encdesc != nullptr && fd->fd_encdesc->ed_field == -1) NLSon = 0;
  g_take_back_count = false;
  const bool logged = fd->fd_type != FT_DIRECTORY && fd->fd_type != FT_DIRECTORY_OS;
  UpdateLogRecord log(fd, logged ? LG_OP_WRITE : 0, id, stored);
  int result = write_typed(fd, id, stored, STR{0, nullptr}, flags, status);
  NLSon = nls;
  // A write that gives up the record's update lock also drops the record
  // from the process's lock chain, even when it failed; a write that found
  // the record locked by another process (2) held no lock to give up.
  if (!(flags & DBU_KEEPLOCK) && result != DBR_LOCKED) forget_update_lock(fd, id);
  if (!g_take_back_count) count_file_stat(fd, (flags & DBU_KEEPLOCK) ? kStatWriteKeep : kStatWrite);
  // Logged by the typed writer with the latch still held; here only when
  // it did not reach that point.
  if (result == 0 && logged && log.finish() != 0) result = DBR_LOG;
  rows.release_locks();
  DBcurop = 0;
  return result;
}

KQ_EXPORT VELMORA_HOT int DBwrite_type(fdesc *fd, STR id, STR rec, STR old, int flags, int *status) {
  return write_typed(fd, id, rec, old, flags, status);
}

KQ_EXPORT VELMORA_HOT int DBwrite_hashed(fdesc *fd, STR id, STR rec, STR old, int flags, int *status,
                                         fdesc *caller) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t G = fd->fd_grpsize;
  const int u = l.word;
  const bool dynamic = fd->fd_type == FT_DYNAMIC;
  // Every known header layout has the two header words the write may
  // update; only another layout is looked up, and that lookup fails.
  if (fd->fd_layout != 1 && fd->fd_layout != 3 && fd->fd_layout != 5) {
    int off = 0, size = 0, kind = 0;
    if (filehdr_get_offsize(fd, FH_SQLFLAGS, &off, &size, &kind) != 0) fatal(KQMSG_HEADER_FIELD, FH_SQLFLAGS);
    if (filehdr_get_offsize(fd, FH_FLAGS, &off, &size, &kind) != 0) fatal(KQMSG_HEADER_FIELD, FH_FLAGS);
  }
  DBload_delta = 0;
  UpdateSignals cs;
  CallerLatch caller_latch(caller);

  // The size to place: the whole record, or the head item of a record that
  // goes on into whole overflow buffers.
  const std::int64_t need = round_up(static_cast<std::int64_t>(id.length) + rec.length + 1, u);
  bool big = false;
  std::int64_t place = need;
  if (dynamic) {
    const std::int64_t L = get_t30info(fd, fd->fd_t30info, T30_LARGEREC, nullptr);
    if (need > L) {
      big = true;
      place = round_up(id.length + l.word + 5, u);
    }
  } else if (need > G - l.header) {
    big = true;
    const std::int64_t per = G - l.header;
    const std::int64_t n = (need + l.word + 3) / per;
    std::int64_t X = need + l.word + 4 - n * per;
    if (X < id.length + l.word + 5) X = id.length + l.word + 5;
    place = round_up(X, u);
  }
  if (big) count_file_stat(fd, kStatLargeWrite);

  // The group's write latch, waiting for other processes' locks.
  GroupLatch latch;
  const LatchResult lr = latch_for_update(fd, id, DBcurkey, (flags & DBU_NOWAIT) != 0, 1200, cs, latch);
  if (lr == LatchResult::Refused) return DBR_LOCKED;
  if (lr == LatchResult::Locked) {
    *status = 0;
    g_take_back_count = true;
    return DBR_LOCKED;
  }
  if (latch.own_lock) *status = 0;
  caller_latch.release();
  const std::int64_t group = latch.group;
  MF *over = dynamic && fd->fd_over != nullptr ? fd->fd_over : nullptr;
  OperationEnd operation_end;
  HandleWords handle_words(&fd->fd_mf, over);

  int result = 0;
  // The change of the group's blocks, published until they are whole.
  RecordChange change(fd);
  // The group's block, the search's state and the block each later step
  // stands on go along in one cursor.
  GroupCursor cur;
  cur.block = BlockCursor::for_record(fd);
  cur.change = change.carried();
  // The group's block is rewritten in its kept place where it can be.
  RewriteInPlace rewrite(fd, group, cur.block);
  if (rewrite.rc != 0) {
    result = 1;
  } else if (item_flags(cur.block.buf, l) & flag_bit(DBF_RESIZED)) {
    // The group was copied into a resized file: write there.
    rewrite.finish(false);
    latch.release();
    cs.leave();
    return follow_resize(fd, id, DBP_WRITE, [&](fdesc *var, fdesc *old_fd) {
      return DBwrite_hashed(var, id, rec, old, flags, status, old_fd);
    });
  } else {
    // Find the record's item: reuse it in place when it is large enough,
    // else free it and take room for a new one.
    int notfound = 1;
    unsigned char *item = search_group(fd, id.length, id.data, place, &notfound, cur);
    if (item == DB_GROUP_BROKEN) {
      result = 1;
    } else {
      OwnedStr before;
      const bool want_old =
          fd->fd_indexes != nullptr && !(fd->fd_idxflags & FHF_INDEX_OFF) && TX_active == nullptr;
      if (item != nullptr && want_old && old.length == 0) {
        if (copy_record(fd, item, cur, &before.s) != 0) fatal_error(KQMSG_BEFORE_IMAGE);
        old = before.s;
      }
      if (item != nullptr) {
        const std::int64_t len = item_word2(item, l) ^ cur.blink;
        const bool reuse = l.header + place <= len && !big && !(item_flags(item, l) & flag_bit(DBF_LARGE));
        if (!reuse) {
          if (free_item(fd, item, place, cur) != 0)
            item = nullptr;
          else
            item = alloc_item(fd, place, cur);
        }
      } else {
        item = alloc_item(fd, place, cur);
      }
      // Lay the record in and write the blocks.
      if (item == nullptr) {
        result = 1;
      } else {
        const ItemCursor at{item, item_word2(item, l) ^ cur.blink};
        VELMORA_ASSERT(latch.held(), "the group's write latch is held while its item is filled");
        result = fill_item(fd, l, at, id, rec, big, cur);
      }
      // The group is whole: the change stops being published and a large
      // record's old buffers go back; a change that failed is taken back.
      if (result == 0)
        change.commit();
      else
        change.take_back();
      // A whole fill's last step was the write of the block it ended in.
      rewrite.finish(result == 0);
      // The header's mark that the file was updated since its SQL stamp.
      if (fd->fd_sqltime != 0 && !(fd->fd_sqlflags & FHS_UPDATED)) {
        fd->fd_sqlflags |= FHS_UPDATED;
        write_header_field(fd, FH_SQLFLAGS, fd->fd_sqlflags);
      }
      // Secondary indexes, while the group is still latched.
      if (result == 0 && fd->fd_indexes != nullptr) {
        if (!(fd->fd_idxflags & FHF_INDEX_OFF)) {
          const STR key = DBcurkey;
          const int r = DBindex_update(fd, id, rec, old);
          DBcurkey = key;
          if (r == DBR_REFUSED || r == DBR_LOCKED) return r;
          // The index update may have had the handle closed behind it.
          if (MFcheck(&fd->fd_mf) != 0) {
            mwarning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
            result = DBR_REFUSED;
          }
        } else if (!(fd->fd_idxflags & FHF_INDEX_STALE)) {
          fd->fd_idxflags |= FHF_INDEX_STALE;
          write_header_field(fd, FH_FLAGS, fd->fd_idxflags);
        }
      }
    }
  }
  if (DBqdr_pending)
    velmora::observers::replication().log_write(
        fd->fd_replid, fd->fd_replid, static_cast<int>(replication_txno()), 4, DBqdr_key, DBqdr_data);
  if (result == 0) append_update_log(fd);
  // The write latch grants a request that meets this process's own update
  // lock without always reporting it, so a write that does not keep the
  // lock gives back any lock of this process on the record with the latch.
  if (!(flags & DBU_KEEPLOCK))
    latch.release_with_lock(DBcurkey);
  else
    latch.release();
  split_merge_trigger(fd, DBload_delta, 11, false);
  return result;
}

KQ_EXPORT VELMORA_HOT int DBwrite_pads(unsigned char *area, int length, int revision) {
  if (length <= 0) return 0;
  unsigned char *end = area + length;
  if (length < 128) {
    end[-1] = static_cast<unsigned char>(length);
  } else if (revision < 0x108) {
    end[-1] = static_cast<unsigned char>(0x80 | (length >> 8));
    end[-2] = static_cast<unsigned char>(length & 0xFF);
  } else {
    store_le32(end - 4, 0);
    store_le32(end - 8, static_cast<std::uint32_t>(length));
  }
  return 0;
}

KQ_EXPORT VELMORA_HOT void DBsuspend(void) {
  if (!updates_suspended()) return;
  UpdateSignals cs;
  cs.enter();
  while (updates_suspended()) {
    ::sleep(1);
    if (ntiflags != nullptr && (*ntiflags & 0x10000u)) Ikill();
  }
}
}

namespace velmora::storage {
namespace {

// Trigger flag masks of an SQL table: any row trigger, insert triggers and
// update triggers.
constexpr std::uint32_t kRowTriggers = 0x1B;
constexpr std::uint32_t kInsertTriggers = 0x09;
constexpr std::uint32_t kUpdateTriggers = 0x7012;

// Whether a write passes through the SQL stage: the table's (or a view's)
// information is there with its table definition decoded, and either the
// file has secondary indexes being kept or row triggers can run.
bool sql_stage_due(const fdesc *fd) {
  const sqlfinfo *info = fd->fd_sqlinfo != nullptr ? fd->fd_sqlinfo : fd->fd_sqlview;
  if (info == nullptr || info->si_sica == nullptr) return false;
  const bool indexed = fd->fd_indexes != nullptr && !(fd->fd_idxflags & FHF_INDEX_OFF);
  return indexed || (AKeval != nullptr && (fd->fd_trigflags & kRowTriggers) != 0);
}

// The SQL stage: reads the current record (under an update lock unless the
// process already holds one or a transaction runs), lets the SQL layer make
// the write with its triggers, and checks the rows that refer to the
// record. The lock taken here is always released before the record is
// written. True when the write is over, with *result its result.
bool sql_stage(fdesc *fd, STR id, STR rec, int flags, int *status, int *result) {
  if (!sql_stage_due(fd)) return false;
  CurrentRecord cur(fd, id);
  const int code = cur.code;
  const STR &current = cur.rec;
  auto let_go = [&] { cur.let_go(); };
  const bool triggers = AKeval != nullptr;
  if (code == 1) {
    let_go();
    if (!triggers || !(fd->fd_trigflags & kInsertTriggers)) return false;
    *status = 0;
    *result = velmora::observers::row_integrity().write_with_triggers(fd, id, current, rec, 0, flags, status);
    return true;
  }
  if (code != 0) {
    let_go();
    *result = code;
    return true;
  }
  if (triggers && (fd->fd_trigflags & kUpdateTriggers)) {
    *status = 0;
    const int r =
        velmora::observers::row_integrity().write_with_triggers(fd, id, current, rec, 1, flags, status);
    if (r >= 0) {
      let_go();
      *result = r;
      return true;
    }
  }
  const int refer =
      velmora::observers::row_integrity().check_referenced(fd, id, current, id, rec, -1, nullptr);
  let_go();
  if (refer != 0) {
    *status = DBS_REFERRED;
    *result = refer;
    return true;
  }
  return false;
}

// Lays the record into the item at names (in the block cur holds) and into
// overflow buffers taken for the rest (the take joins the cursor's
// change), and writes the blocks through cur. Returns 0, or 1 when a
// block could not be read, allocated or written.
int fill_item(fdesc *fd, const ItemLayout &l, const ItemCursor &at, STR id, STR rec, bool big, GroupCursor &cur) {
  unsigned char *const item = at.item;
  const std::int64_t G = fd->fd_grpsize;
  const int h = l.header, w = l.word;
  const bool dynamic = fd->fd_type == FT_DYNAMIC;
  const int revision = static_cast<int>(fd->fd_magic & 0xFFFF);
  const std::int64_t itemlen = at.length;
  std::int64_t n = 0;
  if (big) {
    const std::int64_t headcap = itemlen - h - (w + 4) - id.length - 1;
    const std::int64_t over = rec.length - headcap;
    if (over > 0) n = (over + (G - h) - 1) / (G - h);
  }
  // The position flags stay, and so does the group's delete mark when the
  // item is the group's first.
  std::uint32_t fl = laid_item_flags(fd, item_flags(item, l), revision);
  std::int64_t next = 0;
  unsigned char *data = item + l.small_key;
  // The image of the item's bytes, unless the allocation that took the
  // item already has them (the change then answers at once).
  if (cur.change != nullptr) {
    const std::int64_t from = item - cur.block.buf;
    cur.change->before_change_bytes(cur.block, from, from + itemlen);
  }
  if (n > 0) {
    next = take_overflow(fd, static_cast<int>(n), id, 0, cur.block, cur.change);
    if (next == 0) {
      free_item(fd, item, 0, cur);
      return 1;
    }
    store_le_word(item + l.word3, w, next);
    store_le32(item + l.word4, static_cast<std::uint32_t>(n));
    fl |= flag_bit(DBF_LARGE);
    data = item + l.large_key;
  }
  set_item_flags(item, l, fl);
  std::memcpy(data, id.data, static_cast<std::size_t>(id.length));
  data[id.length] = 0xFF;
  unsigned char *p = data + id.length + 1;
  std::int64_t cap = itemlen - (p - item);
  unsigned char *last = item;
  const unsigned char *src = rec.data;
  std::int64_t remaining = rec.length;
  std::int64_t left = n;
  BlockCursor &b = cur.block;
  while (remaining > cap) {
    if (cap > 0) std::memcpy(p, src, static_cast<std::size_t>(cap));
    src += cap;
    remaining -= cap;
    if (wblok(fd, b.lastblk, b) != 0) return 1;
    const std::int64_t written = b.lastblk;
    cur.blink = written;
    if (dynamic) b.ovf30 = 1;
    if (left <= 0 || rblok(fd, next, b) != 0) return 1;
    const std::int64_t link = item_link(b.buf, l);
    --left;
    // The last buffer ends the chain (its link would name free buffers).
    set_item_link(b.buf, l, left > 0 ? link : 0);
    set_item_word2(b.buf, l, G ^ written);
    std::uint32_t cf = flag_bit(DBF_WRITTEN);
    if (revision >= kCountedPads) cf |= flag_bit(DBF_PADCOUNTED);
    set_item_flags(b.buf, l, cf);
    next = link;
    last = b.buf;
    p = b.buf + h;
    cap = G - h;
  }
  if (remaining > 0) std::memcpy(p, src, static_cast<std::size_t>(remaining));
  pad_item_tail(last, l, p + remaining, cap - remaining, revision);
  return wblok(fd, b.lastblk, b) == 0 ? 0 : 1;
}

} // namespace
} // namespace velmora::storage
