// The transaction cache's part in writes and deletes, until it exists: it
// accepts nothing (0), so updates go straight to the file. Listed in
// docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT int TXwrite(fdesc *, STR, STR) {
  return 0;
}
KQ_EXPORT int TXdelete(fdesc *, STR) {
  return 0;
}
}
