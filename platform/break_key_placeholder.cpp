// Placeholder of the interactive break handling: the handler of the
// interrupt and quit keys and the loading of the account's key choices.
// Until they exist the break handler takes the automatic choice every word
// starts with (abort): it unwinds the running sentence like any fatal
// error, through fatal_error 50001 (50003 would end the session).
#include "velmora/errlayer.h"
#include "velmora/export.h"

extern "C" {
KQ_EXPORT void initcatch(void) {}
KQ_EXPORT void kq_catch(int sig) {
  (void)sig;
  fatal_error(50001);
}
}
