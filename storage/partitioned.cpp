// Partitioned files: the part list of a type-27 file (read, written,
// freed), the choice of a record's part and the check of a record id
// against a part file, and the byte-order kind of a file.
//
// The part list starts at the file's start of groups: the magic, then one
// entry per part (a header of next offset, part number and a reserved
// word, then the name, 0xFF, the path, 0xFF and 0xFF fill to a multiple of
// 4), then an all-zero header. docs/partitioned_files.md has the layout.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "partitioned_internal.h"
#include "storage_internal.h"
#include "velmora/atvar.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/kqmsg.h"
#include "velmora/numbers.h"
#include "velmora/partfile.h"
#include "velmora/vdesc.h"
#include "velmora/output_buffer.h"

namespace velmora::storage {
namespace {

constexpr unsigned char kEnd = 0xFF;

// Entry header size and the place of the part number in it.
int entry_header_size(const fdesc *fd) {
  return fd->fd_layout == 5 ? 16 : 12;
}
int partno_at(const fdesc *fd) {
  return fd->fd_layout == 5 ? 8 : 4;
}

void system_error(const fdesc *fd) {
  std::fprintf(velmora::error_output(), "%s: %s\n", fd->fd_mf.mf_path, std::strerror(errno != 0 ? errno : EIO));
}

char *dup_bytes(const unsigned char *p, std::size_t n) {
  auto *s = static_cast<char *>(KQmalloc(n + 1));
  if (n > 0) std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

partnode *new_node() {
  auto *n = static_cast<partnode *>(KQmalloc(sizeof(partnode)));
  std::memset(n, 0, sizeof *n);
  return n;
}

// The file's length, through the handle.
bool file_length(fdesc *fd, std::int64_t *length) {
  struct stat st;
  if (::fstat(fd->fd_mf.mf_fd, &st) != 0) return false;
  *length = st.st_size;
  return true;
}

// Evaluates a loaded algorithm for a record id: the part number when the
// whole result is an integer. The kind of access (@DF.IOTYPE) is 0, read.
bool evaluate(void *algorithm, int idlen, const unsigned char *id, std::int32_t *part) {
  if (DFeval == nullptr || algorithm == nullptr) return false;
  vdesc &io = ATvar[AT_DF_IOTYPE];
  rel_var(&io);
  io.type = 10;
  io.w0.ival = 0;
  int w1 = 0, w2 = 0;
  STR v = DFeval(algorithm, idlen, id, 0, nulstr.data, &w1, &w2);
  double d = 0;
  unsigned char *rest = nullptr;
  const int kind = v.length > 0 ? stfori(v, part, &d, &rest) : 0;
  KQfree(v.data);
  return kind == 1 && rest == nullptr;
}

} // namespace

bool part_file_ready(fdesc *fd) {
  if (MFcheck(&fd->fd_mf) == 0) return true;
  mwarning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
  return false;
}

std::uint32_t to_file32(int kind, std::uint32_t v) {
  switch (kind) {
  case BYTEORDER_BIG:
    return __builtin_bswap32(v);
  case BYTEORDER_HALVES:
    return v >> 16 | v << 16;
  default:
    return v;
  }
}

std::uint64_t to_file64(int kind, std::uint64_t v) {
  // Low half first in every kind; each half in the file's order.
  return std::uint64_t{to_file32(kind, static_cast<std::uint32_t>(v >> 32))} << 32 |
         to_file32(kind, static_cast<std::uint32_t>(v));
}

int file_order(fdesc *fd) {
  return fd->fd_mf.mf_remote != 0 ? DBfile_byteorder(fd) : BYTEORDER_NATIVE;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT partnode *DBget_part_list(fdesc *fd) {
  if (!part_file_ready(fd)) return static_cast<partnode *>(PART_FAILED);
  partnode *list = new_node();
  std::int64_t length = 0;
  if (!file_length(fd, &length)) {
    system_error(fd);
    DBfree_part_list(list, 1);
    return static_cast<partnode *>(PART_FAILED);
  }
  if (length <= fd->fd_datastart) return list;
  const MF *mf = &fd->fd_mf;
  auto fail = [&]() {
    DBfree_part_list(list, 1);
    return static_cast<partnode *>(PART_FAILED);
  };
  auto short_read = [&]() {
    system_error(fd);
    return fail();
  };
  // The magic.
  unsigned char word[4];
  std::int64_t at = fd->fd_datastart;
  if (mf_pread(mf, at, word, 4) != 4) return short_read();
  const std::uint32_t magic = load_le32(word);
  if ((magic & PART_MAGIC_OLD) != PART_MAGIC_OLD) {
    printmsg(KQMSG_PART_BAD_MAGIC, mf->mf_path);
    return fail();
  }
  if (magic >= PART_MAGIC_LIMIT) {
    printmsg(KQMSG_PART_NEW_MAGIC, mf->mf_path);
    return fail();
  }
  at += 4;
  // The entries, each header followed by its body, up to a zero header.
  const int hs = entry_header_size(fd);
  unsigned char hdr[16];
  if (mf_pread(mf, at, hdr, hs) != hs) return short_read();
  partnode *cur = list;
  for (;;) {
    const std::int64_t next = fd->fd_layout == 5 ? static_cast<std::int64_t>(load_le64(hdr))
                                                 : static_cast<std::int64_t>(load_le32(hdr));
    if (next == 0) return list;
    const std::int64_t body = next - at - hs;
    if (body < 2 || body > (std::int64_t{1} << 20) || next > length) return short_read();
    ++list->nparts;
    cur->used = 1;
    cur->partno = static_cast<std::int32_t>(load_le32(hdr + partno_at(fd)));
    std::vector<unsigned char> b(static_cast<std::size_t>(body));
    if (mf_pread(mf, at + hs, b.data(), static_cast<int>(body)) != body) return short_read();
    const auto *name_end = static_cast<const unsigned char *>(std::memchr(b.data(), kEnd, b.size()));
    if (name_end == nullptr) return short_read();
    const std::size_t name_len = static_cast<std::size_t>(name_end - b.data());
    const unsigned char *path = name_end + 1;
    const auto *path_end =
        static_cast<const unsigned char *>(std::memchr(path, kEnd, b.size() - name_len - 1));
    const std::size_t path_len =
        path_end != nullptr ? static_cast<std::size_t>(path_end - path) : b.size() - name_len - 1;
    cur->name = dup_bytes(b.data(), name_len);
    cur->path = dup_bytes(path, path_len);
    at = next;
    if (mf_pread(mf, at, hdr, hs) != hs) return short_read();
    const std::int64_t following = fd->fd_layout == 5 ? static_cast<std::int64_t>(load_le64(hdr))
                                                      : static_cast<std::int64_t>(load_le32(hdr));
    if (following == 0) return list;
    partnode *n = new_node();
    n->prev = cur;
    cur->next = n;
    cur = n;
  }
}

KQ_EXPORT int DBput_part_list(fdesc *fd, partnode *list) {
  if (!part_file_ready(fd)) return -1;
  const MF *mf = &fd->fd_mf;
  const int hs = entry_header_size(fd);
  // The whole list is built in one buffer and written at once.
  std::vector<unsigned char> out(4);
  store_le32(out.data(), PART_MAGIC);
  for (const partnode *n = list; n != nullptr; n = n->next) {
    if (!n->used) continue;
    const std::string name = n->name != nullptr ? n->name : "";
    const std::string path = n->path != nullptr ? n->path : "";
    std::size_t body = name.size() + 1 + path.size() + 1;
    body = (body + 3) & ~std::size_t{3};
    const std::size_t start = out.size();
    const std::int64_t next = fd->fd_datastart + static_cast<std::int64_t>(start + hs + body);
    out.resize(start + hs + body, kEnd);
    unsigned char *h = out.data() + start;
    std::memset(h, 0, static_cast<std::size_t>(hs));
    if (fd->fd_layout == 5)
      store_le64(h, static_cast<std::uint64_t>(next));
    else
      store_le32(h, static_cast<std::uint32_t>(next));
    store_le32(h + partno_at(fd), static_cast<std::uint32_t>(n->partno));
    unsigned char *b = h + hs;
    std::memcpy(b, name.data(), name.size());
    std::memcpy(b + name.size() + 1, path.data(), path.size());
  }
  out.resize(out.size() + static_cast<std::size_t>(hs), 0);
  if (mf_pwrite(mf, fd->fd_datastart, out.data(), static_cast<int>(out.size())) !=
      static_cast<int>(out.size())) {
    system_error(fd);
    return 1;
  }
  return 0;
}

KQ_EXPORT int DBfree_part_list(partnode *list, int all) {
  while (list != nullptr) {
    partnode *next = list->next;
    KQfree(list->name);
    if (all || !list->kept) KQfree(list->path);
    KQfree(list);
    list = next;
  }
  return 0;
}

KQ_EXPORT fdesc *DBpart_fdesc(fdesc *fd, int idlen, const unsigned char *id) {
  if (fd->fd_type != 27) return fd;
  if (!part_file_ready(fd)) return static_cast<fdesc *>(PART_FAILED);
  std::int32_t part = 0;
  if (!evaluate(fd->fd_dfalg, idlen, id, &part)) return nullptr;
  for (int i = 0; i < fd->fd_nparts && fd->fd_parts != nullptr; ++i)
    if (fd->fd_parts[i].fp_partno == part) return fd->fd_parts[i].fp_fd;
  return nullptr;
}

KQ_EXPORT int DBpart_checkkey(fdesc *fd, int idlen, const unsigned char *id) {
  if (!part_file_ready(fd)) return -1;
  std::int32_t part = 0;
  if (!evaluate(fd->fd_partalg, idlen, id, &part)) return PART_NOT_INTEGER;
  return part == fd->fd_partno ? 0 : PART_OTHER_PART;
}

KQ_EXPORT int DBfile_byteorder(fdesc *fd) {
  if (!part_file_ready(fd)) return -1;
  unsigned char b[4];
  if (mf_pread(&fd->fd_mf, 0, b, 4) != 4) return -1;
  if (b[2] == 0xEF && b[3] == 0xAC) return BYTEORDER_NATIVE;
  if (b[0] == 0xAC && b[1] == 0xEF) return BYTEORDER_BIG;
  if (b[0] == 0xEF && b[1] == 0xAC) return BYTEORDER_HALVES;
  return -1;
}

} // extern "C"
