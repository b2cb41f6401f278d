// Placeholders of the session's numbered select lists: their set-up to the
// empty state and the process's list of open select lists, which process
// shutdown closes until it is empty. No select list exists yet.
#include "velmora/export.h"

struct sellist;

extern "C" {
KQ_EXPORT __attribute__((weak)) sellist *SELopenlist = nullptr;
KQ_EXPORT __attribute__((weak)) void SELinit(int n) {
  (void)n;
}
}
