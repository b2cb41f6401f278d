// Placeholder of the print-unit layer: the default print-unit definition of
// the main segment. The print-unit layer replaces this with the full
// definition; until then the definition stays as the lay-out left it (zero).
#include "print_defaults.h"

extern "C" void Pdefault_def(unsigned char *definition) { (void)definition; }
