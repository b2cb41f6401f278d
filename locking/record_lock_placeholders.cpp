// The record-lock probe and release that the update path calls, until the
// lock manager's record-lock requests exist: no record is seen locked and
// releasing does nothing. Listed in docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT int DBrecordlocked(fdesc *, STR, int *owner, int *other) {
  if (owner != nullptr) *owner = 0;
  if (other != nullptr) *other = 0;
  return 0;
}
KQ_EXPORT int DBrelease(fdesc *, int, const unsigned char *) {
  return 0;
}
}
