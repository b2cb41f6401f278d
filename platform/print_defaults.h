// The default print-unit definition of the main segment (filled when the
// segment is created).
#pragma once

extern "C" void Pdefault_def(unsigned char *definition);
