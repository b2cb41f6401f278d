// The NLS maps that new files are made with, until the NLS layer loads its
// map tables: new hashed, dynamic and directory files are named the map
// "NONE", the only map known; no locale has a collation name.
#include <cstdint>
#include <cstring>

#include "velmora/export.h"

extern "C" {

KQ_EXPORT const char *NLSnewfilemap = "NONE";
KQ_EXPORT const char *NLSnewdirmap = "NONE";

// Finds a character map by name (length, bytes): stores its input and
// output map descriptors and its identifier; nonzero when it exists.
KQ_EXPORT int NLSfindmap(int length, const char *name, void **input_map, void **output_map, uint32_t *id) {
  if (input_map != nullptr) *input_map = nullptr;
  if (output_map != nullptr) *output_map = nullptr;
  if (id != nullptr) *id = 0;
  return length == 4 && std::memcmp(name, "NONE", 4) == 0 ? 1 : 0;
}
}

namespace velmora {
// The collation name of the NLS locale in force, or null.
const char *nls_collation_name() {
  return nullptr;
}
} // namespace velmora
