// A copy of one process-table entry as the session listings read it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace velmora {

struct SessionEntry {
  int uid = 0;
  int pid = 0;
  int pgrp = 0;
  uint32_t ttytype = 0;
  std::string login;
  time_t login_time = 0;
  int user_number = 0; // the process's signature
};

// The entries in use, copied under the process-table lock.
std::vector<SessionEntry> process_table_sessions();

// The listing lines of LISTU (group leaders) or STATME (this user's
// sessions), this process's own line marked with "*".
std::vector<std::string> session_lines(const std::vector<SessionEntry> &entries, bool statme, int my_pid,
                                       int my_uid);

} // namespace velmora
