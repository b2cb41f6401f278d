// Managed file handles: the per-process table of open managed files, the
// clock sweep that closes the least recently used one when the table (sized
// by MFILES) is full or the process has run out of handles, and the reopen
// on next use with its check that the file on disk is still the file that
// was opened.
//
// Every routine that changes the table or opens a handle runs inside a
// critical section, so that a signal handler never sees the table or a
// header half changed. A check of a handle that is open makes no system
// call and no call at all: it only notes the use for the clock sweep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "storage_internal.h"
#include "velmora/check.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"
#include "velmora/netfile.h" // NET_REMOTE_HANDLE_BASE
#include "velmora/remote_files.h"
#include "velmora/service.h"

extern "C" {
KQ_EXPORT MF **MFtable = nullptr;
KQ_EXPORT int MFcount = 0;
KQ_EXPORT int MFhand = 0;
KQ_EXPORT int MFserialno = 0;
KQ_EXPORT int MFop = 0;
KQ_EXPORT uint32_t MFtrace[MF_TRACE_SIZE][3];
KQ_EXPORT int MFtracepos = 0;
}

namespace velmora::storage {
namespace {

std::vector<MF *> g_table;
int g_slots = 0;

void ensure_table() {
  if (MFtable != nullptr) return;
  int slots;
  if (DBshmseg != nullptr)
    slots = static_cast<int>(ms_config_word(DBshmseg, KQC_MFILES));
  else
    slots = static_cast<int>(config_defaults().w[KQC_MFILES]);
  mf_table_init(slots);
}

// Sets MFop for the span of one routine and clears it on every way out.
class OpScope {
public:
  explicit OpScope(int op) { MFop = op; }
  ~OpScope() { MFop = 0; }
  OpScope(const OpScope &) = delete;
  OpScope &operator=(const OpScope &) = delete;
};

void trace(int op, int context, const MF *mf) {
  if (mf->mf_serial <= 0) return;
  MFtrace[MFtracepos][0] = static_cast<uint32_t>(op);
  MFtrace[MFtracepos][1] = static_cast<uint32_t>(context);
  MFtrace[MFtracepos][2] = static_cast<uint32_t>(mf->mf_serial);
  if (++MFtracepos >= MF_TRACE_SIZE) MFtracepos = 0;
}

int table_index(const MF *mf) {
  for (int i = 0; i < MFcount; ++i)
    if (MFtable[i] == mf) return i;
  return -1;
}

// Removes the header from the table: the last entry moves into its slot.
void table_remove(const MF *mf) {
  int i = table_index(mf);
  if (i < 0) return;
  MFtable[i] = MFtable[--MFcount];
  MFtable[MFcount] = nullptr;
}

[[gnu::always_inline]] inline void advance_hand_past(const MF *mf) {
  if (MFcount > 0 && MFhand < MFcount && MFtable[MFhand] == mf) {
    if (++MFhand >= MFcount) MFhand = 0;
  }
}

void table_register(MF *mf) {
  // The table never holds more than MFILES entries, even after MFremember
  // filled it without a check.
  if (MFcount >= g_slots) MFclose_lru();
  VELMORA_ASSERT(MFcount < g_slots, "the handle table has room after the least recently used one closed");
  MFtable[MFcount++] = mf;
  advance_hand_past(mf);
}

int access_flags(int access) {
  switch (access & 3) {
  case 1:
    return MFO_RDONLY;
  case 2:
    return MFO_WRONLY;
  default:
    return MFO_RDWR;
  }
}

// Closes a handle that is not yet (or no longer) the header's.
void drop_handle(int fd) {
  if (fd >= 0) velmora::remote::ops().netclose(fd);
}

std::int64_t current_position(const MF *mf) {
  if (mf->mf_stream != nullptr) return velmora::remote::ops().netftell(mf->mf_stream);
  return velmora::remote::ops().netlseekdisp(mf->mf_fd, 0, 0, SEEK_CUR, 1);
}

bool seek_handle(int fd, std::int64_t offset, bool large) {
  const bool wide = large || offset > INT32_MAX || offset < INT32_MIN;
  for (;;) {
    std::int64_t r = velmora::remote::ops().netlseekdisp(fd, static_cast<int32_t>(offset), static_cast<int32_t>(offset >> 32),
                                  SEEK_SET, wide ? 1 : 0);
    if (r == offset) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads the 1024-byte header through a new handle, as the reopen check
// does: seek to 0, read, and after an interrupted read seek back and read
// again, at most kIoTries reads. Returns the bytes of the last read.
int read_header(int fd, bool large, unsigned char *hdr) {
  int got = -1;
  for (int tries = 0; tries < kIoTries; ++tries) {
    if (!seek_handle(fd, 0, large)) return -1;
    got = velmora::remote::ops().netread(fd, hdr, FH_SIZE);
    if (got >= 0 || errno != EINTR) break;
  }
  return got;
}

// Whether this process holds a latch (read or write) on the file's header,
// group 0.
bool holds_header_latch(const fdesc *f) {
  for (int i = 0; i < DBlatchcnt; ++i) {
    const DBlatch &l = DBlatchtab[i];
    if (l.group == 0 && l.file != nullptr && l.file->fd_ino == f->fd_ino && l.file->fd_dev == f->fd_dev)
      return true;
  }
  return false;
}

} // namespace

void mf_table_init(int slots) {
  if (slots < 2) slots = 2;
  // Headers still open keep their handles; they are simply no longer
  // registered, as after MFforget.
  g_table.assign(static_cast<std::size_t>(slots), nullptr);
  g_slots = slots;
  MFtable = g_table.data();
  MFcount = 0;
  MFhand = 0;
}

int mf_table_slots() {
  ensure_table();
  return g_slots;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int MFclose_lru(void) {
  CriticalSection cs;
  ensure_table();
  if (MFcount == 0) return 1;
  if (MFhand >= MFcount) MFhand = 0;
  // Second chance: a header used since the hand last passed is spared once
  // per count. A negative count is treated as spent.
  while (MFtable[MFhand]->mf_clock > 0) {
    --MFtable[MFhand]->mf_clock;
    if (++MFhand >= MFcount) MFhand = 0;
  }
  MF *victim = MFtable[MFhand];
  trace(MFOP_LRU, MFop + 9, victim);
  MFclose(victim);
  if (MFcount == 0 || ++MFhand >= MFcount) MFhand = 0;
  return 0;
}

KQ_EXPORT void MFclose(MF *mf) {
  CriticalSection cs;
  if (mf == nullptr) return;
  trace(MFOP_CLOSE, DBcurop, mf);
  if (mf->mf_open) {
    std::int64_t pos = current_position(mf);
    if (pos >= 0) mf->mf_pos = pos;
    // A close is not repeated: on Linux the handle is released even when
    // the close reports an interruption, and repeating it could close a
    // handle that was handed out again in the meantime.
    if (mf->mf_stream != nullptr)
      velmora::remote::ops().netfclose(mf->mf_stream);
    else
      velmora::remote::ops().netclose(mf->mf_fd);
    mf->mf_open = 0;
    mf->mf_fd = -1;
    mf->mf_stream = nullptr;
  }
  if (MFtable != nullptr) table_remove(mf);
}

KQ_EXPORT int MFopen(MF *mf, char *path, int mode, int large) {
  CriticalSection cs;
  OpScope op(MFOP_OPEN);
  ensure_table();
  // A header opened again without a close first leaves the table.
  table_remove(mf);
  mf->mf_serial = ++MFserialno;
  trace(MFOP_OPEN, DBcurop, mf);
  if (MFcount + 1 >= g_slots) MFclose_lru();

  mf->mf_open = 0;
  mf->mf_clock = 0;
  mf->mf_path = path;
  mf->mf_mode = static_cast<uint8_t>(mode & 0xFF);
  mf->mf_fd = -1;
  mf->mf_stream = nullptr;
  mf->mf_pos = 0;
  mf->mf_ctime = 0;
  mf->mf_word9 = 0;
  mf->mf_word10 = 0;
  mf->mf_large = 0;
  mf->mf_nocheck = 0;
  if (velmora::remote::on()) {
    int conn = path != nullptr ? velmora::remote::ops().netfile(path) : -1;
    mf->mf_conn = static_cast<uint16_t>(conn);
    mf->mf_remote = conn > 0 ? 1 : 0;
  } else {
    mf->mf_remote = 0;
  }

  static constexpr int kBest[3] = {MF_RDWR, MF_READ, MF_WRITE};
  int best = 0;
  int last_errno = 0;
  for (;;) {
    int access;
    if (mode & MF_BEST) {
      if (best >= 3) return last_errno == ENXIO ? ENXIO : 1;
      access = kBest[best++];
    } else {
      access = mode & 3;
      if (access == 0) return EINVAL;
    }
    int crt = access_flags(access) | MFO_BINARY;
    if (mode & MF_TRUNC) crt |= MFO_TRUNC;
    if (mode & MF_CREATE) crt |= MFO_CREAT | MFO_TRUNC;
    if (mode & MF_EXCL) crt |= MFO_CREAT | MFO_EXCL;
    if (mode & MF_APPEND) crt |= MFO_APPEND;
    if (!(mode & MF_INHERIT)) crt |= MFO_NOINHERIT;
    if (large == 1) mf->mf_large = 1;

    bool next_access = false;
    int fd;
    for (;;) {
      fd = velmora::remote::ops().netopen(path, crt, kManagedFilePermission);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == EAGAIN) continue;
        if (e == EMFILE) {
          if (MFclose_lru() == 0) continue;
          return EMFILE;
        }
        if ((mode & MF_BEST) && (e == EACCES || e == ENXIO || e == EROFS)) {
          last_errno = e;
          next_access = true;
          break;
        }
        // An address the kernel cannot read cannot be copied either.
        return e;
      }
      if (mode & MF_BEST) mode = (mode | access) & ~MF_BEST;
      mf->mf_mode = static_cast<uint8_t>(mode & 0xFF);
      mf->mf_fd = fd;
      mf->mf_open = 1;
      mf->mf_clock = 1;
      mf->mf_pos = 0;
      if (mode & MF_STREAM) {
        const char *text;
        if (mode & MF_APPEND)
          text = (mode & 3) == MF_RDWR ? "a+" : "a";
        else
          text = (mode & 3) == MF_READ ? "rb" : (mode & 3) == MF_WRITE ? "wb" : "r+b";
        FILE *s = velmora::remote::ops().netfdopen(fd, text);
        if (s == nullptr) {
          int kept = errno;
          int r = MFclose_lru();
          drop_handle(fd);
          mf->mf_open = 0;
          mf->mf_fd = -1;
          if (r != 0) return kept;
          continue;
        }
        mf->mf_stream = s;
      }
      break;
    }
    if (next_access) continue;

    if (mode & (MF_EXCL | MF_INHERIT)) return 0;
    // Pipes are never registered: closing one behind its owner's back would
    // lose what is in it. There are no network drives on this platform, so
    // every path that is not remote is local.
    struct stat st;
    if (!mf->mf_remote && ::fstat(fd, &st) == 0) {
      if (S_ISFIFO(st.st_mode)) return 0;
      // Linux lets a directory be opened for reading; a managed file is
      // never a directory.
      if (S_ISDIR(st.st_mode)) {
        if (mf->mf_stream != nullptr)
          velmora::remote::ops().netfclose(mf->mf_stream);
        else
          drop_handle(fd);
        mf->mf_open = 0;
        mf->mf_fd = -1;
        mf->mf_stream = nullptr;
        return EISDIR;
      }
    }
    table_register(mf);
    return 0;
  }
}

// MFcheck of a handle that is not open: opens it again.
[[gnu::noinline]] static int reopen_handle(MF *mf) {
  CriticalSection cs;
  OpScope op(MFOP_CHECK);

  ensure_table();
  if (MFcount + 1 >= g_slots) MFclose_lru();
  if ((mf->mf_mode & 3) == 0) return EINVAL;
  if (mf->mf_path == nullptr) return EFAULT;
  const int access = mf->mf_mode & 3;
  const int crt = access_flags(access) | MFO_BINARY | MFO_NOINHERIT;

  std::string derived;
  const char *use = mf->mf_path;
  for (;;) {
    int fd = velmora::remote::ops().netopen(use, crt, kManagedFilePermission);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN) continue;
      if (e == EMFILE) {
        if (MFclose_lru() == 0) continue;
        return EMFILE;
      }
      if (e == ENOTDIR && use == mf->mf_path) {
        // A dynamic file whose directory has become a plain file.
        std::string_view p(mf->mf_path);
        constexpr std::string_view kData = "/DATA.30";
        if (p.size() > kData.size() && p.substr(p.size() - kData.size()) == kData) {
          derived.assign(p.substr(0, p.size() - kData.size()));
          use = derived.c_str();
          continue;
        }
        return e;
      }
      if (e == EISDIR && use == mf->mf_path) {
        // A directory is a dynamic file: its data file is opened.
        derived.assign(mf->mf_path);
        derived += "/DATA.30";
        use = derived.c_str();
        continue;
      }
      return e;
    }
    if (use == mf->mf_path && fd < NET_REMOTE_HANDLE_BASE && !mf->mf_remote) {
      // Linux lets a directory be opened for reading: treat it as the
      // refusal it is elsewhere, so that a dynamic file's directory leads
      // to its data file.
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        drop_handle(fd);
        derived.assign(mf->mf_path);
        derived += "/DATA.30";
        use = derived.c_str();
        continue;
      }
    }

    if (mf->mf_nocheck != 1 && mf->mf_ctime != 0) {
      fdesc *fd_owner = descriptor_of(mf);
      // A latch this process already holds on the header keeps it still;
      // asking for it again would be a deadlatch with itself.
      const bool latched = holds_header_latch(fd_owner);
      if (!latched && DBrsemp(fd_owner, 0, nulstr, LK_READ, 1) != 0) {
        warning(KQMSG_LATCH_REFUSED, mf->mf_path);
        drop_handle(fd);
        return 1;
      }
      unsigned char hdr[FH_SIZE];
      int got = read_header(fd, mf->mf_large != 0, hdr);
      if (got < FH_SIZE) {
        // A header shorter than 1024 bytes is not a header of this system:
        // it cannot prove that the file is the one that was opened.
        int e = errno;
        if (!latched) DBrsemv(fd_owner, 0, nulstr, LK_READ);
        drop_handle(fd);
        errno = e;
        if (got < 0) mwarning(KQMSG_BLOCK_READ, mf->mf_path);
        return 1;
      }
      const uint32_t stamp = load_le32(hdr + FH_OFFSET_CTIME);
      const uint32_t replaced = load_le32(hdr + FH_OFFSET_REPLACED);
      if (!latched) DBrsemv(fd_owner, 0, nulstr, LK_READ);
      if (stamp != mf->mf_ctime) {
        if (replaced == 0 || mf->mf_ctime > replaced) {
          drop_handle(fd);
          warning(KQMSG_FILE_REPLACED, mf->mf_path);
          return 1;
        }
        // The file was replaced by one that records this file's stamp: the
        // descriptor is opened again on the new file.
        const int16_t clock = mf->mf_clock;
        cs.leave();
        int status = 0;
        if (DBreopen(fd_owner, &status, 0) != 1) {
          drop_handle(fd);
          mf->mf_open = 0;
          mf->mf_clock = clock;
          mf->mf_fd = -1;
          warning(KQMSG_FILE_REPLACED, mf->mf_path);
          return 1;
        }
        drop_handle(fd);
        return 0;
      }
    }

    mf->mf_fd = fd;
    mf->mf_open = 1;
    mf->mf_clock = 1;
    bool placed;
    if (mf->mf_mode & MF_STREAM) {
      const char *text = access == MF_READ ? "rb" : access == MF_WRITE ? "wb" : "w+b";
      FILE *s = velmora::remote::ops().netfdopen(fd, text);
      placed = s != nullptr && velmora::remote::ops().netfseek(s, mf->mf_pos, SEEK_SET) == 0;
      if (placed) {
        mf->mf_stream = s;
      } else {
        int kept = errno;
        if (s != nullptr)
          velmora::remote::ops().netfclose(s);
        else
          drop_handle(fd);
        mf->mf_open = 0;
        mf->mf_fd = -1;
        if (MFclose_lru() != 0) return kept;
        continue;
      }
    } else if (!seek_handle(fd, mf->mf_pos, mf->mf_large != 0)) {
      int kept = errno;
      drop_handle(fd);
      mf->mf_open = 0;
      mf->mf_fd = -1;
      return kept != 0 ? kept : EINVAL;
    }
    table_register(mf);
    return 0;
  }
}
}

// MFcheck, compiled into MFcheck and MFcheck_keep.
[[gnu::always_inline]] static inline int check_handle(MF *mf) {
  trace(MFOP_CHECK, DBcurop, mf);
  mf->mf_clock = 1;
  // An open handle is ready: its use is noted for the clock sweep and
  // nothing else is done. These few stores make no call, so no signal can
  // be delivered in between and no critical section is needed.
  if (mf->mf_open == 1) {
    advance_hand_past(mf);
    return 0;
  }
  return reopen_handle(mf);
}

extern "C" {

KQ_EXPORT VELMORA_HOT int MFcheck(MF *mf) {
  return check_handle(mf);
}

KQ_EXPORT VELMORA_HOT int MFcheck_keep(MF *mf) {
  int r = check_handle(mf);
  mf->mf_clock = 2;
  return r;
}

KQ_EXPORT void MFforget(MF *mf) {
  CriticalSection cs;
  trace(MFOP_FORGET, DBcurop, mf);
  if (MFtable != nullptr) table_remove(mf);
}

KQ_EXPORT void MFremember(MF *mf) {
  CriticalSection cs;
  ensure_table();
  trace(MFOP_REMEMBER, DBcurop, mf);
  if (table_index(mf) >= 0) return;
  // The caller uses this only while a slot is free; a full table still
  // never overflows.
  if (MFcount >= g_slots) return;
  MFtable[MFcount++] = mf;
}

KQ_EXPORT void MFreplace(MF *old_mf, MF *new_mf) {
  CriticalSection cs;
  if (MFtable == nullptr) return;
  int i = table_index(old_mf);
  if (i >= 0) MFtable[i] = new_mf;
}

KQ_EXPORT int MFnextserial(void) {
  return ++MFserialno;
}
}
