// Argument records for the RPC tests.
#pragma once

#include <cstring>
#include <string>

#include "velmora/kqrpc.h"

namespace velmora::test {

// Builds zeroed argument records with type, length and value set to match each other. Text and
// bytes are borrowed, so they must outlive the record.
inline kqrpc_arg int_arg(int32_t v) {
  kqrpc_arg a{};
  a.type = KQRPC_INTEGER;
  a.length = 4;
  a.value.i = v;
  return a;
}
inline kqrpc_arg double_arg(double d) {
  kqrpc_arg a{};
  a.type = KQRPC_DOUBLE;
  a.length = 1;
  a.value.d = d;
  return a;
}
// Counted bytes over a text the caller keeps.
inline kqrpc_arg block_arg(const std::string &s) {
  // The size goes into both length and block.count, which keeps the two in step.
  kqrpc_arg a{};
  a.type = KQRPC_BLOCK;
  a.length = static_cast<int32_t>(s.size());
  a.value.block.count = a.length;
  a.value.block.data = reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()));
  return a;
}
// The length leaves out the NUL; a null pointer is not allowed, because strlen reads it.
inline kqrpc_arg string_arg(const char *s) {
  kqrpc_arg a{};
  a.type = KQRPC_STRING;
  a.length = static_cast<int32_t>(std::strlen(s));
  a.value.text = const_cast<char *>(s);
  return a;
}

} // namespace velmora::test
