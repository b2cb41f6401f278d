// The memory wrappers of the engine and the empty sentinel.
//
// KQmalloc/KQcalloc/KQrealloc/KQfree wrap the process heap with no header
// and no exhaustion check (callers test for null). A zero-size request
// returns the address of one static, zero-filled, read-only object; KQfree
// and KQrealloc recognise it and never hand it to the heap.
#include <malloc.h>

#include <cstdlib>

#include "rt_internal.h"
#include "velmora/errors.h"
#include "velmora/hot_path.h"

namespace {
alignas(16) const unsigned char kSentinel[16] = {};
unsigned char *sentinel() {
  return const_cast<unsigned char *>(kSentinel);
}
} // namespace

namespace velmora::rt {
unsigned char *empty_sentinel() {
  return sentinel();
}

size_t usable_size(const void *p) {
  if (p == nullptr || p == kSentinel) return 0;
  return malloc_usable_size(const_cast<void *>(p));
}

unsigned char *must_alloc(size_t n) {
  auto *p = static_cast<unsigned char *>(KQmalloc(n));
  if (p == nullptr) fatal(KQMSG_NO_MEMORY);
  return p;
}
} // namespace velmora::rt

namespace velmora {
size_t block_capacity(const void *p) {
  return rt::usable_size(p);
}
} // namespace velmora

extern "C" {

KQ_EXPORT VELMORA_HOT void *KQmalloc(size_t size) {
  if (size == 0) return sentinel();
  return std::malloc(size);
}

KQ_EXPORT void *KQcalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) return sentinel();
  return std::calloc(count, size);
}

KQ_EXPORT void *KQrealloc(void *ptr, size_t size) {
  if (size == 0) {
    if (ptr != nullptr && ptr != sentinel()) std::free(ptr);
    return sentinel();
  }
  if (ptr == sentinel()) ptr = nullptr;
  return std::realloc(ptr, size);
}

KQ_EXPORT VELMORA_HOT void KQfree(void *ptr) {
  if (ptr == nullptr || ptr == sentinel()) return;
  std::free(ptr);
}
}
