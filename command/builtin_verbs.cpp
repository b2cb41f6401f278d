// The internal verbs this build runs: QUIT, CLEARPROMPTS, CASE, LISTU and
// PASSWD.
#include "verb_handlers.h"

#include "velmora/errors.h"
#include "velmora/kqusers.h"
#include "velmora/print.h"
#include "velmora/session.h"

#include <strings.h>

namespace velmora::command {
namespace {
constexpr int kMsgCaseUsage = 909901;
}

// Ends the session.
int verb_quit(void) {
  Pflush(0);
  kq_cleanup_runtime_environment();
  fin(0);
}

int verb_clearprompts(void) {
  return clearilprompt();
}

// CASE ON upper-cases every sentence typed at the command level from the
// next one on; CASE OFF stops it.
int verb_case(int argc, char **argv) {
  if (argc == 2 && strcasecmp(argv[1], "ON") == 0) {
    Case_level = 1;
    return 0;
  }
  if (argc == 2 && strcasecmp(argv[1], "OFF") == 0) {
    Case_level = 0;
    return 0;
  }
  warning(kMsgCaseUsage);
  return 1;
}

int verb_listu(void) {
  listu();
  return 0;
}

// PASSWD [user]
int verb_passwd(void) {
  const std::optional<std::string> user = next_word();
  change_password(user ? user->c_str() : nullptr);
  return 0;
}

} // namespace velmora::command
