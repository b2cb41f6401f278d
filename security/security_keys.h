// What the key, certificate, binding and context-file routines share inside
// the security layer.
#ifndef VELMORA_SECURITY_SECURITY_KEYS_H
#define VELMORA_SECURITY_SECURITY_KEYS_H

#include <string>

namespace velmora::security {

// A counted text (length and bytes) as a string; empty for a length of 0
// or less.
inline std::string counted_text(int length, const char *text) {
  return length > 0 && text != nullptr ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// The process's random file ("" when none is set).
std::string rand_process_file();
// Makes ".rnd" in the home the process's random file when none is set:
// true when one is set afterwards.
bool ensure_rand_file();

} // namespace velmora::security

#endif
