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

namespace velmora::query {

// Field starts of one record of one table reference, kept while the same
// record is asked about.
class FieldSpans {
public:
  // Field n (from 1) of rec, in place; empty (no bytes) when the record
  // has fewer fields or the field is empty. owner names the reference the
  // record belongs to.
  [[gnu::always_inline]] STR field(const void *owner, STR rec, int n) {
    if (owner != owner_ || rec.data != data_ || rec.length != length_) start(owner, rec);
    STR out{0, nullptr};
    if (in_front(n, &out)) return out;
    if (n >= 1 && n < known_) return span(n);
    return walk(n);
  }

private:
  static constexpr int kKept = 32;
  // The bytes at the record's front whose field marks are noted at once.
  static constexpr int32_t kFront = 64;
  void start(const void *owner, STR rec) {
    owner_ = owner;
    data_ = rec.data;
    length_ = rec.length;
    known_ = 1;
    starts_[0] = 0;
    ended_ = false;
    note_front();
  }
  // Notes the field marks among the record's first kFront bytes.
  void note_front();
  // Field n when its bounds lie among the front bytes (or the record ends
  // there and has no field n): false, *out untouched, otherwise.
  [[gnu::always_inline]] bool in_front(int n, STR *out) const {
    if (n < 1) return false;
    uint64_t m = front_marks_;
    int32_t from = 0;
    for (int i = 1; i < n; ++i) {
      if (m == 0) {
        if (front_ != whole_) return false;
        *out = STR{0, nullptr}; // the record has fewer fields
        return true;
      }
      from = static_cast<int32_t>(std::countr_zero(m)) + 1;
      m &= m - 1;
    }
    int32_t end;
    if (m != 0) end = static_cast<int32_t>(std::countr_zero(m));
    else if (front_ == whole_) end = whole_;
    else return false;
    *out = end > from ? STR{end - from, const_cast<unsigned char *>(data_) + from} : STR{0, nullptr};
    return true;
  }
  // Field n, its start and the next one's both known.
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
  int known_ = 0;      // field starts noted
  bool ended_ = false; // the record's last field start is among them
  std::array<int32_t, kKept> starts_;
  uint64_t front_marks_ = 0; // a bit for each field mark among the front bytes
  int32_t front_ = 0;        // front bytes noted
  int32_t whole_ = 0;        // the record's length (0 for none)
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
