// Output diversion (DIVERT.OUT): terminal output copied to a file.
//
// The diversion's path lives in the per-process segment (PPS_COPY_PATH, an
// arena string) with the active switch (PPS_COPY_ON) and the switch that
// keeps terminal output off the screen (PPS_COPY_ONLY), so that every
// process of the session's group copies to the same file; the open stream
// is per process and belongs to the print layer. These routines are the
// one way to read or change that state:
//   - divert_out_state() reads it (LOGTO rewrites a relative path through
//     divert_out_set_path);
//   - divert_out_write() copies bytes that reached the terminal some other
//     way (a command's captured output) to the diversion when it is active.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace velmora {

struct DivertOut {
  std::string path;       // the diversion file; empty when there is none
  bool active = false;    // terminal output is also written to the file
  bool suppress = false;  // terminal output is kept off the screen
  FILE *stream = nullptr; // this process's open stream, null when not open
};

// The current diversion of the session.
DivertOut divert_out_state();

// Starts a diversion to path: the file is opened for appending (emptied
// first with truncate) and created with mode 0666 less the umask. Returns
// 0, or the errno of the failed open (the state is then cleared).
int divert_out_open(const std::string &path, bool truncate, bool active, bool suppress);

// Ends the diversion: stream closed, path freed, both switches cleared.
void divert_out_close();

// Replaces the path of the current diversion (the stream is reopened on
// the new path at the next write); false when there is no diversion or the
// path cannot be stored.
bool divert_out_set_path(const std::string &path);

// Sets the active switch or the suppress switch of the current diversion.
void divert_out_set_active(bool active);
void divert_out_set_suppress(bool suppress);

// Writes bytes to the diversion when it is active (nothing otherwise).
void divert_out_write(const unsigned char *text, size_t length);

} // namespace velmora
