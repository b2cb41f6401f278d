// Log file reuse: an old log that is no longer needed is recycled as the
// next log number (renamed, its header rewritten as a fresh log, its
// records zeroed) instead of a new file being made. A normal reuse first
// notes what it does in the state file "logreuse" of the log directory, so
// that LG_recovery_reuse can finish a reuse a crash interrupted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/lgraw.h"
#include "velmora/logreuse.h"
#include "velmora/message_numbers.h"

#include "log_config_internal.h"

using namespace velmora::lgcfg;

namespace velmora::lg {
namespace {

// LG_recovery_reuse passes 2 instead, which skips the flag checks, the state file and the opening
// and closing messages.
constexpr int kModeNormal = 0;
constexpr std::uint32_t kStateFlagsReusable = 16;
constexpr std::uint32_t kStateFlagKeep = 8;
constexpr int kZeroBlock = 512;

// The state file, opened once per process and kept open.
struct StateFile {
  int handle = -1;
  std::string directory;
  ~StateFile() {
    if (handle >= 0) ::close(handle);
  }
};

StateFile &state_file() {
  static StateFile f;
  return f;
}

// The log directory named in the dictionary of the log files; false after
// message 87231 (no dictionary) or 87232 (no directory record).
bool log_directory(ConfigFile &dict, std::string *dir) {
  if (!dict.ok()) {
    LG_error(KQMSG_LOG_CONFIG_OPEN, 0);
    return false;
  }
  Record r;
  if (!dict.read(kLogsDir, &r, false) || r.field(2).empty()) {
    LG_error(KQMSG_LOG_CONFIG_READ, msg_arg(kLogsDir));
    return false;
  }
  *dir = r.field(2);
  return true;
}

std::string log_path(const std::string &dir, std::int32_t n) {
  return dir + "/lg" + std::to_string(n);
}

// pwrite may take fewer bytes than asked, so the rest is written from where it stopped; an
// interrupted call is repeated, and a result of 0 counts as failure so that the loop can't spin.
bool write_all_at(int h, const unsigned char *b, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t put = ::pwrite(h, b, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    b += put;
    n -= static_cast<std::size_t>(put);
    at += put;
  }
  return true;
}

// The update locks and files of one reuse, given back on every way out.
struct ReuseFiles {
  ConfigFile dict{kDictName};
  ConfigFile data{kDataName};
};

} // namespace
} // namespace velmora::lg

using namespace velmora;
using namespace velmora::lg;

extern "C" {

// The handle is kept for later calls with the same directory; another directory closes it first.
// The file is made if missing but not truncated, since it may hold the note of an interrupted
// reuse.
KQ_EXPORT int LG_reuse_state_open(const char *directory) {
  StateFile &f = state_file();
  if (f.handle >= 0 && f.directory == directory) return f.handle;
  if (f.handle >= 0) ::close(f.handle);
  f.directory = directory;
  f.handle = ::open((f.directory + "/logreuse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return f.handle;
}

// An empty file is a valid state with both numbers 0, meaning nothing is pending. A file of
// another size or with another magic number gives -1.
KQ_EXPORT int LG_reuse_state_read(lg_reuse_state *state) {
  const int h = state_file().handle;
  if (h < 0) return -1;
  struct stat st {};
  if (::fstat(h, &st) != 0) return -1;
  std::memset(state, 0, sizeof *state);
  state->magic = LG_REUSE_MAGIC;
  if (st.st_size == 0) return 0;
  unsigned char b[LG_REUSE_STATE_SIZE];
  if (st.st_size != LG_REUSE_STATE_SIZE || ::pread(h, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
    return -1;
  if (load_le32(b) != LG_REUSE_MAGIC) return -1;
  state->old_number = static_cast<std::int32_t>(load_le32(b + 4));
  state->new_number = static_cast<std::int32_t>(load_le32(b + 8));
  std::memcpy(state->header, b + 12, sizeof state->header);
  return 0;
}

// The layout is the magic number at 0, the old number at 4, the new number at 8 and the saved
// header from 12, in little-endian order as LG_reuse_state_read expects. The fsync puts the note
// on disk before LG_reuse changes the log.
KQ_EXPORT int LG_reuse_state_write(lg_reuse_state *state) {
  const int h = state_file().handle;
  if (h < 0) return -1;
  state->magic = LG_REUSE_MAGIC;
  unsigned char b[LG_REUSE_STATE_SIZE];
  store_le32(b, state->magic);
  store_le32(b + 4, static_cast<std::uint32_t>(state->old_number));
  store_le32(b + 8, static_cast<std::uint32_t>(state->new_number));
  std::memcpy(b + 12, state->header, sizeof state->header);
  if (!write_all_at(h, b, sizeof b, 0)) return -1;
  return ::fsync(h) == 0 ? 0 : -1;
}

KQ_EXPORT int LG_reuse_save_header(lg_reuse_state *state, lg_descriptor *log) {
  const ssize_t got = ::pread(log->handle, state->header, sizeof state->header, 0);
  return got < 0 ? 0 : static_cast<int>(got);
}

// The file is opened without O_CREAT, so a missing log is an error and not a new file holding just
// a header.
KQ_EXPORT int LG_reuse_restore_header(const char *path, lg_reuse_state *state) {
  const int h = ::open(path, O_WRONLY | O_CLOEXEC);
  if (h < 0) return -1;
  const bool ok = write_all_at(h, state->header, sizeof state->header, 0) && ::fsync(h) == 0;
  ::close(h);
  return ok ? static_cast<int>(sizeof state->header) : -1;
}

// Recycles log n under the next free number. With n = 5 and a next number of 9, lg5 becomes lg9,
// the status of 5 goes to "R", that of 9 to "A", and the next number to 10. The order matters: the
// note is written before the first change, and the next number moves on after the new log and its
// status are in place.
KQ_EXPORT int LG_reuse(int32_t n, int mode) {
  lg_control *cb = control();
  if (mode == kModeNormal) {
    LG_error(KQMSG_LOG_REUSE_BEGINS, n);
    // In this setting the log is not recycled: it is marked "F" and the call succeeds without
    // opening it.
    if (cb != nullptr && (ld(cb->flags) & LG_FLAG_MARK_FULL) != 0) {
      if (LG_update_kqlogs(n, "F") != 0) {
        LG_error(KQMSG_LOG_REUSE_STATUS, n);
        return -1;
      }
      return 0;
    }
  }
  lg_descriptor *d = nullptr;
  if (LG_open(n, &d) != 0) {
    LG_error(KQMSG_LOG_REUSE_FILE, n);
    return -1;
  }
  // The guard keeps the address of d, so it sees what the explicit LG_close further down leaves
  // there and closes the log only if d is still set. Declared before the config files, it runs
  // after they are given up.
  struct LogGuard {
    lg_descriptor **d;
    ~LogGuard() {
      if (*d != nullptr && LG_close(d) != 0) LG_error(KQMSG_LOG_REUSE_FILE, 0);
    }
  } log_guard{&d};
  if (mode == kModeNormal) {
    // A log with this bit keeps its contents: it gets status "F" as above, and the call still
    // succeeds.
    if ((d->flags & kStateFlagKeep) != 0) {
      if (LG_update_kqlogs(n, "F") != 0) {
        LG_error(KQMSG_LOG_REUSE_STATUS, n);
        return -1;
      }
      return 0;
    }
    // The flags must be exactly 0 or 16; 17, for example, is refused although it contains the 16
    // bit.
    if (d->flags != 0 && d->flags != kStateFlagsReusable) {
      LG_error(KQMSG_LOG_REUSE_STATE, static_cast<intptr_t>(d->flags));
      return -1;
    }
  }
  ReuseFiles files;
  std::string dir;
  if (!log_directory(files.dict, &dir)) return -1;
  Record next;
  if (!files.dict.read(kLogNext, &next, true)) {
    LG_error(KQMSG_LOG_CONFIG_READ, msg_arg(kLogNext));
    return -1;
  }
  // Text that is not a number turns into 0 and is refused, as is a number whose log already
  // exists.
  const std::int32_t m = std::atoi(next.field(2).c_str());
  if (m <= 0 || LG_log_exists(m)) {
    LG_error(KQMSG_LOG_NEXT_TAKEN, 0);
    return -1;
  }
  if (!files.data.ok()) {
    LG_error(KQMSG_LOG_STATUS_OPEN, 0);
    return -1;
  }
  Record rec_m, rec_n;
  int status = 0;
  (void)files.data.read(std::to_string(m), &rec_m, true, &status, false);
  // A missing record for m is no error, because it is built anew below; a status above 1 is what
  // stops the reuse.
  if (status > 1) {
    LG_error(KQMSG_LOG_STATUS_LOCKED, m);
    return -1;
  }
  if (!files.data.read(std::to_string(n), &rec_n, true)) {
    LG_error(KQMSG_LOG_STATUS_LOCKED, n);
    return -1;
  }
  lg_reuse_state state{};
  // Recovery leaves the note as the first attempt wrote it, so that a second interruption can be
  // recovered from the same saved header.
  if (mode == kModeNormal) {
    if (LG_reuse_state_open(dir.c_str()) < 0 || LG_reuse_state_read(&state) != 0) {
      LG_error(KQMSG_LOG_REUSE_FILE, n);
      return -1;
    }
    state.old_number = n;
    state.new_number = m;
    (void)LG_reuse_save_header(&state, d);
    if (LG_reuse_state_write(&state) != 0) {
      LG_error(KQMSG_LOG_REUSE_FILE, n);
      return -1;
    }
  }
  // The old log's status goes to "R"; its raw offset moves to the new one.
  rec_n.set(6, "R");
  const std::string raw_offset = rec_n.field(7);
  if (!files.data.write(std::to_string(n), rec_n)) {
    LG_error(KQMSG_LOG_STATUS_WRITE, n);
    return -1;
  }
  files.data.commit();
  // The header of a fresh log numbered m, then the rename.
  d->number = m;
  d->number_check = m;
  d->flags = 1;
  d->last_record = 0;
  d->header_dirty = 0;
  // The size is kept because d is closed before the zeroing loop and the status record need it.
  const std::uint32_t size = d->size;
  // On a raw device the log keeps its area: its entry is renumbered.
  const std::string raw_path = velmora::lg::raw_path_kept();
  std::int64_t area = 0;
  if (!raw_path.empty()) {
    LG_updaterawoff(n, size, "A", m);
    area = LG_getrawoff(m, nullptr);
  }
  unsigned char header[LG_FILE_HEADER];
  // The tests run from left to right: the header is written and forced to disk before the log is
  // closed, and the rename follows only if each step succeeded.
  if (area < 0 || LG_write_header(d, header) != 0 || ::fsync(d->handle) != 0 || LG_close(&d) != 0) {
    LG_error(KQMSG_LOG_REUSE_FILE, n);
    return -1;
  }
  const std::string old_path = log_path(dir, n), new_path = raw_path.empty() ? log_path(dir, m) : raw_path;
  if (raw_path.empty() && ::rename(old_path.c_str(), new_path.c_str()) != 0) {
    LG_error(KQMSG_LOG_REUSE_FILE, n);
    return -1;
  }
  {
    const int h = ::open(new_path.c_str(), O_RDWR | O_CLOEXEC);
    if (h < 0) {
      const int e = errno;
      LG_error(KQMSG_LOG_NEW_OPEN, m);
      LG_error(KQMSG_LOG_SYSTEM_ERROR, e);
      return -1;
    }
    const unsigned char zeros[kZeroBlock] = {};
    bool zeroed = true;
    // Clears the log after its header, where the old log's records would otherwise still stand.
    // The 64-bit counter matters: with a size near 4 GB, a 32-bit one could wrap on adding 512 and
    // never reach the end.
    for (std::uint64_t at = LG_FILE_HEADER; at < size && zeroed; at += kZeroBlock)
      zeroed = write_all_at(h, zeros, sizeof zeros, static_cast<off_t>(area + static_cast<std::int64_t>(at)));
    zeroed = zeroed && ::fsync(h) == 0;
    ::close(h);
    if (!zeroed) {
      LG_error(KQMSG_LOG_REUSE_FILE, n);
      return -1;
    }
  }
  // Starting from an empty record keeps anything an earlier record of m held out of the new one.
  rec_m = Record();
  rec_m.set(5, std::to_string(size));
  rec_m.set(6, "A");
  rec_m.set(7, raw_offset);
  if (!files.data.write(std::to_string(m), rec_m)) {
    LG_error(KQMSG_LOG_STATUS_WRITE, m);
    return -1;
  }
  files.data.commit();
  next.set(2, std::to_string(m + 1));
  if (!files.dict.write(kLogNext, next)) {
    LG_error(KQMSG_LOG_CONFIG_WRITE, msg_arg(kLogNext));
    return -1;
  }
  files.dict.commit();
  if (mode == kModeNormal) {
    // Zero numbers mark the note as finished, so LG_recovery_reuse returns at once when it reads
    // them.
    state.old_number = 0;
    state.new_number = 0;
    (void)LG_reuse_state_write(&state);
    LG_error(KQMSG_LOG_REUSE_DONE, m);
  }
  return 0;
}

// Undoes what the interrupted attempt did and then runs the reuse again from the start. It returns
// 0 when there is nothing to finish.
KQ_EXPORT int LG_recovery_reuse(void) {
  lg_reuse_state state{};
  // These outlive the block below, whose end gives up the config files before LG_reuse opens the
  // same ones for itself.
  std::int32_t n = 0, m = 0;
  {
    ReuseFiles files;
    std::string dir;
    if (!log_directory(files.dict, &dir)) return -1;
    if (!files.data.ok()) {
      LG_error(KQMSG_LOG_STATUS_OPEN, 0);
      return -1;
    }
    if (LG_reuse_state_open(dir.c_str()) < 0 || LG_reuse_state_read(&state) != 0) return 0;
    n = state.old_number;
    m = state.new_number;
    if (n == 0 || m == 0) return 0;
    Record next;
    if (!files.dict.read(kLogNext, &next, true)) {
      LG_error(KQMSG_LOG_CONFIG_READ, msg_arg(kLogNext));
      return -1;
    }
    // The interrupted attempt may already have moved the next number to m + 1; setting it back
    // makes LG_reuse choose m again.
    next.set(2, std::to_string(m));
    if (!files.dict.write(kLogNext, next)) {
      LG_error(KQMSG_LOG_CONFIG_WRITE, msg_arg(kLogNext));
      return -1;
    }
    files.dict.commit();
    const std::string old_path = log_path(dir, n), new_path = log_path(dir, m);
    // If the new name exists, the rename had been done and is reversed; otherwise LG_reuse would
    // find m taken. If it does not, the old file is still in place.
    if (::access(new_path.c_str(), W_OK) == 0 && ::rename(new_path.c_str(), old_path.c_str()) != 0) {
      LG_error(KQMSG_LOG_REUSE_FILE, n);
      return -1;
    }
    // The first attempt may have written the header for m already; the saved one makes the file
    // log n again before LG_reuse opens it.
    if (LG_reuse_restore_header(old_path.c_str(), &state) < 0) {
      LG_error(KQMSG_LOG_REUSE_FILE, n);
      return -1;
    }
  }
  const int rc = LG_reuse(n, 2);
  // The note is cleared only after success, so a failed recovery can be tried again.
  if (rc == 0) {
    state.old_number = 0;
    state.new_number = 0;
    std::memset(state.header, 0, sizeof state.header);
    (void)LG_reuse_state_write(&state);
  }
  return rc;
}
}
