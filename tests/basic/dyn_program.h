// Dynamic arrays written readably in the dynamic-array tests: ^ ] } ~ {
// stand for the field, value, subvalue and text marks and 0xF8, @ for the
// SQL null byte. Kept apart from the other helper headers' names in the
// same test program.
#pragma once

#include <string>

namespace velmora::test::dynarr {

inline std::string marks(std::string s) {
  for (char &c : s) {
    switch (c) {
    case '^': c = static_cast<char>(0xFE); break;
    case ']': c = static_cast<char>(0xFD); break;
    case '}': c = static_cast<char>(0xFC); break;
    case '~': c = static_cast<char>(0xFB); break;
    case '{': c = static_cast<char>(0xF8); break;
    case '@': c = static_cast<char>(0x80); break;
    default: break;
    }
  }
  return s;
}

} // namespace velmora::test::dynarr
