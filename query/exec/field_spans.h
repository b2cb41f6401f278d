// The fields of a record found in one pass: the start of each field is
// noted as the walk passes it, so that the fields a row's predicates read
// are found without walking the record again for each of them; and the
// value of a column read straight from its record's bytes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::query {

// The field marks among the first n bytes of d (n at most 64), a bit each.
uint64_t short_front_marks(const unsigned char *d, int32_t n);
[[gnu::always_inline]] inline uint64_t front_marks(const unsigned char *d, int32_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i marks = _mm_set1_epi8(static_cast<char>(AM));
    auto marks16 = [&](const unsigned char *p) {
      return static_cast<uint64_t>(static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), marks))));
    };
    uint64_t m = 0;
    int32_t at = 0;
    for (; at + 16 <= n; at += 16)
      m |= marks16(d + at) << at;
    // The bytes left before n, read in the 16 that end at n.
    if (at < n) m |= (marks16(d + n - 16) >> (at - (n - 16))) << at;
    return m;
  }
#endif
  return short_front_marks(d, n);
}

// Field n (from 1) of a record of length bytes at d, from the marks m of
// its first front bytes: true, with *out, when those marks (or the
// record's end, when the front is the whole record) bound it; false when
// the field lies further on.
[[gnu::always_inline]] inline bool field_of_front(const unsigned char *d, int32_t length, int32_t front, uint64_t m,
                                                  int n, STR *out) {
  int32_t from = 0;
  if (n > 1) {
    for (int pass = n - 2; pass > 0 && m != 0; --pass)
      m &= m - 1;
    if (m == 0) {
      *out = STR{0, nullptr};
      return front == length;
    }
    from = static_cast<int32_t>(std::countr_zero(m)) + 1;
    m &= m - 1;
  }
  int32_t to;
  if (m != 0)
    to = static_cast<int32_t>(std::countr_zero(m));
  else if (front == length)
    to = front;
  else
    return false;
  *out = to > from ? STR{to - from, const_cast<unsigned char *>(d) + from} : STR{0, nullptr};
  return true;
}

// Field starts of one record of one table reference, kept while the same
// record is asked about.
class FieldSpans {
public:
  // Field n (from 1) of rec, in place; empty (no bytes) when the record
  // has fewer fields or the field is empty. owner names the reference the
  // record belongs to.
  [[gnu::always_inline]] STR field(const void *owner, STR rec, int n) {
    if (owner != owner_ || rec.data != data_ || rec.length != length_) start(owner, rec);
    if (n < 1) return STR{0, nullptr};
    STR out;
    return field_of_front(data_, end_, front_, front_marks_, n, &out) ? out : noted_field(n);
  }

private:
  static constexpr int kKept = 32;
  // The bytes at the record's front whose field marks are noted at once.
  static constexpr int32_t kFront = 64;
  void start(const void *owner, STR rec) {
    owner_ = owner;
    data_ = rec.data;
    length_ = rec.length;
    end_ = rec.data != nullptr && rec.length > 0 ? rec.length : 0;
    front_ = end_ < kFront ? end_ : kFront;
    front_marks_ = front_marks(data_, front_);
    noted_ = false;
  }
  // Field n found through the noted field starts (noted at its first
  // need for the record), for a field the front's marks do not bound.
  STR noted_field(int n) {
    if (!noted_) {
      note_front();
      noted_ = true;
    }
    // Fields 1 to spanned_ - 1 have both their bounds noted.
    if (static_cast<unsigned>(n - 1) < static_cast<unsigned>(spanned_ - 1)) return span(n);
    return walk(n);
  }
  // Notes the field starts among the record's first kFront bytes (the
  // marks of front_marks_), all at once, and the record's end when it lies
  // among them.
  void note_front();
  // The last field start is noted (`known` of them): the record's end
  // stands after them as the next field's start would, so that the last
  // field is found as the others are.
  void note_end(int known) {
    known_ = known;
    ended_ = true;
    const int32_t length = data_ != nullptr && length_ > 0 ? length_ : 0;
    if (known < kKept) {
      starts_[static_cast<size_t>(known)] = length + 1;
      spanned_ = known + 1;
    } else {
      spanned_ = known;
    }
  }
  // More field starts noted (`known` of them), the record's end not yet.
  void note_known(int known) {
    known_ = known;
    spanned_ = known;
  }
  // Field n, its start and the next one's (or the record's end) both known.
  STR span(int n) const {
    const int32_t from = starts_[static_cast<size_t>(n - 1)];
    const int32_t len = starts_[static_cast<size_t>(n)] - 1 - from;
    return len > 0 ? STR{len, const_cast<unsigned char *>(data_) + from} : STR{0, nullptr};
  }
  STR walk(int n);
  void reach(int want);
  const void *owner_ = nullptr;
  const unsigned char *data_ = nullptr;
  int32_t length_ = -1;
  int32_t end_ = 0;   // the bytes of the record (none without data)
  int32_t front_ = 0; // the bytes at its front that front_marks_ covers
  uint64_t front_marks_ = 0;
  bool noted_ = false; // the field starts below are noted for the record
  int known_ = 0;      // field starts noted
  int spanned_ = 1;    // 1 more than the fields whose two bounds are noted
  bool ended_ = false; // the record's last field start is among them
  // The field starts, and after the last one (once it is known, and room
  // is left) the record's length + 1.
  std::array<int32_t, kKept> starts_;
};

// A field of the record taken as it stands: no key part, correlative or
// association padding.
inline bool plain_field(const coldesc *c) {
  const tableref *t = c->tref;
  return t != nullptr && c->loc > 0 && c->loc != LOC_OUTPUT_ROWS && c->loc != LOC_RECORD_LENGTH &&
         c->keypart == 0 && (c->correl.data == nullptr || c->correl.length <= 0) && t->pad_assoc == 0;
}

// The current row's value of a column that is a plain field read from its
// record in place (through spans), without the column's cached copy:
// false, *out untouched, for any other column or one whose value is
// already cached, which the caller evaluates as usual.
[[gnu::always_inline]] inline bool field_in_place(coldesc *c, FieldSpans &spans, STR *out) {
  if (c->cached || c->explode || c->assocslot != 0 || !plain_field(c)) return false;
  tableref *t = c->tref;
  if (t->outer != 0 && t->row_state == TR_NO_ROW) return false;
  Evaljust = c->just == 'L' || c->just == 'U' ? 1 : 0;
  if (SQLmode) Querydict = TableDict(t);
  *out = spans.field(t, t->row_record, c->loc);
  return true;
}

// field_in_place outside SQL for a column already known to be a plain
// field, whose justification flag (as field_in_place sets Evaljust) is
// `just`.
[[gnu::always_inline]] inline bool plain_field_in_place(coldesc *c, int just, FieldSpans &spans, STR *out) {
  if (c->cached || c->explode || c->assocslot != 0) return false;
  tableref *t = c->tref;
  if (t->outer != 0 && t->row_state == TR_NO_ROW) return false;
  Evaljust = just;
  *out = spans.field(t, t->row_record, c->loc);
  return true;
}
// Field n (from 1) of rec in place, found in one pass without noting the
// fields before it: empty (no bytes) when the record has fewer fields or
// the field is empty, as FieldSpans::field gives it.
STR record_field(STR rec, int n);

} // namespace velmora::query
