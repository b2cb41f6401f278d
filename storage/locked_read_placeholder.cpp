// The read with a record lock, until it is built: reads the record through
// DBread and takes no lock; the code is the read's status. Listed in
// docs/placeholders.md.
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"

extern "C" KQ_EXPORT STR DBReadLock(fdesc *fd, STR id, int *code, int, int) {
  int status = 0;
  STR rec = DBread(fd, id, &status);
  if (code != nullptr) *code = status;
  return rec;
}
