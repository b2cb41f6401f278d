// The prefixed start-up messages of the configuration tools (LCF, KQR,
// NCF), from "msg.text" in the home directory.
#pragma once

#include <cstdio>

namespace velmora::admin {

// Prints message n of the prefix on the stream with printf arguments; a
// message the catalogue lacks prints as "Message[<prefix>nnnn]".
void print_message(std::FILE *stream, const char *prefix, int n, ...);

} // namespace velmora::admin
