// Placeholder of the master-key hand-over at process start-up: until the
// key store exists the key field is not kept anywhere.
#include "velmora/export.h"

extern "C" KQ_EXPORT __attribute__((weak)) void assign_kqmek(const unsigned char *field, int length) {
  (void)field;
  (void)length;
}
