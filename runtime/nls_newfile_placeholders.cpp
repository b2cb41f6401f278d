// The NLS maps that new files and directory files are made with, until NLS
// start-up reads them from the configuration: new hashed, dynamic and
// directory files are named the map "NONE", and so are directory files
// without a map record. Also whether a map that cannot be found fails the
// open of a file that names it (off: the file opens unmapped).
#include "velmora/export.h"

extern "C" {

KQ_EXPORT const char *NLSnewfilemap = "NONE";
KQ_EXPORT const char *NLSnewdirmap = "NONE";
KQ_EXPORT const char *NLSdefdirmap = "NONE";
KQ_EXPORT int NLSopenelse = 0;
}
