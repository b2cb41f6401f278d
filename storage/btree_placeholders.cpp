// Stand-ins for routines of other units that the B-tree split calls
// (docs/placeholders.md); weak, so that the real ones replace them.

#include <cstdint>

#include "velmora/export.h"
#include "velmora/fdesc.h"

extern "C" {

// The lock manager's move of record locks between two nodes: nothing to
// move yet.
KQ_EXPORT __attribute__((weak)) int DBmovelock(fdesc *, uint64_t, uint64_t, int) {
  return 0;
}

// Redistribution of a full leaf's entries into a sibling: never done yet,
// so the leaf is split.
KQ_EXPORT __attribute__((weak)) int DBmerget25(fdesc *, int, unsigned char *, unsigned char *, int, int, int,
                                               int, unsigned char *) {
  return -2;
}

} // extern "C"
