// The session's environment for child programs (WHO, TERM, BELL, FLAVOR),
// the help offered for a word that is not a verb and for a "?" sentence
// (both through the home's help program), the verb-case fold, and
// the small verbs CASE, WARNINGS, CORE, GET.STACK and SAVE.STACK.
#include "command_internal.h"
#include "verb_handlers.h"

#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/history.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/service.h"
#include "velmora/session_verbs.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::command {
namespace {

// Bit of Warnmode that silences warnings (WARNINGS OFF).
constexpr int kWarnmodeSilent = 0x4;
// The flag of few that waits for the program with the terminal handed over.
constexpr int kFewOsCommand = 8;

// The help program of the engine home, "bin/help".
std::string help_program() {
  const char *home = getkqhome(1);
  std::string program = home ? home : "";
  if (!program.empty() && program.back() != '/') program.push_back('/');
  return program + "bin/help";
}

// Runs the help program on a topic and waits for it; the topic reaches it
// as one argument, read by no shell.
void run_help_program(const std::string &program, const std::string &topic) {
  std::string arg0 = "help";
  std::string arg1 = topic;
  char *argv[] = {arg0.data(), arg1.data(), nullptr};
  few(program.c_str(), argv, kFewOsCommand);
}

std::string at_string(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING && v.w0.len > 0
             ? std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len)
             : std::string();
}

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Field 1 of record id of the open file; nothing when it is not there.
std::optional<std::string> field1_of(fdesc *fd, const std::string &id) {
  int status = 0;
  STR r = DBread(
      fd,
      STR{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))},
      &status);
  // An empty record still comes in an allocated buffer.
  if (status != 0) {
    KQfree(r.data);
    return std::nullopt;
  }
  std::string f = field_text(text_of(r), 1);
  KQfree(r.data);
  return f;
}

struct FileGuard {
  fdesc fd{};
  bool open = false;
  ~FileGuard() {
    if (open) DBclose(&fd);
  }
};

} // namespace

// GET.STACK: its words come from the SentenceWords the dispatch hands it.
int verb_get_stack(SentenceWords &words) {
  // The dispatch has given GET.STACK its name word.
  const std::string name = words.next().value_or("");
  if (!velmora::command::history_load(name.c_str())) {
    warning(KQMSG_STACK_NOT_FOUND, name.c_str());
    return 0;
  }
  printmsg(KQMSG_STACK_LOADED, name.c_str());
  return 0;
}

int verb_save_stack(SentenceWords &words) {
  std::optional<std::string> name = words.next();
  if (!name) {
    printmsg(KQMSG_SAVE_STACK_NAME);
    const STR a = kq_input('?', 256, 0);
    if (a.length <= 0) return 0;
    name = std::string(reinterpret_cast<const char *>(a.data), static_cast<size_t>(a.length));
  }
  histsave(name->c_str());
  printmsg(KQMSG_STACK_SAVED, name->c_str());
  return 0;
}

// CASE [ON|OFF]: OFF folds the verb word of each sentence typed at the
// command level to upper case; ON matches verbs exactly as typed.
int verb_case(int argc, char **argv) {
  if (argc <= 1) {
    printmsg(KQMSG_CASE_STATE, Case_level == 0 ? "ON" : "OFF");
    return 1;
  }
  const std::string word = upper(std::string(argv[1]).substr(0, 4));
  const bool shape = word.size() >= 2 && word[0] == 'O' &&
                     (word[1] == 'N' || (word.size() >= 3 && word[1] == 'F' && word[2] == 'F'));
  if (!shape) {
    printmsg(KQMSG_CASE_WORD);
    return 0;
  }
  if (word == "OFF")
    Case_level = 1;
  else if (word == "ON")
    Case_level = 0;
  printmsg(KQMSG_CASE_STATE, word.c_str());
  return 0;
}

// WARNINGS [ON|OFF]: OFF records warnings without showing them.
int verb_warnings(int argc, char **argv) {
  if (argc <= 1) {
    printmsg(KQMSG_WARNINGS_STATE, (Warnmode & kWarnmodeSilent) ? "OFF" : "ON");
    return 0;
  }
  const std::string word = upper(argv[1]);
  if (word == "ON")
    Warnmode &= ~kWarnmodeSilent;
  else if (word == "OFF")
    Warnmode |= kWarnmodeSilent;
  printmsg(KQMSG_WARNINGS_STATE, word.c_str());
  return 0;
}

int verb_core(SentenceWords &) {
  printmsg(KQMSG_NO_CORE);
  return 0;
}

} // namespace velmora::command

using namespace velmora::command;

extern "C" {

KQ_EXPORT void export_session_env(void) {
  setenv("WHO", at_string(AT_WHO).c_str(), 1);
  setenv("TERM", at_string(AT_TERM_TYPE).c_str(), 1);
  setenv("BELL", at_string(AT_SYS_BELL).c_str(), 1);
}

KQ_EXPORT void export_flavor(int flavour) {
  setenv("FLAVOR", std::to_string(flavour).c_str(), 1);
}

KQ_EXPORT void verb_upcase(STR *word) {
  for (int32_t i = 0; i < word->length; ++i)
    word->data[i] = static_cast<unsigned char>(std::toupper(word->data[i]));
}

KQ_EXPORT void unknown_word_help(const char *word) {
  const std::string w = word ? word : "";
  // Without a help program there is no help to offer, and no answer is
  // read (it would take the user's next line).
  const std::string program = help_program();
  if (access(program.c_str(), X_OK) != 0) {
    warning(KQMSG_UNKNOWN_WORD, w.c_str());
    return;
  }
  std::optional<std::string> meaning;
  if (VOC.fd_isopen) meaning = field1_of(&VOC, w);
  if (meaning && meaning->size() > 2) {
    printmsg(KQMSG_VOC_MEANING, w.c_str(), meaning->c_str());
  } else {
    FileGuard newacc;
    newacc.open = DBopenfile(&newacc.fd, 0, "", 6, "NEWACC") == 0;
    if (!newacc.open) {
      warning(KQMSG_CANNOT_OPEN_FILE, "NEWACC");
    } else {
      const std::optional<std::string> there = field1_of(&newacc.fd, w);
      if (!there) {
        warning(KQMSG_NO_SUCH_WORD, w.c_str());
      } else {
        if (there->size() <= 2) warning(KQMSG_NO_SUCH_WORD, w.c_str());
        printmsg(KQMSG_NEWACC_MEANING, w.c_str(), there->c_str());
      }
    }
  }
  // Help is offered only where an answer can come: input from a pipe or a
  // file with nothing stacked as DATA would give up its next sentence.
  if (prompt_takes_no_line()) return;
  printmsg(KQMSG_OFFER_HELP);
  const STR a = kq_input(' ', 1, 0);
  if (a.length <= 0 || std::toupper(a.data[0]) != 'Y') return;
  run_help_program(program, w);
}

KQ_EXPORT void tcl_help(const char *topic) {
  std::string t = topic ? topic : "";
  const size_t b = t.find_first_not_of(" \t");
  t = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(" \t") - b + 1);
  run_help_program(help_program(), t);
}
}
