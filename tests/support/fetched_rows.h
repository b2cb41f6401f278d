// The rows of an executed cursor fetched as a client fetches them: SQFetch
// block by block (the header in host order, the row lengths as they
// travel, big-endian) until the server says no more follow.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/sq_calls.h"

namespace velmora::test {

// At most this many fetches a cursor, so that a server that never ends its
// rows fails the test instead of hanging it.
inline constexpr int kMaxFetchCalls = 1000;

// Every row of cursor on connection c, its field marks shown as "|".
inline std::vector<std::string> fetched_rows(int c, int16_t cursor) {
  std::vector<std::string> out;
  for (int calls = 0; calls < kMaxFetchCalls; ++calls) {
    SqBlock index{}, data{};
    int16_t rows = 0;
    int32_t level = 0, error = 0;
    EXPECT_EQ(SQFetch(c, cursor, 0, 0, &index, &data, &rows, &level, &error), 0);
    EXPECT_EQ(error, 0);
    if (error != 0 || index.data == nullptr) break;
    const auto *words = reinterpret_cast<int32_t *>(index.data);
    std::vector<int32_t> lengths(words + 4, words + 4 + rows);
    SQflipInts(rows, lengths.data());
    int32_t at = 0;
    for (int32_t n : lengths) {
      std::string r(reinterpret_cast<const char *>(data.data) + at, static_cast<std::size_t>(n));
      for (char &ch : r)
        if (ch == '\xFE') ch = '|';
      out.push_back(r);
      at += n;
    }
    if (words[2] == 0) break;
  }
  return out;
}

} // namespace velmora::test
