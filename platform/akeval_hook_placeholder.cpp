// The evaluator hook of I-descriptors and triggers, until the program
// loader installs it with the other hooks: null, so no trigger runs.
// Listed in docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT AKeval_fn AKeval = nullptr;
}
