// The NLS maps that new files are made with, until the NLS layer loads its
// map tables: new hashed, dynamic and directory files are named the map
// "NONE", the only map known; no locale has a collation name.
#include <cstring>

#include "velmora/export.h"
#include "velmora/kqstr.h"

extern "C" {

KQ_EXPORT const char *NLSnewfilemap = "NONE";
KQ_EXPORT const char *NLSnewdirmap = "NONE";

// Finds a character map by name: stores its input and output map
// descriptors and a status of 0 or more when it exists, negative when not;
// returns the map's flag word.
KQ_EXPORT int NLSfindmap(STR name, void **input_map, void **output_map, int *status) {
  if (input_map != nullptr) *input_map = nullptr;
  if (output_map != nullptr) *output_map = nullptr;
  const bool none = name.length == 4 && std::memcmp(name.data, "NONE", 4) == 0;
  if (status != nullptr) *status = none ? 0 : -1;
  return 0;
}
}

namespace velmora {
// The collation name of the NLS locale in force, or null.
const char *nls_collation_name() {
  return nullptr;
}
} // namespace velmora
