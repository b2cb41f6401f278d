// The checks that hold while a command runs for an SQL client's statement:
// no menus, no session-ending words, only the verbs marked as safe for a
// client, and only a few keywords at the head of a paragraph line.
#include "command_internal.h"

#include "velmora/errlayer.h"
#include "velmora/kqmsg.h"
#include "velmora/ppseg.h"

#include <array>
#include <string_view>

namespace velmora::command {
namespace {

// The words that end a session or a menu.
constexpr std::array<std::string_view, 5> kQuitWords{"Q", "LO", "QUIT", "ABORT", "LOGOUT"};

// Keywords a paragraph line may begin with while a client's command runs.
constexpr std::array<int, 8> kClientLineKeywords{258, 286, 377, 378, 400, 403, 522, 573};

uint32_t process_flags() {
  return ppseg_base() != nullptr ? pp_word(PPS_PROCESS_FLAGS) : 0u;
}

} // namespace

bool client_statement() {
  return (process_flags() & kClientStatement) != 0;
}

bool client_mode() {
  return (process_flags() & (kClientStatement | kVerbStarted)) == kClientStatement;
}

void note_verb_started() {
  if (client_mode()) pp_set(PPS_PROCESS_FLAGS, pp_word(PPS_PROCESS_FLAGS) | kVerbStarted);
}

bool client_verb_allowed(const std::string &word, bool g_letter, char dispatch) {
  if (!client_statement()) return true;
  if (g_letter) {
    pp_set(PPS_PROCESS_FLAGS, pp_word(PPS_PROCESS_FLAGS) | kVerbStarted);
    return true;
  }
  if (dispatch == 'B') return true;
  const bool started = (process_flags() & kVerbStarted) != 0;
  for (std::string_view q : kQuitWords)
    if (word == q) {
      // Once a verb of the command has started, the quit word ends the
      // command quietly; as the command itself it is refused.
      if (started) fatal_error(KQMSG_CLIENT_QUIT_REFUSED);
      fatal(KQMSG_CLIENT_TYPE_REFUSED, word.c_str());
      fatal_error(KQMSG_CLIENT_TYPE_REFUSED); // a deferred fatal still ends the verb
    }
  if (word == "CALL" && started) warning(KQMSG_UNUSABLE_TYPE, word.c_str());
  else warning(KQMSG_CLIENT_VERB_REFUSED, word.c_str());
  return false;
}

void client_paragraph_line(const std::string &word, int keyword) {
  if (keyword == 0 || !client_mode()) return;
  for (int k : kClientLineKeywords)
    if (k == keyword) return;
  fatal(KQMSG_CLIENT_TYPE_REFUSED, word.c_str());
  fatal_error(KQMSG_CLIENT_TYPE_REFUSED);
}

} // namespace velmora::command
