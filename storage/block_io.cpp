// Block transfers: rblok reads one block of the descriptor's group size at
// a file offset into a block cursor's buffer, wblok writes the buffer back
// as one block. A dynamic file's transfers address "OVER.30" while the
// cursor's ovf30 is set. Files on other hosts go whole to the network-file
// layer. A block moves with one positioned read or write (no seek). Every
// transfer records its offset in the cursor's lastblk unless the offset is
// before the start of the file. DBrblok and DBwblok do the same on DBbuf,
// ovf30 and fd_lastblk.
//
// Resize mode (doing_resize set by the resize tool) moves blocks through
// the sector map dmap, so that a file can be rebuilt in place:
//   read,  inpflg set, oldflg set    old contents: each 512-byte sector is
//                                    read from the slot holding its moved
//                                    copy when its entry is nonzero (oldflg
//                                    2 frees that slot again)
//   read,  inpflg set, oldflg clear  a block not rewritten yet (first
//                                    sector's entry not -2) is produced as
//                                    an empty group block
//   write, inpflg set, oldflg clear  sectors still holding old contents are
//                                    first saved to a spare slot, then
//                                    marked -2; the block at offset 0 is
//                                    never written
//   write, inpflg set, oldflg set    each sector goes in place (entry -1
//                                    becomes 0) or to its moved copy's slot
// Sectors beyond the map count as free (-1): they hold no old contents.
// A sector whose entry says it was moved but whose copy no slot holds
// fails the transfer (warning 10004) rather than reading or overwriting
// the wrong sector.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "group_cache.h"
#include "storage_internal.h"
#include "velmora/dbblock.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/hot_path.h"
#include "velmora/netfile.h" // NET_REMOTE_HANDLE_BASE
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT int16_t inpflg = 0;
KQ_EXPORT int16_t oldflg = 0;
KQ_EXPORT int32_t *dmap = nullptr;
KQ_EXPORT int64_t Rmaxmap = 0;
KQ_EXPORT fdesc *oldfile = nullptr;
}

namespace velmora::storage {
namespace {

constexpr int kSector = 512;

// A handle of this host: the kernel's positioned calls apply to it. A
// remote handle (numbered from NET_REMOTE_HANDLE_BASE) has no positioned
// form and is sought first.
bool local_handle(const MF *mf) {
  return mf->mf_fd >= 0 && mf->mf_fd < NET_REMOTE_HANDLE_BASE;
}

// One positioned read or write on a handle of this host (no seek, so a
// transfer costs one system call), a seek then a read or write on a remote
// handle. Here with the block transfers, which compile them in.
[[gnu::always_inline]] inline int read_once(const MF *mf, std::int64_t offset, void *buffer, int size) {
  if (local_handle(mf)) {
    if (offset < 0) {
      errno = EINVAL;
      return -1;
    }
    return static_cast<int>(::pread(mf->mf_fd, buffer, static_cast<std::size_t>(size), offset));
  }
  if (!mf_seek(mf, offset)) return -1;
  return velmora::remote::ops().netread(mf->mf_fd, buffer, static_cast<unsigned>(size));
}

[[gnu::always_inline]] inline int write_counted(const MF *mf, std::int64_t offset, const void *buffer, int size,
                                                CountsSeen &seen) {
  if (local_handle(mf)) {
    if (offset < 0) {
      errno = EINVAL;
      return -1;
    }
    // The bytes' change counts move before the transfer and again after
    // it, so that a block another process reads meanwhile is not kept as
    // current (group_cache.h); this process's kept copies of them are let
    // go before it.
    const WriteSpans spans(offset, size);
    const CountsSeen first = note_file_write(spans, offset, size);
    const int put = static_cast<int>(::pwrite(mf->mf_fd, buffer, static_cast<std::size_t>(size), offset));
    const CountsSeen second = note_file_written(spans);
    seen = CountsSeen{first.before, second.after, second.own};
    return put;
  }
  seen = CountsSeen{};
  if (!mf_seek(mf, offset)) return -1;
  return velmora::remote::ops().netwrite(mf->mf_fd, buffer, static_cast<unsigned>(size));
}

} // namespace

VELMORA_HOT int mf_read_once(const MF *mf, std::int64_t offset, void *buffer, int size) {
  return read_once(mf, offset, buffer, size);
}

VELMORA_HOT int mf_write_counted(const MF *mf, std::int64_t offset, const void *buffer, int size, CountsSeen &seen) {
  return write_counted(mf, offset, buffer, size, seen);
}

namespace {

// The handle a transfer of this descriptor addresses.
MF *transfer_handle(fdesc *fd, int over) {
  return (over && fd->fd_over != nullptr) ? fd->fd_over : &fd->fd_mf;
}

// The handle check of a block transfer. An open handle is only marked as
// used for the clock sweep: the update or read that moves the block has
// made the full check (MFcheck, with its trace entry) already, and block
// transfers would otherwise fill the trace ring with little else. A handle
// that the sweep closed meanwhile is opened again by MFcheck.
int handle_ready(MF *mf) {
  if (mf->mf_open == 1) {
    mf->mf_clock = 1;
    return 0;
  }
  return MFcheck(mf);
}

// The remote path of the descriptor, whose handle is remote, answered with
// a connection: the network layer does the whole transfer.
[[gnu::cold]] bool remote_connection(fdesc *fd) {
  if (!velmora::remote::on()) return false;
  const int conn = velmora::remote::ops().netfile(fd->fd_mf.mf_path);
  if (conn <= 0) return false;
  fd->fd_mf.mf_conn = static_cast<uint16_t>(conn);
  return true;
}

// Whether the descriptor's transfers go to another host: the handle's
// remote flag is tested before the network layer is asked.
inline bool remote_path(fdesc *fd) {
  return fd->fd_mf.mf_remote && remote_connection(fd);
}

// Whether rel bytes from the first group is a whole number of groups of
// size g (more than 0): a mask for the usual group sizes, which are powers
// of two, where a division would cost tens of cycles on every write.
bool on_group_boundary(std::int64_t rel, std::int32_t g) {
  const auto ug = static_cast<std::uint32_t>(g);
  if ((ug & (ug - 1)) == 0) return (rel & (g - 1)) == 0;
  return rel % g == 0;
}

// Messages given in resize mode are given with inpflg cleared.
template <typename... Args> void resize_message(void (*report)(int, ...), int msgno, Args... args) {
  const int16_t saved = inpflg;
  inpflg = 0;
  report(msgno, args...);
  inpflg = saved;
}

void report(bool resize, void (*fn)(int, ...), int msgno, const char *path) {
  if (resize)
    resize_message(fn, msgno, path);
  else
    fn(msgno, path);
}

// Makes ready for a block transfer's retry test: a remote handle's layer
// may set errno on a transfer that moved some bytes, so errno is cleared
// before it; a local handle's positioned call sets errno only when it
// fails, and is not made to clear it.
[[gnu::always_inline]] inline void before_transfer(const MF *mf) {
  if (!local_handle(mf)) errno = 0;
}

// Whether a block transfer that moved `moved` of `size` bytes is tried
// again: when it was interrupted before it moved the whole block.
[[gnu::always_inline]] inline bool interrupted(const MF *mf, int moved, int size) {
  if (moved >= size || (moved >= 0 && local_handle(mf))) return false;
  return errno == EINTR;
}

// Reads a whole block with one positioned read, repeated (at most kIoTries
// times) while a read is interrupted before it has the whole block. A short
// read of at least one byte succeeds; the rest of the buffer is cleared so
// that no bytes of another block remain. An offset before the start of the
// file is a failed seek (warning 10003), as when the block was sought.
[[gnu::always_inline]] inline int read_block(fdesc *fd, MF *mf, std::int64_t offset, bool resize, BlockCursor &b) {
  if (offset < 0) {
    report(resize, mwarning, KQMSG_BLOCK_SEEK, mf->mf_path);
    return -1;
  }
  b.lastblk = offset;
  const int size = fd->fd_grpsize;
  int got = -1;
  for (int tries = 0; tries < kIoTries; ++tries) {
    before_transfer(mf);
    got = read_once(mf, offset, b.buf, size);
    if (!interrupted(mf, got, size)) break;
  }
  if (got <= 0) {
    report(resize, mwarning, KQMSG_BLOCK_READ, mf->mf_path);
    return -1;
  }
  if (got < size) std::memset(b.buf + got, 0, static_cast<std::size_t>(size - got));
  return 0;
}

// Writes a whole block with one positioned write (repeated the same way):
// 0 when all of it was written. seen: what the bumps of the counts saw,
// the stamp before from the first try and the rest from the last.
[[gnu::always_inline]] inline int write_block(fdesc *fd, MF *mf, std::int64_t offset, BlockCursor &b,
                                              CountsSeen &seen) {
  if (offset < 0) return -1;
  b.lastblk = offset;
  const int size = fd->fd_grpsize;
  int put = -1;
  for (int tries = 0; tries < kIoTries; ++tries) {
    before_transfer(mf);
    CountsSeen once;
    put = write_counted(mf, offset, b.buf, size, once);
    seen = CountsSeen{tries == 0 ? once.before : seen.before, once.after, once.own};
    if (!interrupted(mf, put, size)) break;
  }
  return put == size ? 0 : -1;
}

int write_block(fdesc *fd, MF *mf, std::int64_t offset, BlockCursor &b) {
  CountsSeen seen;
  return write_block(fd, mf, offset, b, seen);
}

// ---- the sector map ----

std::int32_t entry(std::int64_t k) {
  return (dmap != nullptr && k >= 0 && k < Rmaxmap) ? dmap[k] : -1;
}

// Grows the map by 128 entries set to -1. False when memory ran out.
bool grow_map() {
  const std::int64_t n = Rmaxmap + 128;
  auto *grown =
      static_cast<std::int32_t *>(KQrealloc(dmap, static_cast<std::size_t>(n) * sizeof(std::int32_t)));
  if (grown == nullptr) return false;
  for (std::int64_t i = Rmaxmap; i < n; ++i)
    grown[i] = -1;
  dmap = grown;
  Rmaxmap = n;
  return true;
}

bool set_entry(std::int64_t k, std::int32_t value) {
  while (k >= Rmaxmap)
    if (!grow_map()) return false;
  dmap[k] = value;
  return true;
}

// The slot (searched from entry 1) that holds the moved copy of sector k.
std::int64_t slot_holding(std::int64_t k) {
  for (std::int64_t j = 1; j < Rmaxmap; ++j)
    if (dmap[j] == k) return j;
  return -1;
}

// A spare slot for sector k: the first entry -1 from the modulus upwards
// that is not k itself, growing the map when none is left.
std::int64_t spare_slot(const fdesc *fd, std::int64_t k) {
  std::int64_t j = fd->fd_modulus > 0 ? fd->fd_modulus : 1;
  for (;;) {
    for (; j < Rmaxmap; ++j)
      if (dmap[j] == -1 && j != k) return j;
    if (!grow_map()) return -1;
  }
}

int sector_transfer(fdesc *fd, MF *mf, std::int64_t sector, unsigned char *bytes, bool write) {
  const std::int64_t at = sector * kSector;
  const int n = write ? mf_pwrite(mf, at, bytes, kSector) : mf_pread(mf, at, bytes, kSector);
  if (n == kSector) return 0;
  (void)fd;
  resize_message(mwarning, KQMSG_BLOCK_READ, mf->mf_path);
  return -1;
}

int resize_read(fdesc *fd, MF *mf, std::int64_t offset, BlockCursor &b) {
  const std::int64_t first = offset / kSector;
  if (!oldflg) {
    if (offset != 0 && entry(first) != -2) {
      b.lastblk = offset;
      make_empty_block(b.buf, fd->fd_grpsize, fd->fd_layout, fd->fd_type == 30 && !b.ovf30);
      return 0;
    }
    return read_block(fd, mf, offset, true, b);
  }
  b.lastblk = offset;
  const int sectors = fd->fd_grpsize / kSector;
  for (int i = 0; i < sectors; ++i) {
    const std::int64_t k = first + i;
    std::int64_t from = k;
    if (entry(k) != 0 && k < Rmaxmap) {
      from = slot_holding(k);
      if (from < 0) {
        resize_message(warning, KQMSG_BLOCK_READ, mf->mf_path);
        return -1;
      }
      if (oldflg == 2) dmap[from] = -1;
    }
    if (sector_transfer(fd, mf, from, b.buf + i * kSector, false) != 0) return -1;
  }
  return 0;
}

int resize_write(fdesc *fd, MF *mf, std::int64_t offset, BlockCursor &b) {
  const std::int64_t first = offset / kSector;
  const int sectors = fd->fd_grpsize / kSector;
  if (!oldflg) {
    if (offset == 0) return 0;
    if (entry(first) != -2) {
      MF *old = oldfile != nullptr ? transfer_handle(oldfile, b.ovf30) : mf;
      if (MFcheck(old) != 0) return -1;
      unsigned char saved[kSector];
      for (int i = 0; i < sectors; ++i) {
        const std::int64_t k = first + i;
        const std::int32_t e = entry(k);
        if (e < 0) continue;
        const std::int64_t slot = spare_slot(fd, k);
        if (slot < 0) return -1;
        if (sector_transfer(fd, old, k, saved, false) != 0) return -1;
        if (sector_transfer(fd, mf, slot, saved, true) != 0) return -1;
        dmap[slot] = e != 0 ? e : static_cast<std::int32_t>(k);
        dmap[k] = -2;
      }
    }
    return write_block(fd, mf, offset, b);
  }
  b.lastblk = offset;
  for (int i = 0; i < sectors; ++i) {
    const std::int64_t k = first + i;
    const std::int32_t e = entry(k);
    std::int64_t to = k;
    if (e == -1) {
      if (!set_entry(k, 0)) return -1;
    } else if (e != 0) {
      to = slot_holding(k);
      if (to < 0) {
        resize_message(warning, KQMSG_BLOCK_READ, mf->mf_path);
        return -1;
      }
    }
    if (sector_transfer(fd, mf, to, b.buf + i * kSector, true) != 0) return -1;
  }
  return 0;
}

} // namespace

bool resize_map_cover(std::int64_t end_offset) {
  const std::int64_t sectors = (end_offset + kSector - 1) / kSector;
  while (Rmaxmap < sectors)
    if (!grow_map()) return false;
  return true;
}

bool resize_mark_written(std::int64_t offset, int size) {
  for (std::int64_t k = offset / kSector; k < (offset + size) / kSector; ++k)
    if (!set_entry(k, -2)) return false;
  return true;
}

// A file on another host moves the block through the network-file layer,
// which works on DBbuf, ovf30 and fd_lastblk: they are the cursor's for the
// transfer and the caller's again afterwards.
class RemoteTransfer {
public:
  RemoteTransfer(fdesc *fd, BlockCursor &b)
      : fd_(fd), b_(b), saved_(BlockCursor::from_globals(fd)) {
    b.publish(fd);
  }
  ~RemoteTransfer() {
    b_ = BlockCursor::from_globals(fd_);
    saved_.publish(fd_);
  }
  RemoteTransfer(const RemoteTransfer &) = delete;
  RemoteTransfer &operator=(const RemoteTransfer &) = delete;

private:
  fdesc *fd_;
  BlockCursor &b_;
  BlockCursor saved_;
};

VELMORA_HOT int rblok(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  if (remote_path(fd)) {
    RemoteTransfer remote(fd, b);
    return velmora::remote::ops().netDBrblok(fd, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32));
  }
  MF *mf = transfer_handle(fd, b.ovf30);
  if (handle_ready(mf) != 0) return -1;
  if (b.buf == nullptr || fd->fd_grpsize <= 0) return -1;
  if (doing_resize && inpflg) return resize_read(fd, mf, offset, b);
  return read_block(fd, mf, offset, false, b);
}

VELMORA_HOT int wblok(fdesc *fd, std::int64_t offset, BlockCursor &b) {
  if (remote_path(fd)) {
    RemoteTransfer remote(fd, b);
    return velmora::remote::ops().netDBwblok(fd, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32));
  }
  if (fd->fd_grpsize <= 0 || !on_group_boundary(offset - fd->fd_datastart, fd->fd_grpsize)) {
    warning(KQMSG_BLOCK_OFFSET, fd->fd_mf.mf_path, static_cast<uint32_t>(offset),
            static_cast<uint32_t>(offset >> 32));
    return -1;
  }
  MF *mf = transfer_handle(fd, b.ovf30);
  if (handle_ready(mf) != 0) return -1;
  if (b.buf == nullptr) return -1;
  if (doing_resize && inpflg) return resize_write(fd, mf, offset, b);
  // A block is written only where the groups are, never over the header.
  if (offset < fd->fd_datastart) {
    warning(KQMSG_BLOCK_OFFSET, fd->fd_mf.mf_path, static_cast<uint32_t>(offset),
            static_cast<uint32_t>(offset >> 32));
    return -1;
  }
  CountsSeen seen;
  const int rc = write_block(fd, mf, offset, b, seen);
  // For a descriptor that keeps group blocks, the block written stays kept
  // as the file's bytes there, so that the next read of the group under
  // its latch needs no transfer.
  if (!b.ovf30 && stamps_kept()) keep_block_written(fd, offset, b.buf, rc == 0, seen);
  return rc;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBrblok(fdesc *fd, int64_t offset) {
  BlockCursor b = BlockCursor::from_globals(fd);
  const int rc = rblok(fd, offset, b);
  b.publish(fd);
  return rc;
}

KQ_EXPORT int DBwblok(fdesc *fd, int64_t offset) {
  BlockCursor b = BlockCursor::from_globals(fd);
  const int rc = wblok(fd, offset, b);
  b.publish(fd);
  return rc;
}
}
