// A short integer read straight from its digits, for the hot paths that
// compare or add values and would otherwise call the general number parse.
#pragma once

#include <stdint.h>

#include "velmora/kqstr.h"

namespace velmora {

// A text of one to nine digits, a minus sign before them allowed, read as
// the integer the general parse gives it, without that parse.
inline bool short_integer(STR s, int32_t *v) {
  if (s.length <= 0 || s.length > 10) return false;
  const unsigned char *p = s.data, *end = s.data + s.length;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end || end - p > 9) return false;
  int32_t n = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  *v = negative ? -n : n;
  return true;
}

} // namespace velmora
