// The one-pass field walk of a record.
#include "field_spans.h"

#include <algorithm>
#include <cstring>

namespace velmora::query {

namespace {

constexpr unsigned char kFieldMark = 0xFE;

// Where the next field mark stands from `from`, or -1 when none does.
int32_t next_mark(const unsigned char *data, int32_t from, int32_t length) {
  if (from >= length) return -1;
  const void *m = std::memchr(data + from, kFieldMark, static_cast<size_t>(length - from));
  return m != nullptr ? static_cast<int32_t>(static_cast<const unsigned char *>(m) - data) : -1;
}

} // namespace

// Notes field starts until `want` of them are known, the record ends or
// the kept starts are full.
void FieldSpans::reach(int want) {
  if (ended_) return;
  const int32_t length = data_ != nullptr && length_ > 0 ? length_ : 0;
  const int limit = std::min(want, kKept);
  int known = known_;
  while (known < limit) {
    const int32_t at = next_mark(data_, starts_[static_cast<size_t>(known - 1)], length);
    if (at < 0) {
      ended_ = true;
      break;
    }
    starts_[static_cast<size_t>(known++)] = at + 1;
  }
  known_ = known;
}

std::string_view FieldSpans::walk(const void *owner, STR rec, int n) {
  if (owner != owner_ || rec.data != data_ || rec.length != length_) {
    owner_ = owner;
    data_ = rec.data;
    length_ = rec.length;
    known_ = 1;
    starts_[0] = 0;
    ended_ = false;
  }
  if (n < 1) return {};
  const int32_t length = data_ != nullptr && length_ > 0 ? length_ : 0;
  reach(n + 1);
  int32_t start = 0, end = 0;
  if (n < known_) {
    start = starts_[static_cast<size_t>(n - 1)];
    end = starts_[static_cast<size_t>(n)] - 1;
  } else if (ended_) {
    if (n > known_) return {};
    start = starts_[static_cast<size_t>(n - 1)];
    end = length;
  } else {
    // Beyond the kept starts: walk on from the last one.
    start = starts_[static_cast<size_t>(known_ - 1)];
    for (int i = known_; i < n; ++i) {
      const int32_t at = next_mark(data_, start, length);
      if (at < 0) return {};
      start = at + 1;
    }
    const int32_t at = next_mark(data_, start, length);
    end = at >= 0 ? at : length;
  }
  return std::string_view(reinterpret_cast<const char *>(data_) + start, static_cast<size_t>(end - start));
}

} // namespace velmora::query
