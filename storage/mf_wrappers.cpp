// Wrappers of the run-time file calls for handles that are not managed:
// each retries when the process has run out of handles, after closing the
// least recently used managed handle, and fails with EMFILE once no managed
// handle is left to close. Opens also retry after an interrupted call.
// Every handle they make is close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "storage_internal.h"
#include "velmora/mf.h"
#include "velmora/remote_files.h"

namespace {

class OpScope {
public:
  explicit OpScope(int op) { MFop = op; }
  ~OpScope() { MFop = 0; }
  OpScope(const OpScope &) = delete;
  OpScope &operator=(const OpScope &) = delete;
};

// After a failure with errno e: true to try again. Out of handles: close a
// managed one (false, errno EMFILE, when there is none).
bool retry_after(int e, bool interrupted_too) {
  if (e == EMFILE) {
    if (MFclose_lru() == 0) return true;
    errno = EMFILE;
    return false;
  }
  if (interrupted_too && (e == EINTR || e == EAGAIN)) return true;
  errno = e;
  return false;
}

int open_retrying(const char *path, int flags, int permission) {
  velmora::storage::CriticalSection cs;
  for (;;) {
    int fd = velmora::remote::ops().netopen(path, flags | MFO_NOINHERIT, permission);
    if (fd >= 0 || !retry_after(errno, true)) return fd;
  }
}

FILE *fopen_retrying(const char *path, const char *mode) {
  velmora::storage::CriticalSection cs;
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Binary mode is added when the text does not ask for it; the copy has
  // the length of the text, whatever that is.
  std::string text(mode);
  if (text.find('b') == std::string::npos) text += 'b';
  for (;;) {
    FILE *f = velmora::remote::ops().netfopen(path, text.c_str());
    if (f != nullptr || !retry_after(errno, true)) return f;
  }
}

} // namespace

extern "C" {

KQ_EXPORT int Mopen(const char *path, int flags, int permission) {
  OpScope op(MFOP_MOPEN);
  return open_retrying(path, flags, permission);
}

KQ_EXPORT int Mopen2(const char *path, int flags, int permission) {
  OpScope op(MFOP_MOPEN);
  return open_retrying(path, flags, permission);
}

KQ_EXPORT FILE *Mfopen(const char *path, const char *mode) {
  OpScope op(MFOP_MFOPEN);
  return fopen_retrying(path, mode);
}

KQ_EXPORT FILE *Mfopen2(const char *path, const char *mode) {
  OpScope op(MFOP_MFOPEN);
  return fopen_retrying(path, mode);
}

KQ_EXPORT int Mdup(int handle) {
  OpScope op(MFOP_DUP);
  velmora::storage::CriticalSection cs;
  for (;;) {
    int fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 || !retry_after(errno, false)) return fd;
  }
}

KQ_EXPORT int Mpipe(int handles[2]) {
  OpScope op(MFOP_PIPE);
  velmora::storage::CriticalSection cs;
  for (;;) {
    if (::pipe2(handles, O_CLOEXEC) == 0) return 0;
    if (!retry_after(errno, false)) return -1;
  }
}

KQ_EXPORT int Mcreat(const char *path, int permission) {
  OpScope op(MFOP_CREAT);
  velmora::storage::CriticalSection cs;
  for (;;) {
    int fd = velmora::remote::ops().netopen(path, MFO_WRONLY | MFO_CREAT | MFO_TRUNC | MFO_BINARY | MFO_NOINHERIT, permission);
    if (fd >= 0 || !retry_after(errno, false)) return fd;
  }
}

KQ_EXPORT DIR *Mopendir(const char *path) {
  OpScope op(MFOP_OPENDIR);
  velmora::storage::CriticalSection cs;
  for (;;) {
    DIR *d = ::opendir(path);
    if (d != nullptr || !retry_after(errno, true)) return d;
  }
}
}
