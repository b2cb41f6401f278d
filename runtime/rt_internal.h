// Run-time core internals shared by the files of runtime/: the empty
// sentinel and the read-only constant area, and whether a buffer may be
// written to by routines that borrow a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmora/kqstr.h"

namespace velmora::rt {

// Address of the empty sentinel that zero-size allocations return.
unsigned char *empty_sentinel();
// True when p points into the sentinel or the exported constant area,
// where nothing may ever be written.
bool is_constant(const unsigned char *p);

inline bool is_mark(unsigned char c) {
  return c >= 0xF8;
}

// A new block of n bytes, or fatal(KQMSG_NO_MEMORY) when the heap is exhausted.
unsigned char *must_alloc(size_t n);

// Bytes usable in a block from KQmalloc/KQrealloc: 0 for null and the
// sentinel, else at least the size asked for (the heap may give more).
size_t usable_size(const void *p);

} // namespace velmora::rt
