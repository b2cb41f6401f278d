// Group latching for updates, header words and the split/merge decision
// shared by the hashed writer and deleter (storage/update_common.h).
#include "update_common.h"

#include <unistd.h>

#include "read_steps.h"
#include "storage_internal.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/numbers.h"

namespace velmora::storage {

DBhashfn update_hash_routine(fdesc *fd) {
  return fd->fd_type == 30 ? t30_hash_routine(fd) : hash_routine(fd->fd_type);
}

namespace {
std::int64_t group_of(fdesc *fd, DBhashfn fn, STR key) {
  const std::uint64_t h = fn(key.length, key.data);
  if (fd->fd_type == 30)
    return T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32));
  return DBhash(fd, h);
}
} // namespace

LatchResult latch_for_update(fdesc *fd, STR key, STR latch_key, bool nowait, int waits, UpdateSignals &cs,
                             GroupLatch &out) {
  DBhashfn fn = update_hash_routine(fd);
  if (fn == nullptr) return LatchResult::Refused;
  for (;;) {
    cs.enter();
    const std::int64_t group = group_of(fd, fn, key);
    if (DBwsemp(fd, group, latch_key, 0) != 0) return LatchResult::Refused;
    if (watchlock != 0 && watchlock != NET_signature) {
      cs.leave();
      if (nowait || waits <= 0) return LatchResult::Locked;
      if (!out.waited) count_file_stat(fd, 9);
      out.waited = true;
      --waits;
      kqsleep(1);
      continue;
    }
    if (watchlock != 0) {
      out.own_lock = true;
      count_file_stat(fd, 8);
    }
    if (fd->fd_type == 30 && group_of(fd, fn, key) != group) {
      DBwsemv(fd, group);
      cs.leave();
      continue;
    }
    out.group = group;
    return LatchResult::Held;
  }
}

void write_header_field(fdesc *fd, int field, std::uint32_t value) {
  int off = 0, size = 0, kind = 0;
  if (filehdr_get_offsize(fd, field, &off, &size, &kind) != 0) return;
  if (DBwsemp(fd, 0, nulstr, 1) != 0) return;
  unsigned char b[4];
  store_le32(b, value);
  if (MFcheck(&fd->fd_mf) == 0) mf_pwrite(&fd->fd_mf, off, b, 4);
  DBwsemv(fd, 0);
}

void split_merge_trigger(fdesc *fd, std::int64_t delta, int attempts, bool deleting) {
  if (fd->fd_type != 30 || fd->fd_t30info == nullptr || (delta == 0 && !deleting)) return;
  const std::uint64_t G = static_cast<std::uint64_t>(fd->fd_grpsize);
  const std::uint64_t split_load = static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, 2, nullptr));
  const std::uint64_t merge_load = static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, 3, nullptr));
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (DBwsemp(fd, 0, nulstr, 1) != 0) return;
    T30zero_is_locked = 1;
    const std::uint64_t modulus = static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, 4, nullptr));
    std::uint64_t load = static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, 7, nullptr));
    if (attempt == 0 && delta != 0) {
      const auto d = static_cast<std::uint64_t>(delta);
      set_t30info(fd, fd->fd_t30info, 10, static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(d >> 32));
    }
    load = static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, 7, nullptr));
    const std::uint64_t per = (G * (modulus == 0 ? 1 : modulus)) / 100;
    const std::uint64_t pct = per == 0 ? 0 : load / per;
    int r = 0;
    if ((delta < 0 || deleting) && pct < merge_load)
      r = DBmerget30(fd);
    else if (delta > 0 && pct > split_load && (fd->fd_layout == 5 || (modulus + 3) * G < (1ULL << 31)))
      r = DBsplit30(fd);
    T30zero_is_locked = 0;
    DBwsemv(fd, 0);
    if (r != -3) return;
    usleep(20000);
  }
}

CurrentRecord::CurrentRecord(fdesc *fd, STR id) : fd_(fd), id_(id) {
  int owner = 0, other = 0;
  if (TX_active != nullptr || (DBrecordlocked(fd, id, &owner, &other) & 0x2000)) {
    rec = DBread(fd, id, &code);
    return;
  }
  // The process held no update lock on the record before: whatever lock
  // the reading leaves is the update's to give up.
  rec = DBReadLock(fd, id, &code, 0x12000, 1);
  took_ = true;
  if (code != 0 && code != 1) code &= ~0x08;
}

void CurrentRecord::let_go() {
  if (took_) {
    release_record_lock(fd_, id_.length, id_.data);
    forget_update_lock(fd_, id_);
    took_ = false;
  }
  KQfree(rec.data);
  rec = STR{0, nullptr};
}

void forget_update_lock(fdesc *fd, STR id) {
  MFul_remove(fd->fd_mf.mf_serial, id);
  if (fd->fd_resized != nullptr) MFul_remove(fd->fd_resized->fd_mf.mf_serial, id);
}

} // namespace velmora::storage
