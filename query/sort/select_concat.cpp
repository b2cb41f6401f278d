// Joining select lists (SELconcat, SELconcat_keep) and moving ids between a
// list and an open file (SELwrite_lines, SELread_lines).
//
// Lists that both fit in memory are joined in the destination's buffer;
// otherwise the destination continues in its spill file and the source's
// ids are copied after its own in 8192-byte pieces.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "select_internal.h"
#include "select_spill.h"
#include "velmora/errors.h"
#include "velmora/mf.h"

namespace velmora::query {
namespace {

constexpr std::size_t kPiece = 8192;

bool write_only(const sellist *l) {
  return (l->sl_mf->mf_mode & 3) == MF_WRITE;
}

// A stream that reads a list's spill file from its start, apart from the
// list's own stream (which may be open for writing only).
struct SeparateReader {
  FILE *f = nullptr;
  explicit SeparateReader(const sellist *l) {
    if (l->sl_mf->mf_stream != nullptr) std::fflush(l->sl_mf->mf_stream);
    int fd = ::open(l->sl_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && (f = ::fdopen(fd, "rb")) == nullptr) ::close(fd);
  }
  ~SeparateReader() {
    if (f != nullptr) std::fclose(f);
  }
  SeparateReader(const SeparateReader &) = delete;
  SeparateReader &operator=(const SeparateReader &) = delete;
};

// Copies a stream to its end into the destination's spill file; each
// handle is checked before each piece.
void copy_to_spill(sellist *dest, sellist *src, FILE *in) {
  std::vector<unsigned char> piece(kPiece);
  for (;;) {
    spill_check(src);
    std::size_t n = std::fread(piece.data(), 1, kPiece, in);
    if (n == 0) break;
    spill_check(dest);
    spill_write(dest, piece.data(), n);
  }
}

void ensure_buffer(sellist *l) {
  if (l->sl_buf == nullptr) {
    l->sl_buf = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(selbuf_max())));
    l->sl_pos = l->sl_buf;
    l->sl_used = 0;
  }
  if (l->sl_state == SEL_EMPTY) l->sl_state = SEL_BUILDING;
}

int concat(sellist *dest, sellist *src, bool keep) {
  dest->sl_count += src->sl_count;
  const int64_t both = static_cast<int64_t>(dest->sl_used) + src->sl_used;
  const bool fits = keep ? both <= selbuf_max() : both < selbuf_max();
  if (dest->sl_mf == nullptr && src->sl_mf == nullptr && fits) {
    ensure_buffer(dest);
    if (src->sl_used > 0 && src->sl_buf != nullptr)
      std::memcpy(dest->sl_buf + dest->sl_used, src->sl_buf, static_cast<std::size_t>(src->sl_used));
    dest->sl_used += src->sl_used;
    return 0;
  }
  if (dest->sl_state == SEL_EMPTY) dest->sl_state = SEL_BUILDING;

  // The destination continues in its spill file, its own ids first.
  if (dest->sl_mf == nullptr) {
    const uint32_t flags = dest->sl_flags;
    if (keep) dest->sl_flags &= ~SEL_FLAG_RDWR;
    spill_on_append(dest);
    dest->sl_flags = flags;
  } else {
    spill_check(dest);
  }
  if (dest->sl_buf != nullptr && dest->sl_used > 0) {
    spill_write(dest, dest->sl_buf, static_cast<std::size_t>(dest->sl_used));
    dest->sl_used = 0;
    dest->sl_pos = dest->sl_buf;
  }

  if (src->sl_mf != nullptr) {
    spill_check(src);
    if (keep) {
      // Read from the start; the source's stream is left at its end on
      // every way out.
      struct AtEnd {
        sellist *l;
        ~AtEnd() {
          if (l->sl_mf->mf_stream != nullptr && !write_only(l)) std::fseek(l->sl_mf->mf_stream, 0, SEEK_END);
        }
      } at_end{src};
      SeparateReader r(src);
      if (r.f == nullptr) fatal(KQMSG_HANDLE_NOT_READY, src->sl_path);
      copy_to_spill(dest, src, r.f);
    } else if (write_only(src)) {
      SeparateReader r(src);
      if (r.f == nullptr) fatal(KQMSG_HANDLE_NOT_READY, src->sl_path);
      copy_to_spill(dest, src, r.f);
    } else {
      copy_to_spill(dest, src, src->sl_mf->mf_stream);
    }
  }
  if (src->sl_buf != nullptr && src->sl_used > 0) {
    if (keep) {
      std::vector<unsigned char> copy(src->sl_buf, src->sl_buf + src->sl_used);
      fm_to_newline(copy.data(), static_cast<int32_t>(copy.size()));
      spill_write(dest, copy.data(), copy.size());
    } else {
      fm_to_newline(src->sl_buf, src->sl_used);
      spill_write(dest, src->sl_buf, static_cast<std::size_t>(src->sl_used));
    }
  }
  return 0;
}

bool write_fd(int fd, const unsigned char *p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes the list's remaining ids, one line each, to fd, counting the
// lines in *lines: 0, or -1 when the spill file cannot be reopened.
int write_rest(sellist *list, int fd, int32_t *lines) {
  if (list->sl_mf != nullptr) {
    // Ids still in the buffer go to the spill file first; a file open for
    // writing only is reopened for reading from its start.
    if (write_only(list)) {
      if (list->sl_buf != nullptr && list->sl_used > 0) {
        spill_check(list);
        spill_write(list, list->sl_buf, static_cast<std::size_t>(list->sl_used));
        list->sl_used = 0;
      }
      MFclose(list->sl_mf);
      if (MFopen(list->sl_mf, list->sl_path, MF_READ | MF_STREAM, 0) != 0) return -1;
      KQfree(list->sl_buf);
      list->sl_buf = nullptr;
      list->sl_pos = nullptr;
      if (list->sl_state == SEL_BUILDING) list->sl_state = SEL_READABLE;
    }
    std::vector<unsigned char> piece(kPiece);
    for (;;) {
      spill_check(list);
      std::size_t n = std::fread(piece.data(), 1, kPiece, list->sl_mf->mf_stream);
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i)
        if (piece[i] == '\n') ++*lines;
      if (!write_fd(fd, piece.data(), n)) fatal(KQMSG_SORT_WRITE_FAILED);
    }
  } else if (list->sl_buf != nullptr) {
    if (list->sl_pos == nullptr) list->sl_pos = list->sl_buf;
    unsigned char *end = list->sl_buf + list->sl_used;
    std::vector<unsigned char> out(list->sl_pos, end);
    for (auto &c : out)
      if (c == AM) {
        c = '\n';
        ++*lines;
      }
    if (!write_fd(fd, out.data(), out.size())) fatal(KQMSG_SORT_WRITE_FAILED);
    list->sl_pos = end;
  }
  return 0;
}

} // namespace
} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" {

KQ_EXPORT int SELconcat(sellist *dest, sellist *src) {
  return concat(dest, src, false);
}

KQ_EXPORT int SELconcat_keep(sellist *dest, sellist *src) {
  return concat(dest, src, true);
}

KQ_EXPORT int SELwrite_lines(sellist *list, int fd, int32_t *count) {
  int32_t lines = 0;
  // A file-scan list goes on with its next groups until its scan ends.
  do {
    if (write_rest(list, fd, &lines) != 0) return -1;
  } while (list->sl_scanfile != nullptr && refill_scan(list));
  if (count != nullptr) *count += lines;
  return 0;
}

KQ_EXPORT int SELread_lines(sellist *list, int fd, int32_t *count) {
  if (list->sl_state == SEL_EMPTY && SELmake(list, 0) != 0) fatal(KQMSG_LIST_FAILED, "");
  std::vector<unsigned char> piece(kPiece);
  std::vector<unsigned char> line; // the line being read, without its end
  bool cr = false;                 // the previous byte was a carriage return
  int32_t lines = 0;
  // One line goes to the list: into the buffer followed by a field mark, or
  // into the spill file followed by a newline. A list whose buffer would
  // overflow continues in its spill file.
  auto put_line = [&]() {
    if (list->sl_mf == nullptr &&
        static_cast<int64_t>(list->sl_used) + static_cast<int64_t>(line.size()) + 1 > selbuf_max()) {
      spill_on_append(list);
      if (list->sl_buf != nullptr) spill_write(list, list->sl_buf, static_cast<std::size_t>(list->sl_used));
      list->sl_used = 0;
    }
    static const unsigned char nl = '\n';
    if (list->sl_mf != nullptr) {
      spill_check(list);
      if (list->sl_buf != nullptr && list->sl_used > 0) {
        spill_write(list, list->sl_buf, static_cast<std::size_t>(list->sl_used));
        list->sl_used = 0;
      }
      spill_write(list, line.data(), line.size());
      spill_write(list, &nl, 1);
    } else {
      ensure_buffer(list);
      if (!line.empty()) std::memcpy(list->sl_buf + list->sl_used, line.data(), line.size());
      list->sl_used += static_cast<int32_t>(line.size());
      list->sl_buf[list->sl_used++] = AM;
    }
    ++list->sl_count;
    line.clear();
  };
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = piece[static_cast<std::size_t>(i)];
      if (cr && c != '\n') line.push_back('\r');
      cr = false;
      if (c == '\r') {
        cr = true;
      } else if (c == '\n') {
        put_line();
        ++lines;
      } else {
        line.push_back(c);
      }
    }
  }
  if (cr) line.push_back('\r');
  if (!line.empty()) put_line(); // kept, not counted
  if (count != nullptr) *count += lines;
  return 0;
}

} // extern "C"
