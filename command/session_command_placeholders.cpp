// Stand-ins for the command processor's session services that start-up
// and the session exports read: the network session's sockets (see
// docs/placeholders.md). Both are weak so that the owners' own definitions
// take their place.
#include "velmora/export.h"

extern "C" {
// The sockets of a network session's standard input and output: none.
KQ_EXPORT __attribute__((weak)) int socket_stdin = -1;
KQ_EXPORT __attribute__((weak)) int socket_stdout = -1;
}
