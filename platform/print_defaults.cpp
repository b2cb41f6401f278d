// The default print-unit definition: filled into the main segment when the
// segment is created, and used for every unit without a definition of its
// own. Its string words hold offsets into the string area that follows it
// (0: none), never addresses.
#include <cstring>

#include "print_defaults.h"
#include "velmora/print.h"

extern "C" KQ_EXPORT void Pdefault_def(unsigned char *definition) {
  Pchan d;
  std::memcpy(&d, definition, sizeof d);
  const uint32_t kept = d.flags & 0xF01E0000u; // bits 17-20 and 28-31
  std::memset(&d, 0, sizeof d);
  d.flags = kept | PF_PAGINATE | PF_PAGINATE_DEF | PF_PRINTER | PF_NOBANNER | PF_ENDFF | PF_UNMAPPED;
  d.width = 132;
  d.length = 66;
  d.top = 3;
  d.bottom = 3;
  d.mode = PMODE_PRINTER;
  d.spacing = -1.0;
  d.printer_handle = -1;
  std::memcpy(definition, &d, sizeof d);
}
