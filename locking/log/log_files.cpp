// Log files lg<N> in the log directory: the 512-byte header, creating a
// log, the descriptor with which the daemon and the roll-forward program
// open, read and close a log, and the listing of the logs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "log_header_flags.h"
#include "log_record_text.h"
#include "velmora/fileheader.h"
#include "velmora/kqconfig.h"
#include "velmora/lglog.h"
#include "velmora/lgraw.h"
#include "velmora/lgtape.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/service.h"
#include "velmora/unique_fd.h"
#include "velmora/output_buffer.h"

namespace {

using velmora::storage::load_le32;
using velmora::storage::store_le32;

// Header offsets.
constexpr size_t kHdrMagic = 0, kHdrName = 4, kHdrNameSize = 16, kHdrNumber = 20, kHdrLast = 24,
                 kHdrSize = 28, kHdrFlags = 32, kHdrNls = 36;
constexpr uint32_t kFreshLog = 1;
constexpr size_t kZeroBlock = 512;
constexpr int kNoData = 38; // the error reported when a read returned nothing
// Only the space reserved at first; the vector grows past it.
constexpr int kListStart = 32;
constexpr unsigned kRetrySeconds = 5;

std::string log_name(int32_t number) {
  return "lg" + std::to_string(number);
}

void fill_header(unsigned char *h, int32_t number, uint32_t last, uint32_t size, uint32_t flags,
                 uint32_t nls) {
  // Clearing the whole block first leaves zeros in the unused bytes and behind the name.
  std::memset(h, 0, LG_FILE_HEADER);
  store_le32(h + kHdrMagic, LG_FILE_MAGIC);
  const std::string name = log_name(number);
  // At most 15 bytes are copied, so the 16-byte name field always ends in a zero. Even the longest
  // name, "lg" with an 11-character number, fits.
  std::memcpy(h + kHdrName, name.c_str(), std::min(name.size(), kHdrNameSize - 1));
  store_le32(h + kHdrNumber, static_cast<uint32_t>(number));
  store_le32(h + kHdrLast, last);
  store_le32(h + kHdrSize, size);
  store_le32(h + kHdrFlags, flags);
  store_le32(h + kHdrNls, nls);
}

// Reads exactly n bytes at off; the count read, or -1.
ssize_t read_at(int fd, void *buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    // pread leaves the file offset alone, and the loop gathers short reads until n bytes are
    // there.
    const ssize_t r = pread(fd, static_cast<char *>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // End of file is not an error here: the count comes back smaller than n, so callers must
    // compare it with what they asked for.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool write_all(int fd, const void *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, static_cast<const char *>(buf) + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as a failure; going on would loop without end.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Whether this process is the log daemon writing without write-through.
bool daemon_without_write_through() {
  lg_control *cb = velmora::lg::control();
  // Without a control block the answer is false, so LG_open_file then opens with O_DSYNC.
  return cb != nullptr && velmora::lg::ld(cb->daemon_pid) == static_cast<int32_t>(getpid()) &&
         (velmora::lg::ld(cb->flags) & LG_FLAG_WRITE_THROUGH) == 0;
}

// Whether a record of log d follows the one at d's position of text
// length len: its header names the log and that record as the one before.
bool next_record_follows(const lg_descriptor *d, uint32_t len) {
  unsigned char h[LG_RECORD_HEADER];
  // Looks ahead without moving d. For a record at 512 with 100 bytes of text, the next header must
  // lie at 512 + LG_RECORD_HEADER + 100 and name 512 as its predecessor.
  const uint32_t next = d->position + LG_RECORD_HEADER + len;
  return read_at(d->handle, h, sizeof h, next) == static_cast<ssize_t>(sizeof h) &&
         velmora::lg::record_follows(h, d);
}

std::string temp_dir() {
  return velmora::config_temp_dir();
}

// The path of log file number, or nothing (said on stderr) when none can
// be formed.
std::optional<std::string> log_file_path(int32_t number) {
  int status = 0;
  char *path = LG_log_path(number, &status);
  if (path == nullptr) {
    std::fputs("Unable to generate log file pathname.\n", velmora::error_output());
    return std::nullopt;
  }
  // The path is copied into a string so that the KQmalloc block can be released at once.
  std::string p = path;
  KQfree(path);
  return p;
}

} // namespace

namespace velmora::lg {

// Whether a record text is whole: a record built by the record builder ends
// with the separator of its data field and carries its own check sum and
// lengths. A record cut short by a failed append is not.
bool record_text_whole(const unsigned char *text, int32_t length) {
  // The text is five fields, the key and the data, each closed by 0xFF. Seven separators alone
  // make seven bytes, the shortest text possible.
  if (length < 7 || text[length - 1] != 0xFF) return false;
  const unsigned char *end = text + length;
  const unsigned char *f[5];
  size_t flen[5];
  const unsigned char *p = text;
  for (int i = 0; i < 5; ++i) {
    // The search is bounded by the end of the record, so a text with too few separators is refused
    // without reading past it.
    const unsigned char *sep =
        static_cast<const unsigned char *>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)));
    if (sep == nullptr) return false;
    f[i] = p;
    flen[i] = static_cast<size_t>(sep - p);
    p = sep + 1;
  }
  // Field 4 holds the key and data lengths as "key*data". With "3*10" exactly 3 + 10 + 2 = 15
  // bytes must remain, the 2 being the separators after key and data.
  const std::string lengths(reinterpret_cast<const char *>(f[4]), flen[4]);
  const size_t star = lengths.find('*');
  if (star == std::string::npos) return false;
  const long keylen = std::strtol(lengths.c_str(), nullptr, 10);
  const long datalen = std::strtol(lengths.c_str() + star + 1, nullptr, 10);
  // This test must come before the sum and the look at p[keylen], which both use keylen to reach
  // into the text.
  if (keylen < 0 || datalen < 0 || end - p != keylen + datalen + 2) return false;
  // The sum covers fields 1, 2 and 4 and the key, and is compared with the decimal text in field
  // 0. Of the data only the length and the closing separator are checked.
  uint32_t sum =
      LG_byte_sum(static_cast<int32_t>(flen[1]), f[1]) + LG_byte_sum(static_cast<int32_t>(flen[2]), f[2]) +
      LG_byte_sum(static_cast<int32_t>(flen[4]), f[4]) + LG_byte_sum(static_cast<int32_t>(keylen), p);
  return std::to_string(sum) == std::string(reinterpret_cast<const char *>(f[0]), flen[0]) &&
         p[keylen] == 0xFF;
}

// Compares with d->position, so d must still stand on the earlier record. LG_read, already
// standing on the record it tests, compares with d->previous instead.
bool record_follows(const unsigned char *header, const lg_descriptor *d) {
  return static_cast<int32_t>(load_le32(header)) == d->number_check && load_le32(header + 4) == d->position;
}

} // namespace velmora::lg

extern "C" {

KQ_EXPORT int LG_create_logfile(int32_t number, uint32_t size) {
  const std::optional<std::string> named = log_file_path(number);
  if (!named) return -1;
  const std::string &p = *named;
  // O_EXCL makes the call fail when the log exists, so an existing log is never overwritten.
  velmora::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
  if (fd.get() < 0) {
    std::fprintf(velmora::error_output(), "Failed to create file %s\n", p.c_str());
    return -1;
  }
  unsigned char header[LG_FILE_HEADER];
  fill_header(header, number, 0, size, kFreshLog, 0);
  if (!write_all(fd.get(), header, sizeof header)) {
    std::fprintf(velmora::error_output(), "Failed to write out %d bytes to header\n", LG_FILE_HEADER);
    return -1;
  }
  const unsigned char zeros[kZeroBlock] = {};
  // Counted in 64 bits, because a 32-bit count could wrap to 0 for a size close to 4 GB and the
  // loop would not end.
  uint64_t written = LG_FILE_HEADER;
  // The file grows in whole blocks while the header keeps the size asked for: 1300 gives 512,
  // 1024, then 1536 bytes. The zeros matter to LG_read_stopped_early, which takes an all-zero
  // record header as the unwritten part.
  for (int blocks = 1; written < size; ++blocks) {
    if (!write_all(fd.get(), zeros, sizeof zeros)) {
      // Saved at once, since the output call may change errno.
      const int e = errno;
      std::fprintf(velmora::error_output(), "Failed to zero out file, errno = %d\n", e);
      return -1;
    }
    written += kZeroBlock;
    // One star for every two blocks shows the progress.
    if (blocks % 2 == 0) {
      std::fputc('*', velmora::error_output());
      std::fflush(stderr);
    }
  }
  // Brings the header and the zeros to disk before success is reported.
  fsync(fd.get());
  return 0;
}

int LG_open_file(char *directory, int32_t number, int free_directory, lg_descriptor **d) {
  const std::string path = std::string(directory) + "/" + log_name(number);
  // Released as soon as the path is built, so that no later return has to do it. With
  // free_directory set the caller gives up the block, whatever the result.
  if (free_directory) KQfree(directory);
  *d = nullptr;
  int flags = O_RDWR | O_CLOEXEC;
  // With O_DSYNC each write returns only once its data is on disk. Only the daemon running without
  // write-through leaves it out.
  if (!daemon_without_write_through()) flags |= O_DSYNC;
  velmora::UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    LG_error(KQMSG_LOG_READ_FAILED, number);
    LG_error(KQMSG_LOG_SYSTEM_ERROR, errno);
    return -1;
  }
  unsigned char h[LG_FILE_HEADER];
  const ssize_t got = read_at(fd.get(), h, sizeof h, 0);
  if (got <= 0 || got < static_cast<ssize_t>(sizeof h)) {
    const int e = got == 0 ? kNoData : errno;
    LG_error(KQMSG_LOG_READ_FAILED, number);
    LG_error(KQMSG_LOG_SYSTEM_ERROR, e);
    return -1;
  }
  // One byte longer than the field and zeroed, so that a name filling all 16 bytes still ends.
  char name[kHdrNameSize + 1] = {};
  std::memcpy(name, h + kHdrName, kHdrNameSize);
  // Number, name and magic must all agree with the file asked for. A log 7 renamed to "lg8" is
  // refused, because its header still says 7.
  if (load_le32(h + kHdrNumber) != static_cast<uint32_t>(number) || log_name(number) != name ||
      load_le32(h + kHdrMagic) != LG_FILE_MAGIC) {
    LG_error(KQMSG_LOG_HEADER_MISMATCH, number);
    return -1;
  }
  auto *out = static_cast<lg_descriptor *>(KQmalloc(sizeof(lg_descriptor)));
  *out = lg_descriptor{};
  // From here the descriptor owns the handle and LG_close closes it; the returns above leave that
  // to UniqueFd.
  out->handle = fd.release();
  // The flag word on disk is converted to descriptor flags here, and LG_write_header converts it
  // back with header_flags.
  out->flags = velmora::lg::desc_flags(load_le32(h + kHdrFlags));
  out->number = number;
  out->number_check = number;
  out->previous = 0;
  // The first record lies right behind the file header and carries 0 as its previous offset, which
  // is why previous starts at 0.
  out->position = LG_FILE_HEADER;
  out->last_record = load_le32(h + kHdrLast);
  out->size = load_le32(h + kHdrSize);
  out->nls_mode = load_le32(h + kHdrNls);
  *d = out;
  return 0;
}

KQ_EXPORT int LG_open(int32_t number, lg_descriptor **d) {
  *d = nullptr;
  int status = 0;
  char *raw = LG_rawlog_path(&status);
  if (raw != nullptr) {
    // The logs lie on a raw device.
    const int rc = pLG_rawopen(raw, number, d);
    KQfree(raw);
    return rc;
  }
  // The status may still be 2 from the raw lookup, but LG_log_dir_path sets it afresh in every
  // case.
  STR dir = LG_log_dir_path(STR{0, nullptr}, 1, &status);
  if (status != 0) {
    KQfree(dir.data);
    LG_error(KQMSG_LOG_DIR_UNKNOWN, number);
    return -1;
  }
  // The 1 hands the directory block over to LG_open_file, which frees it.
  return LG_open_file(reinterpret_cast<char *>(dir.data), number, 1, d);
}

KQ_EXPORT int LG_RFopen(char *directory, int32_t number, lg_descriptor **d) {
  // A given directory stays the caller's (the 0) and is used directly, without looking for a raw
  // device.
  const int rc = directory != nullptr ? LG_open_file(directory, number, 0, d) : LG_open(number, d);
  if (rc != 0) return rc;
  // A log with another NLS mode is refused unless bit 1 of its flags is set. The messages come
  // before the close because they read the descriptor.
  if ((*d)->nls_mode != static_cast<uint32_t>(NLSon) && ((*d)->flags & 1) == 0) {
    LG_error(KQMSG_LOG_NLS_MODE, NLSon);
    LG_error(KQMSG_LOG_FILE_NLS_MODE, static_cast<intptr_t>((*d)->nls_mode));
    LG_close(d);
    return -1;
  }
  return 0;
}

// Gives the next record whose type shares a bit with mask: 0 with a text the caller frees, -2 at
// the end of the chain, -1 on a read error. On -2 and -1 d stays on the record where reading
// stopped, which LG_read_stopped_early depends on.
KQ_EXPORT int LG_read(lg_descriptor *d, unsigned char **text, int32_t *length, int mask, uint32_t *time) {
  if (!velmora::lg::raw_path_kept().empty()) return LG_raw_read(d, text, length, mask, time);
  *text = nullptr;
  for (;;) {
    unsigned char h[LG_RECORD_HEADER];
    const ssize_t got = read_at(d->handle, h, sizeof h, d->position);
    if (got == 0 || (got > 0 && got < static_cast<ssize_t>(sizeof h))) return -2;
    if (got < 0) {
      LG_error(KQMSG_LOG_READ_FAILED, d->number);
      LG_error(KQMSG_LOG_SYSTEM_ERROR, errno);
      return -1;
    }
    // The chain: the record's log number and its previous-record offset.
    if (static_cast<int32_t>(load_le32(h)) != d->number_check || load_le32(h + 4) != d->previous) return -2;
    const uint32_t len = load_le32(h + 8);
    *length = static_cast<int32_t>(len);
    *time = load_le32(h + 12);
    const auto type = static_cast<signed char>(h[16]);
    // With mask 6 a record of type 4 is handed out and one of type 1 is skipped without reading
    // its text; type 0 matches no mask. *length and *time are overwritten by skipped records too.
    if ((type & mask) == 0) {
      // previous must take the old position before position moves on, or the chain test would fail
      // at the next record.
      d->previous = d->position;
      d->position += len + LG_RECORD_HEADER;
      continue;
    }
    // An empty text still gets one byte, so a successful read has memory to hand out.
    auto *buf = static_cast<unsigned char *>(KQmalloc(len > 0 ? len : 1));
    const ssize_t n = len > 0 ? read_at(d->handle, buf, len, d->position + LG_RECORD_HEADER) : 0;
    if (n < 0 || (len > 0 && n == 0)) {
      // Taken before KQfree and LG_error, which may change errno.
      const int e = n == 0 ? kNoData : errno;
      KQfree(buf);
      LG_error(KQMSG_LOG_READ_FAILED, d->number);
      LG_error(KQMSG_LOG_SYSTEM_ERROR, e);
      return -1;
    }
    // A record cut short (a failed append, the end of the written part of
    // the log) ends the log here: it is never handed out as whole.
    if (static_cast<uint32_t>(n) < len) {
      KQfree(buf);
      return -2;
    }
    // Only type 1 goes through the wholeness test; other types are handed out once their full
    // length has been read.
    if (h[16] == 1 && !velmora::lg::record_text_whole(buf, static_cast<int32_t>(len))) {
      KQfree(buf);
      // A record whose writer died while streaming it, its rest filled in
      // by the next writer, is passed over when the chain goes on after it.
      if (!next_record_follows(d, len)) return -2;
      // Reported before the position moves, so that the message names the record passed over.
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

// Meant for use after LG_read returned -2, with d still on the place where it stopped. A nonzero
// byte there means something was written that did not continue the chain.
KQ_EXPORT int LG_read_stopped_early(lg_descriptor *d) {
  if (!velmora::lg::raw_path_kept().empty()) return 0;
  unsigned char h[LG_RECORD_HEADER];
  const ssize_t got = read_at(d->handle, h, sizeof h, d->position);
  // End of file and a failed read both count as a regular end.
  if (got <= 0) return 0;
  for (ssize_t i = 0; i < got; ++i)
    if (h[i] != 0) return 1;
  return 0;
}

// The caller's buffer must hold LG_FILE_HEADER bytes; it is filled even when the write then fails.
KQ_EXPORT int LG_write_header(lg_descriptor *d, unsigned char *buffer) {
  fill_header(buffer, d->number, d->last_record, d->size, velmora::lg::header_flags(d->flags), d->nls_mode);
  // When the logs go to tape the header is the tape's first block.
  if (lg_control *cb = velmora::lg::control(); cb != nullptr && (velmora::lg::ld(cb->flags) & LG_FLAG_TAPE) != 0)
    return LG_writetape(d, buffer, LG_FILE_HEADER) == 0 ? 0 : -1;
  // A raw log's header lies at the start of its area.
  off_t at = 0;
  if (!velmora::lg::raw_path_kept().empty()) {
    const int64_t area = LG_getrawoff(d->number, nullptr);
    if (area < 0) return -1;
    at = static_cast<off_t>(area);
  }
  const ssize_t w = pwrite(d->handle, buffer, LG_FILE_HEADER, at);
  // A short write counts as a failure.
  return w == LG_FILE_HEADER ? 0 : -1;
}

KQ_EXPORT int LG_close(lg_descriptor **d) {
  if (d == nullptr || *d == nullptr) return 0;
  lg_descriptor *desc = *d;
  if (desc->header_dirty) {
    unsigned char buf[LG_FILE_HEADER];
    // If the header cannot be written, the log stays open and *d stays set, so a later LG_close
    // tries the write again.
    if (LG_write_header(desc, buf) != 0) {
      LG_error(KQMSG_LOG_HEADER_NOT_WRITTEN, desc->number);
      return -1;
    }
    desc->header_dirty = 0;
  }
  ::close(desc->handle);
  KQfree(desc);
  *d = nullptr;
  return 0;
}

int LG_list_logfiles(const char *pattern, const char *output) {
  // The pattern is "<directory>/lg*": every non-directory of the directory
  // whose name begins with "lg".
  std::string dir = pattern;
  // Only the part before the last slash is used: "/db/logs/lg*" gives "/db/logs".
  if (const size_t slash = dir.rfind('/'); slash != std::string::npos) dir.resize(slash);
  FILE *out = std::fopen(output, "w");
  if (out == nullptr) {
    LG_error(KQMSG_LOG_LIST_FILE, reinterpret_cast<intptr_t>(output));
    return -1;
  }
  // A directory that cannot be opened leaves the list empty, and the result is still 0.
  if (DIR *dp = opendir(dir.c_str())) {
    while (const dirent *e = readdir(dp)) {
      if (std::strncmp(e->d_name, "lg", 2) != 0) continue;
      struct stat st {};
      // stat follows symbolic links, so a link to a file is listed and a link to a directory is
      // not.
      if (stat((dir + "/" + e->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      std::fprintf(out, "%s\n", e->d_name);
    }
    closedir(dp);
  }
  std::fclose(out);
  return 0;
}

KQ_EXPORT int LG_stat(lg_filelist_entry **list) {
  *list = nullptr;
  int status = 0;
  // The directory is looked up once and kept in LG_dir_path, which LG_init_trace shares. The block
  // must therefore not be freed here after a successful lookup.
  if (LG_dir_path.length <= 0) {
    const STR dir = LG_log_dir_path(STR{0, nullptr}, 1, &status);
    if (status != 0) {
      KQfree(dir.data);
      return -1;
    }
    LG_dir_path = dir;
  }
  const STR raw = LG_log_dir_rawpath(STR{0, nullptr}, 1, &status);
  const bool raw_set = raw.length > 0;
  KQfree(raw.data);
  // Status 2 only says that there is no raw-device record; another nonzero status ends the call.
  if (status != 0 && status != 2) return -1;
  if (raw_set) return LG_rawstat(list);
  const std::string dir(reinterpret_cast<const char *>(LG_dir_path.data),
                        static_cast<size_t>(LG_dir_path.length));

  // The list of names goes through a temporary file made exclusively.
  std::string tmp = temp_dir() + "/logXXXXXX";
  // mkstemp replaces the X's inside tmp itself, so the name may be copied into remove_at_end only
  // afterwards.
  const int tfd = mkstemp(tmp.data());
  if (tfd < 0) return -1;
  ::close(tfd);
  // Removes the temporary file on each return from here on.
  struct TempFile {
    std::string path;
    ~TempFile() { ::unlink(path.c_str()); }
  } remove_at_end{tmp};
  if (LG_list_logfiles((dir + "/lg*").c_str(), tmp.c_str()) != 0) return -1;

  std::vector<lg_filelist_entry> entries;
  entries.reserve(kListStart);
  FILE *in = std::fopen(tmp.c_str(), "r");
  if (in == nullptr) return -1;
  char name[256];
  int rc = 0;
  // The width of 255 leaves room for the closing zero in name.
  while (std::fscanf(in, "%255s", name) == 1) {
    char *end = nullptr;
    // Digits must follow "lg" to the very end: "lg12" gives 12, while "lg" and "lg12.old" are
    // skipped.
    const long n = std::strtol(name + 2, &end, 10);
    if (end == name + 2 || *end != '\0') continue; // not a log file name
    lg_descriptor *d = nullptr;
    if (LG_open(static_cast<int32_t>(n), &d) != 0) {
      // A log that cannot be opened gets one more try after a pause. If that fails too, it is left
      // out and the listing goes on.
      sleep(kRetrySeconds);
      if (LG_open(static_cast<int32_t>(n), &d) != 0) continue;
      LG_error(KQMSG_LOG_SECOND_TRY, n);
    }
    const lg_filelist_entry e{static_cast<int32_t>(n), d->flags};
    // readdir promises no order, so each entry is inserted by number, lg9 before lg10. LG_next_log
    // takes the first match and thus finds the lowest number.
    entries.insert(std::upper_bound(entries.begin(), entries.end(), e,
                                    [](const auto &a, const auto &b) { return a.number < b.number; }),
                   e);
    if (LG_close(&d) != 0) {
      rc = -1;
      break;
    }
  }
  std::fclose(in);
  if (rc != 0) return -1;
  // The extra entry is the 0/0 end mark on which LG_next_log stops; without any logs the list is
  // just this mark.
  auto *out = static_cast<lg_filelist_entry *>(KQmalloc((entries.size() + 1) * sizeof(lg_filelist_entry)));
  std::copy(entries.begin(), entries.end(), out);
  out[entries.size()] = lg_filelist_entry{0, 0};
  *list = out;
  return 0;
}

KQ_EXPORT void LG_free_filelist(lg_filelist_entry *list) {
  KQfree(list);
}

namespace {
// Reads the word from the file on disk, not from an open descriptor, so a header change still held
// in memory does not show. The offset is one of the kHdr constants.
int current_header_word(size_t offset, uint32_t *out) {
  int number = 0;
  LG_current_log(&number);
  const std::optional<std::string> named = log_file_path(number);
  if (!named) return -1;
  const std::string &p = *named;
  velmora::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    std::fprintf(velmora::error_output(), "Unable to open log file %s\n", p.c_str());
    return -1;
  }
  unsigned char h[LG_FILE_HEADER];
  if (read_at(fd.get(), h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
    std::fprintf(velmora::error_output(), "Unable to read header from file %s\n", p.c_str());
    return -1;
  }
  *out = load_le32(h + offset);
  return 0;
}
} // namespace

// This is the size given at creation; the file can be longer, since it is filled in whole blocks.
int LG_hdr_word1(uint32_t *size) {
  return current_header_word(kHdrSize, size);
}
int LG_hdr_word2(uint32_t *last_record) {
  return current_header_word(kHdrLast, last_record);
}

int LG_log_exists(int32_t number) {
  lg_descriptor *d = nullptr;
  // A log exists in this sense only if LG_open accepts it, so a file with a mismatched header
  // gives 0, with messages from the failed open.
  if (LG_open(number, &d) != 0) return 0;
  LG_close(&d);
  return 1;
}
}

// True only when the whole span was read. After false the span may be partly filled, and logs on a
// raw device always give false.
bool velmora::lg::read_log_bytes(int32_t number, uint32_t at, std::span<unsigned char> out) {
  if (!velmora::lg::raw_path_kept().empty()) return false;
  const std::optional<std::string> named = log_file_path(number);
  if (!named) return false;
  velmora::UniqueFd fd(::open(named->c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && read_at(fd.get(), out.data(), out.size(), at) == static_cast<ssize_t>(out.size());
}
