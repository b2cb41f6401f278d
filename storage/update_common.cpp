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

namespace {
constexpr std::uint32_t kReplicatedFile = 0x10000000u;
} // namespace

VELMORA_HOT bool replicated(const fdesc *fd) {
  return (fd->fd_replflags & kReplicatedFile) != 0 && DBshmseg != nullptr &&
         ms_config_word(DBshmseg, KQC_QDRMODE) != 0;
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
  return fd->fd_type == 30 ? t30_hash_routine(fd) : hash_routine(fd->fd_type);
}

namespace {
std::int64_t group_of(fdesc *fd, DBhashfn fn, STR key) {
  const std::uint64_t h = fn(key.length, key.data);
  if (fd->fd_type == 30)
    return T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32));
  return hashed_offset(fd, h);
}
} // namespace

LatchAnswer request_write_latch(fdesc *fd, std::int64_t group, STR key, bool wait) {
  if (DBwsemp(fd, group, key, wait ? 1 : 0) != 0) return LatchAnswer::Refused;
  if (watchlock == 0) return LatchAnswer::Granted;
  if (watchlock == NET_signature) return LatchAnswer::OwnLock;
  return LatchAnswer::OtherLock;
}

VELMORA_HOT void GroupLatch::release() {
  if (fd_ == nullptr) return;
  fdesc *fd = fd_;
  fd_ = nullptr;
  DBwsemv(fd, group);
}

VELMORA_HOT void GroupLatch::release_with_lock(STR key) {
  if (fd_ == nullptr) return;
  fdesc *fd = fd_;
  fd_ = nullptr;
  DBwsemu(fd, group, 0, key);
}

VELMORA_HOT void CallerLatch::release() {
  if (caller_ == nullptr) return;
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

VELMORA_HOT OwnedStr::~OwnedStr() {
  KQfree(s.data);
}

VELMORA_HOT OperationEnd::~OperationEnd() {
  if (!TRACElock) DBcurop = 0;
}

VELMORA_HOT int OverflowFinish::finish() {
  if (!armed_) return 0;
  armed_ = false;
  return change_ == OverflowChange::Taken ? Post_DBgetover(fd_) : Post_DBrelover(fd_);
}

VELMORA_HOT LatchResult latch_for_update(fdesc *fd, STR key, STR latch_key, bool nowait, int waits,
                                         UpdateSignals &cs, GroupLatch &out) {
  DBhashfn fn = update_hash_routine(fd);
  if (fn == nullptr) return LatchResult::Refused;
  for (;;) {
    cs.enter();
    const std::int64_t group = group_of(fd, fn, key);
    const LatchAnswer answer = request_write_latch(fd, group, latch_key, false);
    if (answer == LatchAnswer::Refused) return LatchResult::Refused;
    if (answer == LatchAnswer::OtherLock) {
      cs.leave();
      if (nowait || waits <= 0) return LatchResult::Locked;
      if (!out.waited) count_file_stat(fd, kStatLockWaitWrite);
      out.waited = true;
      --waits;
      kqsleep(1);
      continue;
    }
    out.hold(fd, group);
    if (answer == LatchAnswer::OwnLock) {
      out.own_lock = true;
      count_file_stat(fd, kStatOwnLockWrite);
    }
    // A split or merge may have moved the key between hashing and latching.
    if (fd->fd_type == 30 && group_of(fd, fn, key) != group) {
      out.release();
      out.own_lock = false;
      cs.leave();
      continue;
    }
    return LatchResult::Held;
  }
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

VELMORA_HOT void split_merge_trigger(fdesc *fd, std::int64_t delta, int attempts, bool deleting) {
  if (fd->fd_type != 30 || fd->fd_t30info == nullptr || (delta == 0 && !deleting)) return;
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

namespace {

UpdateLogRecord *&pending_update_log() {
  static UpdateLogRecord *pending = nullptr;
  return pending;
}

} // namespace

VELMORA_HOT UpdateLogRecord::UpdateLogRecord(fdesc *fd, int op, STR id, STR data)
    : fd_(fd), op_(op), id_(id), data_(data) {
  if (fd->fd_logid == 0 || op == 0) return;
  armed_ = true;
  outer_ = pending_update_log();
  pending_update_log() = this;
}

VELMORA_HOT UpdateLogRecord::~UpdateLogRecord() {
  if (armed_) pending_update_log() = outer_;
}

int UpdateLogRecord::append() {
  if (!armed_ || appended_) return result_;
  appended_ = true;
  result_ = velmora::observers::update_log().log_data(id_, data_, fd_->fd_logid, op_);
  return result_;
}

VELMORA_HOT int UpdateLogRecord::finish() {
  return append();
}

VELMORA_HOT void append_update_log(fdesc *fd) {
  UpdateLogRecord *r = pending_update_log();
  if (r != nullptr && r->fd_ == fd) r->append();
}

} // namespace velmora::storage
