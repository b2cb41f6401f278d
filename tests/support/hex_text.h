// Bytes written as upper-case hexadecimal, two digits a byte, so that a
// test compares and shows binary packets as text.
#pragma once

#include <string>

namespace velmora::test {

inline std::string hex_bytes(const std::string &bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

} // namespace velmora::test
