// The field locator's internal form, shared by the dynamic-array files:
// positions are byte offsets into the array (-1 before the first byte,
// length past the last).
#pragma once

#include <cstdint>

#include "velmora/kqstr.h"

namespace velmora::dyn {

struct Located {
  bool found = false;
  int level = 0;           // 0 field missing, 1 field, 2 value, 3 subvalue
  int delim = 0xFF;        // delimiter of the level where the search ended
  int32_t remain[3] = {};  // fields, values, subvalues still to skip
  int32_t start = -1;      // opening delimiter of the element (or -1)
  int32_t end = 0;         // closing delimiter of the element (or length)
  int32_t field_start = 0; // first byte of the field (level >= 1)
  int32_t field_end = 0;   // its closing delimiter
  int32_t value_start = 0; // first byte of the value (level >= 2)
  int32_t value_end = 0;   // its closing delimiter
};

// The cache pair a locator call uses: the caller's armed pair, or the
// private pair (cleared first) when none is armed. Consumes the arming.
struct CachePair {
  int32_t *field;
  unsigned char **start;
};
CachePair take_cache();

// Locates <f, v, s> in the array, using and updating the cache pair, and
// publishes the level results (dyn_level, dyn_delim, dyn_remain).
Located locate(STR array, int32_t f, int32_t v, int32_t s, CachePair cache);

// Scans forward from offset pos over `skip` field marks. Returns the offset
// after the last mark skipped, or -1 when the array ran out first (then
// *left holds the marks still to skip).
int32_t skip_fields(unsigned char *data, int32_t len, int32_t pos, int32_t skip, int32_t *left);

// Frees an input array unless its buffer is a constant.
void free_input(unsigned char *p);

} // namespace velmora::dyn
