// Logs on a raw device: instead of files lg<N> in a directory, the logs
// lie one after another on one block device or preallocated file named by
// "LOGS.RAWDIR". Each log's area begins with the same 512-byte header as a
// log file and holds the same records; its status record in "KQ_LOGS"
// keeps the area's size (field 5) and offset (field 7). Every process keeps
// the raw offset list of the logs it knows, built from those records.
//
// Offsets inside a raw log (the descriptor's position, the records'
// previous-record words, the header's last-record word) are device offsets,
// so one raw device holds at most 4 GiB of logs.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_config_internal.h"
#include "log_header_flags.h"
#include "log_record_text.h"
#include "velmora/dbscan.h"
#include "velmora/fileheader.h"
#include "velmora/lglog.h"
#include "velmora/lgraw.h"
#include "velmora/logreuse.h"
#include "velmora/message_numbers.h"
#include "velmora/unique_fd.h"
#include "velmora/output_buffer.h"

namespace {

using namespace velmora::lgcfg;
using velmora::storage::load_le32;

// Byte offsets of little-endian 32-bit words in the 512-byte header. pLG_rawopen reads each of
// them, and they must match what LG_write_header puts there.
constexpr size_t kHdrMagic = 0, kHdrNumber = 20, kHdrLast = 24, kHdrSize = 28, kHdrFlags = 32, kHdrNls = 36;
constexpr int kUnusable = -8;      // the reservation's answer for an unusable area
constexpr int kNoData = 38;        // the error reported when a read returned nothing
// A whole number of 512-byte sectors: 1000 of them.
constexpr size_t kWindow = 512000; // bytes of the device read at a time
constexpr int kSector = 512;
constexpr size_t kZeroBlock = 512;
// The descriptor flag of a log not yet written to. Bit 1 is the one flag with the same place in
// the header's order and the descriptor's.
constexpr uint32_t kFreshLog = 1;

// One entry of the raw offset list.
struct RawOffset {
  int32_t number;
  int64_t offset;
  uint32_t size;
  // Room for three characters; LG_setrawoff and LG_updaterawoff cut longer texts to fit.
  char status[4]; // a short status text, NUL-terminated
};

struct RawState {
  std::string path;               // "LOGS.RAWDIR"; its length says whether logs are raw
  // Nonzero is what is_rawdisk takes as "logs are raw". It can be 0 while path is still set,
  // because LG_get_rawpathlen takes it away.
  int32_t path_length = 0;        // the length handed over by LG_get_rawpathlen
  int init_mode = 0;              // 0: only logs with status "A" are listed
  int64_t current_offset = -1;    // the raw log opened or listed last
  std::vector<RawOffset> offsets; // in insertion order
  // The read window of LG_raw_read.
  int window_log = 0;
  // Device offset of the window's first byte. The window holds valid bytes up to window_start +
  // window.size() only, and only for the log window_log.
  int64_t window_start = 0;
  std::vector<unsigned char> window;
};
RawState &raw() {
  static RawState s;
  return s;
}

// The first entry wins when a number was added twice. The pointer goes stale as soon as
// LG_setrawoff or LG_droprawoff changes the vector.
RawOffset *find_offset(int32_t number) {
  for (RawOffset &e : raw().offsets)
    if (e.number == number) return &e;
  return nullptr;
}

// True only in the daemon process itself, and only while write-through is off. Without a control
// block the answer is false, so pLG_rawopen then falls back to synchronous writes.
bool daemon_without_write_through() {
  lg_control *cb = velmora::lg::control();
  return cb != nullptr && velmora::lg::ld(cb->daemon_pid) == getpid() &&
         (velmora::lg::ld(cb->flags) & LG_FLAG_WRITE_THROUGH) == 0;
}

// Reads until n bytes are in or the device ends. A short count means the end, or an error after
// some bytes had arrived; -1 means that nothing was read at all. Callers must therefore compare
// the count with n.
ssize_t read_at(int fd, void *buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r =
        pread(fd, static_cast<unsigned char *>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// True only when all n bytes are written; a write that takes nothing counts as a failure, which
// also keeps the loop from spinning.
bool write_at(int fd, const void *buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w =
        pwrite(fd, static_cast<const unsigned char *>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Reads "LOGS.RAWDIR" into the kept raw path.
void load_raw_path() {
  // Sets the length afresh even if LG_get_rawpathlen had taken it; no configured path leaves an
  // empty string and length 0.
  int status = 0;
  char *p = LG_rawlog_path(&status);
  raw().path = p ? p : "";
  KQfree(p);
  raw().path_length = static_cast<int32_t>(raw().path.size());
}

// The sector size of a block device (a regular file has 512-byte sectors).
int sector_size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISBLK(st.st_mode)) return kSector;
  int sector = 0;
  return ioctl(fd, BLKSSZGET, &sector) == 0 ? sector : -1;
}

} // namespace

extern "C" {

KQ_EXPORT int LG_rawinit(int mode) {
  load_raw_path();
  if (raw().path.empty()) return 0;
  // Modes outside 1 to 4 leave the earlier mode in force, so a later LG_rawinit(0) does not go
  // back to listing only "A" logs.
  if (mode >= 1 && mode <= 4) raw().init_mode = mode;
  lg_filelist_entry *list = nullptr;
  // Called for its side effect, filling the raw offset list; the file list itself is dropped.
  const int rc = LG_rawstat(&list);
  LG_free_filelist(list);
  return rc;
}

KQ_EXPORT int LG_rawstat(lg_filelist_entry **list) {
  *list = nullptr;
  ConfigFile data(kDataName);
  if (!data.ok()) return -1;
  std::vector<std::string> ids;
  {
    // The ids are gathered and the scan is ended before any record is read or log opened, so
    // nothing below runs inside an open scan.
    DBscanhandle h{};
    STR id{}, rec{};
    for (int r = DBscan(data.handle(), 1, &id, &rec, 0, 1, nullptr, &h); r == DBGS_RECORD;
         r = DBscan(data.handle(), 0, &id, &rec, 0, 1, nullptr, &h))
      ids.push_back(text_of(id));
    DBscan(data.handle(), -1, &id, &rec, 0, 1, nullptr, &h);
  }
  std::vector<lg_filelist_entry> entries;
  entries.reserve(32);
  for (const std::string &id : ids) {
    Record r;
    if (!data.read(id, &r, false)) continue;
    const std::string offset = r.field(7), status = r.field(6);
    // Records without an offset are not raw logs, and those whose status begins with "R" are left
    // out in every mode.
    if (offset.empty() || status.compare(0, 1, "R") == 0) continue;
    if (raw().init_mode == 0 && status.compare(0, 1, "A") != 0) continue;
    const int32_t number = std::atoi(id.c_str());
    const int64_t off = std::strtoll(offset.c_str(), nullptr, 10);
    raw().current_offset = off;
    const RawOffset *known = find_offset(number);
    // Must come before LG_open: pLG_rawopen finds the log's area through this list and fails for a
    // number that is not in it.
    if (known == nullptr || known->offset < 0)
      LG_setrawoff(number, off, static_cast<uint32_t>(std::strtoul(r.field(5).c_str(), nullptr, 10)),
                   status.c_str());
    lg_descriptor *d = nullptr;
    // A log that cannot be opened ends the walk, but the call still returns 0 with the logs
    // gathered up to then.
    if (LG_open(number, &d) != 0) {
      LG_error(KQMSG_CANNOT_CREATE_RECORD, number);
      break;
    }
    const lg_filelist_entry e{number, d->flags};
    // Keeps the entries in ascending log number, whatever order the scan gave the ids in.
    entries.insert(std::upper_bound(entries.begin(), entries.end(), e,
                                    [](const auto &a, const auto &b) { return a.number < b.number; }),
                   e);
    if (LG_close(&d) != 0) return -1;
  }
  // The array ends with an entry of number 0, so an empty result is still one allocated entry. The
  // caller frees it with LG_free_filelist.
  auto *out = static_cast<lg_filelist_entry *>(KQmalloc((entries.size() + 1) * sizeof(lg_filelist_entry)));
  std::copy(entries.begin(), entries.end(), out);
  out[entries.size()] = lg_filelist_entry{0, 0};
  *list = out;
  return 0;
}

// Appends without looking for an existing entry; callers check with find_offset first. A null
// status is stored as an empty text.
KQ_EXPORT void LG_setrawoff(int32_t number, int64_t offset, uint32_t size, const char *status) {
  RawOffset e{number, offset, size, {}};
  std::snprintf(e.status, sizeof e.status, "%s", status ? status : "");
  raw().offsets.push_back(e);
}

// Returns -1 for a number not in the list and leaves *size as it was.
KQ_EXPORT int64_t LG_getrawoff(int32_t number, uint32_t *size) {
  const RawOffset *e = find_offset(number);
  if (e == nullptr) return -1;
  if (size) *size = e->size;
  return e->offset;
}

// The entry that lies furthest along the device, not the one with the highest number. Its offset
// plus its size is where the next area has to start.
KQ_EXPORT int64_t LG_rawmaxoff(uint32_t *size) {
  const RawOffset *best = nullptr;
  for (const RawOffset &e : raw().offsets)
    if (best == nullptr || e.offset > best->offset) best = &e;
  if (best == nullptr) return -1;
  if (size) *size = best->size;
  return best->offset;
}

// Changes size, status and number in place; the offset stays, since the area itself does not move.
// Returns 1 when an entry was found, else 0.
KQ_EXPORT int LG_updaterawoff(int32_t number, uint32_t size, const char *status, int32_t new_number) {
  RawOffset *e = find_offset(number);
  if (e == nullptr) return 0;
  e->size = size;
  std::snprintf(e->status, sizeof e->status, "%s", status ? status : "");
  e->number = new_number;
  return 1;
}

// Takes one log's entry out of the list; the entries after it stay.
KQ_EXPORT void LG_droprawoff(int32_t number) {
  auto &v = raw().offsets;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const RawOffset &e) { return e.number == number; }),
          v.end());
}

// Hands the length over once: it is zeroed here, so a second call returns 0 and is_rawdisk says no
// until the length is set again. With nothing to hand over, *length is not touched.
KQ_EXPORT int LG_get_rawpathlen(int32_t *length) {
  const int32_t n = raw().path_length;
  if (n != 0) {
    *length = n;
    raw().path_length = 0;
  }
  return n;
}

// Gives a length back only when none is held, so a length loaded meanwhile is kept.
KQ_EXPORT void LG_set_rawpathlen(int32_t length) {
  if (raw().path_length == 0) raw().path_length = length;
}

KQ_EXPORT int is_rawdisk(void) {
  return raw().path_length != 0;
}

KQ_EXPORT int LG_rawlog_reserve(int32_t number, uint32_t size, int64_t offset, const char *path) {
  {
    // A trial open and seek: a path that cannot be opened for writing, or an offset that cannot be
    // reached, is refused before anything is listed.
    velmora::UniqueFd fd(::open(path, O_RDWR | O_DSYNC | O_CLOEXEC));
    if (fd.get() < 0 || lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0 || !fd.close())
      return kUnusable;
  }
  // The first log may start anywhere on the device, as there is no area before it to follow.
  if (number == 1) {
    if (find_offset(1) == nullptr) LG_setrawoff(1, offset, size, "A");
    return 0;
  }
  lg_filelist_entry *list = nullptr;
  if (LG_stat(&list) == 0) LG_free_filelist(list);
  // A new area must follow the last one directly: no gap, no overlap.
  uint32_t last_size = 0;
  const int64_t last = LG_rawmaxoff(&last_size);
  // With the last area at 1048576 and 1048576 bytes long, only offset 2097152 passes. An empty
  // list (last is -1) accepts any offset.
  if (last >= 0 && !(offset > last && offset == last + static_cast<int64_t>(last_size))) return kUnusable;
  if (find_offset(number) == nullptr) LG_setrawoff(number, offset, size, "A");
  return 0;
}

KQ_EXPORT int LG_create_rawlog(int32_t number, uint32_t size, int64_t offset) {
  int status = 0;
  char *p = LG_rawlog_path(&status);
  if (p == nullptr) {
    std::fputs("Unable to generate log file pathname.\n", velmora::error_output());
    return -1;
  }
  const std::string path = p;
  KQfree(p);
  if (LG_rawlog_reserve(number, size, offset, path.c_str()) < 0) return kUnusable;
  velmora::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    std::fprintf(velmora::error_output(), "Failed to create file %s\n", path.c_str());
    return -1;
  }
  // A descriptor on the stack just for LG_write_header; the handle still belongs to fd, which
  // closes it on each return.
  lg_descriptor d{};
  d.handle = fd.get();
  d.number = d.number_check = number;
  d.flags = kFreshLog;
  d.size = size;
  unsigned char header[LG_FILE_HEADER];
  // Set before the header is written, so that is_rawdisk already answers yes during
  // LG_write_header.
  raw().path_length = static_cast<int32_t>(path.size());
  raw().path = path;
  if (LG_write_header(&d, header) != 0) {
    std::fprintf(velmora::error_output(), "Failed to write out %d bytes to header\n", LG_FILE_HEADER);
    return -1;
  }
  const unsigned char zeros[kZeroBlock] = {};
  // The area is zeroed behind the header so that old bytes cannot pass for records: LG_raw_read
  // ends the log at a record whose number word is 0. For size 2048 this writes three blocks, at
  // offset + 512, + 1024 and + 1536, and prints one star, after the second.
  uint64_t written = LG_FILE_HEADER;
  for (int blocks = 1; written < size; ++blocks) {
    if (!write_at(fd.get(), zeros, sizeof zeros,
                  static_cast<off_t>(offset + static_cast<int64_t>(written)))) {
      std::fprintf(velmora::error_output(), "Failed to zero out file, errno = %d\n", errno);
      return -1;
    }
    written += kZeroBlock;
    if (blocks % 2 == 0) {
      std::fputc('*', velmora::error_output());
      std::fflush(stderr);
    }
  }
  // The device was opened without O_DSYNC, so the zero blocks are flushed together here instead of
  // one by one.
  fsync(fd.get());
  return fd.close() ? 0 : -1;
}

KQ_EXPORT int pLG_rawopen(const char *path, int32_t number, lg_descriptor **d) {
  *d = nullptr;
  raw().path = path;
  const int64_t offset = LG_getrawoff(number, nullptr);
  raw().current_offset = offset;
  int flags = O_RDWR | O_CLOEXEC;
  // Every process but a daemon running without write-through gets a handle whose writes return
  // only once the data is on the device.
  if (!daemon_without_write_through()) flags |= O_DSYNC;
  velmora::UniqueFd fd(::open(path, flags));
  if (fd.get() < 0) {
    const int e = errno;
    LG_error(KQMSG_LOG_RAW_OPEN, number);
    LG_error(KQMSG_LOG_SYSTEM_ERROR, e);
    return -1;
  }
  if (offset < 0) return -1;
  unsigned char h[LG_FILE_HEADER];
  const ssize_t got = read_at(fd.get(), h, sizeof h, static_cast<off_t>(offset));
  if (got <= 0 || got < static_cast<ssize_t>(sizeof h)) {
    const int e = got == 0 ? kNoData : errno;
    LG_error(KQMSG_LOG_READ_FAILED, number);
    LG_error(KQMSG_LOG_SYSTEM_ERROR, e);
    return -1;
  }
  // Both the number and the magic word must match, which catches an offset list that points at
  // another log's area or at no log.
  if (load_le32(h + kHdrNumber) != static_cast<uint32_t>(number) ||
      load_le32(h + kHdrMagic) != LG_FILE_MAGIC) {
    LG_error(KQMSG_LOG_HEADER_MISMATCH, number);
    return -1;
  }
  auto *out = static_cast<lg_descriptor *>(KQmalloc(sizeof(lg_descriptor)));
  *out = lg_descriptor{};
  // From here the descriptor owns the handle; on the earlier returns fd closes it.
  out->handle = fd.release();
  // The header orders its bits differently: a header word of 3 (bits 1 and 2) becomes 33 (bits 1
  // and 32).
  out->flags = velmora::lg::desc_flags(load_le32(h + kHdrFlags));
  out->number = out->number_check = number;
  // A device offset just behind the header. The descriptor's previous stays 0, which is what the
  // first record's previous-record word must hold.
  out->position = static_cast<uint32_t>(offset + LG_FILE_HEADER);
  out->last_record = load_le32(h + kHdrLast);
  out->size = load_le32(h + kHdrSize);
  out->nls_mode = load_le32(h + kHdrNls);
  *d = out;
  return 0;
}

// Returns 0 with a record in *text, which the caller must free, -1 on a read error and -2 at the
// end of the log. *length and *time are also overwritten by records passed over, so they count
// only with a return of 0.
KQ_EXPORT int LG_raw_read(lg_descriptor *d, unsigned char **text, int32_t *length, int mask, uint32_t *time) {
  *text = nullptr;
  RawState &st = raw();
  const int64_t area = LG_getrawoff(d->number, nullptr);
  const int64_t area_end = area + static_cast<int64_t>(d->size);
  auto end_of_log = [&] {
    // Dropping the window makes the next call read the device again, so records appended after
    // this end was met can be seen.
    st.window.clear();
    st.window_log = 0;
    return -2;
  };
  if (area < 0) return end_of_log();
  // Bytes [at, at + n) of the area through the window, refilled as needed.
  auto take = [&](int64_t at, size_t n, unsigned char *out) -> int {
    // Returns 1 when all n bytes are copied, 0 when the area ends first, -1 on a read error. A
    // request may straddle two windows: with a window over 4096 to 516096, 20 bytes at 516086 take
    // 10 from it, then it is refilled from 516096 for the rest.
    size_t done = 0;
    while (done < n) {
      const int64_t pos = at + static_cast<int64_t>(done);
      if (pos >= area_end) return 0;
      if (st.window_log != d->number || pos < st.window_start ||
          pos >= st.window_start + static_cast<int64_t>(st.window.size())) {
        // Only devices with 512-byte sectors are read; an unknown sector size (-1) is refused as
        // well.
        if (sector_size(d->handle) != kSector) {
          LG_error(KQMSG_LOG_READ_FAILED, d->number);
          LG_error(KQMSG_LOG_SYSTEM_ERROR, EINVAL);
          return -1;
        }
        // Never reads past the log's own area, where the next log's header may lie.
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kWindow), area_end - pos));
        st.window.resize(want);
        const ssize_t got = read_at(d->handle, st.window.data(), want, static_cast<off_t>(pos));
        if (got <= 0) {
          st.window.clear();
          LG_error(KQMSG_LOG_READ_FAILED, d->number);
          LG_error(KQMSG_LOG_SYSTEM_ERROR, got == 0 ? kNoData : errno);
          return -1;
        }
        // A short read shrinks the window to what arrived; the loop then refills from there if
        // more is needed.
        st.window.resize(static_cast<size_t>(got));
        st.window_start = pos;
        st.window_log = d->number;
      }
      const size_t off = static_cast<size_t>(pos - st.window_start);
      const size_t n_here = std::min(n - done, st.window.size() - off);
      std::memcpy(out + done, st.window.data() + off, n_here);
      done += n_here;
    }
    return 1;
  };
  for (;;) {
    // The last record itself is still read, as its position equals last_record. A last_record of 0
    // gives no bound, and the chain check below finds the end.
    if (d->last_record != 0 && d->position > d->last_record) return end_of_log();
    unsigned char h[LG_RECORD_HEADER];
    const int got = take(d->position, sizeof h, h);
    if (got < 0) return -1;
    if (got == 0) return end_of_log();
    // Each record must carry this log's number and the offset of the record read before it. Zeroed
    // space or leftovers of earlier use break that chain and count as the end, not as an error.
    if (static_cast<int32_t>(load_le32(h)) != d->number_check || load_le32(h + 4) != d->previous)
      return end_of_log();
    const uint32_t len = load_le32(h + 8);
    *length = static_cast<int32_t>(len);
    *time = load_le32(h + 12);
    const auto type = static_cast<signed char>(h[16]);
    // Unwanted types are stepped over, but previous still moves to them, since the next record's
    // word points at its direct neighbour whatever its type.
    if ((type & mask) == 0) {
      d->previous = d->position;
      d->position += len + LG_RECORD_HEADER;
      continue;
    }
    // One byte is allocated for an empty record, so that a return of 0 comes with a buffer to free
    // even then.
    auto *buf = static_cast<unsigned char *>(KQmalloc(len > 0 ? len : 1));
    const int r = len > 0 ? take(d->position + LG_RECORD_HEADER, len, buf) : 1;
    if (r <= 0) {
      KQfree(buf);
      // A text running past the area's end is taken as the end of the log.
      return r < 0 ? -1 : end_of_log();
    }
    if (h[16] == 1 && !velmora::lg::record_text_whole(buf, static_cast<int32_t>(len))) {
      KQfree(buf);
      // A record whose writer died while streaming it, its rest filled in
      // by the next writer, is passed over when the chain goes on after it.
      unsigned char next[LG_RECORD_HEADER];
      const int n = take(d->position + LG_RECORD_HEADER + len, sizeof next, next);
      if (n < 0) return -1;
      // The descriptor still stands on the cut record here; it moves only once the chain is known
      // to go on. At the end of the log it stays put, so a later call tries the same record again.
      if (n == 0 || !velmora::lg::record_follows(next, d)) return end_of_log();
      LG_error(KQMSG_LOG_RECORD_PASSED_OVER, static_cast<intptr_t>(d->position));
      d->previous = d->position;
      d->position += len + LG_RECORD_HEADER;
      continue;
    }
    *text = buf;
    d->previous = d->position;
    d->position += len + LG_RECORD_HEADER;
    return 0;
  }
}

KQ_EXPORT int LG_rawreuse(int32_t number) {
  // Mode 3 brings logs with a status other than "A" into the offset list before LG_reuse looks for
  // its log. The mode stays in force for later LG_rawstat calls.
  LG_rawinit(3);
  return LG_reuse(number, LG_REUSE_AFTER_RAWINIT);
}

} // extern "C"

namespace velmora::lg {
// A copy of the path last loaded, opened or used to create a log; it stays even after
// LG_get_rawpathlen has taken the length.
std::string raw_path_kept() {
  return raw().path;
}
} // namespace velmora::lg
