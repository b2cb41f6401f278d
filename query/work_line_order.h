// The order of a sort/merge join's work lines: by join value, then by
// record id, each in the plain order of unsigned bytes (a shorter text
// first where one begins the other). A line takes part in its sort
// through an item that carries the leading bytes of its value and id, so
// that most comparisons read no text; when every value and id fits in
// those bytes the items are put in order by their bytes alone, a byte at
// a time, without comparing them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "work_memory.h"

namespace velmora::query {

// The first bytes of a text read as a big-endian number, a shorter text
// padded with zeros, and the text's length. Where two such numbers differ
// they order their texts as their bytes do; where they are equal, texts no
// longer than the number are ordered by their lengths, others by their
// bytes.
struct LeadingBytes {
  uint64_t bytes;
  size_t length;
};
constexpr size_t kLeadingBytes = sizeof(uint64_t);

inline LeadingBytes leading_bytes(std::string_view s) {
  uint64_t k = 0;
  for (size_t i = 0; i < kLeadingBytes; ++i)
    k = (k << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return LeadingBytes{k, s.size()};
}

// The byte order of two texts through their leading bytes: <0, 0, >0;
// the texts themselves (ta(), tb()) are read only when those cannot tell.
template <class TextA, class TextB>
int byte_order(const LeadingBytes &a, const LeadingBytes &b, TextA ta, TextB tb) {
  if (a.bytes != b.bytes) return a.bytes < b.bytes ? -1 : 1;
  if (a.length <= kLeadingBytes && b.length <= kLeadingBytes)
    return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
  return ta().compare(tb());
}

// A work line's place in its sort: its number and the leading bytes of its
// value and of its id, with their texts' lengths up to one past the
// leading bytes (all that the order reads of a length), in 24 bytes.
struct SortItem {
  uint64_t value_bytes = 0, id_bytes = 0;
  uint32_t line = 0;
  uint8_t value_length = 0, id_length = 0;
  SortItem() = default;
  SortItem(const LeadingBytes &value, const LeadingBytes &id, size_t number)
      : value_bytes(value.bytes), id_bytes(id.bytes), line(static_cast<uint32_t>(number)),
        value_length(short_length(value.length)), id_length(short_length(id.length)) {}
  LeadingBytes value() const { return LeadingBytes{value_bytes, value_length}; }
  LeadingBytes id() const { return LeadingBytes{id_bytes, id_length}; }
  static uint8_t short_length(size_t n) { return static_cast<uint8_t>(std::min(n, kLeadingBytes + 1)); }
};
static_assert(sizeof(SortItem) == 24, "two leading byte words, a line number and two lengths");

// Puts items in order by value, then id, when every item's value and id
// lie whole in its leading bytes (a stable sort a byte at a time from the
// id's length to the value's first byte, passing over the bytes all items
// share), its second buffer in scratch: true; false, the items as they
// were, when one does not.
bool sort_short_items(std::span<SortItem> items, WorkArray<SortItem> &scratch);

// Puts items in order by value, then id; value(line) and id(line) give a
// line's texts where its leading bytes cannot tell. scratch, when given,
// receives the memory the sort works in, for its caller to use again.
template <class Value, class Id>
void sort_in_byte_order(std::span<SortItem> items, WorkArray<SortItem> &scratch, Value value, Id id) {
  if (sort_short_items(items, scratch)) return;
  std::sort(items.begin(), items.end(), [&](const SortItem &a, const SortItem &b) {
    const int r = byte_order(a.value(), b.value(), [&] { return value(a.line); }, [&] { return value(b.line); });
    if (r != 0) return r < 0;
    return byte_order(a.id(), b.id(), [&] { return id(a.line); }, [&] { return id(b.line); }) < 0;
  });
}
template <class Value, class Id>
void sort_in_byte_order(std::span<SortItem> items, Value value, Id id) {
  WorkArray<SortItem> scratch;
  sort_in_byte_order(items, scratch, value, id);
}

} // namespace velmora::query
