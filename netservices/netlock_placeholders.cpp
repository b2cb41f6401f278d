// The remote locking read, record-lock query, release and clear, and the
// remote encryption switch until the remote-file protocol exists. They are
// never reached while netfile treats every path as local; should they be,
// the read refuses (status 7), the query sees no lock, the release and the
// switch change nothing and the clear fails (-1).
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

KQ_EXPORT int netDBclrfl(struct fdesc *, int) {
  return -1;
}

KQ_EXPORT int netencinfo(int, int) {
  return 0;
}
}
