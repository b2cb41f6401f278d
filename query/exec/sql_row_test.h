// The own criteria of an SQL table answered straight from each scanned
// record: a lone leaf with a direct test over a plain field of the table's
// record, which keeps no verdict for other leaves. The test is decided once
// for a fetch; a record it rejects costs the look at its one field, read
// in place, and, for an integer constant, the compare of the field's
// digits with the constant decided with the test.
#pragma once

#include <cstdint>

#include "criterion_direct.h"
#include "field_spans.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"


namespace velmora::query {

// The test decided for one fetch; leaf null when the criteria take the
// general walk.
struct SqlRowTest {
  const prednode *leaf = nullptr;
  const coldesc *column = nullptr; // the leaf's column
  int field = 0;                   // its field in the record
  int just = 0;                    // Evaljust as evaluating the column sets it
  // Whether a value of one to nine digits is answered here: the constant
  // an integer (number) and the leaf taking the value whole; orders holds
  // a bit for each order of the value against it that meets the leaf
  // (bit 0 below, bit 1 equal, bit 2 above).
  bool integer = false;
  int32_t number = 0;
  unsigned orders = 0;
};
static_assert(kOrderBelow == 1u << 0 && kOrderEqual == 1u << 1 && kOrderAbove == 1u << 2,
              "a test's orders are the operator's orders of kRelationOrders");

// Whether the table's restriction is such a leaf (*test set for it).
bool sql_row_test_for(const tableref *t, SqlRowTest *test);

// The test's answer for the field's value v in the table's current record,
// whatever the value: 1 the row meets the criteria, 0 it does not (false
// or unknown). Leaves behind what evaluating the criteria leaves.
int sql_row_test_value(const SqlRowTest &test, tableref *t, STR v);

// Field n (from 1) of rec in place, as record_field gives it, found from
// the field marks of the record's first 32 bytes when they bound it; a
// longer walk is record_field's.
[[gnu::always_inline]] inline STR front_field(STR rec, int n) {
  constexpr int32_t kFront = 32;
  if (rec.data != nullptr && rec.length >= 16 && n >= 1) {
    const int32_t front = rec.length < kFront ? rec.length : kFront;
    STR out;
    if (field_of_front(rec.data, rec.length, front, front_marks(rec.data, front), n, &out)) return out;
  }
  return record_field(rec, n);
}

// The test for the table's current record: 1 the row meets the criteria,
// 0 it does not (false or unknown), -1 the general walk answers (the
// column holds a value of its own). Caches no column value.
[[gnu::always_inline]] inline int sql_row_test(const SqlRowTest &test, tableref *t) {
  if (test.column->cached) return -1;
  const STR v = front_field(t->row_record, test.field);
  int32_t n = 0;
  if (test.integer && t->dict != nullptr && direct_digits(v, &n)) {
    Evaljust = test.just;
    Querydict = t->dict;
    const int order = n < test.number ? 0 : n == test.number ? 1 : 2;
    return static_cast<int>((test.orders >> order) & 1u);
  }
  return sql_row_test_value(test, t, v);
}

} // namespace velmora::query
