// The debugger front end's end and input texts (include/velmora/kqmsg.h):
// process-wide, set up with their initial escape sequences; the
// administration functions may replace them. The start and stop texts are
// the message formatter's highlight strings.
#include "velmora/kqmsg.h"

extern "C" {
KQ_EXPORT const char *raid_frontend_end = "\x1b[=3D";
KQ_EXPORT const char *raid_frontend_input = "\x1b[=4D";
}
