// Stand-ins for the remote block transfers until remote file access
// exists: no path is remote yet (netfile answers -1 for every path), so
// they are never reached; called anyway, they fail as a transfer does.
// Listed in docs/placeholders.md.
#include <cerrno>

#include "velmora/dbblock.h"

extern "C" {

KQ_EXPORT int netDBrblok(fdesc *, uint32_t, uint32_t) {
  errno = ENOSYS;
  return -1;
}

KQ_EXPORT int netDBwblok(fdesc *, uint32_t, uint32_t) {
  errno = ENOSYS;
  return -1;
}
}
