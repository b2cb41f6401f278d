// The command processor's levels and the terminal description, as the
// print layer reads them: the levels start at 0 (EXECUTE and PERFORM raise
// them), and the terminal description starts as an 80-column, 24-line
// terminal that wraps at the last column until `tinfo_init` reads the
// terminal's entry; queued input handed to the session at its start.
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
