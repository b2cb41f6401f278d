// The PRINT statement's channel state and the quit refusal of a running
// program, until the BASIC statements are built: PRINTER OFF (channel 0)
// and no refusal.
#include "velmora/print_context.h"

extern "C" {
KQ_EXPORT int Printer = 0;
}

namespace velmora {
int print_statement_channel = 0;
int quit_refusal = 0;
} // namespace velmora
