// Record reads and writes of tape units, tape marks, and the next-volume
// dialogue of disk devices that hold a multi-volume tape.
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tape_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/layer_hooks.h"
#include "velmora/terminal_input.h"

using namespace velmora::tape;

namespace {

constexpr int kMinTapeBlock = 16;

STR new_str(const unsigned char *data, size_t len) {
  auto *p = static_cast<unsigned char *>(KQmalloc(len));
  if (len) std::memcpy(p, data, len);
  return STR{static_cast<int32_t>(len), p};
}

STR fail(int *status, int err) {
  *status = -1;
  errno = err;
  return STR{0, nullptr};
}

// A tape block read, converted as the unit number asks.
STR finish_block(std::vector<unsigned char> &buf, size_t len, int mode, int *status) {
  std::span<unsigned char> data(buf.data(), len);
  convert_in(data, mode);
  if (mode == MT_CONV_INVERT && len % 2 == 0 && len > 0 && data[len - 1] == 0x80) --len;
  *status = 0;
  return new_str(buf.data(), len);
}

STR read_tape(int unit, MTunit &u, Kind kind, int mode, int *status) {
  const size_t want = u.block_size ? u.block_size : MT_MAX_BLOCK;
  std::vector<unsigned char> buf(want);
  ssize_t n;
  do
    n = ::read(u.handle, buf.data(), want);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    ++MTrecords;
    return finish_block(buf, static_cast<size_t>(n), mode, status);
  }
  if (n == 0) {
    // The st driver reports a file mark as an empty read; past the last
    // mark the drive is at the end of the recorded data.
    mtget st{};
    if (ioctl(u.handle, MTIOCGET, &st) == 0 && GMT_EOD(st.mt_gstat)) return fail(status, MTE_END_OF_DATA);
    count_mark();
    return fail(status, MTE_END_OF_FILE);
  }
  const int e = errno;
  if (e == ENOMEDIUM || e == ENXIO) return fail(status, MTE_MEDIUM_CHANGED);
  if (e == ENOSPC || e == EIO) {
    mtget st{};
    if (ioctl(u.handle, MTIOCGET, &st) == 0 && GMT_EOD(st.mt_gstat)) return fail(status, MTE_END_OF_DATA);
  }
  if (e == ENOMEM && (u.kind == 'D')) {
    // A block larger than asked for: a device returns what it has.
    return fail(status, e);
  }
  printmsg(KQMSG_TAPE_READ_ERROR, e);
  if (kind == Kind::Cartridge && e != ENOMEM) {
    // A cartridge starts afresh after an error.
    MTclose(&u.handle);
    u.definition->direction = 0;
    int ignored = 0, code = unit;
    MTattach(&code, &ignored, MT_DIR_READ);
  } else if (kind == Kind::Cartridge) {
    printmsg(KQMSG_TAPE_CARTRIDGE_BLOCK);
  }
  return fail(status, e);
}

STR read_disk(int unit_code, MTunit &u, int mode, int *status) {
  const int64_t size = disk_record(u);
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  for (;;) {
    const int64_t n = read_full(u.handle, buf.data(), size);
    if (n == size) break;
    if (n < 0) {
      const int e = errno;
      printmsg(KQMSG_TAPE_DISK_READ_ERROR, e);
      return fail(status, e);
    }
    // A regular file ends where its data ends; a real disk's end is the
    // end of the volume, and the tape goes on on the next one.
    if (!is_block_device(u.handle)) return fail(status, MTE_END_OF_DATA);
    if (!next_volume(unit_code, u, MT_DIR_READ)) return fail(status, MTE_END_OF_DATA);
  }
  if (std::memcmp(buf.data(), kEofHeader, 4) == 0) {
    u.volume = 1;
    return fail(status, MTE_END_OF_FILE);
  }
  std::vector<unsigned char> body(buf.begin() + MT_HEADER_SIZE, buf.end());
  return finish_block(body, body.size(), mode, status);
}

// The data of one record as it goes onto the medium: cut, converted and
// padded with zero bytes to size.
std::vector<unsigned char> prepare(const unsigned char *data, size_t len, size_t size, int mode) {
  std::vector<unsigned char> out(std::max(len, size), 0);
  if (len) std::memcpy(out.data(), data, len);
  convert_out(std::span<unsigned char>(out.data(), len), mode);
  return out;
}

int write_tape(MTunit &u, Kind kind, int length, const unsigned char *data, int mode) {
  size_t len = static_cast<size_t>(std::min(length, MT_MAX_BLOCK));
  if (u.block_size && len > u.block_size) len = u.block_size;
  std::vector<unsigned char> out;
  const unsigned char *p = data;
  size_t n = len;
  const bool whole = u.block_size ? len == u.block_size : len >= static_cast<size_t>(kMinTapeBlock);
  if (mode != 0 || !whole) {
    const size_t size = u.block_size ? u.block_size : std::max(len, static_cast<size_t>(kMinTapeBlock));
    out = prepare(data, len, size, mode);
    p = out.data();
    n = out.size();
  }
  ssize_t w;
  do
    w = ::write(u.handle, p, n);
  while (w < 0 && errno == EINTR);
  if (w == static_cast<ssize_t>(n)) {
    ++MTrecords;
    return 0;
  }
  const int e = w < 0 ? errno : ENOSPC;
  if (kind == Kind::Cartridge && (e == EROFS || e == EACCES))
    printmsg(KQMSG_TAPE_WRITE_PROTECTED);
  else
    printmsg(KQMSG_TAPE_WRITE_ERROR, e);
  errno = e;
  return -1;
}

int write_disk(int unit_code, MTunit &u, int length, const unsigned char *data, int mode) {
  if (u.label_type != MT_LABEL_NONE && u.label_type != MT_LABEL_NONE_ALT && !u.label_written) {
    u.volume = 1;
    if (MTwlabel(unit_code, u.volume_name, u.label_text, u.label_type) != 0) {
      printmsg(KQMSG_VOLUME_LABEL_FAILED);
      return -1;
    }
  }
  const size_t body = disk_body(u);
  std::vector<unsigned char> rec(kDataHeader, kDataHeader + MT_HEADER_SIZE);
  if (length >= MT_HEADER_SIZE && std::memcmp(data, kEofHeader, MT_HEADER_SIZE) == 0) {
    std::memcpy(rec.data(), kEofHeader, MT_HEADER_SIZE);
    rec.resize(MT_HEADER_SIZE + body, 0);
  } else {
    size_t len = static_cast<size_t>(std::max(0, std::min(length, MT_MAX_BLOCK)));
    if (len > body) len = body;
    const std::vector<unsigned char> out = prepare(data, len, body, mode);
    rec.insert(rec.end(), out.begin(), out.end());
  }
  for (;;) {
    const off_t start = lseek(u.handle, 0, SEEK_CUR);
    const int64_t n = write_full(u.handle, rec.data(), static_cast<int64_t>(rec.size()));
    if (n == static_cast<int64_t>(rec.size())) return 0;
    if (n < 0 && errno != ENOSPC && errno != EFBIG) return -1; // not ready, bad handle, I/O error
    // The volume is full: the whole record goes onto the next one.
    if (start >= 0 && ftruncate(u.handle, start) != 0 && !is_block_device(u.handle)) return -1;
    if (!next_volume(unit_code, u, MT_DIR_WRITE)) return -1;
  }
}

} // namespace

namespace velmora::tape {

bool next_volume(int unit_code, MTunit &u, int direction) {
  ++u.volume;
  const uint16_t expected = u.volume;
  for (;;) {
    MTclose(&u.handle);
    printmsg(KQMSG_NEXT_VOLUME, static_cast<int>(u.volume));
    unsigned char answer = 0;
    for (;;) {
      printmsg(KQMSG_VOLUME_PROMPT);
      STR line = velmora::hooks::terminal_read_line(0, 80, 0);
      answer = line.length > 0 ? static_cast<unsigned char>(line.data[0] & ~0x20) : 0;
      KQfree(line.data);
      if (answer == 'Q') fatal(KQMSG_ABANDON);
      if (answer == 'C' || answer == 'O') break;
      printmsg(KQMSG_VOLUME_ANSWER);
    }
    const int h = MTopen(u.definition, u.definition->path, direction);
    if (h < 0) {
      printmsg(KQMSG_VOLUME_OPEN);
      continue;
    }
    u.handle = h;
    const bool labels = u.label_type != MT_LABEL_NONE && u.label_type != MT_LABEL_NONE_ALT;
    if (!labels) return true;
    if (direction == MT_DIR_WRITE) {
      if (MTwlabel(unit_code, u.volume_name, u.label_text, u.label_type) == 0) return true;
      printmsg(KQMSG_VOLUME_LABEL_WRITE);
      continue;
    }
    STR text{0, nullptr}, time{0, nullptr}, date{0, nullptr};
    int block = 0, volume = 0;
    const int rc = MTrlabel(unit_code, &text, &time, &date, &block, &volume);
    KQfree(text.data);
    KQfree(time.data);
    KQfree(date.data);
    if (rc < 0) {
      printmsg(KQMSG_VOLUME_LABEL_READ);
    } else if (rc == 1) {
      printmsg(KQMSG_VOLUME_NO_LABEL);
      if (answer == 'O') return true;
    } else if (volume != expected) {
      printmsg(KQMSG_VOLUME_NUMBER, volume, static_cast<int>(expected));
      if (answer == 'O') {
        u.volume = static_cast<uint16_t>(volume);
        return true;
      }
    } else {
      return true;
    }
  }
}

} // namespace velmora::tape

extern "C" {

KQ_EXPORT STR MTread(int unit, int *status) {
  int index = unit, mode = 0;
  if (MTattach(&index, &mode, MT_DIR_READ) != 0) return fail(status, errno);
  MTunit &u = MTfile[index];
  switch (const Kind kind = kind_of(u)) {
  case Kind::Disk:
    return read_disk(unit, u, mode, status);
  case Kind::Tape:
  case Kind::Cartridge:
    return read_tape(unit, u, kind, mode, status);
  default:
    return fail(status, MTE_NOT_SUPPORTED);
  }
}

KQ_EXPORT int MTwrite(int unit, int length, const unsigned char *data) {
  int index = unit, mode = 0;
  if (MTattach(&index, &mode, MT_DIR_WRITE) != 0) return -1;
  MTunit &u = MTfile[index];
  switch (const Kind kind = kind_of(u)) {
  case Kind::Disk:
    return write_disk(unit, u, length, data, mode);
  case Kind::Tape:
  case Kind::Cartridge:
    return write_tape(u, kind, length, data, mode);
  default:
    errno = MTE_NOT_SUPPORTED;
    return -1;
  }
}

KQ_EXPORT int MTweof(int unit) {
  int index = unit, mode = 0;
  if (MTattach(&index, &mode, MT_DIR_WRITE) != 0) return -1;
  MTunit &u = MTfile[index];
  switch (kind_of(u)) {
  case Kind::Disk: {
    // Two end-of-file records, then back over the second: the medium
    // always ends in a double mark until it is overwritten.
    std::vector<unsigned char> rec(static_cast<size_t>(disk_record(u)), 0);
    std::memcpy(rec.data(), kEofHeader, MT_HEADER_SIZE);
    for (int i = 0; i < 2; ++i)
      if (write_full(u.handle, rec.data(), static_cast<int64_t>(rec.size())) != static_cast<int64_t>(rec.size()))
        return -1;
    u.label_written = 0;
    if (lseek(u.handle, -disk_record(u), SEEK_CUR) < 0) return -1;
    u.volume = 1;
    return 0;
  }
  case Kind::Tape:
  case Kind::Cartridge: {
    mtop o{};
    o.mt_op = MTWEOF;
    o.mt_count = 1;
    if (ioctl(u.handle, MTIOCTOP, &o) != 0) {
      const int e = errno;
      printmsg(KQMSG_TAPE_MARK_FAILED, e);
      return e;
    }
    count_mark();
    return 0;
  }
  default:
    errno = MTE_NOT_SUPPORTED;
    return -1;
  }
}
}
