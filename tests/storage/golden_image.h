// Expands a golden image description kept under tests/storage/golden: a
// "size n" line gives the image's length (zero bytes), each "offset width
// value" line puts a little-endian value of width bytes at offset, and
// empty lines and lines starting with '#' are skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

inline std::vector<unsigned char> golden_image(const std::string &folder, const std::string &name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/storage/golden/" + folder + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<unsigned char> image;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string first, value;
    words >> first;
    if (first == "size") {
      std::size_t n = 0;
      words >> n;
      image.assign(n, 0);
      continue;
    }
    std::size_t offset = std::stoul(first), width = 0;
    words >> width >> value;
    const std::uint64_t v = std::stoull(value, nullptr, 0);
    for (std::size_t i = 0; i < width; ++i)
      image.at(offset + i) = static_cast<unsigned char>(v >> (8 * i));
  }
  return image;
}

} // namespace velmora::test
