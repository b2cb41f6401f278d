// Small text helpers shared by the string services and the string-function
// handlers: the bytes of one character in the session's NLS mode, a counted
// string seen as a string_view, and a new counted string from bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/nlstext.h"

namespace velmora::basic {

// Bytes of the character at p (never past end): one with NLS off, the
// internal form's character with it on.
inline int char_bytes(const unsigned char *p, const unsigned char *end) {
  return NLSon ? nls_char_len(p, end) : 1;
}

inline std::string_view view(STR s) {
  return s.length > 0 && s.data != nullptr
             ? std::string_view(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string_view();
}

// A new allocation holding the bytes (the caller frees it); an exhausted
// heap is fatal 85460 (an empty result when the error is deferred).
inline STR new_text(std::string_view bytes) {
  auto *b = static_cast<unsigned char *>(KQmalloc(bytes.size()));
  if (b == nullptr) {
    fatal(KQMSG_NO_MEMORY);
    return STR{0, nullptr}; // the error was deferred
  }
  if (!bytes.empty()) std::memcpy(b, bytes.data(), bytes.size());
  return STR{static_cast<int32_t>(bytes.size()), b};
}

// Replaces bytes [from, to) of s by ins, in s's own buffer (a KQmalloc
// block or the empty sentinel, which the routine takes over): the buffer
// grows by reallocation, the tail moves, and a buffer left much larger
// than the text is given back. ins must not lie in s's buffer. A text too
// long for a counted string is fatal 85460 (s comes back unchanged when
// the error is deferred).
STR splice_owned(STR s, int32_t from, int32_t to, std::string_view ins);

} // namespace velmora::basic
