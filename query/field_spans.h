// The fields of a record found in one pass: the start of each field is
// noted as the walk passes it, so that the fields a row's predicates read
// are found without walking the record again for each of them; and the
// value of a column read straight from its record's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"

namespace velmora::query {

// Field starts of one record of one table reference, kept while the same
// record is asked about.
class FieldSpans {
public:
  // Field n (from 1) of rec, viewed in place; empty when the record has
  // fewer fields. owner names the reference the record belongs to.
  std::string_view field(const void *owner, STR rec, int n) {
    if (owner == owner_ && rec.data == data_ && rec.length == length_ && n >= 1 && n < known_)
      return std::string_view(reinterpret_cast<const char *>(data_) + starts_[static_cast<size_t>(n - 1)],
                              static_cast<size_t>(starts_[static_cast<size_t>(n)] - 1 -
                                                  starts_[static_cast<size_t>(n - 1)]));
    return walk(owner, rec, n);
  }

private:
  static constexpr int kKept = 32;
  std::string_view walk(const void *owner, STR rec, int n);
  void reach(int want);
  const void *owner_ = nullptr;
  const unsigned char *data_ = nullptr;
  int32_t length_ = -1;
  int known_ = 0;      // field starts noted
  bool ended_ = false; // the record's last field start is among them
  std::array<int32_t, kKept> starts_;
};

// A field of the record taken as it stands: no key part, correlative or
// association padding.
bool plain_field(const coldesc *c);

// The current row's value of a column that is a plain field read from its
// record in place (through spans), without the column's cached copy:
// false, *out untouched, for any other column or one whose value is
// already cached, which the caller evaluates as usual.
inline bool field_in_place(coldesc *c, FieldSpans &spans, STR *out) {
  if (c->cached || c->explode || c->assocslot != 0 || !plain_field(c)) return false;
  tableref *t = c->tref;
  if (t->outer != 0 && t->row_state == TR_NO_ROW) return false;
  Evaljust = c->just == 'L' || c->just == 'U' ? 1 : 0;
  if (SQLmode) Querydict = TableDict(t);
  const std::string_view f = spans.field(t, t->row_record, c->loc);
  *out = f.empty() ? STR{0, nullptr}
                   : STR{static_cast<int32_t>(f.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(f.data()))};
  return true;
}

} // namespace velmora::query
