// Placeholder of the log writer's last log sequence number until the log
// writer is built: always <0, 0>, as nothing is ever logged.
#include "velmora/kqlock.h"

extern "C" {
KQ_EXPORT uint32_t LG_last_lsn[2] = {0, 0};
}
