// Block transfers of warm-start recovery: whole positioned reads and writes
// retried on interrupted calls, a block named by a record covered before it
// is written, the free-chain head of the file header and the free-block
// header given to a block going back to the free chain.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"
#include "block_redo_internal.h"
#include "group_cache.h"

namespace velmora::storage {
namespace {

constexpr int kIoTries = 10;
constexpr std::uint32_t kFlagFree = 1u << (16 + 1);

} // namespace

int link_width(const fdesc *fd) {
  return fd->fd_layout == 5 ? 8 : 4;
}

MF *block_file(fdesc *fd) {
  return fd->fd_type == 30 && fd->fd_over != nullptr ? fd->fd_over : &fd->fd_mf;
}

bool pread_all(MF *mf, std::int64_t off, unsigned char *b, int n) {
  if (MFcheck(mf) != 0) return false;
  for (int tries = 0; tries < kIoTries; ++tries) {
    const ssize_t got = ::pread(mf->mf_fd, b, static_cast<std::size_t>(n), off);
    if (got == n) return true;
    if (got >= 0 || errno != EINTR) return false;
  }
  return false;
}

bool pwrite_all(MF *mf, std::int64_t off, const unsigned char *b, int n) {
  if (MFcheck(mf) != 0) return false;
  for (int tries = 0; tries < kIoTries; ++tries) {
    note_file_write(off, n);
    const ssize_t put = ::pwrite(mf->mf_fd, b, static_cast<std::size_t>(n), off);
    note_file_write(off, n);
    if (put == n) return true;
    if (put >= 0 || errno != EINTR) return false;
  }
  return false;
}

// A block named by a record that lies at or beyond the end of its file is
// first written (zeros, one group) so that the file covers it.
bool cover_block(fdesc *fd, MF *mf, std::int64_t off) {
  if (MFcheck(mf) != 0) return false;
  const off_t end = ::lseek(mf->mf_fd, 0, SEEK_END);
  if (end < 0) return false;
  if (off < end) return true;
  std::vector<unsigned char> zero(static_cast<std::size_t>(fd->fd_grpsize > 0 ? fd->fd_grpsize : 512), 0);
  return pwrite_all(mf, off, zero.data(), static_cast<int>(zero.size()));
}

std::int64_t field5_offset(fdesc *fd) {
  int off = 0, size = 0, kind = 0;
  if (filehdr_get_offsize(fd, 5, &off, &size, &kind) != 0 || off <= 0) fatal(KQMSG_HEADER_FIELD, 5);
  return off;
}

bool write_word(MF *mf, std::int64_t off, int w, std::int64_t v) {
  unsigned char b[8];
  store_le_word(b, w, v);
  return pwrite_all(mf, off, b, w);
}

// A 40-byte free-block header: forward link next, spare word 0, flag 1.
bool write_free_block(fdesc *fd, MF *mf, std::int64_t block, std::int64_t next) {
  if (!cover_block(fd, mf, block)) return false;
  const int w = link_width(fd);
  unsigned char h[40] = {};
  store_le_word(h, w, next);
  store_le32(h + 2 * w, kFlagFree);
  return pwrite_all(mf, block, h, 40);
}

} // namespace velmora::storage
