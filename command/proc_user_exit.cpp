// The PROC user exit U: the BASIC subroutine or GCI function "$name" runs
// on the PROC's buffers. The subroutine loader and runner belong to the
// BASIC run machine; this build has none the PROC can call, so every user
// exit is reported as not found.
#include "proc_internal.h"

namespace velmora::command::proc {

__attribute__((weak)) void run_user_exit(Run &r, const std::string &name) {
  (void)r;
  fail(kMsgExitMissing, name.c_str());
}

} // namespace velmora::command::proc
