// The debugger front end's end and input texts (include/velmora/kqmsg.h):
// process-wide, set up with their initial escape sequences; the
// administration functions may replace them. The start and stop texts are
// the message formatter's highlight strings. Every front-end text is also
// copied to a watcher mirroring the session.
#include <cstdio>

#include "velmora/kqmsg.h"
#include "velmora/mirror.h"
#include "velmora/ppseg.h"

extern "C" {
KQ_EXPORT const char *raid_frontend_end = "\x1b[=3D";
KQ_EXPORT const char *raid_frontend_input = "\x1b[=4D";
}

namespace velmora {

void raid_front_end_write(FILE *stream, const char *text) {
  std::fputs(text, stream);
  if (ppseg_base() == nullptr || pp_int(PPS_MIRRORING) == 0 || tandem_check() == 0) return;
  if (FILE *mirror = tandem_output()) {
    std::fputs(text, mirror);
    std::fflush(mirror);
  }
}

} // namespace velmora
