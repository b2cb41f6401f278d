// The heap wrappers of the engine's run-time library as the server calls'
// remote stubs use them inside libqci.so, which links no engine: the
// process heap, a zero-size request answered with one static empty block
// that the release recognises.
#include <cstdlib>

#include "velmora/export.h"

namespace {
alignas(16) const unsigned char kEmpty[16] = {};
void *empty_block() {
  return const_cast<unsigned char *>(kEmpty);
}
} // namespace

extern "C" {

void *KQmalloc(size_t size) {
  return size == 0 ? empty_block() : std::malloc(size);
}

void *KQcalloc(size_t count, size_t size) {
  return count == 0 || size == 0 ? empty_block() : std::calloc(count, size);
}

void KQfree(void *ptr) {
  if (ptr != nullptr && ptr != empty_block()) std::free(ptr);
}
}
