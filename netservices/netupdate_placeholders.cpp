// Remote writes and deletes, until the remote-file protocol carries them:
// refused (never reached while every path is local). Listed in
// docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT int netDBwrite(fdesc *, STR, STR, int, int *status) {
  if (status != nullptr) *status = -2;
  return 1;
}
KQ_EXPORT int netDBdelete(fdesc *, STR, int) {
  return 1;
}
}
