// The V road: a verb record's fields say what runs and how the sentence is
// prepared for it. Field 2 names what runs, field 3 the dispatch (B BASIC
// program, D and S operating-system commands through the command
// interpreter or shell, E and U external programs, I internal verb, P an
// operating-system program run directly, Q a statement), field 4 option
// letters, field 5 the options text, field 6 the flavour, fields 7 and 8
// the option-letter translation. The end-of-verb processing stores the
// return code in @SYSTEM.RETURN.CODE.
#include "command_internal.h"
#include "verb_handlers.h"

#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/history.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/kqterm.h"
#include "velmora/print_context.h"
#include "velmora/session_verbs.h"
#include "velmora/query_driver.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/ppseg.h"
#include "velmora/terminal_input.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
int getkey(const char *word);
void ttykq(void);
void ttyunix(void);
}

namespace velmora::command {
namespace {

// Keyword numbers of the flavour words and the flavours they select.
struct FlavourKeyword {
  int keyword;
  int flavour;
  const char *name;
};
constexpr FlavourKeyword kFlavours[] = {
    {205, 8, "REALITY"}, {206, 4, "INFORMATION"}, {211, 2, "PICK"}, {242, 16, "IN2"}, {600, 64, "RX/Open"},
};
constexpr struct {
  int flavour;
  const char *name;
} kFlavourNames[] = {{1, "IDEAL"},   {2, "PICK"}, {4, "INFORMATION"},
                     {8, "REALITY"}, {16, "IN2"}, {64, "RX/Open"}};

// Run-mode bits handed to the operating-system runners.
constexpr int kRunI = 0x1, kRunAlways = 0x2, kRunC = 0x4, kRunN = 0x8, kRunE = 0x10, kRunQ = 0x20,
              kRunT = 0x40;

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The option letters of field 4, case-insensitive.
class Letters {
public:
  explicit Letters(const std::string &f4) {
    for (char c : f4) {
      const int u = std::toupper(static_cast<unsigned char>(c));
      if (u >= 'A' && u <= 'Z') set_.set(static_cast<size_t>(u - 'A'));
    }
  }
  bool has(char letter) const { return set_.test(static_cast<size_t>(letter - 'A')); }
  int run_mode() const {
    int m = kRunAlways;
    if (has('I')) m |= kRunI;
    if (has('C')) m |= kRunC;
    if (has('N')) m |= kRunN;
    return m;
  }

private:
  std::bitset<26> set_;
};

void set_flavor_env(int flavour) {
  export_flavor(flavour);
}

std::string home_path() {
  const char *h = getkqhome(1);
  std::string p = h ? h : "";
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p;
}

// Switches the terminal to operating-system mode for the guard's lifetime:
// a program started from the session (a shell, an editor) reads and echoes
// its lines as the operating system does, and the engine's modes come back
// however the command ends.
class OsTerminalMode {
public:
  explicit OsTerminalMode(bool on) : on_(on) {
    if (!on_) return;
    Pflush_terminal();
    ttyunix();
  }
  ~OsTerminalMode() {
    if (on_) ttykq();
  }
  OsTerminalMode(const OsTerminalMode &) = delete;
  OsTerminalMode &operator=(const OsTerminalMode &) = delete;

private:
  static void Pflush_terminal();
  bool on_;
};

} // namespace
} // namespace velmora::command

#include "velmora/print.h"

extern "C" {
KQ_EXPORT int Capture_map = 0;
}

namespace velmora::command {
namespace {

void OsTerminalMode::Pflush_terminal() {
  Pflush(0);
}

// Option M: the verb's output is the operating system's, in its character
// map: the terminal channel maps what it prints again, and an EXECUTE that
// captures the output converts it from that map.
void capture_in_os_map() {
  Capture_map = 1;
  if (Pchan *d = Pctrl[0].pchan) d->flags &= ~PF_UNMAPPED;
}

// Chooses the flavour the verb runs under from field 6.
void choose_flavour(const std::string &f6) {
  if (f6.empty()) {
    Flavor = VFlavor;
    return;
  }
  const int key = getkey(f6.c_str());
  for (const FlavourKeyword &f : kFlavours)
    if (f.keyword == key) {
      Flavor = f.flavour;
      return;
    }
  Flavor = VFlavor;
  for (const auto &n : kFlavourNames)
    if (n.flavour == VFlavor) warning(KQMSG_FLAVOUR_UNKNOWN, n.name);
}

// A statement completed by continuation lines at the command level takes
// the place of the line stored on the command stack, so that recalling it
// gives the whole statement.
void remember_statement(const SentenceCall &call, const std::string &stmt) {
  if (call.top)
    history_pop(static_cast<int32_t>(stmt.size()), reinterpret_cast<const unsigned char *>(stmt.data()));
}

// Reads the continuation lines of a statement that does not end in ";"
// (prompt "SQL+"): a final "_" becomes a blank, a line of blanks or one
// ending in ";" is the last, one ending in "?" (which is removed) is the
// last and cancels the statement, as does the end of the input. False when
// the statement was cancelled.
bool continue_statement(SentenceCall &call) {
  std::string stmt = text_of(*call.sentence);
  auto trimmed_end = [](const std::string &t) {
    const size_t e = t.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : t.substr(0, e + 1);
  };
  for (;;) {
    const std::string t = trimmed_end(stmt);
    if (!t.empty() && t.back() == ';') {
      stmt = t;
      break;
    }
    std::optional<std::string> line = read_line("SQL+", kSentenceMax);
    if (!line) return false;
    std::string l = *line;
    if (!l.empty() && l.back() == '_') l.back() = ' ';
    if (trimmed_end(l).empty()) break;
    bool last = false;
    if (l.back() == '?') {
      l.pop_back();
      stmt += " " + l;
      set_sentence(call.sentence, stmt);
      remember_statement(call, stmt);
      return false;
    }
    if (trimmed_end(l).back() == ';') last = true;
    stmt += " " + l;
    if (last) break;
  }
  set_sentence(call.sentence, stmt);
  remember_statement(call, stmt);
  return true;
}

// The verb's work by its dispatch character; the return code.
int dispatch(SentenceCall &call, const std::string &rec, char d, const Letters &letters) {
  const std::string f2 = field_text(rec, 2);
  const bool raw = letters.has('R');
  switch (d) {
  case 'I':
    return run_internal_verb(call, f2, raw);
  case 'Q': {
    std::string sentence = text_of(*call.sentence);
    while (!sentence.empty() && sentence.back() == ' ')
      sentence.pop_back();
    set_sentence(call.sentence, sentence);
    ilprompt_expand(call.sentence, 0);
    if (call.word == "CALL") {
      warning(KQMSG_UNUSABLE_TYPE, call.word.c_str());
      return -1;
    }
    set_at_text(AT_SENTENCE, text_of(*call.sentence));
    std::string typed;
    if (letters.has('P')) {
      typed = text_of(*call.sentence);
      expand_option_letters(call.sentence, call.record);
    }
    return run_statement(call, f2, typed, letters.has('A'));
  }
  case 'D':
  case 'S':
  case 'P': {
    ilprompt_expand(call.sentence, 0);
    set_at_text(AT_SENTENCE, text_of(*call.sentence));
    const std::string name = letters.has('U') ? home_path() + f2 : f2;
    const STR s = *call.sentence;
    if (d == 'P') {
      OsTerminalMode os(true);
      return run_program_verb(name.c_str(), s.length, s.data, raw ? 1 : 0, letters.run_mode());
    }
    OsTerminalMode os(letters.has('T'));
    return run_shell_verb(s.length, s.data, name.c_str(), 0, d == 'D' ? 1 : 0, raw ? 1 : 0,
                          letters.run_mode());
  }
  case 'E':
  case 'U': {
    if (letters.has('Q') && !continue_statement(call)) return -1;
    ilprompt_expand(call.sentence, 0);
    set_at_text(AT_SENTENCE, text_of(*call.sentence));
    std::string program;
    if (d == 'E') {
      program = home_path() + "bin/" + f2;
    } else if (letters.has('E')) {
      const char *root = std::getenv("SystemRoot");
      program = std::string(root ? root : "") + "/system32/" + f2;
    } else {
      program = f2;
    }
    const std::string extra = d == 'U' ? field_text(rec, 7) : std::string();
    int mode = letters.run_mode();
    if (letters.has('T')) mode |= kRunT;
    if (letters.has('Q')) mode |= kRunQ;
    if (d == 'E') mode |= kRunE;
    const STR s = *call.sentence;
    int rc = 0;
    {
      OsTerminalMode os(letters.has('T'));
      rc = encfile_keyopts(s.length, s.data, program.c_str(), extra.empty() ? nullptr : extra.c_str(),
                           letters.has('V'), letters.has('S'), raw ? 1 : 0, mode);
    }
    // The program had the active list: it is used up.
    if (letters.has('S') && !letters.has('K')) SELclose(&Select[0]);
    return rc;
  }
  case 'B':
    return run_basic_verb(call, f2, field_text(rec, 9), letters.has('U') ? home_path() : std::string());
  default:
    warning(KQMSG_UNKNOWN_DISPATCH, field_text(rec, 3).c_str());
    set_at_number(AT_SYSTEM_RETURN_CODE, -1);
    return 1;
  }
}

// Option Z: a verb that reads VOC as it is now, not as the account's record
// cache last saw it; the cache is emptied before the verb and again after
// it, so that the sentences after it see what it changed.
void empty_voc_cache(const Letters &letters) {
  if (letters.has('Z') && VOC.fd_isopen && (VOC.fd_replflags & FDR_RECCACHE) != 0) DBclear_reccache(&VOC);
}

// Whether select list 0 outlives the verb: only a verb with K keeps it,
// and below the command level only while the error-layer selection is off.
bool keeps_list_zero(const Letters &letters) {
  return letters.has('K') || (config_word(KQC_LAYERSEL) == 0 && ALLlevel != 0);
}

// The end of every verb: select list 0 closed unless kept, the return code
// stored, the flavour variable reset, the sentence a synonym set aside put
// back, the record freed; then, with X and a positive return code, the next
// stacked line becomes the sentence that runs next.
void end_of_verb(SentenceCall &call, char d, const Letters &letters, bool stored_elsewhere) {
  if (!call.rerun) {
    if (!keeps_list_zero(letters)) SELclose(&Select[0]);
    if (!stored_elsewhere && !letters.has('N'))
      set_at_number(AT_SYSTEM_RETURN_CODE, d == 'E' ? -call.rc : call.rc);
  }
  set_flavor_env(-1);
  if (!call.rerun) restore_set_aside(call);
  if (call.record.data && call.record.length > 0) KQfree(call.record.data);
  call.record = STR{0, nullptr};
  empty_voc_cache(letters);
  const bool stacked = pp_int(PPS_DATA_PENDING) != 0 && Data_stack.buf && Data_stack.rd != Data_stack.wr;
  if (call.rerun || !letters.has('X') || call.rc <= 0 || !stacked) return;
  const layer *innermost = layer_head();
  if (innermost && innermost->type == LAYER_PARAGRAPH) return;
  const STR line = kq_input(0, 0, 0);
  set_sentence(call.sentence, text_of(line));
  call.rerun = true;
}

} // namespace

bool run_verb(SentenceCall &call) {
  std::string rec = text_of(call.record);
  bool stored_elsewhere = false; // the road set @SYSTEM.RETURN.CODE itself
  char d = '\0';
  Letters letters{""};
  const int caught = catch_fatal(LAYER_VERB, [&] {
    std::string f3 = field_text(rec, 3);
    if (f3.empty()) {
      warning(KQMSG_UNKNOWN_DISPATCH, f3.c_str());
      set_at_number(AT_SYSTEM_RETURN_CODE, -1);
      call.rc = 1;
      stored_elsewhere = true;
      return;
    }
    d = static_cast<char>(std::toupper(static_cast<unsigned char>(f3[0])));
    // DELETE FROM runs the SQL delete verb.
    if (d == 'B' && call.word == "DELETE") {
      SentenceWords words(*call.sentence);
      std::optional<std::string> second = words.next();
      std::string up = second.value_or("");
      for (char &c : up)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (up == "FROM") {
        int status = 0;
        const std::string id = "DELETE.SQL";
        STR alt = VOC.fd_isopen ? DBread(&VOC, view(id), &status) : STR{0, nullptr};
        if (!VOC.fd_isopen || status != 0) {
          if (alt.data && alt.length > 0) KQfree(alt.data);
          return;
        }
        KQfree(call.record.data);
        call.record = alt;
        rec = text_of(alt);
        f3 = field_text(rec, 3);
        d = f3.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(f3[0])));
      }
    }
    const std::string f5 = field_text(rec, 5);
    if (Verb_options.data && Verb_options.length > 0) KQfree(Verb_options.data);
    Verb_options = STR{0, nullptr};
    set_sentence(&Verb_options, f5);
    set_at_text(AT_OPTION, f5);
    choose_flavour(field_text(rec, 6));
    letters = Letters(field_text(rec, 4));
    if (letters.has('M')) capture_in_os_map();
    empty_voc_cache(letters);
    if (call.tx_at_entry && !letters.has('H') && d != 'B') fatal(KQMSG_NOT_IN_TRANSACTION, call.word.c_str());
    if (!client_verb_allowed(call.word, letters.has('G'), d)) return;
    if (letters.has('F')) set_flavor_env(Flavor);
    if (d == 'Q' && call.has_set_aside) {
      restore_set_aside(call); // statements see the sentence as typed
      restart_words(*call.sentence);
    }
    if (letters.has('P') && d != 'Q') {
      expand_option_letters(call.sentence, call.record);
      restart_words(*call.sentence);
    }
    if (Case_level == 2) case_sentence(call.sentence);
    call.rc = dispatch(call, rec, d, letters);
  });
  // A quit word refused inside the client's command ends only the verb
  // when the command runs at the first EXECUTE level.
  const bool absorbed = caught == KQMSG_ABANDON || (caught == KQMSG_CLIENT_QUIT_REFUSED && EXElevel == 1);
  if (caught != 0 && !absorbed) {
    if (call.record.data && call.record.length > 0) KQfree(call.record.data);
    call.record = STR{0, nullptr};
    call.pending = caught;
    restore_set_aside(call);
    return false;
  }
  if (absorbed) call.rc = 0;
  end_of_verb(call, d, letters, stored_elsewhere);
  return call.rerun;
}

std::optional<int> refuse_word_count(const verbent &v, std::span<const std::string_view> words,
                                     std::string_view verb_word) {
  const verb_arity &a = v.arity;
  size_t count = words.size();
  if (a.lead != nullptr && count > 0 && words[0] == a.lead) --count;
  if (count >= static_cast<size_t>(a.least) && (a.most == kNoMostWords || count <= static_cast<size_t>(a.most)))
    return std::nullopt;
  const verb_refusal &r = a.refusal;
  const std::string word(verb_word);
  const char *argument = r.argument == RefusalArgument::VerbWord ? word.c_str()
                         : r.argument == RefusalArgument::Text   ? r.text
                                                                 : nullptr;
  if (r.kind == RefusalKind::Warning) {
    if (argument != nullptr)
      warning(r.msgno, argument);
    else
      warning(r.msgno);
  } else if (argument != nullptr) {
    printmsg(r.msgno, argument);
  } else {
    printmsg(r.msgno);
  }
  return r.result;
}

int call_internal_verb(SentenceCall &call, const verbent &v, bool raw) {
  if (v.call_type == KQ_VERB_ARGV) {
    // The words the handler is given: the argument vector after element 0.
    std::vector<char *> argv(KQ_ARGV_SLOTS, nullptr);
    int argc = 0;
    if (!make_argv(call.sentence->length, call.sentence->data, argv.data(), &argc, raw ? 1 : 0)) return -1;
    const std::vector<std::string_view> words(argv.begin() + std::min(argc, 1), argv.begin() + argc);
    if (const std::optional<int> refused = refuse_word_count(v, words, argc > 0 ? argv[0] : "")) return *refused;
    return v.handler.argv(argc, argv.data());
  }
  if (v.call_type != KQ_VERB_NONE && v.call_type != KQ_VERB_HANDBACK) return -1;
  if (v.arity.least > 0 || v.arity.most != kNoMostWords) {
    // The words the handler reads from its own SentenceWords, counted
    // first on a copy of them.
    std::vector<std::string> texts;
    for (SentenceWords counted(*call.sentence); std::optional<std::string> w = counted.next();)
      texts.push_back(std::move(*w));
    const std::vector<std::string_view> words(texts.begin(), texts.end());
    const std::string text = text_of(*call.sentence);
    const size_t start = std::min(text.find_first_not_of(" \t"), text.size());
    const std::string_view verb_word = std::string_view(text).substr(start, text.find_first_of(" \t", start) - start);
    if (const std::optional<int> refused = refuse_word_count(v, words, verb_word)) return *refused;
  }
  SentenceWords words_in_turn(*call.sentence);
  if (v.call_type == KQ_VERB_NONE) return v.handler.none(words_in_turn);
  STR handback{0, nullptr};
  const int rc = v.handler.handback(words_in_turn, &handback);
  if (handback.data != nullptr) {
    if (call.sentence->data && call.sentence->length > 0) KQfree(call.sentence->data);
    *call.sentence = handback;
    call.rerun = true;
    call.from_program = true;
  }
  return rc;
}

int run_internal_verb(SentenceCall &call, const std::string &name, bool raw) {
  ilprompt_expand(call.sentence, 0);
  set_at_text(AT_SENTENCE, text_of(*call.sentence));
  restart_words(*call.sentence);
  const verbent *v = find_internal_verb(name);
  if (v == nullptr) {
    warning(KQMSG_NO_INTERNAL_VERB, name.c_str());
    return -1;
  }
  return call_internal_verb(call, *v, raw);
}

int run_statement(SentenceCall &call, const std::string &verb_name, const std::string &typed, bool aflag) {
  std::string sentence = text_of(*call.sentence);
  if (sentence.compare(0, 6, "SAMPLE") == 0) sentence = "SELECT " + sentence;
  return RunStatement(view(verb_name), view(sentence), view(typed), aflag ? 1 : 0, nullptr, RUN_FROM_COMMAND);
}

const verbent *find_internal_verb(std::string_view name) {
  for (int32_t i = 0; i < verb_count; ++i) {
    const verbent &v = verb_table[i];
    if (static_cast<size_t>(v.name_length) == name.size() &&
        std::memcmp(v.name, name.data(), name.size()) == 0)
      return &v;
  }
  return nullptr;
}

} // namespace velmora::command
