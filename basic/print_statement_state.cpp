// The quit refusal of a running program, until the run machine keeps its
// refusal word: no refusal.
#include "velmora/print_context.h"

namespace velmora {
int quit_refusal = 0;
} // namespace velmora
