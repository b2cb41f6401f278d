// The remote locking read and the remote encryption switch until the
// remote-file protocol exists. They are never reached while netfile treats
// every path as local; should they be, the read refuses (status 7) and the
// switch changes nothing.
#include "velmora/file_services.h"

extern "C" {

KQ_EXPORT STR netDBReadLockEx(struct fdesc *, STR, int *status, int, int, int) {
  if (status != nullptr) *status = 7;
  return STR{0, nullptr};
}

KQ_EXPORT int netencinfo(int, int) {
  return 0;
}
}
