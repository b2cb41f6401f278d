// The message printer of BASIC levels. The run-time message prefix (the
// program's name and the source line of the failing instruction) is not
// built yet: a message is printed by the nearest outer layer that is not a
// BASIC level, with that layer's printer for its kind.
#include <cstdarg>

#include "velmora/errlayer.h"
#include "velmora/kqmsg.h"
#include "velmora/ppseg.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) int runtime_msgout(int channel, int msgno, va_list *args) {
  const bool fatal_kind = (velmora::pp_word(PPS_MODE_WORD) & KQ_MSGF_FATAL) != 0;
  for (layer *l = layer_head(); l; l = l->next) {
    kq_msg_printer p = fatal_kind ? l->fatal_printer : l->warn_printer;
    if (p && p != runtime_msgout) return p(channel, msgno, args);
  }
  return Pmsgout(channel, msgno, args);
}

} // extern "C"
