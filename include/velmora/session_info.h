/*
 * The session's own facts: the wait of SLEEP (sleep_spec, also the BASIC
 * SLEEP statement's) and the list of the system's sessions (who_list, for
 * the BASIC SYSTEM function): one field per session holding the user
 * number, the user name, the process id and "Terminal" or "Phantom",
 * separated by value marks.
 */
#ifndef VELMORA_SESSION_INFO_H
#define VELMORA_SESSION_INFO_H

#include "velmora/export.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* Sleeps 1 second for an empty spec, n seconds for an integer, or until the
 * next time of day given (a time conversion "MTS" text): 0; -1 after
 * warning 20036 for a spec that is neither. */
KQ_EXPORT int sleep_spec(STR spec);
/* A new KQmalloc'd text (the caller frees it): one field per session. */
KQ_EXPORT char *who_list(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace velmora::command {
struct WhoEntry {
  int user_number = 0;
  std::string user_name;
  int pid = 0;
  bool phantom = false;
};
// The fields of who_list for the sessions given, in order.
std::string format_who_list(const std::vector<WhoEntry> &sessions);
// The seconds sleep_spec waits for spec when the time of day is
// now_seconds after midnight; nothing for a bad spec.
std::optional<int> sleep_wait(const std::string &spec, int now_seconds);
// The time and date as TIME shows them: "HH:MM:SS DD MON YYYY".
std::string time_date_text(std::time_t t);
} // namespace velmora::command
#endif

#endif
