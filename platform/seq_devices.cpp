// Sequential files on devices and the log archive's tape: raw blocks on st
// tapes and cartridges, disk devices and serial ports, switching direction
// with a tape mark when writing ends on a tape.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tape_internal.h"
#include "velmora/kqconfig.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"
#include "velmora/seqdev.h"
#include "velmora/service.h"

namespace {

constexpr int kRetries = 10;
constexpr int kDefaultDriveBlock = 512;
constexpr int kArchiveBlock = 8192, kArchiveBlockUnit = 512;

enum class Dev { Tape, Cartridge, Disk, Serial, Other };

Dev dev_of(const SEQdevrec *r) {
  if (r->kinds == nullptr) return Dev::Other;
  unsigned char k = r->kinds[0];
  if (k == 'D') k = r->kinds[1];
  switch (k) {
  case 'T':
    return Dev::Tape;
  case 'C':
    return Dev::Cartridge;
  case 'F':
    return r->kinds[0] == 'F' ? Dev::Disk : Dev::Other;
  case 'S':
    return r->kinds[0] == 'S' ? Dev::Serial : Dev::Other;
  default:
    return Dev::Other;
  }
}

bool is_tape(Dev d) { return d == Dev::Tape || d == Dev::Cartridge; }

bool tape_op(int fd, short op, int count) {
  mtop o{};
  o.mt_op = op;
  o.mt_count = count;
  return ioctl(fd, MTIOCTOP, &o) == 0;
}

bool drive_status(int fd, mtget *st) {
  for (int i = 0; i <= kRetries; ++i)
    if (ioctl(fd, MTIOCGET, st) == 0) return true;
  return false;
}

// What setting a drive up can fail on, for the caller to report.
enum class Setup { Ready, Parameters, BlockSize, DriveMultiple };

// Sets a drive up: variable blocks where it takes them, else the block
// size, else its default; loads the tape when asked. no_default tells that
// the drive reports no default block size; load_error the load's errno.
Setup setup_drive(int fd, uint32_t block, bool load, bool *no_default, int *load_error) {
  mtget st{};
  if (!drive_status(fd, &st)) return Setup::Parameters;
  const uint32_t drive_default = static_cast<uint32_t>((st.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
  *no_default = drive_default == 0;
  if (!tape_op(fd, MTSETBLK, 0) && !tape_op(fd, MTSETBLK, static_cast<int>(block)) &&
      !tape_op(fd, MTSETBLK, static_cast<int>(drive_default ? drive_default : kDefaultDriveBlock))) {
    if (drive_default != 0 && block % drive_default != 0) return Setup::DriveMultiple;
    if (drive_default != 0) return Setup::BlockSize;
  }
  *load_error = 0;
  if (load && !tape_op(fd, MTLOAD, 1)) *load_error = errno;
  if (!drive_status(fd, &st)) return Setup::Parameters;
  return Setup::Ready;
}

int open_exclusive(const char *path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

STR new_str(const unsigned char *p, size_t n) {
  auto *d = static_cast<unsigned char *>(KQmalloc(n));
  if (n) std::memcpy(d, p, n);
  return STR{static_cast<int32_t>(n), d};
}

STR failed(int *status) {
  *status = -1;
  return STR{0, nullptr};
}

} // namespace

namespace velmora {

int lg_tape_block_size(int requested) {
  if (requested > 0) return requested;
  const uint32_t configured = DBshmseg ? ms_config_word(DBshmseg, KQC_BLKMAX) : 0;
  if (configured == 0 || configured % kArchiveBlockUnit != 0) return kArchiveBlock;
  return static_cast<int>(configured);
}

} // namespace velmora

extern "C" {

KQ_EXPORT int SEQdevopen(SEQdevrec *rec, const char *path) {
  (void)rec;
  return open_exclusive(path, O_RDWR);
}

KQ_EXPORT void SEQdevclose(int32_t *handle) {
  if (*handle >= 0) ::close(*handle);
  *handle = -1;
}

KQ_EXPORT int SEQdevsetup(SEQdevrec *rec, int load) {
  const Dev dev = dev_of(rec);
  if (dev == Dev::Serial) {
    termios t{};
    if (tcgetattr(rec->handle, &t) == 0) return 1;
    // Settings that cannot be read are replaced by 9600 baud, 8 data bits,
    // no parity, one stop bit.
    t = termios{};
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(rec->handle, TCSANOW, &t) == 0;
  }
  if (dev == Dev::Disk && load) {
    struct stat st{};
    if (fstat(rec->handle, &st) != 0) return 0;
    int sector = 1;
    if (S_ISBLK(st.st_mode) && ioctl(rec->handle, BLKSSZGET, &sector) != 0) return 0;
    return sector <= 1 || rec->block_size % static_cast<uint32_t>(sector) == 0;
  }
  bool no_default = false;
  int load_error = 0;
  if (setup_drive(rec->handle, rec->block_size, load != 0, &no_default, &load_error) != Setup::Ready) return 0;
  if (rec->mark_type == 0) rec->mark_type = MT_MARK_FILE;
  return 1;
}

KQ_EXPORT int SEQdevmode(SEQdevrec *rec, int direction) {
  if (!rec->open || !rec->open2 || rec->handle < 0) return -1;
  if (is_tape(dev_of(rec)) && rec->direction == SEQ_DIR_WRITE && direction == SEQ_DIR_READ &&
      !tape_op(rec->handle, MTWEOF, 1))
    return -1;
  rec->direction = direction;
  return 0;
}

KQ_EXPORT STR SEQdevread(SEQdevrec *rec, int count, int *status) {
  if (SEQdevmode(rec, SEQ_DIR_READ) != 0 || count < 0) return failed(status);
  const Dev dev = dev_of(rec);
  std::vector<unsigned char> buf(static_cast<size_t>(count));
  if (dev == Dev::Disk) {
    const int64_t n = velmora::tape::read_full(rec->handle, buf.data(), count);
    if (n <= 0) return failed(status);
    if (n >= 4 && std::memcmp(buf.data(), velmora::tape::kEofHeader, 4) == 0) return failed(status);
    *status = 0;
    return new_str(buf.data(), static_cast<size_t>(n));
  }
  ssize_t n;
  do
    n = ::read(rec->handle, buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  // An empty read is a file mark (or the end of data) on a tape.
  if (n < 0 || (n == 0 && is_tape(dev))) {
    if (!(n < 0 && errno == ENOMEM && dev == Dev::Cartridge && rec->kinds[0] == 'D')) return failed(status);
    n = static_cast<ssize_t>(buf.size());
  }
  *status = 0;
  return new_str(buf.data(), static_cast<size_t>(n));
}

KQ_EXPORT int SEQdevwrite(SEQdevrec *rec, int length, const unsigned char *data) {
  if (SEQdevmode(rec, SEQ_DIR_WRITE) != 0 || length < 0) return -1;
  const Dev dev = dev_of(rec);
  if (dev == Dev::Serial)
    return velmora::tape::write_full(rec->handle, data, length) == length ? 0 : -1;
  int n = std::min(length, SEQ_MAX_BLOCK);
  if (rec->block_size && static_cast<uint32_t>(n) > rec->block_size) n = static_cast<int>(rec->block_size);
  if (is_tape(dev)) {
    ssize_t w;
    do
      w = ::write(rec->handle, data, static_cast<size_t>(n));
    while (w < 0 && errno == EINTR);
    return w == n ? 0 : -1;
  }
  if (dev != Dev::Disk) return -1;
  // A short write goes on with the bytes not yet written, so no byte is
  // written twice.
  const std::vector<unsigned char> block(data, data + n);
  return velmora::tape::write_full(rec->handle, block.data(), n) == n ? 0 : -1;
}

KQ_EXPORT int SEQdevseek(SEQdevrec *rec, int whence) {
  const Dev dev = dev_of(rec);
  if (dev == Dev::Serial) return whence >= 0 && whence <= 2 ? 0 : -1;
  if (whence == 0) {
    if (dev == Dev::Disk) return lseek(rec->handle, 0, SEEK_SET) == 0 ? 0 : -1;
    if (is_tape(dev)) return tape_op(rec->handle, MTREW, 1) ? 0 : -1;
    return -1;
  }
  if (whence == 2 && is_tape(dev)) return tape_op(rec->handle, MTEOM, 1) ? 0 : -1;
  return -1;
}

KQ_EXPORT int LG_devopen_tape(const char *path, int block_size, int read_only) {
  const int fd = open_exclusive(path, read_only ? O_RDONLY : O_RDWR);
  if (fd < 0) {
    LG_error(KQMSG_LOG_DEVICE_OPEN, errno);
    return -1;
  }
  // A regular file stands for the tape of a drive this machine does not
  // have: its bytes are the tape's, and its end is the end of the tape.
  struct stat fst {};
  if (fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode)) return fd;
  const uint32_t block = static_cast<uint32_t>(velmora::lg_tape_block_size(block_size));
  bool no_default = false;
  int load_error = 0;
  const Setup s = setup_drive(fd, block, true, &no_default, &load_error);
  if (no_default && s != Setup::Parameters) LG_error(KQMSG_TAPE_NO_DEFAULT_BLOCK, 0);
  if (load_error != 0 && s == Setup::Ready) LG_error(KQMSG_TAPE_LOAD_FAILED, load_error);
  if (s != Setup::Ready) {
    LG_error(s == Setup::Parameters  ? KQMSG_TAPE_PARAMETERS
             : s == Setup::BlockSize ? KQMSG_TAPE_BLOCK_NOT_SETTABLE
                                     : KQMSG_TAPE_DRIVE_MULTIPLE,
             s == Setup::DriveMultiple ? static_cast<intptr_t>(block) : errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

KQ_EXPORT int LG_devwrite_tape(int handle, const unsigned char *data, int length) {
  ssize_t w;
  do
    w = ::write(handle, data, static_cast<size_t>(length));
  while (w < 0 && errno == EINTR);
  if (w < 0) {
    LG_error(errno == EROFS || errno == EACCES ? KQMSG_TAPE_WRITE_PROTECTED : KQMSG_TAPE_WRITE_ERROR, errno);
    return 0;
  }
  return static_cast<int>(w);
}

KQ_EXPORT int LG_devread_tape(int handle, unsigned char *buffer, int length) {
  int done = 0;
  while (done < length) {
    const ssize_t n = ::read(handle, buffer + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // A file mark ends the read with what it has; past the last mark the
      // drive is at the end of the recorded data.
      mtget st{};
      if (ioctl(handle, MTIOCGET, &st) == 0 && GMT_EOD(st.mt_gstat)) {
        errno = -1;
        return 0;
      }
      return done;
    }
    if (n < 0) {
      const int e = errno;
      if (done == 0) {
        errno = -1;
        return 0;
      }
      if (e == ENOMEM) return done;
      LG_error(KQMSG_TAPE_READ_ERROR, e);
      return 0;
    }
    done += static_cast<int>(n);
  }
  return done;
}
}
