// Placeholders of the command processor's session services that start-up
// and the session exports call: the job-table check. All are weak so that the command processor's own
// definitions take their place.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) void jobcheck(void) {}
}

extern "C" {
// Releases every assigned device; no device can be assigned yet.
KQ_EXPORT __attribute__((weak)) void DEVrelease_all(void) {}
KQ_EXPORT __attribute__((weak)) char Prompt[64] = "?";
}

extern "C" {
// The report of ended background jobs: no job table yet, nothing to report.
KQ_EXPORT __attribute__((weak)) void catch_child_signal(int) {}
// The sockets of a network session's standard input and output: none.
KQ_EXPORT __attribute__((weak)) int socket_stdin = -1;
KQ_EXPORT __attribute__((weak)) int socket_stdout = -1;
}
