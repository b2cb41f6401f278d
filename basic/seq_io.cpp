// Line and block I/O of sequential files: READSEQ (SEQread; under NLS one
// character at a time through the file's input map, NLSseqread), READBLK
// (SEQrblk), WRITESEQ, WRITESEQF, WRITEBLK (SEQwrite, SEQwritef, SEQwblk
// over SEQwtext), SEEK, WEOFSEQ, FLUSH, NOBUF, TIMEOUT and the STATUS
// array of a sequential file (SEQstatus). A time-out set on a pipe, a
// terminal or a socket makes a read that waits longer end with status 2
// (nothing read) or 3 (some bytes read, which are kept).
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "seq_internal.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/kqpaths.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/le_coding.h"
#include "velmora/netfile.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"

namespace velmora::basic::seq {

namespace {

constexpr int kLineStep = 80;
constexpr int kMapTypeMask = 7, kMapBigEndian = 2, kMapLittleEndian = 4;
constexpr int kMsPerSecond = 1000;
const unsigned char kEofBlock[12] = {0x45, 0x4F, 0x46, 0xFF, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6};

// The type bits of a map table: 2 UCS-2 big-endian, 4 little-endian.
int map_type(const void *map) {
  return map == nullptr ? 0 : static_cast<int>(load_le32(static_cast<const unsigned char *>(map) + 4) & kMapTypeMask);
}
bool sixteen_bit(const void *map) {
  const int t = map_type(map);
  return t == kMapBigEndian || t == kMapLittleEndian;
}

// Picks the byte order of a 16-bit Unicode file by its byte-order mark
// (consumed) or by the map's own order.
void choose_unicode_map(seqdesc *rec, const unsigned char *head, int n, bool *consumed) {
  *consumed = false;
  std::string chosen = map_type(rec->map_in) == kMapLittleEndian ? "CODEUNI" : "UNICODE";
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
    chosen = "CODEUNI";
    *consumed = true;
  } else if (n >= 2 && head[0] == 0xFE && head[1] == 0xFF) {
    chosen = "UNICODE";
    *consumed = true;
  }
  load_map(rec, chosen);
}

// Whether the handle is one that input arrives on over time.
bool waits_for_input(int fd) {
  struct stat st{};
  return fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Whether the stream holds bytes not yet read.
bool stream_has_data(const FILE *f) {
  return f != nullptr && f->_IO_read_ptr < f->_IO_read_end;
}

// After end of data: clears a terminal's state and the stream's flags.
void after_end(seqdesc *rec) {
  if (rec->device) return;
  if (rec->mf.mf_fd >= 0 && ::isatty(rec->mf.mf_fd)) ::tcflush(rec->mf.mf_fd, TCIFLUSH);
  clear_indicators(rec);
}

// The next byte of a device (one byte read); -1 at end of data.
int device_byte(seqdesc *rec) {
  if (!wait_readable(rec)) return -2;
  int st = 0;
  STR b = SEQdevread(&rec->dev, 1, &st);
  const int c = b.length > 0 ? b.data[0] : -1;
  KQfree(b.data);
  return c;
}

// Reads raw bytes up to a line feed: the line without it (and a carriage
// return before it); *end tells how it ended (0 line feed, -1 end of data,
// -2 time-out).
std::string raw_line(seqdesc *rec, int *end) {
  // Plain lines of a buffered file without a time-out: the stream's own
  // line reader.
  if (!rec->device && !(rec->flags & SEQ_UNBUFFERED) && rec->timeout <= 0) {
    static thread_local char *buffer = nullptr;
    static thread_local std::size_t room = 0;
    ssize_t n;
    for (;;) {
      errno = 0;
      n = ::getdelim(&buffer, &room, '\n', rec->mf.mf_stream);
      if (n >= 0 || errno != EINTR) break;
      std::clearerr(rec->mf.mf_stream);
    }
    if (n <= 0) {
      *end = -1;
      return {};
    }
    std::size_t len = static_cast<std::size_t>(n);
    if (buffer[len - 1] == '\n') {
      *end = 0;
      --len;
      if (len > 0 && buffer[len - 1] == '\r') --len;
    } else {
      *end = -1;
    }
    return std::string(buffer, len);
  }
  std::string line;
  line.reserve(kLineStep);
  for (;;) {
    const int c = rec->device ? device_byte(rec) : next_byte(rec);
    if (c < 0) {
      *end = c;
      return line;
    }
    if (c == '\n') {
      *end = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() == line.capacity()) line.reserve(line.size() + kLineStep);
    line.push_back(static_cast<char>(c));
  }
}

// The sequential files' character decoder, one per process: the bytes it
// read past a character (a longer match that failed, a look-ahead) wait for
// the next character of the same file; another file's read drops them.
struct SeqCharReader {
  velmora::NlsCharDecoder decoder;
  const seqdesc *file = nullptr;
};
SeqCharReader &seq_char_reader() {
  static SeqCharReader r;
  return r;
}

// The byte source of one character: the device reader, or the file's
// buffered or unbuffered byte; how the data ended (-1 end, -2 time-out).
struct SeqByteSource {
  seqdesc *rec;
  int end = 0;
};
int fetch_seq_byte(void *context) {
  auto *s = static_cast<SeqByteSource *>(context);
  const int c = s->rec->device ? device_byte(s->rec) : next_byte(s->rec);
  if (c < 0) s->end = c;
  return c < 0 ? -1 : c;
}

// The next character of the file through the map in force (a shift
// sequence replaces it): 0, -2 a substitute was written, or how the data
// ended (-1, or -2 for a time-out, told by *timed_out).
int next_char(seqdesc *rec, const void *&map, std::string_view &text, bool *timed_out) {
  SeqCharReader &reader = seq_char_reader();
  if (reader.file != rec) {
    reader.decoder.clear();
    reader.file = rec;
  }
  SeqByteSource src{rec};
  const int st = reader.decoder.next(map, fetch_seq_byte, &src, text);
  *timed_out = st == -1 && src.end == -2;
  return st;
}

// A line read character by character through the file's input map: the
// line without its line feed (and a carriage return before it); *end as
// raw_line's.
std::string mapped_line(seqdesc *rec, int *end) {
  std::string line;
  const void *map = rec->map_in;
  for (;;) {
    std::string_view c;
    bool timed_out = false;
    if (next_char(rec, map, c, &timed_out) == -1) {
      *end = timed_out ? -2 : -1;
      return line;
    }
    if (c == "\n") {
      *end = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.append(c);
  }
}

} // namespace

void forget_read_ahead(const seqdesc *rec) {
  SeqCharReader &reader = seq_char_reader();
  if (reader.file != rec) return;
  reader.decoder.clear();
  reader.file = nullptr;
}

int os_handle(const seqdesc *rec) {
  return rec->device ? rec->dev.handle : rec->mf.mf_fd;
}

bool wait_readable(const seqdesc *rec) {
  if (rec->timeout <= 0) return true;
  const int fd = os_handle(rec);
  if (!waits_for_input(fd)) return true;
  if (!rec->device && !(rec->flags & SEQ_UNBUFFERED) && stream_has_data(rec->mf.mf_stream)) return true;
  pollfd p{fd, POLLIN, 0};
  int r;
  do
    r = ::poll(&p, 1, rec->timeout * kMsPerSecond);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

int next_byte(seqdesc *rec) {
  if (!wait_readable(rec)) return -2;
  if (rec->flags & SEQ_UNBUFFERED) {
    unsigned char b = 0;
    int n;
    do
      n = netread(rec->mf.mf_fd, &b, 1);
    while (n < 0 && errno == EINTR);
    return n == 1 ? b : -1;
  }
  int c;
  do {
    errno = 0;
    c = std::fgetc(rec->mf.mf_stream);
    if (c == EOF && errno == EINTR) std::clearerr(rec->mf.mf_stream);
  } while (c == EOF && errno == EINTR);
  return c == EOF ? -1 : c;
}

void clear_indicators(seqdesc *rec) {
  if (rec->mf.mf_stream != nullptr) std::clearerr(rec->mf.mf_stream);
}

} // namespace velmora::basic::seq

using namespace velmora::basic::seq;

extern "C" {

KQ_EXPORT STR SEQread(seqdesc *rec, int32_t *status) {
  if (SEQcheck(rec, SEQ_USE_READ) != 0) {
    *status = -1;
    return STR{0, nullptr};
  }
  const bool mapped = NLSon && rec->map_in != nullptr;
  if (mapped && sixteen_bit(rec->map_in) && !rec->device && netftell(rec->mf.mf_stream) == 0) {
    unsigned char head[2];
    int n = 0;
    for (; n < 2; ++n) {
      const int c = next_byte(rec);
      if (c < 0) break;
      head[n] = static_cast<unsigned char>(c);
    }
    bool consumed = false;
    choose_unicode_map(rec, head, n, &consumed);
    if (!consumed) netfseek(rec->mf.mf_stream, 0, SEEK_SET);
    seq_char_reader().decoder.clear();
  }
  int end = 0;
  std::string line = mapped ? mapped_line(rec, &end) : raw_line(rec, &end);
  ++rec->lines;
  if (end == -2) {
    *status = line.empty() ? 2 : 3;
  } else if (end == -1 && line.empty()) {
    after_end(rec);
    *status = 1;
    return STR{0, nullptr};
  } else {
    *status = 0;
  }
  return owned_str(line);
}

KQ_EXPORT STR NLSseqread(seqdesc *rec, uint16_t *status) {
  const void *map = rec->map_in;
  std::string_view c;
  bool timed_out = false;
  const int st = next_char(rec, map, c, &timed_out);
  constexpr uint16_t kNone = 0xFFFF, kSubstitute = 0xFFFE;
  status[0] = st == -1 ? kNone : st == -2 ? kSubstitute : 0;
  status[1] = st == 0 ? 0 : kNone;
  return STR{static_cast<int32_t>(c.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(c.data()))};
}

KQ_EXPORT STR SEQrblk(seqdesc *rec, int32_t size, int32_t *status) {
  if (size < 0) {
    *status = 1;
    return STR{0, nullptr};
  }
  if (SEQcheck(rec, SEQ_USE_READ) != 0) {
    *status = -1;
    return STR{0, nullptr};
  }
  std::string block;
  bool timed_out = false;
  if (rec->device) {
    if (!wait_readable(rec)) {
      timed_out = true;
    } else {
      int st = 0;
      STR b = SEQdevread(&rec->dev, size, &st);
      block.assign(reinterpret_cast<const char *>(b.data), static_cast<std::size_t>(b.length));
      KQfree(b.data);
    }
  } else if (size > 0) {
    block.resize(static_cast<std::size_t>(size));
    if (!wait_readable(rec)) {
      timed_out = true;
      block.clear();
    } else if (rec->flags & SEQ_UNBUFFERED) {
      int n;
      do
        n = netread(rec->mf.mf_fd, block.data(), static_cast<unsigned>(size));
      while (n < 0 && (errno == EINTR || errno == EAGAIN));
      block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      // A pipe delivers what one read gives: the stream's buffer first,
      // then one read of the descriptor.
      std::size_t n = 0;
      const bool live = waits_for_input(rec->mf.mf_fd);
      if (live && stream_has_data(rec->mf.mf_stream)) {
        while (n < block.size() && stream_has_data(rec->mf.mf_stream))
          block[n++] = static_cast<char>(std::fgetc(rec->mf.mf_stream));
      } else if (live) {
        const int c = next_byte(rec);
        if (c >= 0) {
          block[n++] = static_cast<char>(c);
          while (n < block.size() && stream_has_data(rec->mf.mf_stream))
            block[n++] = static_cast<char>(std::fgetc(rec->mf.mf_stream));
        }
      } else {
        do {
          errno = 0;
          n = netfread(block.data(), 1, block.size(), rec->mf.mf_stream);
          if (n == 0 && (errno == EINTR || errno == EAGAIN)) clear_indicators(rec);
        } while (n == 0 && (errno == EINTR || errno == EAGAIN));
      }
      block.resize(n);
    }
  }
  if (timed_out) {
    *status = 2;
    return STR{0, nullptr};
  }
  if (block.empty()) {
    after_end(rec);
    *status = 1;
    return STR{0, nullptr};
  }
  *status = 0;
  if (NLSon && rec->map_in != nullptr) {
    if (sixteen_bit(rec->map_in) && block.size() >= 2) {
      bool consumed = false;
      choose_unicode_map(rec, reinterpret_cast<const unsigned char *>(block.data()), 2, &consumed);
      if (consumed) block.erase(0, 2);
    }
    block = map_text(block, rec->map_in, NLS_MAP_ALL);
  }
  return owned_str(block);
}

KQ_EXPORT int SEQwtext(seqdesc *rec, STR text) {
  if (SEQcheck(rec, SEQ_USE_WRITE) != 0) return -1;
  std::string out(reinterpret_cast<const char *>(text.data), text.length > 0 ? static_cast<std::size_t>(text.length) : 0);
  if (NLSon) out = map_text(out, rec->map_out, NLS_MAP_ALL);
  if (out.empty()) return 0;
  wait_for_updates();
  if (rec->device)
    return SEQdevwrite(&rec->dev, static_cast<int>(out.size()), reinterpret_cast<const unsigned char *>(out.data())) ==
                   0
               ? 0
               : -1;
  errno = 0;
  const std::size_t n = std::fwrite(out.data(), 1, out.size(), rec->mf.mf_stream);
  if (n < out.size()) return errno == ENOSPC ? -2 : -1;
  if (rec->flags & SEQ_UNBUFFERED) std::fflush(rec->mf.mf_stream);
  return 0;
}

KQ_EXPORT int SEQwrite(seqdesc *rec, STR text) {
  if (SEQcheck(rec, SEQ_USE_WRITE) != 0) return -1;
  if (text.length > 0) {
    const int r = SEQwtext(rec, text);
    if (r != 0) return r;
  }
  static unsigned char crlf[] = {'\r', '\n'};
  const int r = SEQwtext(rec, STR{2, crlf});
  if (r == 0) ++rec->lines;
  return r;
}

KQ_EXPORT int SEQwritef(seqdesc *rec, STR text) {
  const int before = rec->lines;
  const int r = SEQwrite(rec, text);
  rec->lines = before;
  if (r != 0) return r;
  return SEQflush(rec) == 0 ? 0 : -1;
}

KQ_EXPORT int SEQwblk(seqdesc *rec, STR text) {
  if (SEQcheck(rec, SEQ_USE_WRITE) != 0) return -1;
  if (text.length <= 0) return 0;
  return SEQwtext(rec, text);
}

KQ_EXPORT int SEQseek(seqdesc *rec, int64_t offset, int relto) {
  if (SEQcheck(rec, SEQ_USE_ANY) != 0 || relto < 0 || relto > 2) return -1;
  const int r = rec->device ? SEQdevseek(&rec->dev, relto) : netfseek(rec->mf.mf_stream, offset, relto);
  if (r != 0) return -1;
  rec->state = SEQ_OPEN;
  return 0;
}

KQ_EXPORT int SEQweof(seqdesc *rec) {
  wait_for_updates();
  if (SEQcheck(rec, SEQ_USE_WRITE) != 0) return -1;
  if (!rec->device) {
    std::fflush(rec->mf.mf_stream);
    const int64_t at = netftell(rec->mf.mf_stream);
    if (at >= 0 && ::ftruncate(rec->mf.mf_fd, at) != 0) return 0;
    return 0;
  }
  // A device's end of data that cannot be written is a failed WEOFSEQ.
  if (rec->dev.kinds != nullptr && rec->dev.kinds[0] == 'F')
    return SEQdevwrite(&rec->dev, static_cast<int>(sizeof kEofBlock), kEofBlock) == 0 ? 0 : -1;
  // Any other device: one tape mark; a regular file standing for a tape
  // has none to write.
  struct stat st{};
  if (::fstat(rec->dev.handle, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return 0;
  mtop mark{};
  mark.mt_op = MTWEOF;
  mark.mt_count = 1;
  return ::ioctl(rec->dev.handle, MTIOCTOP, &mark) == 0 ? 0 : -1;
}

KQ_EXPORT int SEQflush(seqdesc *rec) {
  if (SEQcheck(rec, SEQ_USE_ANY) != 0) return -1;
  wait_for_updates();
  if (rec->device) return 0;
  return netfflush(rec->mf.mf_stream) == 0 ? 0 : -1;
}

KQ_EXPORT int SEQnobuf(seqdesc *rec) {
  if (rec->device && rec->dev.kinds != nullptr && rec->dev.kinds[0] == 'S') return 0;
  if (SEQcheck(rec, SEQ_USE_ANY) != 0) return -1;
  if (!rec->device) {
    // Bytes the stream read ahead are given back to the descriptor.
    if (rec->state == SEQ_READING) netfseek(rec->mf.mf_stream, 0, SEEK_CUR);
    std::fflush(rec->mf.mf_stream);
    std::setvbuf(rec->mf.mf_stream, nullptr, _IONBF, 0);
  }
  rec->flags |= SEQ_UNBUFFERED;
  return 0;
}

KQ_EXPORT void SEQtime(seqdesc *rec, int32_t seconds) {
  rec->timeout = seconds;
}

KQ_EXPORT STR SEQstatus(seqdesc *rec, int *error) {
  *error = 1;
  if (SEQcheck(rec, SEQ_USE_ANY) != 0) return STR{0, nullptr};
  std::vector<std::string> f(30);
  if (rec->device) {
    if (rec->dev_kind.length > 0) rec->dev_kind.data[0] = 'S';
    int waiting = 0;
    if (::ioctl(rec->dev.handle, FIONREAD, &waiting) == 0) f[3] = std::to_string(waiting);
  } else {
    kq_stat_rec st{};
    if (kq_stat(rec->path, &st) != 0) return STR{0, nullptr};
    FILE *s = rec->mf.mf_stream;
    const int64_t pos = s != nullptr ? netftell(s) : 0;
    f[0] = std::to_string(pos);
    f[1] = s != nullptr && std::feof(s) ? "1" : "0";
    f[2] = s != nullptr && std::ferror(s) ? "1" : "0";
    const unsigned type = st.st_mode & 0xF000u;
    f[3] = std::to_string(type == 0 || type == 0x8000u ? st.st_size - pos : type == 0x1000u ? st.st_size : 0);
    stat_fields(st, rec->path, f);
    std::string path(rec->path);
    f[19] = os_to_internal(path);
    clear_indicators(rec);
  }
  *error = 0;
  return join_fields(f);
}

} // extern "C"

extern "C" {

KQ_EXPORT STR SEQget(seqdesc *rec, int32_t *status, int hex, int32_t count, int nterm, const unsigned char *terms) {
  if (SEQcheck(rec, SEQ_USE_READ) != 0) {
    *status = -1;
    return STR{0, nullptr};
  }
  const bool unlimited = count == -1 && nterm > 0;
  const std::string_view term_set(reinterpret_cast<const char *>(terms), nterm > 0 ? static_cast<std::size_t>(nterm) : 0);
  const bool serial = rec->device && rec->dev.kinds != nullptr && rec->dev.kinds[0] == 'S';
  std::string data;
  bool terminated = false, timed_out = false;
  int device_status = 0;
  bool device_stopped = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    int c;
    if (rec->device) {
      if (!serial) {
        c = -1;
      } else if (!wait_readable(rec)) {
        c = -2;
      } else {
        STR b = SEQdevread(&rec->dev, 1, &device_status);
        c = b.length > 0 ? b.data[0] : -1;
        KQfree(b.data);
        if (c < 0) device_stopped = true;
      }
    } else {
      c = next_byte(rec);
    }
    if (c == -2) timed_out = true;
    if (c < 0) break;
    if (!unlimited) --count;
    if (!term_set.empty() && term_set.find(static_cast<char>(c)) != std::string_view::npos) terminated = true;
    if (!hex || terminated) {
      data += static_cast<char>(c);
    } else {
      data += kHex[(c >> 4) & 0xF];
      data += kHex[c & 0xF];
    }
    if (terminated || (!unlimited && count < 1)) break;
  }
  ++rec->lines;
  if (device_stopped) {
    *status = device_status;
  } else if (terminated) {
    *status = 3;
  } else if (data.empty()) {
    if (!timed_out) after_end(rec);
    *status = timed_out ? 2 : 1;
  } else {
    *status = 0;
  }
  return owned_str(data);
}

KQ_EXPORT int SEQttyctl(seqdesc *rec, int32_t code) {
  if (SEQcheck(rec, SEQ_USE_ANY) != 0 || code != 0) return -1;
  const int fd = os_handle(rec);
  return kqnt_isatty(fd) || waits_for_input(fd) ? 0 : -1;
}

} // extern "C"
