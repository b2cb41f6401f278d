// Placeholder of the process table's walk for the session listings: until
// the process table exists, the only session it knows is this process's
// own, described from the process's identity.
#include <unistd.h>

#include <ctime>

#include "process_table_view.h"
#include "velmora/kqprocess.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"

namespace velmora {

std::vector<SessionEntry> process_table_sessions() {
  static const time_t started = std::time(nullptr);
  SessionEntry e;
  e.uid = getuid();
  e.pid = static_cast<int>(::getpid());
  e.pgrp = getpgrp();
  e.ttytype = get_ttytype();
  const char *login = getlogin();
  e.login = login ? login : "";
  e.login_time = started;
  return {e};
}

} // namespace velmora
