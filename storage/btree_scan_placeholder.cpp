// The key-order scan of B-tree files, until it exists: a scan finds no
// record (-1). Weak so that the B-tree scan's own definition takes its
// place. Listed in docs/placeholders.md.
#include "velmora/btree.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) int32_t DBscant25(fdesc *, STR *key, STR *record, int, int, fdesc *, void *) {
  if (key != nullptr) *key = STR{0, nullptr};
  if (record != nullptr) *record = STR{0, nullptr};
  return -1;
}
}
