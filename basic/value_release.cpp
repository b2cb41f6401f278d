// Closing a sequential file held by a BASIC value, and the list of
// subroutine-reference values of a loaded program. Sequential files and
// program loading come with the BASIC layers; until then a program has no
// list of its own and closing has nothing to do.
#include "velmora/vdesc.h"

struct seqdesc;
struct progdesc;

extern "C" KQ_EXPORT void SEQclose(seqdesc *) {}

namespace velmora {
vdesc **progdesc_subref_head(progdesc *) {
  return nullptr;
}
} // namespace velmora
