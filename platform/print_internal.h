// Internal state and helpers shared by the print-layer files.
#pragma once

#include <cstdio>
#include <string>

#include "velmora/kqconfig.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"

namespace velmora::print {

// Per-process state of the print layer.
struct State {
  bool set_up = false;         // Pinit has run
  Pfile files[PCHANNELS] = {}; // the channels' file blocks
  uint32_t crlf = 0;           // arena address of CR LF FF (printer line end, new page)
  std::string term_newpage;    // channel 0's new-page string (clear screen)
  FILE *copy_file = nullptr;   // the output copy file's stream
  std::string crt_map;         // the copy file's NLS map name
  FILE *mirror = nullptr;      // the session-mirroring stream
  FILE *echo = nullptr;        // Echo_file
  std::string computer_name;
  bool first_page_done = false;   // a page has been started in this process
  bool capture_truncated = false; // the capture buffer overflowed
  std::string prompt_text;        // message 1142, read once
  std::string quit_text;          // message 47100, read once
  bool engine_modes_saved = false;
  std::string highlight[4];
  bool highlight_on = false;
  unsigned char hold_banner[8] = {}; // banner of a temporary hold-file descriptor
};
State &st();

// The descriptor of a channel (null when none) and its file block.
inline Pchan *chan(int channel) {
  return Pctrl[channel].pchan;
}
// Gives a channel a fresh, closed file block.
Pfile *fresh_file(int channel);
// The default definition: in the main segment when it is mapped, else a
// process copy filled with the defaults.
unsigned char *default_definition();
// The main segment's tunable word (-1 when the segment is not mapped).
int tunable(kqconfig_word word, int absent);

// Copies len bytes into the arena and returns the address (0 when the
// arena refuses inside a server call).
uint32_t arena_copy(const void *src, size_t len, size_t extra = 0);
uint32_t arena_copy_str(const char *s);
void arena_free(uint32_t &addr);

// Body lines: length minus heading, footing, margins and, with pause and
// the prompt enabled, one line.
void compute_body(Pchan *d);
// Finds the channel of a unit for GETPU and SETPU: -1 terminal, 0 the
// PRINT statement's channel, 1-255 unit + 1; -1 for a unit above 255.
int unit_channel(int unit);

// Writes to channel 0's outputs under the terminal copy rule.
void crt_out(const unsigned char *text, size_t len);
// Writes a channel's line end (channel 0 under the copy rule, printer jobs
// through the job, other channels to their stream).
void write_lineend(int channel);
// Writes text on a channel (channel 0 under the copy rule, printer jobs
// through the job, other channels to their stream); under NLS through the
// channel's map unless raw.
void emit(int channel, const unsigned char *text, size_t len, bool raw);
// Writes bytes to the stream of a device or hold-file channel.
void stream_write(int channel, const unsigned char *text, size_t len);
// Opens a channel if needed; an open channel whose output was closed
// opens it again.
void ensure_open(int channel);
// Reports an output that cannot be used and ends the process.
[[noreturn]] void reopen_failure(const char *path, int error);
// Checks a channel's output; reports a failed one.
void check_output(int channel);
// True while output is diverted into the capture buffer.
bool diverted();
// Message text for the page-end prompt and the quit message.
std::string message_text(int msgno);
// Abandons the sentence with the given code (unwinds to the command level).
[[noreturn]] void abandon(int code);
// Ends the process after an unrecoverable output failure.
[[noreturn]] void end_process(int code);
// Date and time texts of the heading codes.
std::string conv_text(const char *code, bool date);

} // namespace velmora::print
