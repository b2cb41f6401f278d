// The internal verbs CLEARPROMPTS, LISTU and PASSWD (CASE is with the
// session verbs, QUIT with the session-control verbs).
#include "verb_handlers.h"

#include "velmora/errors.h"
#include "velmora/kqusers.h"
#include "velmora/print.h"
#include "velmora/session.h"

#include <strings.h>

namespace velmora::command {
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
