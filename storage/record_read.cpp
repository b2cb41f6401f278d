// The record read (DBread) through its layers: remote files, partitioned
// files, the pre-operation check DBpreupd, the transaction cache, the
// record cache, NLS mapping, the read by file type and decryption. The
// hashed and dynamic reads take the group READ latch, read the primary
// block, search the group and copy the record out; a group flagged as
// resized makes the read follow the file to its new form (DBfollowresize)
// and repeat. A hashed read whose record lies in its group's primary block
// goes without the latch while no WRITE latch is held on the group or
// granted during its read (read_unlatched); any other takes the latch.
//
// The encryption and NLS switches that the read clears for the typed read
// are restored by a guard, so a fatal error that unwinds through the read
// leaves them as they were.
#include <cstring>
#include <string>
#include <type_traits>

#include "group_cache.h"
#include "read_steps.h"
#include "storage_internal.h"
#include "update_check.h"
#include "update_common.h"
#include "velmora/btree.h"
#include "velmora/conv.h"
#include "velmora/dbblock.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbsearch.h"
#include "velmora/dynarray.h"
#include "velmora/encryption.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT STR DBread_key = {0, nullptr};
KQ_EXPORT int DBresize_follow = 0;
extern int basic_read_active;
extern int readv_field;
extern unsigned char *DBshmseg;
void DBclose(fdesc *fd);
}

namespace velmora::storage {
namespace {

// The NLREADELSE tunable: an unmappable record fails the read.
bool nls_read_else() {
  return config_word(KQC_NLSREADELSE) != 0;
}

// The process-wide switch of decryption, or one of the read's own while
// no encryption is installed.
int &decryption_switch() {
  static int none = 1;
  int *on = velmora::observers::encryption().on;
  return on != nullptr ? *on : none;
}

// Restores the process-wide encryption and NLS switches on every way out
// of the read, a fatal error's unwinding included. The switch of decryption
// is found once, when the guard is made.
class SwitchGuard {
public:
  SwitchGuard() : decryption_(decryption_switch()), encryption_(decryption_), nls_(NLSon) {}
  ~SwitchGuard() {
    decryption_ = encryption_;
    NLSon = nls_;
  }
  int nls() const { return nls_; }
  // Turns decryption off for the rest of the read.
  void no_decryption() { decryption_ = 0; }
  SwitchGuard(const SwitchGuard &) = delete;
  SwitchGuard &operator=(const SwitchGuard &) = delete;

private:
  int &decryption_;
  int encryption_;
  int nls_;
};

// Takes the group read latch, held by latch from then on, or raises fatal
// error 20196. False only when fatal errors are deferred and the raise
// returned.
bool latch_group(fdesc *fd, std::int64_t group, CriticalSection &cs, ReadLatch &latch) {
  if (latch.take_read(fd, group, DBread_key) == 0) return true;
  cs.leave();
  basic_read_active = 0;
  fatal(KQMSG_LATCH_REFUSED);
  return false;
}

// Steps shared by the hashed and dynamic reads once the group is latched
// (compiled into each, which saves a call on every read).
[[gnu::always_inline]] inline STR read_latched(fdesc *fd, STR id, int *status, std::int64_t group,
                                               ReadLatch &latch, CriticalSection &cs) {
  STR rec = STR{0, nullptr};
  FoundItem cur;
  cur.block = BlockCursor::for_record(fd);
  // The record is copied out of the kept block itself; further blocks of
  // the group go to the file's block buffer.
  cur.further = cur.block.buf;
  if (rblok_kept_view(fd, group, cur.block) == -1) {
    *status = 7;
  } else if (item_flags(cur.block.buf, ItemLayout::of(fd->fd_layout)) & flag_bit(DBF_RESIZED)) {
    latch.release();
    fdesc *var = fd;
    if (!ResizeFollow::allowed() || DBfollowresize(fd, &var, status) != 0) {
      *status = 7;
    } else {
      cs.leave();
      ResizeFollow follow;
      fdesc *old = var != fd ? fd : nullptr;
      return var->fd_type == 30 ? DBread_t30(var, id, status, old) : DBread_hashed(var, id, status, old);
    }
  } else {
    unsigned char *item = find_item(fd, id, status, cur);
    if (item == DB_GROUP_BROKEN || (item != nullptr && copy_found(fd, item, cur, &rec, id.length) != 0)) {
      *status = 7;
    } else if (latch.release() != 0) {
      KQfree(rec.data);
      rec = STR{0, nullptr};
      *status = 3;
    }
  }
  latch.release();
  cs.leave();
  DBcurop = 0;
  return rec;
}

// The latch a read's caller holds while the read latches its group: none.
struct NoCallerLatch {
  void release() {}
};

// The hashed read without the group's latch, where no WRITE latch stands in
// its way: true with the read's answer (the record, or none with *status);
// false, nothing read out, when the read must take the latch after all: a
// WRITE latch on the group may have been granted while its primary block
// was read, the group goes on into overflow blocks or was resized, or the
// record is a large one. A block it read is kept as any read's is: its
// stamp, taken before the transfer, says by itself whether it is current.
[[gnu::always_inline]] inline bool read_unlatched(fdesc *fd, STR id, int *status, std::int64_t group, STR *out) {
  lock::UnlatchedRead seen;
  if (!lock::begin_unlatched_read(fd, group, &seen)) return false;
  FoundItem cur;
  cur.block = BlockCursor::for_record(fd);
  cur.further = cur.block.buf;
  cur.primary_only = true;
  // A block that cannot be read was reported; the latched read would only
  // report it again.
  if (rblok_kept_view(fd, group, cur.block) == -1) {
    *status = 7;
    return true;
  }
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  if (!lock::unlatched_read_holds(seen) || (item_flags(cur.block.buf, l) & flag_bit(DBF_RESIZED))) return false;
  // From here the search and the copy work on this process's own copy of a
  // block no writer was changing, as under the latch.
  unsigned char *item = find_item(fd, id, status, cur);
  if (cur.went_on) return false;
  if (item == DB_GROUP_BROKEN) {
    *status = 7;
  } else if (item != nullptr) {
    if (item_flags(item, l) & flag_bit(DBF_LARGE)) return false;
    if (copy_found(fd, item, cur, out, id.length) != 0) *status = 7;
  }
  return true;
}

// The hashed read (DBread_hashed), the caller's latch given back once the
// group is latched.
template <class Caller>
[[gnu::always_inline]] inline STR read_hashed(fdesc *fd, STR id, int *status, Caller &caller) {
  const DBhashfn fn = hash_routine(fd->fd_type);
  if (fn == nullptr) {
    *status = 7;
    DBcurop = 0;
    return STR{0, nullptr};
  }
  const std::int64_t group = hashed_offset(fd, fn(id.length, id.data));
  CriticalSection cs;
  if constexpr (std::is_same_v<Caller, NoCallerLatch>) {
    STR rec = STR{0, nullptr};
    if (!doing_resize && read_unlatched(fd, id, status, group, &rec)) {
      cs.leave();
      DBcurop = 0;
      return rec;
    }
  }
  ReadLatch latch;
  if (!latch_group(fd, group, cs, latch)) {
    *status = 7;
    DBcurop = 0;
    return STR{0, nullptr};
  }
  caller.release();
  return read_latched(fd, id, status, group, latch, cs);
}

// Chooses a partitioned file's part for a record ID; null with status 21
// or 37 when none can be chosen.
fdesc *choose_part(fdesc *fd, STR id, int *status) {
  *status = 21;
  std::int32_t whole = 0;
  if (!part_number(fd->fd_dfalg, id, &whole)) return nullptr;
  if (fdesc *part = part_descriptor(fd, whole)) return part;
  *status = 37;
  return nullptr;
}

// Maps a record to internal form, keeping a compiled I-descriptor's object
// code (after the 19th field mark) as it is.
STR map_record(fdesc *fd, STR rec, int *status) {
  const int head = nls_mapped_length(rec);
  int err = 0;
  STR mapped = NLSSTRmap(head, rec.data, fd->fd_mapin, &err, 1);
  if (err != 0 && nls_read_else()) {
    KQfree(mapped.data);
    KQfree(rec.data);
    *status = 128;
    return STR{0, nullptr};
  }
  if (head < rec.length) {
    const int tail = rec.length - head;
    STR joined{mapped.length + tail,
               static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(mapped.length + tail)))};
    if (mapped.length > 0) std::memcpy(joined.data, mapped.data, static_cast<std::size_t>(mapped.length));
    std::memcpy(joined.data + mapped.length, rec.data + head, static_cast<std::size_t>(tail));
    KQfree(mapped.data);
    mapped = joined;
  }
  KQfree(rec.data);
  return mapped;
}

// The read by file type with the ID and the record in the file's stored
// form (DBread_type), compiled into DBread, which has the hashed read
// compiled in too (Hashed).
template <bool Hashed> [[gnu::always_inline]] inline STR read_type(fdesc *fd, STR id, int *status) {
  DBread_key = id;
  const bool dir = fd->fd_type == 1 || fd->fd_type == 19;
  STR mapped_id = STR{0, nullptr};
  bool id_mapped = false;
  if (NLSon && !dir && fd->fd_mapout != nullptr) {
    if (!stored_id(fd, id, &mapped_id, status)) return STR{0, nullptr};
    id = mapped_id;
    id_mapped = true;
  }
  STR rec;
  if (dir)
    return DBread_dir(fd, id, status);
  else if (fd->fd_type == 30)
    rec = DBread_t30(fd, id, status, nullptr);
  else if (fd->fd_type == FT_BTREE)
    rec = DBread_t25(fd, id, status);
  else if constexpr (Hashed) {
    NoCallerLatch none;
    rec = read_hashed(fd, id, status, none);
  } else
    rec = DBread_hashed(fd, id, status, nullptr);
  if (NLSon && rec.length > 0 && fd->fd_mapin != nullptr) rec = map_record(fd, rec, status);
  if (id_mapped) KQfree(mapped_id.data);
  return rec;
}

// The hashed read that follows a resize from the old file's descriptor.
[[gnu::noinline]] STR read_hashed_following(fdesc *fd, STR id, int *status, fdesc *old_fd) {
  CallerLatch caller(old_fd);
  return read_hashed(fd, id, status, caller);
}

} // namespace

STR map_record_internal(fdesc *fd, STR rec, int *status) {
  return map_record(fd, rec, status);
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT VELMORA_HOT STR DBread(fdesc *fd, STR id, int *status) {
  DBcurop = 1;
  STR rec = STR{0, nullptr};
  if (remote_file(fd)) {
    DBcurop = 0;
    return velmora::remote::ops().netDBread(fd, id, status);
  }
  if (fd->fd_type == 27) {
    fdesc *part = choose_part(fd, id, status);
    if (part == nullptr) {
      DBcurop = 0;
      return rec;
    }
    fd = part;
    if (remote_file(fd)) {
      DBcurop = 0;
      return velmora::remote::ops().netDBread(fd, id, status);
    }
  }
  *status = 1;
  SwitchGuard switches;
  if (readv_field >= 0 && velmora::observers::encryption().field_encrypted(fd, readv_field) == 0)
    switches.no_decryption();
  if (check_operation(fd, id, DBP_READ) != 0 || bad_record_id(id)) {
    DBcurop = 0;
  } else {
    count_file_stat(fd, 0);
    int served = 0;
    if (TX_active != nullptr) {
      rec = velmora::observers::transaction_cache().read(fd, id.length, id.data, status, LK_READ, &served, 0);
      if (!served) {
        KQfree(rec.data);
        rec = STR{0, nullptr};
      }
      DBcurop = served ? 0 : DBcurop;
    }
    if (!served) {
      const bool cache = (fd->fd_replflags & FDR_RECCACHE) != 0;
      reccache_node *insert_after = nullptr;
      bool hit = false;
      if (cache) hit = reccache_lookup(fd, id, &insert_after, &rec);
      if (hit) {
        *status = 0;
        DBcurop = 0;
      } else {
        if (fd->fd_encdesc != nullptr && fd->fd_encdesc->ed_field == -1) NLSon = 0;
        rec = read_type<true>(fd, id, status);
        NLSon = switches.nls();
        if (cache && *status == 0) DBreccache_add(fd, id, rec, insert_after);
      }
    }
  }
  // Decryption, for a file with an encryption chain.
  if (fd->fd_encdesc != nullptr && velmora::observers::encryption().decrypt(fd, &rec, 1) < 0) {
    KQfree(rec.data);
    *status = 256;
    return STR{0, nullptr};
  }
  return rec;
}

KQ_EXPORT STR DBread_type(fdesc *fd, STR id, int *status) {
  return read_type<false>(fd, id, status);
}

KQ_EXPORT VELMORA_HOT STR DBread_hashed(fdesc *fd, STR id, int *status, fdesc *old_fd) {
  // A read that follows a resize holds the old file's header latch until
  // the new file's group is latched; any other read holds none.
  if (old_fd != nullptr) return read_hashed_following(fd, id, status, old_fd);
  NoCallerLatch none;
  return read_hashed(fd, id, status, none);
}

KQ_EXPORT STR DBread_t30(fdesc *fd, STR id, int *status, fdesc *old_fd) {
  CallerLatch caller(old_fd);
  std::uint64_t h = 0;
  if (!t30_read_hash(fd, id, status, &h)) return STR{0, nullptr};
  CriticalSection cs;
  ReadLatch latch;
  std::int64_t group = 0;
  if (!latch_current_group(fd, h, cs, latch, DBread_key, LK_READ, &group,
                           [&](std::int64_t g) { return latch_group(fd, g, cs, latch); })) {
    *status = 7;
    DBcurop = 0;
    return STR{0, nullptr};
  }
  caller.release();
  return read_latched(fd, id, status, group, latch, cs);
}
}
