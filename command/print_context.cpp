// The command processor's levels, the account flavour and the terminal
// description, as the print layer reads them, until
// the command processor and the terminal capabilities are built: levels
// and flavour start at 0, and the terminal
// description is a fixed 80-column, 24-line terminal that wraps at the last
// column.
#include "velmora/print_context.h"

extern "C" {
KQ_EXPORT int EXElevel = 0;
KQ_EXPORT int PERlevel = 0;
KQ_EXPORT int ALLlevel = 0;
}

namespace velmora {
namespace {
TermDesc g_console;
}
TermDesc *Terminfo = &g_console;
} // namespace velmora

namespace velmora {
std::string queued_input;
} // namespace velmora
