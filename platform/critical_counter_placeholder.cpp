// The process's critical-section counter. Code that must not be interrupted
// by a signal handler raises it and, when lowering it to 0 with signals
// pending, delivers them with Ikill. Only the counter is here until the
// signal emulation that owns it is built.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT int Icritical = 0;
}
