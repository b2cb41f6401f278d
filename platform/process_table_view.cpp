// The process table's walk for the session listings (LISTU, STATME): the
// entries in use, copied under the table's lock. A process that has not
// joined the table sees only itself, described from its own identity.
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "process_table.h"
#include "process_table_view.h"
#include "velmora/kqprocess.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/session.h"

namespace velmora {
unsigned char *process_table_own_entry();

std::vector<SessionEntry> process_table_sessions() {
  std::vector<SessionEntry> out;
  if (!process_table_own_entry()) {
    static const time_t started = std::time(nullptr);
    SessionEntry e;
    e.uid = getuid();
    e.pid = static_cast<int>(::getpid());
    e.pgrp = getpgrp();
    e.ttytype = get_ttytype();
    const char *login = getlogin();
    e.login = login ? login : "";
    e.login_time = started;
    e.user_number = signature;
    out.push_back(e);
    return out;
  }
  lock_process_table();
  for_each_process_entry([&](const unsigned char *p) {
    SessionEntry e;
    e.uid = static_cast<int>(pte_word(p, PTE_UID));
    e.pid = static_cast<int>(pte_word(p, PTE_PID));
    e.pgrp = static_cast<int>(pte_word(p, PTE_PGRP));
    e.ttytype = pte_word(p, PTE_TTYTYPE);
    e.login.assign(reinterpret_cast<const char *>(p + PTE_LOGIN),
                   strnlen(reinterpret_cast<const char *>(p + PTE_LOGIN), PTE_LOGIN_MAX));
    e.login_time = process_entry_start(p);
    e.user_number = static_cast<int>(pte_word(p, PTE_SIGNATURE));
    out.push_back(e);
  });
  release_process_table();
  return out;
}

} // namespace velmora
