// The remote locking read, record-lock query and release until the remote
// lock protocol exists: the read refuses (status 7), the query sees no lock
// and the release changes nothing.
#include "velmora/file_services.h"

extern "C" {

KQ_EXPORT STR netDBReadLockEx(struct fdesc *, STR, int *status, int, int, int) {
  if (status != nullptr) *status = 7;
  return STR{0, nullptr};
}

KQ_EXPORT int netDBrecordlockedEx(struct fdesc *, STR, int *owner, int *status, int) {
  if (owner != nullptr) *owner = 0;
  if (status != nullptr) *status = 0;
  return 0;
}

KQ_EXPORT int netDBreleaseEx(struct fdesc *, STR, int) {
  return 0;
}

}
