// The field of a record found from the marks of its first 32 bytes gives
// what the one-pass walk of the whole record gives, whatever the record's
// length and wherever its marks stand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../query/exec/sql_row_test.h"

namespace {

using velmora::query::front_field;
using velmora::query::record_field;

std::string text_of(STR s) {
  return s.data != nullptr && s.length > 0
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string();
}

// Records of every length from 0 to 70 bytes, their field marks placed by
// each pattern, asked for fields 0 to 8: the two finders agree on the
// bytes, and on an empty field's null data.
TEST(FrontField, GivesTheFieldTheWholeRecordWalkGives) {
  const std::vector<std::vector<int>> mark_places = {
      {},                       // one field
      {0},                      // an empty first field
      {15, 16},                 // marks either side of the first load's end
      {3, 7, 31, 32},           // the front's last byte and the one after it
      {1, 2, 3, 4, 5, 6, 7, 8}, // empty fields one after another
      {10, 14, 17, 40},         // the benchmark's shape, a field past the front
      {33, 50},                 // no mark in the front
  };
  for (const std::vector<int> &places : mark_places)
    for (int length = 0; length <= 70; ++length) {
      std::string record(static_cast<size_t>(length), '5');
      for (int i = 0; i < length; ++i)
        record[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
      for (int at : places)
        if (at < length) record[static_cast<size_t>(at)] = static_cast<char>(AM);
      const STR rec{length, length > 0 ? reinterpret_cast<unsigned char *>(record.data()) : nullptr};
      for (int n = 0; n <= 8; ++n) {
        const STR want = record_field(rec, n);
        const STR got = front_field(rec, n);
        EXPECT_EQ(text_of(got), text_of(want)) << "length " << length << " field " << n;
        EXPECT_EQ(got.length, want.length) << "length " << length << " field " << n;
        EXPECT_EQ(got.data == nullptr, want.data == nullptr) << "length " << length << " field " << n;
      }
    }
}

} // namespace
