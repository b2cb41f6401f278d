// Hook pointers through which the lower layers reach the SQL client when
// they release a BASIC value that holds an SQL handle. The host session
// installs them; null means the service is absent.
#include "velmora/vdesc.h"

extern "C" {
KQ_EXPORT void (*hook_sqlvalue_free)(void *handle, vdesc *v, void (*clear)(vdesc *)) = nullptr;
KQ_EXPORT void (*hook_sqlvalue_clear)(vdesc *v) = nullptr;
}
