// Translation of the run-time library's open flags and permissions to
// Linux. Callers throughout the engine speak the run-time library's
// numbering (it is also what the remote-file protocol carries); the local
// open translates here.
#include <fcntl.h>
#include <sys/stat.h>

#include "velmora/mf.h"

namespace velmora::storage {

int crt_open_flags_to_linux(int crt) {
  int flags;
  switch (crt & 3) {
  case MFO_RDONLY:
    flags = O_RDONLY;
    break;
  case MFO_WRONLY:
    flags = O_WRONLY;
    break;
  default:
    flags = O_RDWR;
    break;
  }
  if (crt & MFO_APPEND) flags |= O_APPEND;
  if (crt & MFO_CREAT) flags |= O_CREAT;
  if (crt & MFO_TRUNC) flags |= O_TRUNC;
  if (crt & MFO_EXCL) flags |= O_EXCL;
  if (crt & MFO_NOINHERIT) flags |= O_CLOEXEC;
  return flags;
}

mode_t new_file_permission(int requested) {
  return static_cast<mode_t>(requested) & 0777 & ~static_cast<mode_t>(S_IWOTH);
}

} // namespace velmora::storage
