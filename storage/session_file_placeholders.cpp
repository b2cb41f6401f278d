// Placeholders of the file layer's process start-up, the account's VOC
// and the group scan that process shutdown ends. DBinit does nothing yet;
// the VOC descriptor is opened on the account folder's "VOC" through the
// placeholder open (a folder of records); no group scan is ever active.
// All are weak so that the file layer's own definitions take their place.
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

#include <cstring>

extern "C" {
KQ_EXPORT __attribute__((weak)) fdesc VOC{};
KQ_EXPORT __attribute__((weak)) uint32_t SHd_global[8] = {};
int DBopen(fdesc *fd, char *path, int *status, int flags);

KQ_EXPORT __attribute__((weak)) void DBinit(void) {}

KQ_EXPORT __attribute__((weak)) void DBgrpscan(int code, void *scan) {
  (void)code;
  (void)scan;
}

KQ_EXPORT __attribute__((weak)) int DBopenvoc(fdesc *voc) {
  if (voc->fd_isopen) return 1;
  char *path = static_cast<char *>(KQmalloc(4));
  std::memcpy(path, "VOC", 4);
  int status = 0;
  if (!DBopen(voc, path, &status, 0)) return 0;
  voc->fd_isopen = 1;
  voc->fd_opencount = 1;
  return 1;
}
}
