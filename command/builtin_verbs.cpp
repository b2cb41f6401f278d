// The internal verbs this build runs: QUIT, CLEARPROMPTS, LISTU and PASSWD
// (CASE is with the session verbs).
#include "verb_handlers.h"

#include "velmora/errors.h"
#include "velmora/kqusers.h"
#include "velmora/print.h"
#include "velmora/session.h"

#include <strings.h>

namespace velmora::command {
// Ends the session.
int verb_quit(void) {
  Pflush(0);
  kq_cleanup_runtime_environment();
  fin(0);
}

int verb_clearprompts(void) {
  return clearilprompt();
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
