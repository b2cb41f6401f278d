// Process-wide national-language state read by the string routines: the
// NLS and locale modes, the hook table with its flags, and the process's
// status flags word. NLS start-up sets them; until then NLS is off and no
// hook is installed.
#include "velmora/nlstext.h"

extern "C" {
KQ_EXPORT int NLSon = 0;
KQ_EXPORT int NLSlcmode = 0;
KQ_EXPORT uint32_t NLSHKflags = 0;
KQ_EXPORT void *NLSHKHookTable[10] = {};
KQ_EXPORT uint32_t KQstatusflags = 0;
}
