/*
 * Session mirroring: a watcher of the same user asks, through two 16-bit
 * words of the mirrored session's per-process segment, that everything the
 * session prints is copied to it and that what it types is read as the
 * session's own input. The two pipes are FIFOs in the user's own folder
 * "tandem/<uid>" (mode 0700) under the engine's home, named
 * "KQ_TANDEM_1_PIPE_<pid>" (output to the watcher) and
 * "KQ_TANDEM_2_PIPE_<pid>" (input from it), each mode 0600.
 */
#ifndef VELMORA_MIRROR_H
#define VELMORA_MIRROR_H

#include "velmora/export.h"

/* The request words (16-bit) within the mirroring word of the segment. */
#define PPS_TANDEM_REQUEST 5792 /* request number, changed with each request */
#define PPS_TANDEM_STATE 5794   /* 0 off, 1-65534 requested, 65535 stop */
#define TANDEM_STOP 65535u

KQ_EXTERN_C_BEGIN
/* 1 when mirroring is on and both streams are open; callers then copy
 * their output to the mirror output stream. */
KQ_EXPORT int tandem_check(void);
KQ_EXTERN_C_END

#ifdef __cplusplus
#include <cstdio>
#include <string>

namespace velmora {
// The folder of the mirroring pipes of a user's sessions.
std::string tandem_folder(unsigned uid);
// The path of pipe 1 (output) or 2 (input) of the session with that pid.
std::string tandem_pipe_path(unsigned uid, int pid, int which);
// The mirror streams (null when mirroring is off).
FILE *tandem_output();
FILE *tandem_input();
// Hands the watcher's input pipe (a descriptor the caller keeps; -1 when
// mirroring ends) to the console reader, which then reads it beside
// standard input.
void console_mirror_input(int fd);
// The last pipe name tandem_check built (a command's output is copied to
// it as well).
const std::string &tandem_pipe_name();
// Writes a debugger front-end text (the highlight strings, the end and
// input texts) on the stream and, while mirrored, on the mirror's output.
void raid_front_end_write(FILE *stream, const char *text);
} // namespace velmora
#endif

#endif
