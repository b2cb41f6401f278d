// The LISTU and STATME verbs and the group-leader list: sessions from the
// process table, one line each with user id, pid, login name, terminal
// name, and the login date and time.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "process_table_view.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/message_numbers.h"

extern "C" int printmsg(int n, ...);

namespace velmora {

std::vector<std::string> session_lines(const std::vector<SessionEntry> &entries, bool statme, int my_pid,
                                       int my_uid) {
  std::vector<std::string> lines;
  for (const auto &e : entries) {
    if (statme ? e.uid != my_uid : e.pid != e.pgrp) continue;
    char line[160];
    int n =
        std::snprintf(line, sizeof line, "%c%10d   %6d  %-20.20s  %-15.15s  ", e.pid == my_pid ? '*' : ' ',
                      e.uid, e.pid, e.login.c_str(), nt_ttyname(e.ttytype, e.pgrp));
    std::tm tm{};
    localtime_r(&e.login_time, &tm);
    std::strftime(line + n, sizeof line - static_cast<size_t>(n), "%b %-d %H:%M", &tm);
    lines.emplace_back(line);
  }
  return lines;
}

namespace {

void list_sessions(bool statme) {
  std::printf("\n");
  printmsg(statme ? KQMSG_STATME_HEADING : KQMSG_LISTU_HEADING, nullptr);
  std::printf("\n");
  printmsg(KQMSG_SESSION_COLUMNS, nullptr);
  auto lines = session_lines(process_table_sessions(), statme, static_cast<int>(::getpid()), getuid());
  for (const auto &l : lines)
    std::printf("%s\n", l.c_str());
  std::printf("\n");
  if (!statme) {
    char count[16];
    std::snprintf(count, sizeof count, "%d", static_cast<int>(lines.size()));
    printmsg(KQMSG_SESSION_COUNT, count);
  }
  std::fflush(stdout);
}

} // namespace
} // namespace velmora

extern "C" {

void listu(void) {
  velmora::list_sessions(false);
}
void statme(void) {
  velmora::list_sessions(true);
}

} // extern "C"
