// BASIC programs run from the command level: a verb of dispatch B (an
// object path or a catalogued name in the VOC record) and a globally
// catalogued program typed as the sentence's only word. Both load the
// program as a main program, run it at the current level and take over a
// sentence it hands back (CHAIN) for the sentence loop to run next.
#include "command_internal.h"
#include "list_verbs_internal.h"

#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/command.h"
#include "velmora/conv.h"
#include "velmora/errlayer.h"
#include "velmora/dirfile.h"
#include "velmora/filecreate.h"
#include "velmora/print.h"
#include "velmora/gci.h"
#include "velmora/print_context.h"
#include "velmora/return_messages.h"
#include "velmora/select.h"
#include "velmora/terminal_input.h"

#include <cstring>

namespace velmora {
int execute(progdesc *p, int totals, STR *sentence_slot, vdesc **args, int main_run);
namespace basic {
// The session's debug-on-error switch (RUN's option and a B verb's word).
extern int g_debug_on_error;
} // namespace basic
} // namespace velmora

namespace velmora::command {
namespace {

// Longest program name and object path the loader takes.
constexpr size_t kNameMax = 63;
constexpr size_t kPathSize = 128;

// Keyword codes of the run words a B verb's sentence may carry.
constexpr int kKeyNoPage = 30;
constexpr int kKeyPrinter = 33;
constexpr int kKeyNoWarn = 202;
constexpr int kKeyKeepCommon = 216;
constexpr int kKeyDebug = 226;
constexpr int kWarnmodeNoWarn = 0x2;

// Saves the debug-on-error switch and clears it for the program; the
// saved value comes back however the road ends.
class DebugSwitch {
public:
  DebugSwitch() : saved_(basic::g_debug_on_error) { basic::g_debug_on_error = 0; }
  ~DebugSwitch() { basic::g_debug_on_error = saved_; }
  DebugSwitch(const DebugSwitch &) = delete;
  DebugSwitch &operator=(const DebugSwitch &) = delete;

private:
  int saved_;
};

// Puts the flavour back when the program has ended.
class FlavourScope {
public:
  FlavourScope() : saved_(Flavor) {}
  ~FlavourScope() { Flavor = saved_; }
  FlavourScope(const FlavourScope &) = delete;
  FlavourScope &operator=(const FlavourScope &) = delete;

private:
  int saved_;
};

void paging_off() {
  if (Pchan *c = Pctrl[0].pchan) c->flags &= ~PF_PAUSE;
}

bool pages_off_for_programs(int flavour) {
  return flavour == FLAVOR_PICK || flavour == FLAVOR_REALITY || flavour == FLAVOR_IN2;
}

bool stops_at_other_word(int flavour) {
  return flavour == FLAVOR_IDEAL || flavour == FLAVOR_INFORMATION || flavour == FLAVOR_RXOPEN;
}

// Applies the run words after the verb word; true unless the sentence
// asked to keep named COMMON.
bool apply_run_words(const STR &sentence) {
  bool release = true;
  SentenceWords words(sentence);
  while (std::optional<std::string> w = words.next()) {
    switch (keyword_of(*w)) {
    case kKeyNoPage:
      paging_off();
      break;
    case kKeyPrinter:
      Printer = 1;
      break;
    case kKeyNoWarn:
      Warnmode |= kWarnmodeNoWarn;
      break;
    case kKeyKeepCommon:
      release = false;
      break;
    case kKeyDebug:
      basic::g_debug_on_error = 1;
      break;
    default:
      if (stops_at_other_word(Flavor)) return release;
      break;
    }
  }
  return release;
}

std::string cut_name(const std::string &name) {
  return name.substr(0, std::min(name.size(), kNameMax));
}

// Where the program of a catalogued name lies; nothing when the catalogue
// has no such name (the look-up has said so).
std::optional<ProgramTarget> catalogued(const std::string &name) {
  char buf[kNameMax + 1] = {};
  std::memcpy(buf, name.data(), std::min(name.size(), kNameMax));
  char path[kPathSize] = {}, directory[kPathSize] = {};
  ProgramTarget t;
  if (catdir_lookup(buf, path, directory, &t.offset, &t.kind, &t.image) != 0) return std::nullopt;
  t.path = path;
  t.directory = directory;
  t.name = buf;
  return t;
}

// Takes a sentence the program handed back as the caller's next sentence.
void take_handback(SentenceCall &call, const STR &handed) {
  if (handed.length <= 0) return;
  set_sentence(call.sentence,
               std::string(reinterpret_cast<const char *>(handed.data), static_cast<size_t>(handed.length)));
  call.rerun = true;
  call.from_program = true;
}

// Runs a program loaded as a subroutine for an SQL CALL with the
// statement's argument values, which it may change (the output arguments).
void call_sql_procedure(progdesc *p, const std::string &name) {
  if (static_cast<int>(p->header.nargs) != Sqlcall_argc) {
    const int declared = static_cast<int>(p->header.nargs);
    unloadprog(p);
    fatal(KQMSG_ARG_COUNT, name.c_str(), Sqlcall_argc, declared);
  }
  note_verb_started();
  STR handed{0, nullptr};
  velmora::execute(p, 0, &handed, Sqlcall_args, 0);
  unloadprog(p);
  // A procedure hands no sentence back to the statement that called it.
  if (handed.data != nullptr) KQfree(handed.data);
}

// An SQL CALL of a catalogued program.
void run_sql_procedure(const ProgramTarget &t) {
  progdesc *p = nullptr;
  int kind = 0;
  if (loadsub(static_cast<int>(t.name.size()), t.name.c_str(), nullptr, &p, &kind) != 0 || kind == PROGKIND_GCI)
    fatal(KQMSG_NOT_FOUND, t.name.c_str());
  call_sql_procedure(p, t.name);
}

// A text allocated with KQmalloc, freed however the scope ends.
struct OwnedChars {
  char *p;
  ~OwnedChars() { KQfree(p); }
};

// The first word of the sentence as it was typed (Lcommand keeps it before
// the word is upper-cased), cut to the longest program name.
std::string typed_first_word() {
  size_t n = 0;
  while (Lcommand[n] != '\0' && Lcommand[n] != ' ' && Lcommand[n] != '\t')
    ++n;
  return cut_name(std::string(Lcommand, n));
}

} // namespace

extern "C" {
KQ_EXPORT vdesc **Sqlcall_args = nullptr;
KQ_EXPORT int Sqlcall_argc = 0;
}

int run_program_target(SentenceCall &call, const ProgramTarget &t, bool account_flavour) {
  if (t.kind == PROGKIND_GCI) {
    // A GCI function is known by the sentence's first word.
    std::string name = cut_name(call.word);
    const int32_t fn = findgci(STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(name.data())});
    if (fn == 0) return -1;
    // No arguments; the result value the library finds is dropped.
    struct Dropped {
      vdesc v{};
      ~Dropped() { rel_var(&v); }
    } result;
    vdesc *args[] = {&result.v};
    callgci(fn, GCI_MODE_CALL, args, 0);
    return 0;
  }
  if (Sqlcall_args != nullptr) {
    run_sql_procedure(t);
    return 0;
  }
  progdesc *p = load_main_prog(t.path.c_str(), t.directory.c_str(), t.name.c_str(), t.offset, t.kind, t.image);
  if (p == nullptr) return -1;
  note_verb_started();
  FlavourScope flavour;
  if (account_flavour && Flavor == 0) Flavor = VFlavor;
  if (pages_off_for_programs(Flavor)) paging_off();
  STR handed{0, nullptr};
  velmora::execute(p, 0, &handed, nullptr, 1);
  take_handback(call, handed);
  return 0;
}

int run_basic_verb(SentenceCall &call, const std::string &f2, const std::string &f9, const std::string &home) {
  DebugSwitch debug;
  ilprompt_expand(call.sentence, 0);
  set_at_text(AT_SENTENCE, text_of(*call.sentence));
  if (apply_run_words(*call.sentence)) release_common();
  std::optional<ProgramTarget> target;
  if (!f2.empty() && (f2[0] == '*' || f2[0] == '-' || f2[0] == '!' || f2[0] == '$')) {
    target = catalogued(f2);
    if (!target) return -1;
  } else {
    ProgramTarget t;
    t.path = home + f2;
    if (!f9.empty()) {
      t.directory = f9;
    } else {
      const size_t slash = f2.find_last_of("/\\");
      t.directory = home + (slash == std::string::npos ? std::string() : f2.substr(0, slash));
    }
    t.name = cut_name(call.word);
    target = t;
  }
  return run_program_target(call, *target, false);
}

void run_client_program(SentenceCall &call) {
  DebugSwitch debug;
  set_at_text(AT_SENTENCE, text_of(*call.sentence));
  if (apply_run_words(*call.sentence)) release_common();
  const std::string name = typed_first_word();
  std::string bp = "BP";
  const OwnedChars dir{mkdoto(STR{static_cast<int32_t>(bp.size()), reinterpret_cast<unsigned char *>(bp.data())}, 1, 1)};
  if (dir.p == nullptr) fatal(KQMSG_TX_PREIMAGE_CHECK, bp.c_str());
  if (Sqlcall_args != nullptr) {
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(name.size()), name.c_str(), dir.p, &p, &kind) != 0 || kind == PROGKIND_GCI)
      fatal(KQMSG_CLIENT_PROGRAM_LOAD, call.word.c_str());
    call_sql_procedure(p, name);
    return;
  }
  const OwnedChars file{kq_to_unix(dir.p, name.c_str())};
  const std::string path = std::string(dir.p) + "/" + file.p;
  progdesc *p = load_main_prog(path.c_str(), dir.p, name.c_str(), 0, PROGKIND_FILE, nullptr);
  if (p == nullptr) {
    // A refusal already queued for the client (a program that is not a
    // main program) is the one the client sees.
    if (client_messages_queued() != 0) fatal_error(KQMSG_NOT_MAIN_SQL);
    fatal(KQMSG_CLIENT_PROGRAM_LOAD, call.word.c_str());
  }
  note_verb_started();
  FlavourScope flavour;
  if (pages_off_for_programs(Flavor)) paging_off();
  STR handed{0, nullptr};
  velmora::execute(p, 0, &handed, nullptr, 1);
  // The command ends with the program: a sentence it hands back is not run.
  if (handed.data != nullptr) KQfree(handed.data);
}

bool run_catalogued_word(SentenceCall &call) {
  std::optional<ProgramTarget> target;
  const int code = catch_fatal(LAYER_VERB, [&] {
    target = catalogued(cut_name(call.word));
    if (!target) {
      ilprompt_expand(call.sentence, 0);
      return;
    }
    set_at_text(AT_SENTENCE, text_of(*call.sentence));
    release_common();
    run_program_target(call, *target, true);
  });
  const bool rerun = code == 0 && call.rerun;
  if (code != 0 && code != KQMSG_ABANDON) {
    call.pending = code;
    return false;
  }
  // A program that ran to its end at the command level leaves no default
  // select list and no DATA behind.
  if (target && !rerun && ALLlevel == 0) {
    SELclose(&Select[0]);
    DATAclear();
  }
  return rerun;
}

} // namespace velmora::command
