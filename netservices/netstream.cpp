// The stream wrappers, fopen to fileno: a local stream is the C library's;
// a remote stream is a remote descriptor with an 8 KB buffer, so that byte
// by byte reading and writing do not cost a call per byte.
//
// The buffer's state says how it relates to the file: empty (0), data read
// (1: position is just after it), data written (2: position is where its
// first byte goes) or read data partly overwritten (4: the same). The
// logical position is position - fill + index in state 1, position + index
// in states 2 and 4, and the server's own in state 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "netremote.h"
#include "velmora/errors.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"
#include "velmora/mf.h"
#include "velmora/netfile.h"

using namespace velmora::net;

namespace {

// Hexadecimal 1B6 is octal 666, read and write for owner, group and others. It goes to netopen for
// remote streams only; local files take new_file_permission in netfopen.
constexpr int kStreamPermission = 0x1B6;

// The remote entry of a stream: null for a local stream; *refused when it
// is a database file (warning 80052 with the operation's name given).
netdesc *stream_entry(FILE *stream, const char *operation, bool *refused) {
  *refused = false;
  // The number must be tested before the cast below: zero means a local stream and a negative
  // number a database file, and only a positive one shows that the pointer really is a netdesc, as
  // as_stream made it. Null is returned for both local and refused streams, so callers look at
  // *refused first.
  const int n = netdesc_ofstream(stream);
  if (n == 0) return nullptr;
  if (n < 0) {
    warning(KQMSG_REMOTE_STREAM_DBFILE, operation);
    *refused = true;
    return nullptr;
  }
  return reinterpret_cast<netdesc *>(stream);
}

// The inverse of the subtraction in netfopen and netfdopen: entry 3 is descriptor kRemoteBase + 3.
int descriptor_of(const netdesc *d) {
  return kRemoteBase + d->id;
}

bool writable(const netdesc *d) {
  return (d->flags & (MFO_WRONLY | MFO_RDWR)) != 0;
}

bool holds_written(const netdesc *d) {
  return d->kind == kWritten || d->kind == kOverwritten;
}

// Run-time open flags of a stream mode; false for a mode not listed.
bool mode_flags(const char *mode, int *flags) {
  static const struct {
    const char *mode;
    int flags;
  } kModes[] = {
      {"r", MFO_RDONLY},
      {"w", MFO_WRONLY | MFO_CREAT | MFO_TRUNC},
      {"a", MFO_WRONLY | MFO_APPEND | MFO_CREAT},
      {"r+", MFO_RDWR},
      {"w+", MFO_RDWR | MFO_CREAT | MFO_TRUNC},
      {"a+", MFO_RDWR | MFO_APPEND | MFO_CREAT},
  };
  // The match is exact, so a mode such as "rb" is not found, and netfopen then refuses it with
  // EINVAL for a remote path.
  for (const auto &m : kModes)
    if (std::strcmp(mode, m.mode) == 0) {
      *flags = m.flags;
      return true;
    }
  return false;
}

// Whether a mode suits the open flags of a descriptor.
bool mode_suits(const char *mode, int flags) {
  const bool wr = (flags & MFO_WRONLY) != 0, rw = (flags & MFO_RDWR) != 0;
  const bool creat = (flags & MFO_CREAT) != 0, trunc = (flags & MFO_TRUNC) != 0, app = (flags & MFO_APPEND) != 0;
  const std::string m = mode;
  // A mode outside the six tested here falls through to true, unlike in mode_flags, which rejects
  // it.
  if (m == "r") return !wr;
  if (m == "w") return wr || rw || creat || trunc;
  if (m == "a") return wr || rw || app || creat;
  if (m == "r+") return rw;
  if (m == "w+") return rw || creat || trunc;
  if (m == "a+") return rw || app || creat;
  return true;
}

// The returned FILE pointer is the entry itself in disguise, never a C library stream, so it may
// be used only through the wrappers here. Calling this on an entry that has a buffer would replace
// the buffer and lose its data, which is why netfdopen tests for one first.
FILE *as_stream(netdesc *d) {
  d->buffer = static_cast<unsigned char *>(KQmalloc(kStreamBuffer));
  d->kind = kEmpty;
  d->index = d->fill = 0;
  d->error = 0;
  return reinterpret_cast<FILE *>(d);
}

// Writes the buffer out when it holds written data and empties it.
int write_out(netdesc *d) {
  if (!holds_written(d)) return 0;
  // No data is passed: the call with a null pointer and length 0 is there for what the buffer
  // already holds. Any result other than zero counts as failure.
  return netwrite(descriptor_of(d), nullptr, 0) == 0 ? 0 : -1;
}

// Brings a stream to reading: written data out first; false after the
// warning 80054.
bool to_reading(netdesc *d) {
  if (write_out(d) != 0) {
    warning(KQMSG_REMOTE_STREAM_WRITE, d->path);
    d->error = -1;
    return false;
  }
  if (d->kind != kReadData) {
    d->kind = kReadData;
    d->index = d->fill = 0;
  }
  return true;
}

// End and Failed both stop a reader, but only Failed has given a warning and set the error field.
enum class Refill { Data, End, Failed };

Refill refill(netdesc *d) {
  const int n = netread(descriptor_of(d), d->buffer, kStreamBuffer);
  // Index goes back to 0 whatever the outcome, and with fill 0 on failure or end no old bytes can
  // be served again. Position is not changed here, though logical_position needs it to lie just
  // after the data read.
  d->index = 0;
  if (n < 0) {
    d->fill = 0;
    warning(KQMSG_REMOTE_STREAM_READ, d->path);
    d->error = -1;
    return Refill::Failed;
  }
  d->fill = n;
  if (n == 0) {
    // Leaving the read state at the end of the file makes logical_position ask the server. A later
    // read passes through to_reading again and tries once more, so data added to the file
    // meanwhile can be found.
    d->kind = kEmpty;
    return Refill::End;
  }
  return Refill::Data;
}

// One byte into the buffer; a full buffer is written out. False after the
// warning 80054.
bool put_byte(netdesc *d, unsigned char b) {
  if (d->kind == kReadData) {
    // With all read data used up, position is already where the next byte belongs, so a new
    // written buffer starts there. With unread data left, position must move back to the buffer's
    // first byte: position 500, fill 200 and index 50 mean logical position 350; position becomes
    // 300, and 300 + 50 is still 350.
    if (d->index >= d->fill) {
      d->kind = kWritten;
      d->index = d->fill = 0;
    } else {
      d->kind = kOverwritten;
      d->position -= d->fill;
    }
  } else if (d->kind == kEmpty) {
    d->kind = kWritten;
    d->index = d->fill = 0;
  }
  d->buffer[d->index++] = b;
  // Fill grows only when writing passes the old end. While read data is being overwritten, the
  // bytes after index therefore still count as part of the buffer.
  if (d->index > d->fill) d->fill = d->index;
  if (d->index == kStreamBuffer && write_out(d) != 0) {
    warning(KQMSG_REMOTE_STREAM_WRITE, d->path);
    d->error = -1;
    return false;
  }
  return true;
}

// The logical position; -1 when the server's could not be read.
int64_t logical_position(netdesc *d) {
  switch (d->kind) {
  case kReadData:
    // Position 500 with fill 200 and index 50 gives 350, the offset of the next byte the caller
    // will get.
    return d->position - d->fill + d->index;
  case kWritten:
  case kOverwritten:
    return d->position + d->index;
  default:
    // An empty buffer says nothing about the position, so the server is asked by a move of 0
    // bytes.
    return netlseekchk(descriptor_of(d), 0, SEEK_CUR);
  }
}

} // namespace

extern "C" {

KQ_EXPORT FILE *netfopen(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  if (_NETflag && remote_path(path, nullptr)) {
    int flags = 0;
    if (!mode_flags(mode, &flags)) {
      warning(KQMSG_REMOTE_STREAM_MODE, path);
      errno = EINVAL;
      return nullptr;
    }
    const int fd = netopen(path, flags, kStreamPermission);
    if (fd < 0) return nullptr;
    return as_stream(netdesc_find(fd - kRemoteBase));
  }
  // Opened through open(2) so that a new file gets the engine's permission
  // (never writable by other users) rather than fopen's 0666.
  int flags;
  switch (mode[0]) {
  case 'r':
    flags = 0;
    break;
  case 'w':
    flags = O_WRONLY | O_CREAT | O_TRUNC;
    break;
  case 'a':
    flags = O_WRONLY | O_CREAT | O_APPEND;
    break;
  default:
    errno = EINVAL;
    return nullptr;
  }
  for (const char *m = mode + 1; *m; ++m) {
    // A plus sign swaps the access mode and keeps the other flags, so "w+" still creates and
    // truncates. Letters other than plus and x, such as b, change nothing in the flags.
    if (*m == '+') flags = (flags & ~(O_WRONLY | O_RDONLY)) | O_RDWR;
    if (*m == 'x') flags |= O_EXCL;
  }
  int fd = ::open(path, flags | O_CLOEXEC,
                  velmora::storage::new_file_permission(velmora::storage::kManagedFilePermission));
  if (fd < 0) return nullptr;
  // A local descriptor this high would be taken for a remote one by netfdopen, so it is closed and
  // reported as too many open files.
  if (fd >= kRemoteBase) {
    ::close(fd);
    errno = EMFILE;
    return nullptr;
  }
  FILE *f = ::fdopen(fd, mode);
  if (f == nullptr) {
    // The close may change errno, so the reason fdopen failed is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

KQ_EXPORT FILE *netfdopen(int handle, const char *mode) {
  if (handle < kRemoteBase) return ::fdopen(handle, mode);
  netdesc *d = netdesc_find(handle - kRemoteBase);
  if (d == nullptr) {
    warning(KQMSG_REMOTE_NO_DESCRIPTOR, handle - kRemoteBase);
    errno = KQMSG_REMOTE_NO_DESCRIPTOR;
    return nullptr;
  }
  if (mode == nullptr || !mode_suits(mode, d->flags)) {
    warning(KQMSG_REMOTE_STREAM_MODE, d->path);
    return nullptr;
  }
  // The entry is a stream already, so the same pointer is given back and the buffered data and
  // state are kept.
  if (d->buffer != nullptr) return reinterpret_cast<FILE *>(d);
  return as_stream(d);
}

KQ_EXPORT int netfclose(FILE *stream) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "fclose", &refused);
  if (refused) return -1;
  if (d == nullptr) return std::fclose(stream);
  d->error = 0;
  // The path is copied before the close so that the warning does not depend on the entry's own
  // path after it.
  const std::string path = d->path != nullptr ? d->path : "";
  if (netclose(descriptor_of(d)) == -1) {
    warning(KQMSG_REMOTE_STREAM_CLOSE, path.c_str());
    d->error = -1;
    return -1;
  }
  return 0;
}

KQ_EXPORT int netfflush(FILE *stream) {
  velmora::CriticalSection hold;
  bool refused = false;
  netdesc *d = stream_entry(stream, "fflush", &refused);
  if (refused) return -1;
  if (d == nullptr) return std::fflush(stream);
  d->error = 0;
  // Only written data is sent; with read data or an empty buffer this succeeds at once and leaves
  // the buffer alone.
  if (write_out(d) != 0) {
    warning(KQMSG_REMOTE_STREAM_WRITE, d->path);
    d->error = -1;
    return -1;
  }
  return 0;
}

KQ_EXPORT size_t netfread(void *buffer, size_t size, size_t count, FILE *stream) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "fread", &refused);
  if (refused) return 0;
  if (d == nullptr) return std::fread(buffer, size, count, stream);
  d->error = 0;
  if (!to_reading(d)) return 0;
  if (count < 1 || size == 0) return count;
  auto *out = static_cast<unsigned char *>(buffer);
  const size_t want = size * count;
  size_t done = 0;
  while (done < want) {
    if (d->index >= d->fill) {
      const Refill r = refill(d);
      // Only whole items are counted: 10 bytes read with size 4 give 2, although all 10 are in the
      // caller's buffer and the stream has moved past them.
      if (r == Refill::Failed) return done / size;
      if (r == Refill::End) return done / size;
    }
    size_t take = static_cast<size_t>(d->fill - d->index);
    // Copies what the buffer has or what is still wanted, whichever is less, so a large request
    // takes several refills and a small one leaves bytes for the next call.
    if (take > want - done) take = want - done;
    std::memcpy(out + done, d->buffer + d->index, take);
    d->index += static_cast<int32_t>(take);
    done += take;
  }
  return count;
}

KQ_EXPORT int netfgetc(FILE *stream) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "fgetc", &refused);
  if (refused) return -1;
  if (d == nullptr) return kqnt_fgetc(stream);
  d->error = 0;
  if (!to_reading(d)) return -1;
  // End of file and a failed read both return -1; netferror tells them apart, since only the
  // failure sets the error field.
  if (d->index >= d->fill && refill(d) != Refill::Data) return -1;
  return d->buffer[d->index++];
}

KQ_EXPORT int netfputc(int byte, FILE *stream) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "fputc", &refused);
  if (refused) return -1;
  if (d == nullptr) return std::fputc(byte, stream);
  d->error = 0;
  if (!writable(d)) {
    warning(KQMSG_REMOTE_STREAM_READONLY, d->path);
    d->error = -1;
    return -1;
  }
  // The result is the unsigned byte, so writing -1 returns 255 and cannot be confused with the
  // failure result.
  const auto b = static_cast<unsigned char>(byte);
  return put_byte(d, b) ? b : -1;
}

KQ_EXPORT size_t netfwrite(const void *buffer, size_t size, size_t count, FILE *stream) {
  velmora::CriticalSection hold;
  bool refused = false;
  netdesc *d = stream_entry(stream, "fwrite", &refused);
  if (refused) return 0;
  if (d == nullptr) return std::fwrite(buffer, size, count, stream);
  if (!writable(d)) {
    warning(KQMSG_REMOTE_STREAM_READONLY, d->path);
    d->error = -1;
    return 0;
  }
  const auto *in = static_cast<const unsigned char *>(buffer);
  const size_t total = size * count;
  // If the byte at index i cannot be put, only the whole items before it count: a failure at i =
  // 10 with size 4 returns 2.
  for (size_t i = 0; i < total; ++i)
    if (!put_byte(d, in[i])) return size != 0 ? i / size : 0;
  return count;
}

KQ_EXPORT int netfseek(FILE *stream, int64_t offset, int whence) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "fseek", &refused);
  if (refused) return -1;
  if (d == nullptr) return ::fseeko(stream, static_cast<off_t>(offset), whence);
  d->error = 0;
  int64_t target = offset;
  if (whence == SEEK_CUR) {
    // The server's position differs from the caller's while data is buffered, so a relative move
    // is turned into an absolute one before the buffer is dropped. At logical position 350 an
    // offset of 10 is sent as 360 from the start.
    const int64_t at = logical_position(d);
    if (at < 0) {
      d->error = -1;
      return -1;
    }
    target = at + offset;
  }
  // Written data must go out before the buffer is emptied below, or it would be lost. It may also
  // lengthen the file, which matters for SEEK_END.
  if (write_out(d) != 0) {
    warning(KQMSG_REMOTE_SHORT_WRITE, d->path);
    d->error = -1;
    return -1;
  }
  d->kind = kEmpty;
  d->index = d->fill = 0;
  const int64_t r = netlseekchk(descriptor_of(d), target, whence == SEEK_END ? SEEK_END : SEEK_SET);
  if (r < 0) {
    d->error = -1;
    return -1;
  }
  d->position = r;
  return 0;
}

KQ_EXPORT void netrewind(FILE *stream) {
  netfseek(stream, 0, SEEK_SET);
}

KQ_EXPORT int64_t netftell(FILE *stream) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "ftell", &refused);
  if (refused) return -1;
  if (d == nullptr) return ::ftello(stream);
  // Works from the buffer's state without changing it, so telling the position neither writes nor
  // drops data.
  const int64_t at = logical_position(d);
  if (at < 0) d->error = -1;
  return at;
}

KQ_EXPORT int netfeof(FILE *stream) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "feof", &refused);
  if (refused) return -1;
  if (d == nullptr) return std::feof(stream);
  d->error = 0;
  const int fd = descriptor_of(d);
  // The end is found by moving there, so unless the stream was at the end already the position
  // must be put back, or the next transfer would start at the end. The result -1 means end of file
  // as well as failure; netferror separates the two.
  const int64_t current = netlseekchk(fd, 0, SEEK_CUR);
  const int64_t end = current < 0 ? -1 : netlseekchk(fd, 0, SEEK_END);
  if (current < 0 || end < 0) {
    d->error = -1;
    return -1;
  }
  if (current == end) return -1;
  if (netlseekchk(fd, current, SEEK_SET) < 0) {
    d->error = -1;
    return -1;
  }
  return 0;
}

KQ_EXPORT int netferror(FILE *stream) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "ferror", &refused);
  if (refused) return -1;
  if (d == nullptr) return std::ferror(stream);
  // Reading the error does not reset it; operations such as netfgetc and netfseek clear it as they
  // start.
  return d->error;
}

KQ_EXPORT void netclearerr(FILE *stream) {
  const int n = netdesc_ofstream(stream);
  if (n < 0) {
    warning(KQMSG_REMOTE_POOL);
    return;
  }
  if (n == 0) {
    std::clearerr(stream);
    return;
  }
  netdesc *d = reinterpret_cast<netdesc *>(stream);
  d->error = 0;
  // After clearing, the connection is tried with a move of 0 bytes, so a stream that still cannot
  // be reached shows its error again at once.
  if (netlseekchk(descriptor_of(d), 0, SEEK_CUR) < 0) d->error = -1;
}

KQ_EXPORT int netfileno(FILE *stream) {
  bool refused = false;
  netdesc *d = stream_entry(stream, "fileno", &refused);
  if (refused) return -1;
  if (d == nullptr) return ::fileno(stream);
  d->error = 0;
  // The number can be given back to netfdopen, which then returns this same stream.
  return descriptor_of(d);
}

} // extern "C"
