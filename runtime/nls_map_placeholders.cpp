// NLS maps of file names, record IDs and records until character maps
// exist: no file-name map is loaded, a string maps to a copy of itself and
// a directory file carries no map record.
#include "velmora/file_services.h"

#include <cstring>

extern "C" {

KQ_EXPORT void *NLSos_opmap = nullptr;
KQ_EXPORT void *NLSos_ipmap = nullptr;

KQ_EXPORT STR NLSSTRmap(int length, const unsigned char *text, void *, int *error, int) {
  if (error != nullptr) *error = 0;
  STR out{length > 0 ? length : 0, static_cast<unsigned char *>(KQmalloc(length > 0 ? length : 0))};
  if (length > 0) std::memcpy(out.data, text, static_cast<size_t>(length));
  return out;
}

KQ_EXPORT int NLSgetdirmap(const char *, char **mapname, void **mapin, void **mapout, uint32_t *mapid) {
  if (mapname != nullptr) *mapname = nullptr;
  if (mapin != nullptr) *mapin = nullptr;
  if (mapout != nullptr) *mapout = nullptr;
  if (mapid != nullptr) *mapid = 0;
  return 0;
}
}
