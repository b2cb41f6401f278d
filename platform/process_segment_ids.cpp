// Placeholder of the per-process segment's id, which the process start-up
// sets when it creates or joins the segment; -1 while there is none.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT int Pmemkey = -1;
}
