// The record-lock query that the update path calls, until the lock
// manager's record-lock query exists: no record is seen locked. Listed in
// docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT int DBrecordlocked(fdesc *, STR, int *owner, int *other) {
  if (owner != nullptr) *owner = 0;
  if (other != nullptr) *other = 0;
  return 0;
}
}
