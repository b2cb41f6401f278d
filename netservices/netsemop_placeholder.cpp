// Stand-in for the remote lock operation until remote files are built: no
// file is remote yet, so a request that reaches it is refused as invalid.
#include "velmora/kqlock.h"

extern "C" KQ_EXPORT int netsemop(int, fdesc *, int, int, int, int64_t, int, const unsigned char *) {
  return -4;
}
