// Placeholders of the per-process NLS start-up and end and of the TRANS
// translation caches' start and end. NLS stays as the run-time layer's
// state has it (off unless set); the TRANS caches have no file slots yet.
// All are weak so that the layers' own definitions take their place.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) void NLSinit(void) {}
KQ_EXPORT __attribute__((weak)) void NLSfin(void) {}
KQ_EXPORT __attribute__((weak)) void transinit(void) {}
KQ_EXPORT __attribute__((weak)) void transfin(void) {}
}
