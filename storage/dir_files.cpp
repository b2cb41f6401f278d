// Directory files: the read, the writer and the deleter of record files.
//
// Readers take the directory's read latch (pseudo-group 1), writers and
// deleters its write latch keyed by the record, so that a reader never
// meets a record between its removal and its replacement. A write builds
// the record file under a temporary name created exclusively in the same
// directory and renames it over the old file: the old record stays whole
// until the rename, which replaces it in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "read_steps.h"
#include "storage_internal.h"
#include "update_common.h"
#include "velmora/conv.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/dirscan.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/nlstext.h"

static int g_cptype1_switch = 0;

extern "C" {
extern int basic_read_active;
extern unsigned char *DBshmseg;
KQ_EXPORT int *CPtype1 = &g_cptype1_switch;
KQ_EXPORT int DBidonly = 0;
}

namespace velmora::storage {
extern thread_local bool g_take_back_count;

namespace {

constexpr int kLockWaits = 1200;
constexpr std::int64_t kDirectoryGroup = 1;
constexpr int kReadTries = 10;
constexpr unsigned char kFieldMark = 0xFE;
constexpr char kTempPattern[] = ".DBXXXXXX";

// A descriptor of the operating system, closed when the guard ends.
class Handle {
public:
  explicit Handle(int h = -1) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  int get() const { return h_; }
  void close() {
    if (h_ >= 0) ::close(h_);
    h_ = -1;
  }

private:
  int h_;
};

// A string allocated with KQmalloc, freed when the guard ends.
struct KqString {
  STR s{0, nullptr};
  KqString() = default;
  explicit KqString(STR v) : s(v) {}
  ~KqString() { KQfree(s.data); }
  KqString(const KqString &) = delete;
  KqString &operator=(const KqString &) = delete;
  STR release() {
    STR v = s;
    s = STR{0, nullptr};
    return v;
  }
};

bool cptype1() {
  return CPtype1 != nullptr && *CPtype1 != 0;
}

// The record file's name under the directory, mapped for the operating
// system when NLS is on. False when a character has no form there.
bool record_name(fdesc *fd, STR id, std::string *out) {
  kqtouflg = fd->fd_type;
  std::string name = dir_record_name(fd->fd_type, std::string_view(reinterpret_cast<const char *>(id.data),
                                                                   static_cast<std::size_t>(id.length)));
  if (NLSon && NLSos_opmap != nullptr) {
    int err = 0;
    KqString mapped(NLSSTRmap(static_cast<int>(name.size()),
                              reinterpret_cast<const unsigned char *>(name.data()), NLSos_opmap, &err, 0));
    if (err != 0) return false;
    name.assign(reinterpret_cast<const char *>(mapped.s.data), static_cast<std::size_t>(mapped.s.length));
  }
  *out = name;
  return true;
}

std::string record_path(fdesc *fd, const std::string &name) {
  return std::string(fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "") + "/" + name;
}

// Reads size bytes from the start of the handle: an interrupted read starts
// again (at most kReadTries reads), a short read is taken only at the end
// of the file. The bytes read, or -1.
long read_whole(int h, unsigned char *buf, long size) {
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    long got = 0;
    bool interrupted = false;
    while (got < size) {
      const ssize_t n = ::pread(h, buf + got, static_cast<std::size_t>(size - got), got);
      if (n < 0 && errno == EINTR) {
        interrupted = true;
        break;
      }
      if (n < 0) return -1;
      if (n == 0) return got;
      got += n;
    }
    if (!interrupted) return got;
  }
  return -1;
}

// Record text to internal form: CR LF and a lone LF end a field (unless
// the byte-for-byte switch is on), the final line end is dropped. With NLS
// the bytes after a lead byte of a multi-byte character are copied unseen.
STR text_to_record(const unsigned char *p, long n) {
  auto *out = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(n) + 1));
  if (out == nullptr) return STR{-1, nullptr};
  const bool convert = !cptype1();
  long o = 0;
  for (long i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (convert && c == 0x0D && i + 1 < n && p[i + 1] == 0x0A) {
      out[o++] = kFieldMark;
      ++i;
    } else if (convert && c == 0x0A) {
      out[o++] = kFieldMark;
    } else {
      out[o++] = c;
      long follow = 0;
      if (NLSon && c >= 0xE0 && c <= 0xEF)
        follow = 2;
      else if (NLSon && c >= 0xC0 && c <= 0xDF)
        follow = 1;
      for (; follow > 0 && i + 1 < n; --follow)
        out[o++] = p[++i];
    }
  }
  if (o > 0 && out[o - 1] == kFieldMark && convert) --o;
  out[o] = 0;
  return STR{static_cast<std::int32_t>(o), out};
}

// Record to text: each field mark becomes CR LF and a final CR LF follows,
// unless the byte-for-byte switch is on. An empty record is no bytes.
std::string record_to_text(STR rec) {
  std::string out;
  if (rec.length <= 0) return out;
  const bool convert = !cptype1();
  out.reserve(static_cast<std::size_t>(rec.length) + 16);
  for (int i = 0; i < rec.length; ++i) {
    if (convert && rec.data[i] == kFieldMark)
      out += "\r\n";
    else
      out += static_cast<char>(rec.data[i]);
  }
  if (convert) out += "\r\n";
  return out;
}

// Maps written text out through the file's NLS map, the object code of a
// compiled I-descriptor kept as it is. False when characters had no form
// and the configuration refuses such writes.
bool map_text_out(fdesc *fd, std::string *text) {
  if (!NLSon || fd->fd_mapout == nullptr || text->empty()) return true;
  const STR t{static_cast<std::int32_t>(text->size()),
              reinterpret_cast<unsigned char *>(const_cast<char *>(text->data()))};
  const int head = nls_mapped_length(t);
  int err = 0;
  KqString mapped(NLSSTRmap(head, t.data, fd->fd_mapout, &err, 0));
  if (err != 0 && config_word(KQC_NLSWRITEELSE) != 0) return false;
  std::string out(reinterpret_cast<const char *>(mapped.s.data), static_cast<std::size_t>(mapped.s.length));
  out.append(*text, static_cast<std::size_t>(head), std::string::npos);
  *text = std::move(out);
  return true;
}

// The directory holding the record file at path.
std::string parent_of(const std::string &path) {
  return path.substr(0, path.rfind('/'));
}

// The sub-directories of a type-1 name are made and removed silently, with
// the directory's permissions narrowed by the umask.
constexpr DirPathOptions kRecordDirs{false, false};

// The write latch of pseudo-group 1, keyed by the record, waiting one
// second at a time for another process's update lock unless nowait. Held:
// 0; else 2 (*gave_up when another process's lock outlasted the wait).
int latch_directory(fdesc *fd, STR key, bool nowait, UpdateSignals &cs, GroupLatch &latch, bool *gave_up) {
  int waits = kLockWaits;
  for (;;) {
    cs.enter();
    const LatchAnswer answer = request_write_latch(fd, kDirectoryGroup, key, false);
    if (answer == LatchAnswer::Refused) return DBR_LOCKED;
    if (answer == LatchAnswer::OtherLock) {
      cs.leave();
      if (nowait || waits <= 0) {
        *gave_up = true;
        return DBR_LOCKED;
      }
      --waits;
      kqsleep(1);
      continue;
    }
    latch.hold(fd, kDirectoryGroup);
    latch.own_lock = answer == LatchAnswer::OwnLock;
    return 0;
  }
}

// Gives the latch back, with this process's update lock on the record
// unless the caller keeps it.
void release_directory(GroupLatch &latch, STR key, int flags) {
  if (latch.own_lock && !(flags & DBU_KEEPLOCK))
    latch.release_with_lock(key);
  else
    latch.release();
}

// Writes the text to a new temporary file beside the record file and
// renames it over the record file. 0 or -1.
int replace_record_file(const std::string &base, const std::string &name, const std::string &text, int type) {
  const std::string target = base + "/" + name;
  std::string created_dir;
  struct stat st {};
  mode_t mode = 0;
  if (::stat(target.c_str(), &st) == 0) {
    if (::access(target.c_str(), W_OK) != 0) return -1;
    mode = st.st_mode & 07777;
  } else {
    struct stat ds {};
    if (::stat(base.c_str(), &ds) != 0) return -1;
    if (type == 1 && !make_path_directories(base, name, ds.st_mode & 07777, kRecordDirs, &created_dir)) {
      if (!created_dir.empty()) remove_path_directories(base, name, kRecordDirs, created_dir);
      return -1;
    }
    mode = ds.st_mode & 0666;
  }
  // Never writable by other users, whatever the directory allows.
  mode &= static_cast<mode_t>(~S_IWOTH);

  std::string temp = parent_of(target) + "/" + kTempPattern;
  Handle h(::mkostemp(temp.data(), O_CLOEXEC));
  int result = h.get() < 0 ? -1 : 0;
  if (result == 0 && ::fchmod(h.get(), mode) != 0) result = -1;
  std::size_t done = 0;
  while (result == 0 && done < text.size()) {
    const ssize_t n = ::write(h.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      result = -1;
    else
      done += static_cast<std::size_t>(n);
  }
  if (result == 0 && ::fsync(h.get()) != 0) result = -1;
  const bool opened = h.get() >= 0;
  h.close();
  if (result == 0 && ::rename(temp.c_str(), target.c_str()) != 0) result = -1;
  if (result != 0) {
    if (opened) ::unlink(temp.c_str());
    // Only what this write made goes: from the deepest up to the first
    // directory it made.
    if (!created_dir.empty()) remove_path_directories(base, name, kRecordDirs, created_dir);
  }
  return result;
}

} // namespace

int read_dir_record(fdesc *fd, STR id, int *status, STR *out) {
  *out = STR{0, nullptr};
  std::string name;
  if (!record_name(fd, id, &name)) {
    *status = 65;
    return -1;
  }
  Handle h(::open(record_path(fd, name).c_str(), O_RDONLY | O_CLOEXEC));
  if (h.get() < 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    *status = missing ? 1 : 7;
    return missing ? 2 : -1;
  }
  if (DBidonly) {
    *status = 0;
    return 0;
  }
  struct stat st {};
  if (::fstat(h.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    *status = 7;
    return -1;
  }
  const long size = static_cast<long>(st.st_size);
  KqString raw(STR{0, static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(size) + 1))});
  if (raw.s.data == nullptr) {
    warning(KQMSG_NO_MEMORY_FOR_RECORD);
    *status = 7;
    return -1;
  }
  const long got = read_whole(h.get(), raw.s.data, size);
  h.close();
  if (got < 0) {
    *status = 7;
    return -1;
  }
  raw.s.length = static_cast<std::int32_t>(got);
  if (NLSon && fd->fd_mapin != nullptr && raw.s.length > 0) {
    int mapped_status = 0;
    STR m = map_record_internal(fd, raw.release(), &mapped_status);
    raw.s = m;
    if (mapped_status == 128) {
      *status = 128;
      return -1;
    }
  }
  STR rec = text_to_record(raw.s.data, raw.s.length);
  if (rec.length < 0) {
    warning(KQMSG_NO_MEMORY_FOR_RECORD);
    *status = 7;
    return -1;
  }
  *out = rec;
  *status = 0;
  return 0;
}

// Whether this process has mapped the lock tables. One that has not (a
// message looked up before the engine is attached) reads without a latch.
bool lock_tables_mapped() {
  return DBshmseg != nullptr && _USEMNUM > 0;
}

// Takes the directory's read latch for a reader; false when the lock
// manager refused it.
bool latch_directory_read(fdesc *fd, STR key) {
  if (!lock_tables_mapped()) return true;
  return DBrsemp(fd, kDirectoryGroup, key, LK_READ, 0) == 0;
}

void unlatch_directory_read(fdesc *fd, STR key) {
  if (lock_tables_mapped()) DBrsemv(fd, kDirectoryGroup, key, LK_READ);
}

int probe_dir_record(fdesc *fd, STR id, STR key) {
  std::string name;
  if (!record_name(fd, id, &name)) return 65;
  CriticalSection cs;
  if (!latch_directory_read(fd, key)) {
    cs.leave();
    fatal(KQMSG_LATCH_REFUSED);
  }
  const int status = ::access(record_path(fd, name).c_str(), R_OK) == 0 ? 0 : 1;
  unlatch_directory_read(fd, key);
  return status;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBread_dirfile(fdesc *fd, STR id, int *status, STR *out) {
  return read_dir_record(fd, id, status, out);
}

KQ_EXPORT STR DBread_dir(fdesc *fd, STR id, int *status) {
  STR out{0, nullptr};
  {
    CriticalSection cs;
    if (!latch_directory_read(fd, DBread_key)) {
      cs.leave();
      basic_read_active = 0;
      fatal(KQMSG_LATCH_REFUSED);
    }
    read_dir_record(fd, id, status, &out);
    unlatch_directory_read(fd, DBread_key);
  }
  DBcurop = 0;
  return out;
}

KQ_EXPORT int DBwrite_dir(fdesc *fd, STR id, STR rec, int flags, int *lockword) {
  UpdateSignals cs;
  GroupLatch latch;
  OperationEnd operation_end;
  bool gave_up = false;
  if (latch_directory(fd, DBcurkey, (flags & DBU_NOWAIT) != 0, cs, latch, &gave_up) != 0) {
    if (gave_up) {
      *lockword = 0;
      g_take_back_count = true;
    }
    return DBR_LOCKED;
  }
  if (latch.own_lock) *lockword = 0;
  struct Release {
    GroupLatch &latch;
    STR key;
    int flags;
    ~Release() { release_directory(latch, key, flags); }
  } release{latch, DBcurkey, flags};

  std::string name;
  if (!record_name(fd, id, &name)) {
    velmora::observers::row_integrity().release_locks();
    return DBR_MAP_ID;
  }
  std::string text = record_to_text(rec);
  if (!map_text_out(fd, &text)) return DBR_MAP_REC;
  const std::string base(fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "");
  return replace_record_file(base, name, text, fd->fd_type);
}

KQ_EXPORT int DBdelete_dir(fdesc *fd, STR id, int flags) {
  UpdateSignals cs;
  GroupLatch latch;
  OperationEnd operation_end;
  bool gave_up = false;
  if (latch_directory(fd, DBdelkey, (flags & DBU_NOWAIT) != 0, cs, latch, &gave_up) != 0) return DBR_LOCKED;
  struct Release {
    GroupLatch &latch;
    STR key;
    int flags;
    ~Release() { release_directory(latch, key, flags); }
  } release{latch, DBdelkey, flags};

  // The ID always goes through the same name mapping as the read's, so
  // that no ID names a file outside the directory.
  std::string name;
  if (!record_name(fd, id, &name)) return 1;
  const std::string base(fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "");
  if (::unlink((base + "/" + name).c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    warning(KQMSG_DELETE_FAILED, name.c_str());
    return 1;
  }
  if (fd->fd_type == 1) remove_path_directories(base, name, kRecordDirs);
  return 0;
}
}
