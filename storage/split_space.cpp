// Overflow space of one split or merge of a dynamic file: buffers of
// "OVER.30" handed out to the chains being rebuilt (first those given up
// earlier in the same operation, then those on the free chain, then new
// ones numbered past the end of the file) and the buffers the old chains
// give up. Nothing reaches the disk until the operation goes ahead: then
// DBsmextend writes the new buffers past the old end and DBsmputfree puts
// the given-up buffers on the free chain and writes its head. The state is
// the process's (one split or merge at a time), and the operation holds the
// file's header latch, so the cached free-chain head stays true throughout.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "split_space.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqmsg.h"
#include "velmora/numbers.h"

namespace velmora::storage {
namespace {

constexpr int kFreeChainField = 5;
constexpr int kFreeHeaderBytes = 40;
constexpr int kSector = 512;
constexpr std::uint64_t kNotRead = ~std::uint64_t{0};

int field5_offset(fdesc *fd) {
  int off = 0, size = 0, kind = 0;
  if (filehdr_get_offsize(fd, kFreeChainField, &off, &size, &kind) != 0 || off <= 0)
    fatal(KQMSG_HEADER_FIELD, 5);
  return off;
}

int link_width(const fdesc *fd) {
  return fd->fd_layout == 5 ? 8 : 4;
}

// Reads a link word of "OVER.30" (sign-extended from 32 bits in layouts 1
// and 3).
bool read_link(fdesc *fd, std::int64_t at, std::uint64_t *out) {
  unsigned char b[8] = {};
  const int w = link_width(fd);
  if (MFcheck(fd->fd_over) != 0 || mf_pread(fd->fd_over, at, b, w) != w) return false;
  *out = static_cast<std::uint64_t>(load_le_word(b, w));
  return true;
}

} // namespace

void errlog_line(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  errlog_begin();
  errlog_printf("%s", text);
  errlog_end();
}

SplitSpace &split_space() {
  static SplitSpace s;
  return s;
}

std::uint64_t SplitSpace::head(fdesc *fd) {
  const int off = field5_offset(fd);
  if (freehead == kNotRead) {
    std::uint64_t h = 0;
    if (!read_link(fd, off, &h)) h = 0;
    freehead = h;
  }
  if (freehead != 0 && freehead % kSector != 0) fatal(KQMSG_HEADER_FIELD, 5);
  return freehead;
}

void SplitSpace::start() {
  taken.clear();
  newend = 0;
  freehead = kNotRead;
  spacedelta = 0;
  released.clear();
}

std::uint64_t SplitSpace::get_over(fdesc *fd) {
  if (!released.empty()) {
    const std::uint64_t at = released.back();
    released.pop_back();
    return at;
  }
  const std::uint64_t h = head(fd);
  if (h != 0) {
    std::uint64_t next = 0;
    if (!read_link(fd, static_cast<std::int64_t>(h), &next)) return 0;
    taken.push_back(h);
    freehead = next;
    return h;
  }
  const auto G = static_cast<std::uint64_t>(fd->fd_grpsize);
  if (newend != 0) {
    newend += G;
    taken.push_back(newend);
    return newend;
  }
  std::int64_t end = -1;
  if (MFcheck(fd->fd_over) == 0) end = static_cast<std::int64_t>(lseek(fd->fd_over->mf_fd, 0, SEEK_END));
  if (end < 0 || static_cast<std::uint64_t>(end) % G != 0) {
    errlog_line("Incorrect file end:%lld when expending the file while doing split/merge on file %s\n",
                static_cast<long long>(end), fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "");
    return 0;
  }
  oldend = newend = static_cast<std::uint64_t>(end);
  taken.push_back(newend);
  return newend;
}

bool SplitSpace::extend(fdesc *fd) {
  if (newend == 0 || newend == kNotRead || oldend > newend) return true;
  const auto G = static_cast<std::uint64_t>(fd->fd_grpsize);
  const std::vector<unsigned char> zero(G, 0);
  for (std::uint64_t at = oldend; at <= newend; at += G) {
    if (MFcheck(fd->fd_over) != 0) return false;
    if (mf_pwrite(fd->fd_over, static_cast<std::int64_t>(at), zero.data(), static_cast<int>(G)) !=
        static_cast<int>(G)) {
      errlog_line("Expending file %s error, split/merge failed.\n",
                  fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "");
      // The buffers written so far would belong to no chain: the file goes
      // back to its old end.
      if (fd->fd_over->mf_remote == 0) (void)!ftruncate(fd->fd_over->mf_fd, static_cast<off_t>(oldend));
      return false;
    }
  }
  return true;
}

void SplitSpace::put_free(fdesc *fd) {
  const int off = field5_offset(fd);
  if (taken.empty() && released.empty()) return;
  head(fd);
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  unsigned char hdr[kFreeHeaderBytes];
  // The first buffer given up ends as the head: the stack is written from
  // its top.
  while (!released.empty()) {
    std::memset(hdr, 0, sizeof hdr);
    set_item_link(hdr, l, static_cast<std::int64_t>(freehead));
    set_item_flags(hdr, l, flag_bit(DBF_FREE));
    const std::uint64_t at = released.back();
    released.pop_back();
    if (MFcheck(fd->fd_over) == 0)
      (void)mf_pwrite(fd->fd_over, static_cast<std::int64_t>(at), hdr, sizeof hdr);
    freehead = at;
  }
  unsigned char b[8];
  const int w = link_width(fd);
  store_le_word(b, w, static_cast<std::int64_t>(freehead));
  if (MFcheck(fd->fd_over) == 0) (void)mf_pwrite(fd->fd_over, off, b, w);
  released.clear();
  released.shrink_to_fit();
}

} // namespace velmora::storage

using velmora::storage::split_space;

extern "C" {

KQ_EXPORT void DBsminit(void) {
  split_space().start();
}
KQ_EXPORT void DBsmtake(uint64_t offset) {
  split_space().taken.push_back(offset);
}
KQ_EXPORT void DBsmrelease(uint64_t offset) {
  split_space().released.push_back(offset);
}
KQ_EXPORT uint64_t DBsmgetover(fdesc *fd) {
  return split_space().get_over(fd);
}
KQ_EXPORT int DBsmextend(fdesc *fd) {
  return split_space().extend(fd) ? 1 : 0;
}
KQ_EXPORT void DBsmputfree(fdesc *fd) {
  split_space().put_free(fd);
}
}
