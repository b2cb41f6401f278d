// The hook pointers through which the file layer loads and evaluates a
// partitioning algorithm. The host installs them at session start; until
// the session exports that install them exist they stay null, and
// partitioning algorithms are neither loaded nor evaluated.
#include "velmora/file_services.h"

extern "C" {
KQ_EXPORT DFeval_fn DFeval = nullptr;
KQ_EXPORT DFload_fn DFload = nullptr;
}
