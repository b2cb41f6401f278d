// NETiskqnetd: set by the network-file server before start-up; while it is
// set, standard input belongs to the server's protocol, not a terminal. The
// console reader asks it, so it lies here, below the network services.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT int NETiskqnetd = 0;
}
