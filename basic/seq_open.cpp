// Opening and closing sequential files: a record of a directory file
// (SEQkq), a path (SEQpath), a device of "&DEVICE&" (SEQdevice), the common
// open with the single-user lock (SEQopen), the state check every operation
// runs first (SEQcheck), CREATE and SEQclose. Named pipes "\\.\PIPE\name"
// are FIFOs (seq_pipe_path) and are never locked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "seq_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/dirscan.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/index_update.h"
#include "velmora/kqlock.h"
#include "velmora/kqpaths.h"
#include "velmora/netfile.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"

namespace velmora {

// The match ignores case in the path only, since the prefix constant is already upper case. A path
// that merely starts with these eight characters counts too, so a bare directory part without a
// pipe name is still recognised, which SEQopen relies on when it tests the directory alone.
bool seq_is_pipe(std::string_view path) {
  static constexpr std::string_view kPipe = "\\\\.\\PIPE";
  if (path.size() < kPipe.size()) return false;
  for (std::size_t i = 0; i < kPipe.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(path[i])) != kPipe[i]) return false;
  return true;
}

std::string seq_pipe_path(std::string_view path) {
  if (!seq_is_pipe(path)) return {};
  // The prefix is eight characters long. Leading separators of either kind go next, then the inner
  // ones become underscores, so the name cannot point into a subfolder: "\\.\PIPE\a\b" gives
  // "/tmp/velmora.pipe.a_b" when TMPDIR is unset or empty.
  std::string name(path.substr(8));
  while (!name.empty() && (name.front() == '\\' || name.front() == '/'))
    name.erase(0, 1);
  for (char &c : name)
    if (c == '/' || c == '\\') c = '_';
  const char *dir = std::getenv("TMPDIR");
  std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  return folder + "/velmora.pipe." + name;
}

namespace basic::seq {

char *dup_text(std::string_view s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

STR dup_str(STR s) {
  STR out{s.length > 0 ? s.length : 0, nullptr};
  if (out.length > 0) {
    out.data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(out.length)));
    std::memcpy(out.data, s.data, static_cast<std::size_t>(out.length));
  }
  return out;
}

// Each pass drops one field and its mark, so with "a", a field mark and "b", field 2 is "b" and
// field 3 runs out of marks and is empty. An n below 2 gives the first field, and null data reads
// as an empty array.
std::string field(STR array, int n) {
  std::string_view a(reinterpret_cast<const char *>(array.data), array.data ? static_cast<std::size_t>(array.length) : 0);
  for (int i = 1; i < n; ++i) {
    const auto at = a.find('\xFE');
    if (at == std::string_view::npos) return {};
    a.remove_prefix(at + 1);
  }
  return std::string(a.substr(0, a.find('\xFE')));
}

STR owned_str(std::string_view s) {
  // The extra byte makes even an empty text get an allocation of its own. SEQread depends on this:
  // an empty line has data, while end of data is returned with a null pointer. The extra byte is
  // not set, so readers must go by the length.
  STR out{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size() + 1))};
  if (!s.empty()) std::memcpy(out.data, s.data(), s.size());
  return out;
}

// An unmappable character does not stop the conversion: the mapped text is still returned and only
// the flag tells of it, so a caller that must refuse such a name has to pass the flag.
std::string map_text(std::string_view s, void *map, int mode, bool *unmapped) {
  if (unmapped != nullptr) *unmapped = false;
  if (map == nullptr || s.empty()) return std::string(s);
  int err = 0;
  STR m = NLSSTRmap(static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()), map, &err, mode);
  if (unmapped != nullptr) *unmapped = err != 0;
  std::string out(reinterpret_cast<const char *>(m.data), static_cast<std::size_t>(m.length));
  KQfree(m.data);
  return out;
}

std::string os_to_internal(std::string_view path) {
  if (!NLSon || NLSos_ipmap == nullptr) return std::string(path);
  return map_text(path, NLSos_ipmap, NLS_MAP_ALL);
}

bool map_os_name(std::string &name) {
  if (!NLSon || NLSos_opmap == nullptr) return true;
  bool unmapped = false;
  std::string m = map_text(name, NLSos_opmap, NLS_MAP_ALL, &unmapped);
  // The name is replaced only after this test, so on failure it keeps its unmapped text and
  // callers can still show it in their warning.
  if (unmapped) return false;
  name = std::move(m);
  return true;
}

void wait_for_updates() {
  if (!AK_update) DBsuspend();
}

namespace {

constexpr int kStatusUnmapped = -15, kStatusNoMap = -16;
// Field numbers from here on are counted from 1, as field() takes them. SEQdevice hands its device
// record to SEQopen as the options, so this number also indexes that record.
constexpr int kOptionForget = 17;
constexpr int kDevPath = 2, kDevBlock = 3, kDevKind = 4, kDevLocks = 5, kDevMap = 19;
constexpr int kNoDevice = 19;
constexpr int kStreamMode = MF_STREAM;
constexpr int kCreateOpen = MF_BEST | MF_STREAM;

// Unlocking needs the directory, name and locks, so callers release the lock before they call
// this. The pointers are cleared because the record itself lives on and may be opened again.
void free_names(seqdesc *rec) {
  KQfree(rec->directory);
  KQfree(rec->name);
  KQfree(rec->path);
  KQfree(rec->locks.data);
  rec->directory = rec->name = rec->path = nullptr;
  rec->locks = STR{0, nullptr};
}

const char *or_empty(const char *s) {
  return s != nullptr ? s : "";
}

// Takes both the errno of a failed lock and the error MFopen returned. Anything not listed, such
// as EACCES, ends as 3.
int status_of_errno(int e) {
  switch (e) {
  case EBUSY:
    return -1;
  case ENOTDIR:
    return 1;
  case ENOENT:
    return 2;
  default:
    return 3;
  }
}

// Makes the FIFO of a pipe name when it is missing.
void make_fifo(const std::string &path) {
  // A path that already exists is used as it is. Other failures are not reported here; SEQopen
  // goes on to open the path and takes its status from that.
  if (::mkfifo(path.c_str(), 0660) != 0 && errno != EEXIST) return;
}

// Expects upper case, which SEQdevice provides. "DT" is a device, but "D" alone or "DX" is not,
// and such a record is then opened as an ordinary path.
bool is_device_kind(const std::string &k) {
  if (k.empty()) return false;
  if (k[0] == 'C' || k[0] == 'F' || k[0] == 'S' || k[0] == 'T') return true;
  return k[0] == 'D' && k.size() > 1 && (k[1] == 'C' || k[1] == 'T');
}

// Only the name belongs to the record; the two map pointers are dropped without being freed.
void clear_maps(seqdesc *rec) {
  KQfree(rec->map_name);
  rec->map_name = nullptr;
  rec->map_in = rec->map_out = nullptr;
}

} // namespace

bool load_map(seqdesc *rec, const std::string &name) {
  void *in = nullptr, *out = nullptr;
  // The lookup comes before any change, so an unknown name leaves the record's present map in
  // force.
  if (NLSfindmap(static_cast<int>(name.size()), name.c_str(), &in, &out, nullptr) != 0) return false;
  KQfree(rec->map_name);
  rec->map_name = dup_text(name);
  rec->map_in = in;
  rec->map_out = out;
  return true;
}

} // namespace basic::seq
} // namespace velmora

using namespace velmora::basic::seq;

extern "C" {

// Takes over directory and name, which must be KQmalloc'd because the record frees them later;
// locks is copied. A result of -1 has two meanings: with state SEQ_ABSENT and status 0 the file is
// missing but can be created by the first write, while with SEQ_CLOSED the open failed and the
// record holds no names or lock.
KQ_EXPORT int SEQopen(seqdesc *rec, char *directory, char *name, STR locks, int mode, int wait, int32_t *status,
                      STR options) {
  const bool pipe = velmora::seq_is_pipe(or_empty(directory));
  // A relative directory becomes absolute, so that the file is reopened
  // and unlocked in the same place after the process changes folder.
  if (!pipe && directory != nullptr && directory[0] != '\0' && directory[0] != '/') {
    char *absolute = abspath(directory, nullptr);
    if (absolute != nullptr) {
      KQfree(directory);
      directory = absolute;
    }
  }
  std::string path = std::string(or_empty(directory)) + "/" + or_empty(name);
  if (pipe) {
    path = velmora::seq_pipe_path(path);
    make_fifo(path);
  }
  rec->directory = directory;
  rec->name = name;
  rec->path = dup_text(path);
  rec->locks = dup_str(locks);
  rec->flags &= ~static_cast<uint32_t>(SEQ_UNBUFFERED);
  rec->timeout = rec->lines = 0;
  KQfree(rec->opened_name);
  rec->opened_name = nullptr;
  // Any map from an earlier use is dropped here, which is why SEQkq, SEQpath and SEQdevice set the
  // record's map only after this call.
  clear_maps(rec);
  rec->device = 0;
  rec->dev.mark_type = 0;

  int err = 0;
  bool locked = true;
  // The lock is taken before the file is touched, so a file locked elsewhere is never opened.
  if (!pipe && DB1lock(rec->directory, rec->name, rec->locks, wait) != 0) {
    locked = false;
    // Saved at once, before another call can change errno.
    err = errno;
  }
  if (locked) {
    *status = 0;
    const int r = MFopen(&rec->mf, rec->path, mode | kStreamMode, 1);
    if (r == 0) {
      rec->state = SEQ_OPEN;
      if (!field(options, kOptionForget).empty() && field(options, kOptionForget)[0] == 'Y') MFforget(&rec->mf);
      return 0;
    }
    err = r;
    // The test uses MFopen's result, not errno, which access may have changed. The lock is
    // deliberately not released on this way out: it covers the file until SEQclose, or until a
    // failed creation in SEQcheck.
    if (!pipe && ::access(or_empty(rec->directory), W_OK) == 0 && r == ENOENT) {
      *status = 0;
      rec->state = SEQ_ABSENT;
      return -1;
    }
    if (!pipe) DB1unlock(rec->directory, rec->name, rec->locks);
  }
  *status = status_of_errno(err);
  free_names(rec);
  rec->state = SEQ_CLOSED;
  return -1;
}

// Opens record id of a directory file. The directory comes from the file's VOC entry, the id
// becomes an OS name, and both go through the OS output map before SEQopen joins them.
KQ_EXPORT int SEQkq(seqdesc *rec, const char *file, const char *id, int mode, int wait, int32_t *status,
                    STR options) {
  char *dir = DBkeyfile(&VOC, 0, "", static_cast<int>(std::strlen(file)), file, nullptr);
  // The lookup reports failure either as null or as an all-ones pointer, so both must be tested
  // before the result is used or freed.
  if (dir == nullptr || dir == reinterpret_cast<char *>(-1)) {
    rec->state = SEQ_CLOSED;
    errno = ENOENT;
    *status = 2;
    return -1;
  }
  std::string directory(dir);
  KQfree(dir);
  char *osname = kq_to_unix(directory.c_str(), id);
  std::string name(osname != nullptr ? osname : "");
  KQfree(osname);
  if (!map_os_name(directory) || !map_os_name(name)) {
    rec->state = SEQ_CLOSED;
    warning(KQMSG_UNMAPPED_NAME, directory.c_str());
    *status = kStatusUnmapped;
    return -1;
  }
  char *map_name = nullptr;
  void *in = nullptr, *out = nullptr;
  // Looked up before the open, so a missing map leaves no file open and no lock held.
  if (NLSon && NLSgetdirmap(directory.c_str(), &map_name, &in, &out, nullptr) != 0) {
    rec->state = SEQ_CLOSED;
    *status = kStatusNoMap;
    return -1;
  }
  const int r = SEQopen(rec, dup_text(directory), dup_text(name), STR{0, nullptr}, mode, wait, status, options);
  // SEQopen has just cleared the maps, so they are set now. This is done for a result of -1 as
  // well, because an absent file is created by a later write that needs its output map. The record
  // now owns map_name.
  if (NLSon) {
    rec->map_name = map_name;
    rec->map_in = in;
    rec->map_out = out;
  }
  return r;
}

KQ_EXPORT int SEQpath(seqdesc *rec, const char *path, int mode, int wait, int32_t *status, STR options) {
  std::string map;
  if (NLSon) {
    STR m = NLSgetseqmap();
    map.assign(reinterpret_cast<const char *>(m.data), static_cast<std::size_t>(m.length));
    KQfree(m.data);
    void *in = nullptr, *out = nullptr;
    // Only tests that the map exists before anything is opened or locked; load_map repeats the
    // lookup after SEQopen to put it into the record.
    if (NLSfindmap(static_cast<int>(map.size()), map.c_str(), &in, &out, nullptr) != 0) {
      rec->state = SEQ_CLOSED;
      warning(KQMSG_NO_MAP, map.c_str());
      *status = kStatusNoMap;
      return -1;
    }
  }
  std::string directory, name;
  if (*path != '\0') {
    name = velmora::basefile(path, &directory);
    if (!map_os_name(directory) || !map_os_name(name)) {
      rec->state = SEQ_CLOSED;
      warning(KQMSG_UNMAPPED_NAME, path);
      *status = kStatusUnmapped;
      return -1;
    }
  }
  const int r = SEQopen(rec, dup_text(directory), dup_text(name), STR{0, nullptr}, mode, wait, status, options);
  if (NLSon) load_map(rec, map);
  return r;
}

KQ_EXPORT int SEQdevice(seqdesc *rec, const char *device, int mode, int wait, int32_t *status) {
  fdesc fd{};
  static const char kDeviceFile[] = "&DEVICE&";
  STR record{0, nullptr};
  int st = 0;
  if (DBopenfile(&fd, 0, "", static_cast<int>(sizeof kDeviceFile - 1), kDeviceFile) == 0) {
    record = DBread(&fd, STR{static_cast<int32_t>(std::strlen(device)),
                             reinterpret_cast<unsigned char *>(const_cast<char *>(device))},
                    &st);
    DBclose(&fd);
  } else {
    st = 1;
  }
  if (st != 0) {
    KQfree(record.data);
    rec->state = SEQ_CLOSED;
    // Set after the frees and closes above, so that they cannot overwrite it.
    errno = kNoDevice;
    return -1;
  }
  // Frees the device record on every return below. It must stay alive until SEQopen has returned,
  // as that reads its options from it.
  struct Held {
    STR r;
    ~Held() { KQfree(r.data); }
  } held{record};
  std::string path = field(record, kDevPath);
  if (!map_os_name(path)) {
    rec->state = SEQ_CLOSED;
    warning(KQMSG_UNMAPPED_NAME, path.c_str());
    *status = kStatusUnmapped;
    return -1;
  }
  std::string kind = field(record, kDevKind).substr(0, 2);
  for (char &c : kind)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int r;
  if (is_device_kind(kind)) {
    rec->dev = SEQdevrec{};
    rec->dev.handle = -1;
    rec->dev_kind = dup_str(STR{static_cast<int32_t>(kind.size()),
                                reinterpret_cast<unsigned char *>(kind.data())});
    // Borrows the buffer of dev_kind, so wherever dev_kind is freed this pointer has to be cleared
    // as well.
    rec->dev.kinds = rec->dev_kind.data;
    rec->dev.handle = SEQdevopen(&rec->dev, path.c_str());
    if (rec->dev.handle < 0) {
      KQfree(rec->dev_kind.data);
      rec->dev_kind = STR{0, nullptr};
      rec->dev.kinds = nullptr;
      rec->state = SEQ_CLOSED;
      return -1;
    }
    rec->dev.block_size = static_cast<uint32_t>(std::atoi(field(record, kDevBlock).c_str()));
    rec->dev.open = rec->dev.open2 = 1;
    // Here 0 means failure, unlike most calls in this code. The handle is already open, so it is
    // closed and the kind text released by hand.
    if (SEQdevsetup(&rec->dev, 1) == 0) {
      SEQdevclose(&rec->dev.handle);
      KQfree(rec->dev_kind.data);
      rec->dev_kind = STR{0, nullptr};
      rec->dev.kinds = nullptr;
      rec->state = SEQ_CLOSED;
      return -1;
    }
    // Set only once the device is fully set up, because SEQclose goes by it to choose between
    // releasing a device and releasing a file with its lock.
    rec->device = 1;
    rec->dev_path = dup_str(STR{static_cast<int32_t>(path.size()), reinterpret_cast<unsigned char *>(path.data())});
    rec->state = SEQ_OPEN;
    r = 0;
  } else {
    std::string directory;
    std::string name = velmora::basefile(path, &directory);
    std::string locks = field(record, kDevLocks);
    r = SEQopen(rec, dup_text(directory), dup_text(name),
                STR{static_cast<int32_t>(locks.size()), reinterpret_cast<unsigned char *>(locks.data())}, mode, wait,
                status, record);
  }
  // Tests the state and not r, so that an absent file, for which r is -1, also gets its map. The
  // record's own map field wins over the session's sequential map.
  if (NLSon && rec->state != SEQ_CLOSED) {
    std::string map = field(record, kDevMap);
    if (map.empty()) {
      STR m = NLSgetseqmap();
      map.assign(reinterpret_cast<const char *>(m.data), static_cast<std::size_t>(m.length));
      KQfree(m.data);
    }
    if (!load_map(rec, map)) {
      warning(KQMSG_NO_MAP, map.c_str());
      *status = kStatusNoMap;
      SEQclose(rec);
      clear_maps(rec);
      return -1;
    }
  }
  return r;
}

// Besides testing the record, this moves it between states: the first read makes it SEQ_READING
// and the first write SEQ_WRITING. The open mode is tested only at such a change. A write to an
// absent file creates and opens it here. Returns 0 when the operation may go on, else -1.
KQ_EXPORT int SEQcheck(seqdesc *rec, int use) {
  const int before = rec->state;
  switch (use) {
  case SEQ_USE_ANY:
    if (before == SEQ_CLOSED || before == SEQ_ABSENT) return -1;
    break;
  case SEQ_USE_READ:
    if (before == SEQ_CLOSED || before == SEQ_ABSENT) return -1;
    if (before != SEQ_READING) {
      if (!rec->device && !(rec->mf.mf_mode & MF_READ)) return -1;
      rec->state = SEQ_READING;
    }
    break;
  case SEQ_USE_WRITE:
    if (before == SEQ_CLOSED) return -1;
    wait_for_updates();
    if (before == SEQ_ABSENT) {
      mkpath_flags(rec->directory, rec->name, 0);
      // If the file still does not exist the state stays SEQ_ABSENT, so a later write tries again
      // and the lock is kept.
      if (::access(rec->path, F_OK) != 0) return -1;
      if (MFopen(&rec->mf, rec->path, kCreateOpen, 1) != 0) {
        // No pipe test is needed, since SEQopen never leaves a pipe in SEQ_ABSENT. The unlock must
        // come before free_names, which drops the names it uses.
        DB1unlock(rec->directory, rec->name, rec->locks);
        free_names(rec);
        rec->state = SEQ_CLOSED;
        return -1;
      }
      rec->state = SEQ_WRITING;
      return 0;
    }
    if (before != SEQ_WRITING) {
      if (!rec->device && !(rec->mf.mf_mode & MF_WRITE)) return -1;
      rec->state = SEQ_WRITING;
    }
    break;
  default:
    return -1;
  }
  if (rec->device) return 0;
  if (MFcheck(&rec->mf) != 0) {
    mwarning(KQMSG_HANDLE_NOT_READY);
    return -1;
  }
  // C requires a positioning call between reading and writing on one stream. A WRITESEQ after a
  // READSEQ changes the state from SEQ_READING to SEQ_WRITING, and this seek by 0 satisfies the
  // rule without moving the position. Repeated calls in one direction skip it, so read-ahead is
  // not disturbed.
  if (rec->state != before && rec->mf.mf_stream != nullptr && before != SEQ_ABSENT)
    netfseek(rec->mf.mf_stream, 0, SEEK_CUR);
  return 0;
}

KQ_EXPORT int SEQcreate(seqdesc *rec) {
  // For an absent record the write check does the creating. For a file already open it only
  // switches the record to writing, and the contents are left alone.
  return SEQcheck(rec, SEQ_USE_WRITE);
}

KQ_EXPORT void SEQclose(seqdesc *rec) {
  // Makes a second close harmless, as the state is set to SEQ_CLOSED at the end.
  if (rec == nullptr || rec->state == SEQ_CLOSED) return;
  // The decoder knows its file only by the record's address. Without this, a record reused for
  // another file would start with bytes left over from the old one.
  velmora::basic::seq::forget_read_ahead(rec);
  if (rec->device) {
    SEQdevclose(&rec->dev.handle);
    rec->dev.open = rec->dev.open2 = 0;
    KQfree(rec->dev_kind.data);
    KQfree(rec->dev_path.data);
    rec->dev_kind = rec->dev_path = STR{0, nullptr};
    rec->dev.kinds = nullptr;
    rec->dev.block_size = 0;
    rec->dev.mark_type = 0;
    rec->device = 0;
  } else {
    // An absent file was never opened, but its lock was taken, so only the close is skipped and
    // the unlock below still runs.
    if (rec->state != SEQ_ABSENT) MFclose(&rec->mf);
    if (!velmora::seq_is_pipe(or_empty(rec->directory)))
      DB1unlock(rec->directory, rec->name, rec->locks);
    free_names(rec);
    KQfree(rec->opened_name);
    rec->opened_name = nullptr;
  }
  clear_maps(rec);
  rec->state = SEQ_CLOSED;
}

} // extern "C"
