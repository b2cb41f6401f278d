// Opening an XML document as a read-only file until XML mapping exists: no
// map is ever prepared, so no document opens.
#include "velmora/file_services.h"

extern "C" KQ_EXPORT void *U_xmldata_open(const char *, const char *, uint32_t *) {
  return nullptr;
}
