// Work memory (see work_memory.h): large blocks from their own anonymous
// pages advised for huge pages, small ones from the heap.
#include "work_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"

namespace velmora::query {
namespace {

// Blocks from this size on have pages of their own, rounded up to a huge
// page.
constexpr size_t kMappedFrom = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr uintptr_t kPage = 4096;

size_t mapped_size(size_t bytes) {
  return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

void advise_huge(void *data, size_t bytes) {
  // Advice the kernel does not take leaves ordinary pages.
  (void)madvise(data, bytes, MADV_HUGEPAGE);
}

} // namespace

WorkBlock work_block(size_t bytes) {
  if (bytes < kMappedFrom) {
    void *p = KQmalloc(bytes > 0 ? bytes : 1);
    return p != nullptr ? WorkBlock{p, bytes, false} : WorkBlock{};
  }
  const size_t size = mapped_size(bytes);
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return WorkBlock{};
  advise_huge(p, size);
  return WorkBlock{p, size, true};
}

bool grow_work_block(WorkBlock &block, size_t used, size_t bytes) {
  if (bytes <= block.bytes) return true;
  if (block.mapped) {
    const size_t size = mapped_size(bytes);
    void *p = mremap(block.data, block.bytes, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    advise_huge(p, size);
    block = WorkBlock{p, size, true};
    return true;
  }
  WorkBlock grown = work_block(bytes);
  if (grown.data == nullptr) return false;
  if (used > 0) std::memcpy(grown.data, block.data, used);
  free_work_block(block);
  block = grown;
  return true;
}

void free_work_block(WorkBlock &block) {
  if (block.data == nullptr) return;
  if (block.mapped)
    munmap(block.data, block.bytes);
  else
    KQfree(block.data);
  block = WorkBlock{};
}

void advise_huge_pages(void *data, size_t bytes) {
  if (bytes < kMappedFrom) return;
  const auto from = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (to > from) advise_huge(reinterpret_cast<void *>(from), to - from);
}

void work_memory_exhausted() {
  fatal(KQMSG_NO_MEMORY);
  throw std::bad_alloc();
}

} // namespace velmora::query
