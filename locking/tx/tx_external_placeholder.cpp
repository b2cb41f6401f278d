// Whether the active transaction's top-level record has its external-
// transaction block in use, until transactions exist: never.
#include "velmora/kqlock.h"

namespace velmora {
__attribute__((weak)) bool tx_external_in_use() {
  return false;
}
} // namespace velmora
