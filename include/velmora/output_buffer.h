// Standard output in blocks: a session without an interactive terminal
// writes its standard output through a block buffer, flushed wherever the
// order or visibility of what it holds depends on it (the flush points are
// listed in platform/output_buffer.cpp).
#pragma once

#include <cstdio>

namespace velmora {

// Gives standard output its block buffer (the print set-up, when the
// session has no interactive terminal).
void buffer_standard_output();

// Standard error, once what standard output holds has been written: every
// message to standard error goes through it, so that it comes after the
// output written before it.
std::FILE *error_output();

} // namespace velmora
