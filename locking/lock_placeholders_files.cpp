// Latch and lock requests of the file layer, and the log writer's last log
// sequence number, until the lock manager's requests and the log writer
// are built: every request is granted at once and every release succeeds,
// which is right for one process working alone on its files.
#include "velmora/dblatch.h"

extern "C" {

KQ_EXPORT uint32_t LG_last_lsn[2] = {0, 0};

KQ_EXPORT int DBrsemp(fdesc *, int64_t, STR, int, int) {
  return 0;
}

KQ_EXPORT int DBrsemv(fdesc *, int64_t, STR, int) {
  return 0;
}

KQ_EXPORT int DBwsemp(fdesc *, int64_t, STR, int) {
  return 0;
}

KQ_EXPORT int DBwsemv(fdesc *, int64_t) {
  return 0;
}
}
