// Placeholders of the command processor's session services that start-up
// and the session exports call: the account's schema name. All are weak so
// that the command processor's own definitions take their place.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) char *voc_schema_name(void) {
  return nullptr;
}
}

extern "C" {
// Releases every assigned device; no device can be assigned yet.
KQ_EXPORT __attribute__((weak)) void DEVrelease_all(void) {}
KQ_EXPORT __attribute__((weak)) char Prompt[64] = "?";
}
