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

namespace velmora {
unsigned char *process_table_own_entry();

namespace {
time_t start_time_of(const unsigned char *e) {
  uint16_t f[8];
  std::memcpy(f, e + PTE_START, sizeof f);
  struct tm tmv {};
  tmv.tm_year = f[0] - 1900;
  tmv.tm_mon = f[1] - 1;
  tmv.tm_mday = f[3];
  tmv.tm_hour = f[4];
  tmv.tm_min = f[5];
  tmv.tm_sec = f[6];
  tmv.tm_isdst = -1;
  return mktime(&tmv);
}
} // namespace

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
    e.login_time = start_time_of(p);
    out.push_back(e);
  });
  release_process_table();
  return out;
}

} // namespace velmora
