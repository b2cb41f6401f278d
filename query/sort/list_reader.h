// Reads a select list one id at a time into a buffer of its own, for the
// routines that walk two sorted lists in step (intersection and union).
#pragma once

#include <cstdint>

#include "velmora/kqstr.h"
#include "velmora/select.h"

namespace velmora::query {

struct ListReader {
  sellist *l;
  unsigned char *buf = nullptr;
  int32_t cap = 0;
  STR id{0, nullptr};
  bool more = false;

  explicit ListReader(sellist *list) : l(list) {}
  ~ListReader() { KQfree(buf); }
  ListReader(const ListReader &) = delete;
  ListReader &operator=(const ListReader &) = delete;

  // The next id (more is false at the list's end).
  void next() {
    int32_t status = 0;
    id = readnext(l, nullptr, nullptr, nullptr, &status, &buf, &cap);
    more = status == 0;
  }
};

} // namespace velmora::query
