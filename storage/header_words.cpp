// Reading and writing single header words in place through a descriptor's
// managed handle: the transaction-logging flags, the secure flag, the
// checkpoint word and the log sequence number stamp. Every field is found
// through the field table. The repeated positioned transfers that every
// part of the layer uses live here too: each repeats after an interrupted
// call, at most ten times.
#include <unistd.h>

#include <cerrno>

#include "group_cache.h"
#include "storage_internal.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"
#include "velmora/lglog.h"
#include "velmora/message_numbers.h"
#include "velmora/netfile.h" // NET_REMOTE_HANDLE_BASE
#include "velmora/remote_files.h"

namespace velmora::storage {

bool mf_seek(const MF *mf, std::int64_t offset) {
  const bool wide = mf->mf_large != 0 || offset > INT32_MAX || offset < INT32_MIN;
  for (int tries = 0; tries < kIoTries; ++tries) {
    std::int64_t r = velmora::remote::ops().netlseekdisp(mf->mf_fd, static_cast<int32_t>(offset), static_cast<int32_t>(offset >> 32),
                                  SEEK_SET, wide ? 1 : 0);
    if (r == offset) return true;
    if (r >= 0 || errno != EINTR) return false;
  }
  return false;
}

// The positioned read and the counted write of a handle live with the
// block transfers (block_io.cpp), which compile them into their own steps.
VELMORA_HOT int mf_write_once(const MF *mf, std::int64_t offset, const void *buffer, int size) {
  CountsSeen seen;
  return mf_write_counted(mf, offset, buffer, size, seen);
}

VELMORA_HOT int mf_pread(const MF *mf, std::int64_t offset, void *buffer, int size) {
  int got = -1;
  for (int tries = 0; tries < kIoTries; ++tries) {
    got = mf_read_once(mf, offset, buffer, size);
    if (got >= 0 || errno != EINTR) break;
  }
  return got;
}

VELMORA_HOT int mf_pwrite(const MF *mf, std::int64_t offset, const void *buffer, int size) {
  int put = -1;
  for (int tries = 0; tries < kIoTries; ++tries) {
    put = mf_write_once(mf, offset, buffer, size);
    if (put >= 0 || errno != EINTR) break;
  }
  return put;
}

int mf_commit(const MF *mf) {
  if (mf->mf_stream != nullptr && velmora::remote::ops().netfflush(mf->mf_stream) != 0) return -1;
  // Remote handles are made durable by their own host.
  if (mf->mf_fd >= NET_REMOTE_HANDLE_BASE) return 0;
  while (::fsync(mf->mf_fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

namespace {

// Field n of the descriptor's layout, or nothing when the layout does not
// have it.
std::optional<HeaderField> field_of(fdesc *fd, int n) {
  int off = 0, size = 0, kind = 0;
  if (filehdr_get_offsize(fd, n, &off, &size, &kind) != 0 || size <= 0) return std::nullopt;
  return HeaderField{kind, size, off};
}

// Writes a 4-byte header word: 0 when written in full, 1 otherwise.
int write_word(fdesc *fd, int n, uint32_t value) {
  if (!AK_update) DBsuspend();
  CriticalSection cs;
  auto f = field_of(fd, n);
  if (!f || f->size != 4) return 1;
  if (MFcheck(&fd->fd_mf) != 0) return 1;
  unsigned char b[4];
  store_le32(b, value);
  return mf_pwrite(&fd->fd_mf, f->offset, b, 4) == 4 ? 0 : 1;
}

} // namespace

bool write_header_bytes(fdesc *fd, int offset, const unsigned char *bytes, int size) {
  if (!AK_update) DBsuspend();
  CriticalSection cs;
  if (offset < 0 || size <= 0 || MFcheck(&fd->fd_mf) != 0) return false;
  return mf_pwrite(&fd->fd_mf, offset, bytes, size) == size;
}
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DB_TLflags_change(fdesc *fd, uint32_t mask, int set) {
  CriticalSection cs;
  if (MFcheck(&fd->fd_mf) != 0) {
    warning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
    return -1;
  }
  if (DBwsemp(fd, 0, nulstr, 1) != 0) return -1;
  auto f = field_of(fd, FH_TLFLAGS);
  if (!f) {
    warning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
    DBwsemv(fd, 0);
    return -1;
  }
  int rc = -2;
  unsigned char b[4];
  if (mf_pread(&fd->fd_mf, f->offset, b, 4) == 4) {
    uint32_t word = load_le32(b);
    word = set ? (word | mask) : (word & ~mask);
    store_le32(b, word);
    if (mf_pwrite(&fd->fd_mf, f->offset, b, 4) == 4) rc = 0;
  }
  DBwsemv(fd, 0);
  return rc;
}

KQ_EXPORT int DBmake_secure(fdesc *fd, uint32_t value) {
  return write_word(fd, FH_SECURE, value);
}

KQ_EXPORT int DBclear_secure(fdesc *fd) {
  return write_word(fd, FH_SECURE, 0);
}

KQ_EXPORT int32_t DBget_fil_chkp(fdesc *fd, int *status) {
  CriticalSection cs;
  int dummy;
  if (status == nullptr) status = &dummy;
  *status = 0;
  auto f = field_of(fd, FH_CHECKPOINT);
  if (!f) return 1;
  if (MFcheck(&fd->fd_mf) != 0) {
    warning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
    *status = -1;
    return 0;
  }
  unsigned char b[4];
  if (mf_pread(&fd->fd_mf, f->offset, b, 4) != 4) {
    *status = -2;
    return 0;
  }
  return static_cast<int32_t>(load_le32(b));
}

KQ_EXPORT int DBread_lsn(fdesc *fd, uint32_t out[2]) {
  CriticalSection cs;
  auto f = field_of(fd, FH_LSN);
  if (!f || f->size != 8 || MFcheck(&fd->fd_mf) != 0) return -1;
  unsigned char b[8];
  if (mf_pread(&fd->fd_mf, f->offset, b, 8) != 8) return -1;
  out[0] = load_le32(b);
  out[1] = load_le32(b + 4);
  return 0;
}

KQ_EXPORT void DBwrite_lsn(fdesc *fd) {
  velmora::storage::write_lsn(fd, velmora::observers::last_lsn());
}

KQ_EXPORT int DBsync_nop(fdesc *) {
  return 0;
}
}

bool velmora::storage::structure_logged(const fdesc *fd) {
  return velmora::observers::update_log().structure_records_due(fd->fd_logid);
}

// Stamps the file with a log sequence number once its data is durable.
void velmora::storage::write_lsn(fdesc *fd, const std::uint32_t lsn[2]) {
  if (!AK_update) DBsuspend();
  CriticalSection cs;
  // The data first, then the stamp, then the stamp durable: recovery
  // redoes exactly the logged changes that are newer than the stamp.
  if (fd->fd_type == 30 && fd->fd_over != nullptr) {
    if (MFcheck(fd->fd_over) != 0 || mf_commit(fd->fd_over) != 0) fatal(KQMSG_COMMIT_FAILED);
  }
  if (MFcheck(&fd->fd_mf) != 0 || mf_commit(&fd->fd_mf) != 0) fatal(KQMSG_COMMIT_FAILED);
  unsigned char b[8];
  store_le32(b, lsn[0]);
  store_le32(b + 4, lsn[1]);
  // A stamp that did not reach the file would make recovery redo changes
  // the file already holds.
  if (mf_pwrite(&fd->fd_mf, FH_OFFSET_LSN, b, 8) != 8) fatal(KQMSG_COMMIT_FAILED);
  if (mf_commit(&fd->fd_mf) != 0) fatal(KQMSG_COMMIT_FAILED);
}
