// Stand-ins for what the lock requests read of the file layer:
// - DBop_code and DBsplit_nowait: per-process words that the file layer
//   sets (the operation in progress; the split/merge no-wait switch).
#include "lock_tables.h"

KQ_EXTERN_C_BEGIN
KQ_EXPORT int DBop_code = 0;
KQ_EXPORT int DBsplit_nowait = 0;
KQ_EXTERN_C_END
