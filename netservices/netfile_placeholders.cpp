// Handle-level remote-file operations, local side only: until remote file
// access is built, no path is remote and every call is the local
// operating-system call (paths of the form "host!path" are opened as local
// names). Open flags arrive in the run-time library's numbering and are
// translated to Linux flags here, the one place where a local file is
// opened for the file layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "velmora/mf.h"
#include "velmora/netfile.h"

extern "C" {

KQ_EXPORT int _NETflag = 1;

KQ_EXPORT int netfile(const char *) {
  return -1;
}

KQ_EXPORT int netopen(const char *path, int flags, int permission) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::open(path, velmora::storage::crt_open_flags_to_linux(flags),
                velmora::storage::new_file_permission(permission));
}

KQ_EXPORT int netclose(int handle) {
  return ::close(handle);
}

KQ_EXPORT int netread(int handle, void *buffer, unsigned int count) {
  return static_cast<int>(::read(handle, buffer, count));
}

KQ_EXPORT int netwrite(int handle, const void *buffer, unsigned int count) {
  return static_cast<int>(::write(handle, buffer, count));
}

KQ_EXPORT int64_t netlseekdisp(int handle, int32_t offset_low, int32_t offset_high, int whence, int large) {
  off_t off;
  if (large == 1)
    off = static_cast<off_t>((static_cast<uint64_t>(static_cast<uint32_t>(offset_high)) << 32) |
                             static_cast<uint32_t>(offset_low));
  else
    off = offset_low;
  return ::lseek(handle, off, whence);
}

KQ_EXPORT FILE *netfopen(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EFAULT;
    return nullptr;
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
    if (*m == '+') flags = (flags & ~(O_WRONLY | O_RDONLY)) | O_RDWR;
    if (*m == 'x') flags |= O_EXCL;
  }
  int fd = ::open(path, flags | O_CLOEXEC,
                  velmora::storage::new_file_permission(velmora::storage::kManagedFilePermission));
  if (fd < 0) return nullptr;
  FILE *f = ::fdopen(fd, mode);
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

KQ_EXPORT FILE *netfdopen(int handle, const char *mode) {
  return ::fdopen(handle, mode);
}

KQ_EXPORT int netfclose(FILE *stream) {
  return std::fclose(stream);
}

KQ_EXPORT int netfseek(FILE *stream, int64_t offset, int whence) {
  return ::fseeko(stream, static_cast<off_t>(offset), whence);
}

KQ_EXPORT size_t netfread(void *buffer, size_t size, size_t count, FILE *stream) {
  return std::fread(buffer, size, count, stream);
}

KQ_EXPORT int64_t netftell(FILE *stream) {
  return ::ftello(stream);
}

KQ_EXPORT int netfflush(FILE *stream) {
  return std::fflush(stream);
}
}
