// The tape-unit table and making a unit ready: opening devices, setting up
// st drives, switching a unit between reading and writing, the EBCDIC and
// high-bit conversions.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tape_internal.h"
#include "velmora/kqmsg.h"

using namespace velmora::tape;

extern "C" {
KQ_EXPORT MTunit MTfile[MT_UNITS] = {
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
    {nullptr, -1, 0, 0, 0, 1, 0, 0, 0, 0, {0, nullptr}, {0, nullptr}, nullptr, nullptr},
};
KQ_EXPORT int32_t MTfiles = 0;
KQ_EXPORT int32_t MTrecords = 0;
KQ_EXPORT int32_t MTprevrecords = 0;

const unsigned char MTebcdic_to_ascii[256] = {
    0x00, 0x01, 0x02, 0x03, 0x80, 0x09, 0x81, 0x7F, 0x82, 0x83, 0x84, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x85, 0x86, 0x87, 0x08, 0x88, 0x18, 0x19, 0x89, 0x8A, 0x1C, 0x1D, 0x1E, 0x1F,
    0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x0A, 0x17, 0x1B, 0x90, 0x91, 0x92, 0x93, 0x94, 0x05, 0x06, 0x07,
    0x95, 0x96, 0x16, 0x97, 0x98, 0x99, 0x9A, 0x04, 0x9B, 0x9C, 0x13, 0x9D, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0x2E, 0x3C, 0x28, 0x2B, 0xA9,
    0x26, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0x5B, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
    0x5D, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2,
    0x5C, 0xF3, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};
}

namespace {
// The inverse of the reading table, built once (the reading table is a
// permutation, so every byte has exactly one EBCDIC form).
struct Inverse {
  unsigned char t[256];
  Inverse() {
    for (int i = 0; i < 256; ++i)
      t[MTebcdic_to_ascii[i]] = static_cast<unsigned char>(i);
  }
};
const Inverse g_inverse;
} // namespace

extern "C" KQ_EXPORT const unsigned char *MTascii_to_ebcdic(void) {
  return g_inverse.t;
}

namespace velmora::tape {

const unsigned char kDataHeader[MT_HEADER_SIZE] = {0x20, 0x20, 0x20, 0x20, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6};
const unsigned char kEofHeader[MT_HEADER_SIZE] = {0x45, 0x4F, 0x46, 0xFF, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6};

Kind kind_of(const MTunit &u) {
  unsigned char k = u.kind;
  if (k == 'D') k = u.kind2;
  switch (k) {
  case 'F':
    return u.kind == 'F' ? Kind::Disk : Kind::Other;
  case 'T':
    return Kind::Tape;
  case 'C':
    return Kind::Cartridge;
  default:
    return Kind::Other;
  }
}

void convert_in(std::span<unsigned char> data, int mode) {
  for (unsigned char &c : data) {
    if (mode & MT_CONV_INVERT) c ^= 0x80u;
    if (mode & MT_CONV_EBCDIC) c = MTebcdic_to_ascii[c];
  }
}

void convert_out(std::span<unsigned char> data, int mode) {
  for (unsigned char &c : data) {
    if (mode & MT_CONV_EBCDIC) c = g_inverse.t[c];
    if (mode & MT_CONV_INVERT) c ^= 0x80u;
  }
}

void count_mark() {
  MTprevrecords = MTrecords;
  ++MTfiles;
  MTrecords = 0;
}

int64_t read_full(int fd, unsigned char *buf, int64_t len) {
  int64_t done = 0;
  while (done < len) {
    const ssize_t n = ::read(fd, buf + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t write_full(int fd, const unsigned char *buf, int64_t len) {
  int64_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, buf + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool is_block_device(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

std::string errtext(int err) { return std::to_string(err); }

} // namespace velmora::tape

namespace {

// Reads a drive's status, retrying up to 10 more times.
bool drive_status(int fd, mtget *st) {
  for (int i = 0; i <= 10; ++i)
    if (ioctl(fd, MTIOCGET, st) == 0) return true;
  return false;
}

bool tape_op(int fd, short op, int count) {
  mtop o{};
  o.mt_op = op;
  o.mt_count = count;
  return ioctl(fd, MTIOCTOP, &o) == 0;
}

// Makes the unit's device ready in the wanted direction.
int make_ready(MTunit &u, int wanted) {
  MTdevice *dev = u.definition;
  const int current = dev->direction;
  if (u.handle >= 0 && (current & wanted) == wanted) return 0;
  if (u.handle >= 0 && wanted == MT_DIR_BOTH && current != 0) return 0;
  const Kind kind = kind_of(u);
  if (u.handle < 0) {
    // Not open yet: open it and set the drive up with the load.
    const int h = MTopen(dev, dev->path, wanted);
    if (h < 0) return -1;
    u.handle = h;
    if (kind != Kind::Disk && !MTsetup(h, u.block_size, 'T', 1, &u.mark_type)) {
      MTclose(&u.handle);
      return -1;
    }
    return 0;
  }
  switch (kind) {
  case Kind::Disk: {
    const off_t pos = lseek(u.handle, 0, SEEK_CUR);
    MTclose(&u.handle);
    const int h = MTopen(dev, dev->path, wanted);
    if (h < 0) return -1;
    u.handle = h;
    if (lseek(h, pos < 0 ? 0 : pos, SEEK_SET) < 0) {
      MTclose(&u.handle);
      return -1;
    }
    if (wanted & MT_DIR_WRITE) u.label_written = 0;
    return 0;
  }
  case Kind::Tape:
  case Kind::Cartridge: {
    if (current == MT_DIR_READ) {
      if (kind == Kind::Tape && u.position_rule != 'A') {
        if (u.position_rule == 'E') {
          if (MTrecords != 0) {
            errno = MTE_WRITE_AT_FILE;
            return -1;
          }
        } else if (MTrecords != 0 || MTfiles != 0) {
          errno = MTE_WRITE_AT_BOT;
          return -1;
        }
      }
      MTclose(&u.handle);
      const int h = MTopen(dev, dev->path, MT_DIR_WRITE);
      if (h < 0) return -1;
      u.handle = h;
      if (!MTsetup(h, u.block_size, 'T', 0, &u.mark_type)) return -1;
      return 0;
    }
    // Leaving write mode ends the data with a tape mark.
    if (!tape_op(u.handle, MTWEOF, 1)) printmsg(KQMSG_TAPE_MARK_FAILED, errno);
    MTclose(&u.handle);
    const int h = MTopen(dev, dev->path, MT_DIR_READ);
    if (h < 0) return -1;
    u.handle = h;
    if (!MTsetup(h, u.block_size, 'T', 0, &u.mark_type)) return -1;
    count_mark();
    return 0;
  }
  default:
    errno = MTE_NOT_SUPPORTED;
    return -1;
  }
}

} // namespace

extern "C" {

KQ_EXPORT int MTopen(MTdevice *device, const char *path, int mode) {
  int flags = O_CLOEXEC;
  if (mode == MT_DIR_READ)
    flags |= O_RDONLY;
  else if (mode == MT_DIR_WRITE || mode == MT_DIR_BOTH)
    flags |= O_RDWR;
  else
    return -1;
  int fd = ::open(path, flags);
  // The device is the unit's alone while it is attached.
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    fd = -1;
    errno = e;
  }
  if (fd < 0) {
    const int e = errno;
    printmsg(KQMSG_TAPE_OPEN_FAILED, path, e);
    errno = e;
    return -1;
  }
  if (device != nullptr) {
    if (device->path != path) {
      std::strncpy(device->path, path, MT_PATH_MAX - 1);
      device->path[MT_PATH_MAX - 1] = '\0';
    }
    device->direction = mode;
  }
  return fd;
}

KQ_EXPORT void MTclose(int32_t *handle) {
  if (*handle >= 0) ::close(*handle);
  *handle = -1;
}

KQ_EXPORT int MTsetup(int handle, uint32_t block_size, int kind, int load, uint32_t *mark_type) {
  if (kind == 'F') {
    if (!load) return 1;
    struct stat st{};
    if (fstat(handle, &st) != 0) {
      printmsg(KQMSG_TAPE_MEDIUM_CHECK, errno);
      return 0;
    }
    // A real disk has its sector size; a regular file holding a tape has
    // no sector to align to.
    int sector = 1;
    if (S_ISBLK(st.st_mode) && ioctl(handle, BLKSSZGET, &sector) != 0) {
      printmsg(KQMSG_TAPE_GEOMETRY, errno);
      return 0;
    }
    if (sector > 1 && (block_size + MT_HEADER_SIZE) % static_cast<uint32_t>(sector) != 0) {
      printmsg(KQMSG_TAPE_SECTOR_MULTIPLE, sector);
      return 0;
    }
    return 1;
  }
  mtget st{};
  if (!drive_status(handle, &st)) {
    printmsg(KQMSG_TAPE_PARAMETERS, errno);
    return 0;
  }
  // The st driver writes file marks on every drive.
  if (mark_type) *mark_type = MT_MARK_FILE;
  // Variable blocks where the drive takes them, else the unit's size, else
  // the drive's default.
  const uint32_t drive_default =
      static_cast<uint32_t>((st.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
  if (!tape_op(handle, MTSETBLK, 0) && !tape_op(handle, MTSETBLK, static_cast<int>(block_size)) &&
      !tape_op(handle, MTSETBLK, static_cast<int>(drive_default ? drive_default : 512))) {
    if (drive_default == 0) {
      printmsg(KQMSG_TAPE_NO_DEFAULT_BLOCK);
    } else if (block_size % drive_default != 0) {
      printmsg(KQMSG_TAPE_DRIVE_MULTIPLE, static_cast<int>(drive_default));
      return 0;
    }
  }
  if (load && !tape_op(handle, MTLOAD, 1)) printmsg(KQMSG_TAPE_LOAD_FAILED, errno);
  if (!drive_status(handle, &st)) {
    printmsg(KQMSG_TAPE_PARAMETERS, errno);
    return 0;
  }
  return 1;
}

KQ_EXPORT int MTattach(int *unit, int *conversion, int direction) {
  const int n = *unit;
  if (n < 0 || n % 10 >= MT_UNITS) {
    errno = MTE_BAD_UNIT;
    return -1;
  }
  *unit = n % 10;
  *conversion = (n / 100) % 10;
  MTunit &u = MTfile[*unit];
  if (u.definition == nullptr) {
    errno = MTE_NOT_ATTACHED;
    return -1;
  }
  return make_ready(u, direction);
}

KQ_EXPORT int MTready(int unit) {
  if (unit < 0 || unit % 10 >= MT_UNITS) {
    errno = MTE_BAD_UNIT;
    return -1;
  }
  const MTunit &u = MTfile[unit % 10];
  if (u.definition == nullptr) {
    errno = MTE_NOT_ATTACHED;
    return -1;
  }
  if (kind_of(u) == Kind::Other) {
    errno = MTE_NOT_SUPPORTED;
    return -1;
  }
  return 0;
}
}
