// Record delete: DBdelete and its layers, DBdelete_type and the hashed and
// dynamic deleter DBdelete_hashed (group write latch, search, free the
// item with its overflow buffers, the group's delete mark, the index hook,
// the replication record, and for a dynamic file the merge decision).
#include <cstring>
#include <string>

#include "read_steps.h"
#include "record_change.h"
#include "storage_internal.h"
#include "update_common.h"
#include "velmora/atvar.h"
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
#include "velmora/kqlock.h"
#include "velmora/lglog.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/overflow.h"
#include "velmora/remote_files.h"
#include "velmora/trans.h"

extern "C" {
extern unsigned char *DBshmseg;
KQ_EXPORT STR DBdelkey = {0, nullptr};
KQ_EXPORT int DBdeleted = 0;
KQ_EXPORT int DBqdr_del_pending = 0;
KQ_EXPORT STR DBqdr_del_key = {0, nullptr};
}

namespace velmora::storage {
extern thread_local bool g_take_back_count;
namespace {

constexpr std::uint32_t kDeleteTriggers = 0x4u | 0x20u | 0x8000u | 0x10000u | 0x20000u;

// Sets the first character of @CASCADE, which tells the SQL layer's check
// of referencing rows to apply the delete rules ("D") rather than the
// update rules (a blank). The rest of the value is kept.
void set_cascade_mark(unsigned char c) {
  vdesc &v = ATvar[AT_CASCADE];
  std::string text(1, static_cast<char>(c));
  if (v.type == VD_STRING && v.w0.len > 1)
    text.append(reinterpret_cast<const char *>(v.w1.data) + 1, static_cast<std::size_t>(v.w0.len - 1));
  rel_var(&v);
  str_store(STR{static_cast<std::int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())}, &v,
            0);
}

// The check of referencing rows for a delete, run with @CASCADE marked "D"
// and the blank put back afterwards (also when the check unwinds).
int check_referenced_for_delete(fdesc *fd, STR id, STR current) {
  const STR none{0, nullptr};
  struct Mark {
    Mark() { set_cascade_mark('D'); }
    ~Mark() { set_cascade_mark(' '); }
  } mark;
  return velmora::observers::row_integrity().check_referenced(fd, id, current, none, none, -1, nullptr);
}

// The delete triggers and the check of referencing rows. A current record
// that cannot be read (any code but found or absent) refuses the delete
// with that code: deleting it anyway would skip its triggers and checks.
int sql_stage(fdesc *fd, STR id, int flags, bool *done) {
  *done = false;
  const STR none{0, nullptr};
  // Without the SQL evaluator the marker is left as it is.
  if (AKeval == nullptr)
    return velmora::observers::row_integrity().check_referenced(fd, id, none, none, none, -1, nullptr);
  if (!(fd->fd_trigflags & kDeleteTriggers)) return check_referenced_for_delete(fd, id, none);
  CurrentRecord cur(fd, id);
  const int code = cur.code;
  const STR current = cur.rec;
  int result = 0;
  if (code == 0) {
    const int r = velmora::observers::row_integrity().delete_with_triggers(fd, id, current, none, flags);
    if (r >= 0) {
      // The delete ran with its triggers.
      *done = true;
      result = r;
    } else
      result = check_referenced_for_delete(fd, id, current);
  } else if (code != 1) {
    result = code;
  }
  return result;
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBdelete_hashed(fdesc *fd, STR id, STR old, int flags, fdesc *caller) {
  DBload_delta = 0;
  UpdateSignals cs;
  CallerLatch caller_latch(caller);
  GroupLatch latch;
  const LatchResult lr = latch_for_update(fd, id, DBdelkey, (flags & DBU_NOWAIT) != 0, 1200, cs, latch);
  if (lr != LatchResult::Held) return DBR_LOCKED;
  caller_latch.release();
  const std::int64_t group = latch.group;
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  OperationEnd operation_end;
  int result = 0;
  // The change of the group's blocks, published until they are whole.
  RecordChange change(fd);
  // The group's block and the search's state go along in one cursor.
  GroupCursor cur;
  cur.block = BlockCursor::for_record(fd);
  cur.change = change.carried();
  if (rblok(fd, group, cur.block) != 0) return DBR_BLOCK;
  if (get_flag(fd, cur.block.buf, DBF_RESIZED, nullptr) == 1) {
    latch.release();
    cs.leave();
    return follow_resize(fd, id, DBP_DELETE, [&](fdesc *var, fdesc *old_fd) {
      return DBdelete_hashed(var, id, old, flags, old_fd);
    });
  }
  const bool mark_clear = !(item_flags(cur.block.buf, l) & flag_bit(DBF_DELETED));
  int notfound = 1;
  unsigned char *item = search_group(fd, id.length, id.data, 0, &notfound, cur);
  if (item == DB_GROUP_BROKEN) return DBR_BLOCK;
  if (item != nullptr) {
    OwnedStr before;
    const bool indexes = fd->fd_indexes != nullptr && !(fd->fd_idxflags & FHF_INDEX_OFF);
    if (indexes && TX_active == nullptr && old.length == 0) {
      if (copy_record(fd, item, cur, &before.s) != 0) fatal_error(KQMSG_BEFORE_IMAGE);
      old = before.s;
    }
    VELMORA_ASSERT(latch.held(), "the group's write latch is held while its item is freed");
    if (free_item(fd, item, 0, cur) != 0) result = DBR_BLOCK;
    // The first delete in the group marks it for the group scan.
    if (result == 0 && mark_clear) {
      BlockCursor &b = cur.block;
      b.ovf30 = 0;
      if (rblok(fd, group, b) != 0) fatal_error(KQMSG_BEFORE_IMAGE);
      if (cur.change != nullptr) cur.change->before_change(b);
      set_item_flags(b.buf, l, item_flags(b.buf, l) | flag_bit(DBF_DELETED));
      if (wblok(fd, group, b) != 0) fatal_error(KQMSG_BEFORE_IMAGE);
    }
    // The group is whole: the change stops being published and a large
    // record's buffers go back; a change that failed is taken back.
    if (result == 0)
      change.commit();
    else
      change.take_back();
    if (result == 0 && mark_clear) {
      fd->fd_sqlflags |= FHS_UPDATED;
      write_header_field(fd, FH_SQLFLAGS, fd->fd_sqlflags);
    }
    if (fd->fd_indexes != nullptr) {
      if (indexes) {
        const STR key = DBdelkey;
        DBindex_update(fd, id, STR{0, nullptr}, old);
        DBdelkey = key;
      } else if (!(fd->fd_idxflags & FHF_INDEX_STALE)) {
        fd->fd_idxflags |= FHF_INDEX_STALE;
        write_header_field(fd, FH_FLAGS, fd->fd_idxflags);
      }
    }
    if (result == 0) DBdeleted = 1;
  }
  if (DBqdr_del_pending)
    velmora::observers::replication().log_delete(fd->fd_replid, fd->fd_replid,
                                                 static_cast<int>(replication_txno()), 5, DBqdr_del_key);
  if (DBdeleted) append_update_log(fd);
  // As for a write: any lock of this process on the record goes with the
  // latch unless the delete keeps it.
  if (!(flags & DBU_KEEPLOCK))
    latch.release_with_lock(DBdelkey);
  else
    latch.release();
  if (fd->fd_type == FT_DYNAMIC) split_merge_trigger(fd, DBload_delta, 10, true);
  return result;
}

KQ_EXPORT int DBdelete_type(fdesc *fd, STR id, STR old, int flags) {
  DBdeleted = 0;
  if (!AK_update) DBsuspend();
  DBqdr_del_pending = 0;
  if (replicated(fd) && replication_state() != 2) {
    DBqdr_del_pending = 1;
    DBqdr_del_key.length = id.length;
    DBqdr_del_key.data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(id.length) + 1));
    std::memcpy(DBqdr_del_key.data, id.data, static_cast<std::size_t>(id.length));
  }
  struct Cleanup {
    STR mid{0, nullptr};
    ~Cleanup() {
      KQfree(mid.data);
      if (DBqdr_del_pending) KQfree(DBqdr_del_key.data);
      DBqdr_del_key = STR{0, nullptr};
      DBqdr_del_pending = 0;
    }
  } c;
  DBdelkey = id;
  const bool dir = fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
  if (NLSon && !dir && fd->fd_mapout != nullptr) {
    int err = 0;
    c.mid = NLSSTRmap(id.length, id.data, fd->fd_mapout, &err, 1);
    // A key with no form in the file's map names no stored record: the
    // caller learns that nothing was deleted.
    // The latch requests keep the ID as the caller gave it (DBdelkey), as
    // the read and the write do; only the search uses the stored form.
    if (err != 0) return 65;
    id = c.mid;
  }
  if (dir) return DBdelete_dir(fd, id, flags);
  if (fd->fd_type == FT_BTREE) return DBdelete_t25(fd, id, old, flags);
  return DBdelete_hashed(fd, id, old, flags, nullptr);
}

KQ_EXPORT int DBdelete(fdesc *fd, STR id, int flags) {
  DBcurop = 3;
  trans_flush_pending = 1; // translations cached before this change may be stale
  if (fd->fd_encsys && !velmora::observers::allowed(velmora::observers::encryption().delete_allowed)) {
    warning(KQMSG_ENC_SYSTEM, "DELETE");
    return 1;
  }
  if (remote_file(fd)) {
    if (TX_active != nullptr) fatal(KQMSG_REMOTE_DELETE_IN_TX);
    return velmora::remote::ops().netDBdelete(fd, id, flags);
  }
  if (replicated(fd) && replication_state() == 0) fatal(KQMSG_REPL_NOT_READY);
  if (fd->fd_type == FT_PARTITIONED) {
    std::int32_t whole = 0;
    if (!part_number(fd->fd_dfalg, id, &whole)) return DBR_NOT_WHOLE;
    fdesc *part = part_descriptor(fd, whole);
    if (part == nullptr) return DBR_NO_PART;
    fd = part;
    if (remote_file(fd)) {
      if (TX_active != nullptr) fatal(KQMSG_REMOTE_DELETE_IN_TX);
      return velmora::remote::ops().netDBdelete(fd, id, flags);
    }
  }
  const int pre = DBpreupd(fd, id, DBP_DELETE);
  if (pre != 0) return pre;
  if (bad_record_id(id)) return DBR_REFUSED;
  bool done = false;
  const int refer = sql_stage(fd, id, flags, &done);
  if (done) {
    DBcurop = 0;
    return refer;
  }
  if (refer != 0) {
    velmora::observers::row_integrity().release_locks();
    return refer;
  }
  if (TX_active != nullptr && velmora::observers::transaction_cache().erase(fd, id) != 0) return 0;
  DBchanged = 1;
  const bool logged = fd->fd_type != FT_DIRECTORY && fd->fd_type != FT_DIRECTORY_OS;
  UpdateLogRecord log(fd, logged ? LG_OP_DELETE : 0, id, STR{0, nullptr});
  int result = DBdelete_type(fd, id, STR{0, nullptr}, flags);
  if (!(flags & DBU_KEEPLOCK)) {
    if (result != 2) forget_update_lock(fd, id);
    count_file_stat(fd, kStatDelete);
  }
  if (result != 0) return result;
  if (!logged) return 0;
  // Logged by the typed deleter with the latch still held; here only when
  // it did not reach that point.
  if (DBdeleted && log.finish() != 0) result = DBR_LOG;
  DBcurop = 0;
  return result;
}
}
