// Placeholder of the current transaction record: null, as no transaction
// can be started before the transaction layer exists. Weak, so that the
// transaction layer's own definition takes its place.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) void *TX_active = nullptr;
}
