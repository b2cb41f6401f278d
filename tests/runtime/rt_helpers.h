// Helpers for the run-time tests: dynamic arrays written with readable
// stand-ins for the marks ('^' field mark, ']' value mark, '|' subvalue mark,
// '~' segment mark, '@' the SQL null byte), held in writable buffers.
#pragma once

#include <string>
#include <vector>

#include "velmora/kqstr.h"

namespace rt_test {

inline std::string marks(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '^':
      out += '\xFE';
      break;
    case ']':
      out += '\xFD';
      break;
    case '|':
      out += '\xFC';
      break;
    case '~':
      out += '\xFF';
      break;
    case '@':
      out += '\x80';
      break;
    default:
      out += c;
    }
  }
  return out;
}

inline std::string readable(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
    case 0xFE:
      out += '^';
      break;
    case 0xFD:
      out += ']';
      break;
    case 0xFC:
      out += '|';
      break;
    case 0xFF:
      out += '~';
      break;
    case 0x80:
      out += '@';
      break;
    default:
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A writable heap copy of a text (from KQmalloc, so routines that consume
// their input may free it).
inline STR heap(const std::string &text) {
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size()))};
  if (!text.empty()) std::copy(text.begin(), text.end(), s.data);
  return s;
}
inline STR heapm(const std::string &text) {
  return heap(marks(text));
}

inline std::string text(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length) : std::string();
}
inline std::string textm(STR s) {
  return readable(text(s));
}

// A writable buffer that frees itself.
struct Owned {
  STR s;
  explicit Owned(const std::string &t, bool with_marks = true) : s(with_marks ? heapm(t) : heap(t)) {}
  ~Owned() { KQfree(s.data); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
};

// Takes ownership of a result and returns its readable text.
inline std::string take(STR s) {
  std::string t = textm(s);
  KQfree(s.data);
  return t;
}

} // namespace rt_test
