// Two process words that the BASIC read statements set around their reads
// and the file layer reads: basic_read_active (1 while a READ statement
// reads; the file layer clears it before a latch failure unwinds) and
// readv_field (the field a single-field read asks for, -1 when none).
#include "velmora/export.h"

extern "C" {
KQ_EXPORT int basic_read_active = 0;
KQ_EXPORT int readv_field = -1;
}
