// The maps of operating-system file names until NLS start-up loads them:
// none is loaded, so file names pass unmapped.
#include "velmora/file_services.h"

extern "C" {

KQ_EXPORT void *NLSos_opmap = nullptr;
KQ_EXPORT void *NLSos_ipmap = nullptr;
}
