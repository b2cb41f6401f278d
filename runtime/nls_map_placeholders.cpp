// NLS maps of file names until NLS start-up loads them, and the map record
// of directory files: no file-name map is loaded and a directory file
// carries no map record.
#include "velmora/file_services.h"

extern "C" {

KQ_EXPORT void *NLSos_opmap = nullptr;
KQ_EXPORT void *NLSos_ipmap = nullptr;

KQ_EXPORT int NLSgetdirmap(const char *, char **mapname, void **mapin, void **mapout, uint32_t *mapid) {
  if (mapname != nullptr) *mapname = nullptr;
  if (mapin != nullptr) *mapin = nullptr;
  if (mapout != nullptr) *mapout = nullptr;
  if (mapid != nullptr) *mapid = 0;
  return 0;
}
}
