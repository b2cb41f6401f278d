// The print layer's context (include/velmora/print_context.h), the state
// the layers above set and the print layer reads: the command processor's
// EXECUTE, PERFORM and overall levels (0 until EXECUTE and PERFORM raise
// them), the assigned devices, the channel of PRINTER ON and of the PRINT
// statement, the terminal description (an 80-column, 24-line terminal that
// wraps at the last column until `tinfo_init` reads the terminal's entry),
// the report writer's heading values, the queued input handed to the
// session at its start and the running program's quit refusal. Kept here,
// below the layers that set it, so that the print layer reads its own.
#include "velmora/print_context.h"

extern "C" {
KQ_EXPORT int EXElevel = 0;
KQ_EXPORT int PERlevel = 0;
KQ_EXPORT int ALLlevel = 0;
KQ_EXPORT DEVentry *DEVhead = nullptr;
KQ_EXPORT int Printer = 0;
}

namespace velmora {
namespace {
TermDesc g_console;
}
TermDesc *Terminfo = &g_console;
int print_statement_channel = 0;
std::string report_break_value;
std::string report_file_name;
std::string report_record_key;
bool report_page_restart = false;
std::string queued_input;
int quit_refusal = 0;
} // namespace velmora
