// The byte-at-a-time sort of work-line items whose values and ids lie
// whole in their leading bytes (see work_line_order.h).
#include "work_line_order.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

namespace velmora::query {
namespace {

// An item's sort key, least significant digit first: the id's length, the
// id's eight bytes from the last, the value's length, the value's eight
// bytes from the last. Read in the other direction these digits order the
// items as their texts do, since no text is longer than its bytes.
constexpr int kHalf = 1 + static_cast<int>(kLeadingBytes);
constexpr int kDigits = 2 * kHalf;

// Where digit d lies: in the id or the value, as its length (shift < 0) or
// as the byte that many bits up its number.
struct Digit {
  bool value;
  int shift;
};

constexpr Digit digit_of(int d) {
  const int k = d % kHalf;
  return Digit{d >= kHalf, k == 0 ? -1 : 8 * (k - 1)};
}

inline unsigned digit(const SortItem &item, Digit d) {
  if (d.shift < 0) return d.value ? item.value_length : item.id_length;
  return static_cast<unsigned>((d.value ? item.value_bytes : item.id_bytes) >> d.shift) & 0xFFu;
}

using Counts = std::array<std::array<size_t, 256>, kDigits>;

// Adds one part's length and bytes to its digits' counts.
inline void count_part(Counts &c, size_t first, uint64_t b, unsigned length) {
  static_assert(kHalf == 9, "a length and eight bytes");
  std::array<size_t, 256> *d = &c[first];
  ++d[0][length];
  ++d[1][b & 0xFFu];
  ++d[2][(b >> 8) & 0xFFu];
  ++d[3][(b >> 16) & 0xFFu];
  ++d[4][(b >> 24) & 0xFFu];
  ++d[5][(b >> 32) & 0xFFu];
  ++d[6][(b >> 40) & 0xFFu];
  ++d[7][(b >> 48) & 0xFFu];
  ++d[8][b >> 56];
}

} // namespace

namespace {

bool short_items(std::span<const SortItem> items) {
  for (const SortItem &item : items)
    if (item.value_length > kLeadingBytes || item.id_length > kLeadingBytes) return false;
  return true;
}

} // namespace

bool sort_short_items(std::span<SortItem> items, WorkArray<SortItem> &scratch) {
  if (!short_items(items)) return false;
  const size_t n = items.size();
  if (n < 2) return true;
  // Every digit's counts in one pass; a digit all items share needs no pass.
  auto counts = std::make_unique<Counts>();
  Counts &all = *counts;
  for (auto &c : all)
    c.fill(0);
  for (const SortItem &item : items) {
    count_part(all, 0, item.id_bytes, item.id_length);
    count_part(all, kHalf, item.value_bytes, item.value_length);
  }
  // The second buffer is only ever written before it is read.
  scratch.resize_for_overwrite(n);
  SortItem *from = items.data(), *to = scratch.data();
  for (int d = 0; d < kDigits; ++d) {
    const Digit where = digit_of(d);
    std::array<size_t, 256> &c = all[static_cast<size_t>(d)];
    if (c[digit(items.front(), where)] == n) continue;
    size_t at = 0;
    for (size_t &k : c) {
      const size_t here = k;
      k = at;
      at += here;
    }
    if (where.shift < 0) {
      uint8_t SortItem::*length = where.value ? &SortItem::value_length : &SortItem::id_length;
      for (size_t i = 0; i < n; ++i)
        to[c[from[i].*length]++] = from[i];
    } else {
      uint64_t SortItem::*bytes = where.value ? &SortItem::value_bytes : &SortItem::id_bytes;
      const int shift = where.shift;
      for (size_t i = 0; i < n; ++i)
        to[c[((from[i].*bytes) >> shift) & 0xFFu]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != items.data()) std::copy(from, from + n, items.data());
  return true;
}

} // namespace velmora::query
