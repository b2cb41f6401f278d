// The PROC user exit U: the BASIC subroutine or GCI function "$name" runs
// on the PROC's buffers. The subroutine loader and runner belong to the
// BASIC run machine, which this build does not have yet: every user exit
// is reported as not found, and the run on the eight buffer values is
// still to be built.
#include "proc_internal.h"

namespace velmora::command::proc {

void run_user_exit(Run &r, const std::string &name) {
  (void)r;
  fail(KQMSG_NOT_FOUND, name.c_str());
}

} // namespace velmora::command::proc
