// Clearing a file: the service DBclrfl, which empties an open file and
// keeps its name, type, modulus (a dynamic file goes back to its minimum
// modulus), separation, secondary indexes (emptied too), SQL table
// definition and part information; and the CLEARFILE statement over it.
//
// The file is rewritten in place under an exclusive (XU) file lock, with
// signals held, in an order that leaves a sound file at every step should
// the process die: a logged file's clear record first, written through to
// the log, so that the roll-forward finishes a clear cut short; then every
// group emptied and made durable while the old header still describes the
// file (a group emptied early only leaves its overflow blocks unreferenced);
// then the new header; only then the file cut to its groups. No step ever
// leaves a header pointing at space that is gone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "file_statements.h"
#include "velmora/change_counts.h"
#include "velmora/conv.h"
#include "velmora/dbwrite.h"
#include "velmora/file_services.h"
#include "velmora/file_stats.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"
#include "velmora/index_update.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/mf.h"
#include "velmora/partfile.h"
#include "velmora/session.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"
#include "velmora/tx.h"

namespace velmora::basic {

namespace {

using storage::FileHeader;
using storage::header_field;

// Results of DBclrfl.
constexpr int kCleared = 0, kRefused = -1, kDirectoryLeft = -2, kNotLocked = -3, kIndexLeft = -4, kLogDown = 5;

// The exclusive lock is tried every three seconds, 1201 times in all.
constexpr int kLockRetries = 1200, kLockPause = 3;
// The first header revision that can carry an SQL table definition.
constexpr std::uint32_t kSicaRevision = 0x105;
// The clear record's codes: the clear begins, the clear is done.
constexpr std::uint32_t kClearBegun = 19, kClearDone = 69;
// Header fields the new header takes over from the old one; the others
// start from zero.
constexpr int kStatistics = 29, kClearTime = 80, kCountTime = 81, kCountFlags = 82, kCount = 83, kIndexPath = 85;
constexpr int kKeptFields[] = {FH_FLAGS, FH_ENCINFO, 48, 49, FH_LOGID, FH_TLFLAGS, FH_CHECKPOINT, FH_MAPID,
                               FH_MAPNAME, kStatistics, kIndexPath, FH_CTIME, 90, 91};
constexpr std::uint32_t kCountStale = 0x8;
// The B-tree's empty root leaf and a group's free item (flag 1; flag 13
// in a dynamic file).
constexpr std::uint16_t kBtreeLeaf = 2;
constexpr std::uint32_t kItemFree = 1u << 17, kItemLinkOut = 1u << 29;
// The dynamic file's split-or-merge word.
constexpr int kT30Busy = 14;
// The descriptor's flag of a replicated file.
constexpr std::uint32_t kReplicated = 1u << 28;

// The XU file lock of the clear, given back (or returned to the mode this
// process held before) when the object goes.
class ClearLock {
public:
  explicit ClearLock(fdesc *fd) : fd_(fd) {}
  ~ClearLock() {
    if (!held_) return;
    if (previous_ != 0)
      DBfsemp(fd_, previous_, nullptr, 2);
    else
      DBfsemv(fd_);
  }
  ClearLock(const ClearLock &) = delete;
  ClearLock &operator=(const ClearLock &) = delete;
  // One attempt: true when the lock is held.
  bool take() {
    int held = 0;
    if (DBfsemp(fd_, LK_XU, &held, 0) != 0) return false;
    held_ = true;
    previous_ = watchlock == NET_signature ? static_cast<std::uint32_t>(held) : 0;
    return true;
  }
  void give_back() {
    ClearLock done(fd_);
    std::swap(held_, done.held_);
    std::swap(previous_, done.previous_);
  }

private:
  fdesc *fd_;
  bool held_ = false;
  std::uint32_t previous_ = 0;
};

bool read_at(int h, std::int64_t at, unsigned char *p, std::size_t n) {
  return ::pread(h, p, n, at) == static_cast<ssize_t>(n);
}
// Counted as every file write is, before and after, so that a process
// which kept a group block of the file reads the cleared group again.
bool write_at(int h, std::int64_t at, const unsigned char *p, std::size_t n) {
  const std::int64_t first = at, size = static_cast<std::int64_t>(n);
  velmora::note_file_write(first, size);
  bool written = true;
  while (n > 0 && written) {
    const ssize_t w = ::pwrite(h, p, n, at);
    if (w <= 0) {
      written = false;
    } else {
      p += w;
      at += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  velmora::note_file_write(first, size);
  return written;
}

// A dynamic file whose header shows a split or merge under way.
bool split_under_way(fdesc *fd) {
  if (fd->fd_type != FT_DYNAMIC) return false;
  const auto f = header_field(fd->fd_layout, kT30Busy);
  unsigned char w[4] = {};
  return f && f->present() && read_at(fd->fd_mf.mf_fd, f->offset, w, sizeof w) && load_le32(w) != 0;
}

// The XU lock, with the retries wait asks for.
bool lock_for_clear(fdesc *fd, ClearLock &lock, bool wait) {
  for (int attempt = 0;; ++attempt) {
    if (lock.take()) {
      if (!split_under_way(fd)) return true;
      lock.give_back();
    }
    if (!wait || attempt >= kLockRetries) return false;
    kqsleep(kLockPause);
  }
}

// Refuses an SQL table that another table's foreign key references.
bool referenced_table(fdesc *fd) {
  std::int32_t length = 0;
  unsigned char *bytes = DBreadSICA(fd, &length);
  if (SICA_RC(bytes) != 1) return false;
  SICA *rec = DBdecodeSICA(bytes, length); // takes the bytes over
  if (SICA_RC(rec) != 1) return false;
  bool incoming = false;
  for (std::int32_t n = 1; !incoming; ++n) {
    sicarefer *r = DBget_sica_refer(rec, nullptr, n);
    if (SICA_RC(r) != 1) break;
    incoming = (r->flags & SICA_REF_INCOMING) != 0;
    DBfree_sica_refer(r);
  }
  KQfree(rec);
  return incoming;
}

std::uint32_t revision_of(const fdesc *fd) {
  return fd->fd_magic & 0xFFFF;
}

// What a clear saves first and writes back at its end.
struct Saved {
  STR *part = nullptr;
  unsigned char *sica = nullptr;
  std::int32_t sica_length = 0;
  ~Saved() {
    if (part != nullptr && part != PART_FAILED) {
      KQfree(part->data);
      KQfree(part);
    }
    if (SICA_RC(sica) == 1) KQfree(sica);
  }
};

// Directory files: every entry removed (a subdirectory with what it holds
// for type 1).
int clear_directory(fdesc *fd) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  if (!fs::is_directory(dir, ec)) return kCleared;
  int result = kCleared;
  for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue; // the file's own hidden records
    std::error_code rc;
    if (fd->fd_type == FT_DIRECTORY)
      fs::remove_all(e.path(), rc);
    else
      fs::remove(e.path(), rc);
    if (rc) {
      warning(KQMSG_DELETE_FAILED, name.c_str());
      result = kDirectoryLeft;
    }
  }
  return result;
}

// The new header: the old one's descriptive fields, an empty free chain,
// the clear time, a record count of 0, and a dynamic file's items for its
// minimum modulus.
struct NewHeader {
  FileHeader h;
  std::int64_t modulus;
};
NewHeader build_header(fdesc *fd, const FileHeader &old) {
  NewHeader out{FileHeader(fd->fd_layout), fd->fd_modulus};
  FileHeader &h = out.h;
  for (int n : {FH_MAGIC, FH_MODULUS, FH_SEPARATION, FH_TYPE})
    if (auto v = old.number(n)) h.set_number(n, *v);
  for (int n : kKeptFields) {
    const auto f = header_field(fd->fd_layout, n);
    if (!f || !f->present()) continue;
    std::memcpy(h.bytes().data() + f->offset, old.bytes().data() + f->offset, static_cast<std::size_t>(f->size));
  }
  h.set_number(FH_FREECHAIN, 0);
  h.set_number(kClearTime, static_cast<std::int32_t>(std::time(nullptr)));
  const std::int64_t count_time = old.number(kCountTime).value_or(0);
  h.set_number(kCountTime, count_time);
  h.set_number(kCountFlags, old.number(kCountFlags).value_or(0) | (count_time != 0 ? kCountStale : 0));
  h.set_number(kCount, 0);
  if (fd->fd_type == FT_DYNAMIC) {
    for (int item : {T30_HASHTYPE, T30_SPLITLOAD, T30_MERGELOAD, T30_LARGEREC})
      h.set_number(item + 6, old.number(item + 6).value_or(0));
    std::int64_t base = 1;
    while (base * 2 <= out.modulus)
      base *= 2;
    h.set_number(T30_MODULUS + 6, out.modulus);
    h.set_number(T30_BASE + 6, base);
    h.set_number(T30_NEXTSPLIT + 6, out.modulus - base + 1);
  }
  if (fd->fd_type == FT_BTREE) out.modulus = 1;
  return out;
}

// One empty group of the file.
std::vector<unsigned char> empty_group(const fdesc *fd) {
  std::vector<unsigned char> g(static_cast<std::size_t>(fd->fd_grpsize), 0);
  if (fd->fd_type == FT_BTREE) {
    store_le16(g.data(), kBtreeLeaf);
    return g;
  }
  const int w = fd->fd_layout == 5 ? 8 : 4;
  store_le_word(g.data() + w, w, static_cast<std::uint64_t>(fd->fd_grpsize));
  store_le32(g.data() + 2 * w, kItemFree | (fd->fd_type == FT_DYNAMIC ? kItemLinkOut : 0u));
  return g;
}

// The clear record: {code, process id, type, group size, header size,
// layout, modulus (64-bit), group size, 0, 0, the new header}.
std::string clear_record(const fdesc *fd, std::uint32_t code, const NewHeader &nh, std::size_t header_size) {
  std::string r(44 + header_size, '\0');
  auto *p = reinterpret_cast<unsigned char *>(r.data());
  store_le32(p, code);
  store_le32(p + 4, static_cast<std::uint32_t>(::getpid()));
  store_le32(p + 8, static_cast<std::uint32_t>(fd->fd_type));
  store_le32(p + 12, static_cast<std::uint32_t>(fd->fd_grpsize));
  store_le32(p + 16, static_cast<std::uint32_t>(header_size));
  store_le32(p + 20, static_cast<std::uint32_t>(fd->fd_layout));
  store_le64(p + 24, static_cast<std::uint64_t>(nh.modulus));
  store_le32(p + 32, static_cast<std::uint32_t>(fd->fd_grpsize));
  std::memcpy(p + 44, nh.h.bytes().data(), FH_SIZE);
  return r;
}

int log_clear(const fdesc *fd, std::uint32_t code, const NewHeader &nh, std::size_t header_size) {
  const std::string r = clear_record(fd, code, nh, header_size);
  const int rc = LG_log_data(STR{0, nullptr},
                             STR{static_cast<std::int32_t>(r.size()),
                                 reinterpret_cast<unsigned char *>(const_cast<char *>(r.data()))},
                             fd->fd_logid, LG_OP_STRUCTURE);
  return rc == 0 ? lg::wait_appended_written() : rc;
}

// The rewrite of a hashed, dynamic or B-tree file; the result.
int rewrite_file(fdesc *fd, bool wait) {
  int result = kCleared;
  // The indexes first, each with its flags word as it was.
  for (idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next) {
    fdesc *ifd = &ix->ix_fd;
    const auto f = header_field(ifd->fd_layout, FH_FLAGS);
    unsigned char flags[4] = {};
    const bool have = f && f->present() && MFcheck(&ifd->fd_mf) == 0 &&
                      read_at(ifd->fd_mf.mf_fd, f->offset, flags, sizeof flags);
    if (DBclrfl(ifd, wait ? 1 : 0) != kCleared) result = kIndexLeft;
    if (have && MFcheck(&ifd->fd_mf) == 0) (void)write_at(ifd->fd_mf.mf_fd, f->offset, flags, sizeof flags);
  }
  const int h = fd->fd_mf.mf_fd;
  std::array<unsigned char, FH_SIZE> old_bytes{};
  if (!read_at(h, 0, old_bytes.data(), old_bytes.size())) return kRefused;
  const FileHeader old = FileHeader::from_bytes(old_bytes);
  const NewHeader nh = build_header(fd, old);
  const auto header_size = static_cast<std::size_t>(fd->fd_datastart);
  const bool logged = lg::structure_records_due(fd->fd_logid);
  if (logged) {
    if (log_clear(fd, kClearBegun, nh, header_size) != 0) return kRefused;
    if (LG_log_data(STR{0, nullptr}, STR{0, nullptr}, fd->fd_logid, LG_OP_FILE_REPLACED) != 0) return kLogDown;
  }
  // Groups, durable, while the old header still describes the file.
  const std::vector<unsigned char> group = empty_group(fd);
  for (std::int64_t g = 0; g < nh.modulus; ++g)
    if (!write_at(h, fd->fd_datastart + g * fd->fd_grpsize, group.data(), group.size())) return kRefused;
  if (::fdatasync(h) != 0) return kRefused;
  // The header, durable; then the space after the groups goes. A logged
  // file's header carries the clear's own log position, so that recovery
  // never replays an older block change onto the emptied groups.
  std::vector<unsigned char> header(header_size, 0);
  std::memcpy(header.data(), nh.h.bytes().data(), std::min<std::size_t>(FH_SIZE, header_size));
  if (logged && header_size >= FH_OFFSET_LSN + 8) {
    store_le32(header.data() + FH_OFFSET_LSN, LG_last_lsn[0]);
    store_le32(header.data() + FH_OFFSET_LSN + 4, LG_last_lsn[1]);
  }
  if (!write_at(h, 0, header.data(), header.size()) || ::fdatasync(h) != 0) return kRefused;
  if (::ftruncate(h, fd->fd_datastart + nh.modulus * fd->fd_grpsize) != 0) return kRefused;
  if (fd->fd_type == FT_DYNAMIC && fd->fd_over != nullptr && MFcheck(fd->fd_over) == 0) {
    // The empty header first, then the buffers after it go: the part is
    // never seen without its header, even by a recovery after a kill here.
    const std::vector<unsigned char> zero(header_size, 0);
    if (!write_at(fd->fd_over->mf_fd, 0, zero.data(), zero.size()) ||
        ::ftruncate(fd->fd_over->mf_fd, static_cast<off_t>(header_size)) != 0)
      return kRefused;
    if (fd->fd_t30info != nullptr) {
      auto set = [&](int item, std::int64_t v) {
        set_t30info(fd, fd->fd_t30info, item, static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32));
      };
      set(T30_MODULUS, nh.modulus);
      set(T30_BASE, nh.h.number(T30_BASE + 6).value_or(1));
      set(T30_NEXTSPLIT, nh.h.number(T30_NEXTSPLIT + 6).value_or(1));
      set(T30_LOADBYTES, 0);
    }
  }
  fd->fd_freechain = 0;
  fd->fd_partinfo = 0;
  DBclear_reccache(fd);
  return result;
}

} // namespace

} // namespace velmora::basic

using namespace velmora;
using namespace velmora::basic;

extern "C" KQ_EXPORT int DBclrfl(fdesc *fd, int wait) {
  if (fd->fd_encid != 0) {
    warning(KQMSG_ENC_SYSTEM, "CLEAR.FILE");
    return kRefused;
  }
  // A replicated file's updates go to its copies one record at a time;
  // a clear has no replication record, so it is refused.
  if ((fd->fd_replflags & kReplicated) != 0) {
    warning(KQMSG_REPL_NO_CLEAR, "CLEAR.FILE");
    return kRefused;
  }
  if (!fd->fd_isopen) {
    warning(KQMSG_FILE_NOT_OPEN);
    return kRefused;
  }
  if (fd->fd_mf.mf_remote) return netDBclrfl(fd, wait);
  if (!AK_update) DBsuspend();
  const bool directory = fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
  if (!directory && (MFcheck(&fd->fd_mf) != 0 ||
                     (fd->fd_type == FT_DYNAMIC && fd->fd_over != nullptr && MFcheck(fd->fd_over) != 0))) {
    warning(KQMSG_HANDLE_NOT_READY);
    return kRefused;
  }
  if (!directory && (::fcntl(fd->fd_mf.mf_fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    warning(KQMSG_NOT_OPEN_FOR_WRITE);
    return kRefused;
  }
  // An SQL table the user may not delete from.
  if (fd->fd_sqlinfo != nullptr && (fd->fd_sqlinfo->si_access & SQLA_DELETE) == 0) {
    warning(KQMSG_NOT_OPEN_FOR_WRITE);
    return kRefused;
  }
  Saved saved;
  if (fd->fd_partno != 0) {
    saved.part = DBread_part(fd);
    if (saved.part == PART_FAILED) warning(KQMSG_PART_UNREADABLE, fd->fd_mf.mf_path);
  }
  if (!directory && revision_of(fd) >= kSicaRevision) {
    if (referenced_table(fd)) {
      warning(KQMSG_TABLE_REFERENCED);
      return kRefused;
    }
    saved.sica = DBreadSICA(fd, &saved.sica_length);
  }
  CriticalSection signals;
  ClearLock lock(fd);
  if (!lock_for_clear(fd, lock, wait != 0)) return kNotLocked;
  if (fd->fd_logid != 0 && LG_daemon_ok() != 0) {
    warning(KQMSG_LOG_DAEMON_DOWN);
    warning(KQMSG_LOG_NOT_READY);
    return kLogDown;
  }
  if (directory) {
    const int result = clear_directory(fd);
    if (result == kCleared) storage::count_file_stat(fd, storage::kStatClear);
    return result;
  }
  const int result = rewrite_file(fd, wait != 0);
  if (result == kRefused || result == kLogDown) return result;
  if (saved.part != nullptr && saved.part != PART_FAILED) (void)DBwrite_part(fd, *saved.part);
  // The definition goes back under the header write latch, which
  // DBupdateSICA takes itself.
  if (SICA_RC(saved.sica) == 1 && DBupdateSICA(fd, saved.sica, saved.sica_length, 0) != 0)
    warning(KQMSG_SICA_WRITE_BACK);
  if (lg::structure_records_due(fd->fd_logid)) {
    const std::size_t header_size = static_cast<std::size_t>(fd->fd_datastart);
    std::array<unsigned char, FH_SIZE> bytes{};
    if (read_at(fd->fd_mf.mf_fd, 0, bytes.data(), bytes.size())) {
      NewHeader done{FileHeader::from_bytes(bytes), fd->fd_type == FT_BTREE ? 1 : fd->fd_modulus};
      if (log_clear(fd, kClearDone, done, header_size) == 0) DBwrite_lsn(fd);
    }
  }
  if (result == kCleared) storage::count_file_stat(fd, storage::kStatClear);
  return result;
}

namespace velmora::basic {

// clearfile (23): the file.
void op_clearfile() {
  vdesc *file_v = fetch_slot();
  fdesc *fd = file_operand(file_v);
  if (fd == nullptr) return;
  if (fd->fd_type == FT_PARTITIONED) {
    warning(KQMSG_NO_PART, "CLEARFILE");
    return;
  }
  if (!fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  if (TX_active != nullptr) return fatal(KQMSG_CLEARFILE_IN_TX);
  const int r = DBclrfl(fd, variant() ? 0 : 1);
  if (variant()) {
    if (r == kNotLocked) {
      STATUS = watchlock;
      R.lock_flag = 1;
      return;
    }
    R.lock_flag = 0;
  }
  if (r < 0) fatal(KQMSG_CLEARFILE_FAILED);
}

} // namespace velmora::basic
