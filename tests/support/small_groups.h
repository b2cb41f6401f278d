// Building blocks of hand-built groups for the block, item and group-search
// tests: a free item of a length, and a file of three small groups.
#pragma once

#include "hashed_file_builder.h"

namespace velmora::test {

// A free item of the given length (0: the block's closing free item).
inline TestItem gap(int length) {
  TestItem t;
  t.free = true;
  t.length = length;
  return t;
}

// A file of the given layout and type with three 1024-byte groups, the
// first at byte 1024.
inline HashedFileSpec small_groups(int layout, int type = 2) {
  HashedFileSpec s;
  s.layout = layout;
  s.type = type;
  s.modulus = 3;
  s.separation = 2;
  return s;
}

} // namespace velmora::test
