// The print-unit allocator. Blocks come from the process heap; the arena
// in the per-process segment comes with the print units.
#include <cstddef>
#include <cstdlib>

#include "velmora/export.h"

extern "C" {
KQ_EXPORT void *Pmalloc(size_t n) {
  return std::malloc(n == 0 ? 1 : n);
}
KQ_EXPORT void Pfree(void *p) {
  std::free(p);
}
}
