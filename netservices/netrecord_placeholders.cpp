// The remote open and read until the remote-file protocol exists. They are
// never reached while netfile treats every path as local; should they be,
// they refuse (open status -14, read status 7).
#include "velmora/file_services.h"

extern "C" {

KQ_EXPORT int netDBopen(struct fdesc *, char *, int *status, int) {
  if (status != nullptr) *status = -14;
  return 0;
}

KQ_EXPORT STR netDBread(struct fdesc *, STR, int *status) {
  if (status != nullptr) *status = 7;
  return STR{0, nullptr};
}

// A remote probe finds nothing (status 1).
KQ_EXPORT STR netDBprobe(struct fdesc *, STR, int *status) {
  if (status != nullptr) *status = 1;
  return STR{0, nullptr};
}
}
