// The one-pass field walk of a record.
#include "field_spans.h"

#include "velmora/word_bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::query {

namespace {

// Where the next field mark stands from `from`, or -1 when none does.
int32_t next_mark(const unsigned char *data, int32_t from, int32_t length) {
  if (from >= length) return -1;
  const void *m = std::memchr(data + from, AM, static_cast<size_t>(length - from));
  return m != nullptr ? static_cast<int32_t>(static_cast<const unsigned char *>(m) - data) : -1;
}

#if defined(__SSE2__)
// The field marks among 16 bytes, a bit for each.
unsigned marks16(const unsigned char *p) {
  const __m128i marks = _mm_set1_epi8(static_cast<char>(AM));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), marks)));
}
#endif

// The field marks among 8 bytes, the top bit of each such byte set (bytes
// in memory order from the low end of the word).
uint64_t marks8(const unsigned char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return bytes_equal(w, AM);
}

} // namespace

// Notes field starts until `want` of them are known, the record ends or
// the kept starts are full: the record is read 16 (or 8) bytes at a time,
// each mark among them noted in turn, and the walk stops at the mark that
// makes up the count.
void FieldSpans::reach(int want) {
  if (ended_) return;
  const int limit = std::min(want, kKept);
  int known = known_;
  if (known >= limit) return;
  const unsigned char *d = data_;
  const int32_t length = d != nullptr && length_ > 0 ? length_ : 0;
  int32_t at = starts_[static_cast<size_t>(known - 1)];
  // Notes a mark at `mark`; true when the count is made up.
  auto note = [&](int32_t mark) {
    starts_[static_cast<size_t>(known++)] = mark + 1;
    return known == limit;
  };
#if defined(__SSE2__)
  for (; length - at >= 16; at += 16)
    for (unsigned m = marks16(d + at); m != 0; m &= m - 1)
      if (note(at + std::countr_zero(m))) {
        note_known(known);
        return;
      }
  if (at < length && length >= 16) {
    // The last 16 bytes of the record, those before `at` left out.
    const int32_t base = length - 16;
    for (unsigned m = marks16(d + base) >> (at - base); m != 0; m &= m - 1)
      if (note(at + std::countr_zero(m))) {
        note_known(known);
        return;
      }
    at = length;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; length - at >= 8; at += 8)
      for (uint64_t m = marks8(d + at); m != 0; m &= m - 1)
        if (note(at + std::countr_zero(m) / 8)) {
          note_known(known);
          return;
        }
  }
  for (; at < length; ++at)
    if (d[at] == AM && note(at)) {
      note_known(known);
      return;
    }
  note_end(known);
}

uint64_t short_front_marks(const unsigned char *d, int32_t n) {
  uint64_t m = 0;
  for (int32_t i = 0; i < n; ++i)
    if (d[i] == AM) m |= uint64_t{1} << i;
  return m;
}

void FieldSpans::note_front() {
  const int32_t length = end_, n = front_;
  uint64_t m = front_marks_;
  // Each mark's next byte starts a field.
  starts_[0] = 0;
  int known = 1;
  for (; m != 0 && known < kKept; m &= m - 1)
    starts_[static_cast<size_t>(known++)] = static_cast<int32_t>(std::countr_zero(m)) + 1;
  if (m == 0 && n == length) {
    note_end(known);
  } else {
    ended_ = false;
    note_known(known);
  }
}

STR FieldSpans::walk(int n) {
  if (n < 1) return STR{0, nullptr};
  const int32_t length = data_ != nullptr && length_ > 0 ? length_ : 0;
  reach(n + 1);
  int32_t start = 0, end = 0;
  if (n < known_) return span(n);
  if (ended_) {
    if (n > known_) return STR{0, nullptr};
    start = starts_[static_cast<size_t>(n - 1)];
    end = length;
  } else {
    // Beyond the kept starts: walk on from the last one.
    start = starts_[static_cast<size_t>(known_ - 1)];
    for (int i = known_; i < n; ++i) {
      const int32_t at = next_mark(data_, start, length);
      if (at < 0) return STR{0, nullptr};
      start = at + 1;
    }
    const int32_t at = next_mark(data_, start, length);
    end = at >= 0 ? at : length;
  }
  return end > start ? STR{end - start, const_cast<unsigned char *>(data_) + start} : STR{0, nullptr};
}

// The record is read eight bytes at a time (its last eight bytes, those
// already read masked off, where fewer are left), in one pass: the marks
// before the field are passed, and the field ends at the next mark or the
// record's end. A record shorter than a word is read byte by byte.
STR record_field(STR rec, int n) {
  const unsigned char *d = rec.data;
  const int32_t length = d != nullptr && rec.length > 0 ? rec.length : 0;
  if (n < 1 || length == 0) return STR{0, nullptr};
  auto span = [d](int32_t from, int32_t to) {
    return to > from ? STR{to - from, const_cast<unsigned char *>(d) + from} : STR{0, nullptr};
  };
  int pass = n - 1; // marks still to pass
  if (std::endian::native == std::endian::little && length >= 8) {
    int32_t start = pass == 0 ? 0 : -1;
    for (int32_t from = 0; from < length;) {
      // The marks of the word from `from` on (bit 7 of each mark's byte).
      const int32_t base = length - from >= 8 ? from : length - 8;
      uint64_t m = marks8(d + base) & (~uint64_t{0} << (8 * (from - base)));
      if (start < 0) {
        for (; m != 0 && pass > 1; m &= m - 1)
          --pass;
        if (m == 0) {
          from = base + 8;
          continue;
        }
        start = base + std::countr_zero(m) / 8 + 1;
        m &= m - 1;
      }
      if (m != 0) return span(start, base + std::countr_zero(m) / 8);
      from = base + 8;
    }
    return start < 0 ? STR{0, nullptr} : span(start, length);
  }
  int32_t at = 0;
  for (; pass > 0 && at < length; ++at)
    if (d[at] == AM) --pass;
  if (pass > 0) return STR{0, nullptr};
  int32_t end = at;
  while (end < length && d[end] != AM)
    ++end;
  return span(at, end);
}

} // namespace velmora::query
