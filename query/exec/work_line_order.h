// The order of a sort/merge join's work lines: by join value, then by
// record id, each in the plain order of unsigned bytes (a shorter text
// first where one begins the other). A line takes part in its sort
// through an item that carries the leading bytes of its value and id, so
// that most comparisons read no text; when every value and id fits in
// those bytes the items are put in order by their bytes alone, a byte at
// a time, without comparing them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");
  uint64_t k = 0;
  if (s.size() >= kLeadingBytes) {
    std::memcpy(&k, s.data(), kLeadingBytes);
    return LeadingBytes{__builtin_bswap64(k), s.size()};
  }
  for (size_t i = 0; i < s.size(); ++i)
    k |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * (kLeadingBytes - 1 - i));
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
  // Whether the value and id lie whole in the leading bytes.
  bool whole() const { return value_length <= kLeadingBytes && id_length <= kLeadingBytes; }
  // Whether two items' leading bytes and lengths are alike: for items
  // whole in them, whether their texts are.
  bool alike(const SortItem &o) const {
    return value_bytes == o.value_bytes && id_bytes == o.id_bytes && value_length == o.value_length &&
           id_length == o.id_length;
  }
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
