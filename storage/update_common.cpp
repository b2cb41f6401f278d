// Group latching for updates, header words and the split/merge decision
// shared by the hashed writer and deleter (storage/update_common.h).
#include "update_common.h"

#include <unistd.h>

#include "read_steps.h"
#include "storage_internal.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/numbers.h"
#include "velmora/overflow.h"
#include "velmora/tx.h"

extern "C" unsigned char *DBshmseg;

namespace velmora::storage {

bool replication_configured() {
  return DBshmseg != nullptr && ms_config_word(DBshmseg, KQC_QDRMODE) != 0;
}

std::uint32_t replication_txno() {
  if (TX_active == nullptr) return 0;
  const transaction_record *t = TX_active->top != nullptr ? TX_active->top : TX_active;
  return static_cast<std::uint32_t>(t->number);
}

std::uint32_t replication_state() {
  return DBshmseg != nullptr ? ms_word(DBshmseg, MS_REPL_STATE) : 0;
}

DBhashfn update_hash_routine(fdesc *fd) {
  return file_hash_routine(fd);
}

void CallerLatch::give_back() {
  fdesc *caller = caller_;
  caller_ = nullptr;
  DBrsemv(caller, 0, nulstr, LK_READ);
}

HeaderLatch::HeaderLatch(fdesc *fd) {
  // Another process's file lock leaves the latch not held: nothing to give
  // back, and nothing may be written under it.
  const LatchAnswer answer = request_write_latch(fd, 0, nulstr, true);
  if (answer == LatchAnswer::Granted || answer == LatchAnswer::OwnLock) fd_ = fd;
}

void HeaderLatch::release() {
  if (fd_ == nullptr) return;
  fdesc *fd = fd_;
  fd_ = nullptr;
  DBwsemv(fd, 0);
}

VELMORA_HOT int OverflowFinish::finish() {
  if (!armed_) return 0;
  armed_ = false;
  return change_ == OverflowChange::Taken ? Post_DBgetover(fd_) : Post_DBrelover(fd_);
}

void write_header_field(fdesc *fd, int field, std::uint32_t value) {
  int off = 0, size = 0, kind = 0;
  if (filehdr_get_offsize(fd, field, &off, &size, &kind) != 0) return;
  HeaderLatch header(fd);
  if (!header.held()) return;
  unsigned char b[4];
  store_le32(b, value);
  if (MFcheck(&fd->fd_mf) == 0) mf_pwrite(&fd->fd_mf, off, b, 4);
}

namespace {
// Tells the split, the merge and the information-block writer that the
// header latch is already held, for as long as the guard lives.
struct HeaderLatchNoted {
  HeaderLatchNoted() { T30zero_is_locked = 1; }
  ~HeaderLatchNoted() { T30zero_is_locked = 0; }
};
} // namespace

void split_or_merge(fdesc *fd, std::int64_t delta, int attempts, bool deleting) {
  const std::uint64_t G = static_cast<std::uint64_t>(fd->fd_grpsize);
  const std::uint64_t split_load =
      static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, T30_SPLITLOAD, nullptr));
  const std::uint64_t merge_load =
      static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, T30_MERGELOAD, nullptr));
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int r = 0;
    {
      HeaderLatch header(fd);
      if (!header.held()) return;
      HeaderLatchNoted noted;
      const std::uint64_t modulus =
          static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, T30_MODULUS, nullptr));
      if (attempt == 0 && delta != 0) {
        const auto d = static_cast<std::uint64_t>(delta);
        set_t30info(fd, fd->fd_t30info, T30_ADDLOAD, static_cast<std::uint32_t>(d),
                    static_cast<std::uint32_t>(d >> 32));
      }
      const std::uint64_t load =
          static_cast<std::uint64_t>(get_t30info(fd, fd->fd_t30info, T30_LOADBYTES, nullptr));
      const std::uint64_t per = (G * (modulus == 0 ? 1 : modulus)) / 100;
      const std::uint64_t pct = per == 0 ? 0 : load / per;
      if ((delta < 0 || deleting) && pct < merge_load)
        r = DBmerget30(fd);
      else if (delta > 0 && pct > split_load && (fd->fd_layout == 5 || (modulus + 3) * G < (1ULL << 31)))
        r = DBsplit30(fd);
    }
    // The split or merge could not get a latch without waiting: try again.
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

int UpdateLogRecord::append_now() {
  appended_ = true;
  result_ = velmora::observers::update_log().log_data(id_, data_, fd_->fd_logid, op_);
  return result_;
}

} // namespace velmora::storage
