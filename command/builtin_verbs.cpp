// The internal verbs CLEARPROMPTS, LISTU and PASSWD (CASE is with the
// session verbs, QUIT with the session-control verbs).
#include "verb_handlers.h"

#include "velmora/errors.h"
#include "velmora/kqusers.h"
#include "velmora/print.h"
#include "velmora/session.h"

#include <strings.h>

namespace velmora::command {
int verb_clearprompts(SentenceWords &) {
  return clearilprompt();
}

int verb_listu(SentenceWords &) {
  listu();
  return 0;
}

// PASSWD [user]
int verb_passwd(SentenceWords &words) {
  const std::optional<std::string> user = words.next();
  change_password(user ? user->c_str() : nullptr);
  return 0;
}

} // namespace velmora::command
