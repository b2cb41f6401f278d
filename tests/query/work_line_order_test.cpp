// The order of a sort/merge join's work lines: by value, then id, each in
// the plain order of unsigned bytes, whether the items are put in order by
// their leading bytes alone or compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../../query/exec/work_line_order.h"
#include "../../query/exec/work_memory.h"

namespace {

using velmora::query::leading_bytes;
using velmora::query::SortItem;
using Line = std::pair<std::string, std::string>; // (value, id)

// The lines in the order the sort gives them.
std::vector<Line> sorted(const std::vector<Line> &lines) {
  std::vector<SortItem> items(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    items[i] = SortItem{leading_bytes(lines[i].first), leading_bytes(lines[i].second), i};
  velmora::query::sort_in_byte_order(
      items, [&](size_t i) { return std::string_view(lines[i].first); },
      [&](size_t i) { return std::string_view(lines[i].second); });
  std::vector<Line> out;
  for (const SortItem &item : items)
    out.push_back(lines[item.line]);
  return out;
}

// The same lines ordered by comparing their texts.
std::vector<Line> compared(std::vector<Line> lines) {
  std::sort(lines.begin(), lines.end()); // std::string compares bytes as unsigned
  return lines;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s += static_cast<char>(c);
  return s;
}

TEST(WorkLineOrder, LinesFollowTheByteOrderOfValueThenId) {
  const std::string nul = bytes({0}), high = bytes({0xFF}), marks = bytes({0xFD, 0xFE});
  const std::vector<std::vector<Line>> cases = {
      // Short texts: ordered by their bytes alone.
      {{"B2", "A1"}, {"B10", "A2"}, {"B2", "A0"}, {"B1", "A3"}},
      // A text before the same text with more bytes, a zero byte among them.
      {{"AB", "x"}, {"AB" + nul, "x"}, {"A", "x"}, {"AB" + bytes({1}), "x"}, {"AB", nul}, {"AB", ""}},
      // Bytes above 0x7F order after the rest.
      {{high, "1"}, {"z", "1"}, {marks, "1"}, {bytes({0x80}), "1"}, {"z", high + "1"}, {"z", "z"}},
      // Eight-byte values and ids, the longest the leading bytes hold whole.
      {{"B0000002", "A0000009"}, {"B0000002", "A0000001"}, {"B0000001", "A0000005"}, {"B000000", "A0000005"}},
      // A value or id past eight bytes: compared where the bytes cannot tell.
      {{"B00000001", "A1"}, {"B0000000", "A1"}, {"B00000000", "A2"}, {"B00000000", "A10000000"},
       {"B00000000", "A1000000"}},
      // Lines repeated, and every line alike.
      {{"V", "1"}, {"V", "1"}, {"U", "2"}, {"V", "1"}},
      {{"same", "id"}, {"same", "id"}, {"same", "id"}},
      // One line, and none.
      {{"only", "1"}},
      {},
  };
  for (size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(sorted(cases[k]), compared(cases[k])) << "case " << k;
}

TEST(WorkLineOrder, ManyShortLinesOrderAsTheirTextsCompare) {
  std::mt19937 random(83);
  for (int round = 0; round < 20; ++round) {
    std::vector<Line> lines;
    const int n = 1 + static_cast<int>(random() % 3000);
    // Lengths up to 8, bytes from a narrow or the whole range; with a
    // 9-byte text in some rounds, which takes the compared order.
    const bool whole_range = round % 2 == 0;
    for (int i = 0; i < n; ++i) {
      Line line;
      for (std::string *s : {&line.first, &line.second}) {
        const size_t length = random() % 9;
        for (size_t b = 0; b < length; ++b)
          *s += static_cast<char>(whole_range ? random() % 256 : '0' + random() % 3);
      }
      lines.push_back(line);
    }
    if (round % 5 == 4) lines.push_back({"123456789", "1"});
    EXPECT_EQ(sorted(lines), compared(lines)) << "round " << round;
  }
}

TEST(WorkLineOrder, ALongListSortsInMemoryOfItsOwn) {
  // 24 bytes an item: the sort's second buffer is past a megabyte.
  std::mt19937 random(84);
  std::vector<Line> lines(100000);
  for (Line &line : lines) {
    line.first = "B" + std::to_string(random() % 1000);
    line.second = "A" + std::to_string(random() % 10000000);
  }
  EXPECT_EQ(sorted(lines), compared(lines));
}

TEST(WorkMemory, AnArrayKeepsItsElementsAsItGrowsFromTheHeapToPagesOfItsOwn) {
  using velmora::query::WorkArray;
  // Numbers pushed one at a time (the room doubling on the heap, then
  // moved to pages of its own and grown there), texts appended alongside.
  WorkArray<uint64_t> numbers;
  WorkArray<char> text;
  std::string expected;
  for (uint64_t i = 0; i < 600000; ++i) {
    numbers.push_back(i * 7);
    const std::string piece = std::to_string(i) + ",";
    text.append(piece.data(), piece.size());
    expected += piece;
  }
  ASSERT_EQ(numbers.size(), 600000u);
  for (uint64_t i = 0; i < numbers.size(); ++i)
    ASSERT_EQ(numbers[i], i * 7) << i;
  EXPECT_EQ(velmora::query::text_of(text), expected);
  // Another array takes the room over, empty, and the first is left with none.
  WorkArray<uint32_t> taken;
  const size_t room = numbers.capacity() * sizeof(uint64_t);
  taken.take_room(numbers);
  EXPECT_EQ(taken.size(), 0u);
  EXPECT_EQ(taken.capacity(), room / sizeof(uint32_t));
  EXPECT_EQ(numbers.capacity(), 0u);
  for (uint32_t i = 0; i < 1000; ++i)
    taken.push_back(i);
  taken.resize_for_overwrite(taken.capacity() + 1);
  for (uint32_t i = 0; i < 1000; ++i)
    ASSERT_EQ(taken[i], i);
  // A small array stays on the heap and grows there.
  WorkArray<uint64_t> few;
  few.reserve(3);
  for (uint64_t i = 0; i < 40; ++i)
    few.push_back(i);
  for (uint64_t i = 0; i < few.size(); ++i)
    ASSERT_EQ(few[i], i);
}

} // namespace
