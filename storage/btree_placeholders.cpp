// Stand-in for a routine of a later unit that the B-tree split calls
// (docs/placeholders.md); weak, so that the real one replaces it.

#include <cstdint>

#include "velmora/export.h"
#include "velmora/fdesc.h"

extern "C" {

// Redistribution of a full leaf's entries into a sibling: never done yet,
// so the leaf is split.
KQ_EXPORT __attribute__((weak)) int DBmerget25(fdesc *, int, unsigned char *, unsigned char *, int, int, int,
                                               int, unsigned char *) {
  return -2;
}

} // extern "C"
