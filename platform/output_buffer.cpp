// Standard output in blocks. Without an interactive terminal standard
// output is written in blocks of kBlock bytes instead of unbuffered (with a
// terminal it stays as the C library sets it up, a line at a time, and the
// terminal print channel flushes every line). What it holds is written:
//  - before every read of input: a console read that takes bytes from
//    standard input (console_input.cpp) and the line and raw readers
//    (command/terminal_input.cpp), so a prompt shows before the wait;
//  - before a child process starts: every program started (os::spawn, the
//    external sort program in query/sort/sort_external.cpp) and the
//    operating-system command (`few`, os_command.cpp) with SH, the
//    operating-system verbs and PHANTOM;
//  - before anything goes to standard error (error_output below);
//  - before a wait: a sleep (kqsleep, runtime/sleep_delete.cpp), a record
//    or file lock wait (DBlock_retry, locking/lock/lock_requests.cpp), a
//    prompt (a read of input, above);
//  - at a page end (Pendpage, print_output.cpp);
//  - at the end of the process: fin, and the C library's exit, whether the
//    session ends normally or by a fatal error; a fault report
//    (fault_signals.cpp) goes through error_output.
#include "velmora/output_buffer.h"

#include <cstddef>

namespace velmora {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

} // namespace

void buffer_standard_output() {
  static char block[kBlock]; // lives until the process ends, as stdout does
  std::setvbuf(stdout, block, _IOFBF, sizeof block);
}

std::FILE *error_output() {
  std::fflush(stdout);
  return stderr;
}

} // namespace velmora
