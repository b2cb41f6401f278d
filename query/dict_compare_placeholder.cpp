// Placeholder of the query layer's comparison of two I-descriptor
// dictionary records, which the index listing uses to match the indexes of
// a partitioned file's parts (docs/placeholders.md): weak, so that the
// query layer's own replaces it.
#include <cstring>

#include "velmora/export.h"
#include "velmora/kqstr.h"

extern "C" {
// 0 when the two records are the same text, 1 otherwise.
KQ_EXPORT __attribute__((weak)) int CompareDictItems(STR a, STR b) {
  if (a.length != b.length) return 1;
  return a.length > 0 && std::memcmp(a.data, b.data, static_cast<std::size_t>(a.length)) != 0 ? 1 : 0;
}
}
