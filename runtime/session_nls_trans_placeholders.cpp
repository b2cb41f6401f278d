// Placeholders of the per-process NLS start-up and end. NLS stays as the
// run-time layer's state has it (off unless set). Both are weak so that the
// NLS layer's own definitions take their place.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) void NLSinit(void) {}
KQ_EXPORT __attribute__((weak)) void NLSfin(void) {}
}
