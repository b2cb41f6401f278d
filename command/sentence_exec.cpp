// Running sentences: clexec prepares a sentence, finds its first word in
// the account's VOC and dispatches on the record's type (keyword synonyms,
// stored sentences, remote commands, menus, PROCs, verbs, paragraphs),
// then cleans up the session state after the command.
#include "command_internal.h"
#include "paragraph.h"
#include "verb_handlers.h"

#include "velmora/netconn.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/layer_hooks.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/session_verbs.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"
#include "velmora/tx.h"
#include "velmora/vdesc.h"

#include <algorithm>
#include <cctype>
#include <cstring>

extern "C" {
KQ_EXPORT int Case_level = 0;
KQ_EXPORT STR Verb_options = {0, nullptr};
}

namespace velmora {
void named_common_release_all();
// The named COMMON blocks made at or above the current EXECUTE level; unless
// forced, none while any program is loaded.
void named_common_release(bool force);
}

namespace velmora::command {
namespace {

constexpr size_t kLcommandChars = sizeof(Lcommand) - 1;
constexpr int kFlavourIdeal = 1, kFlavourInformation = 4, kFlavourRxOpen = 64;

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t';
}

bool keeps_common(int flavour) {
  return flavour == kFlavourIdeal || flavour == kFlavourInformation || flavour == kFlavourRxOpen;
}

// The words of the sentence the command processor itself reads (the verb
// dispatch's look at a sentence's second word, a program's run words); an
// internal verb gets a SentenceWords of its own.
SentenceWords g_words;

} // namespace

// Upper-cases the sentence's verb word (CASE OFF at the command level).
void case_sentence(STR *s) {
  STR verb{0, s->data};
  while (verb.length < s->length && !is_blank(s->data[verb.length]))
    ++verb.length;
  verb_upcase(&verb);
}

namespace {

// Reads the VOC record with this id; nothing when there is none.
std::optional<STR> read_voc(const std::string &id) {
  if (!VOC.fd_isopen || id.empty()) return std::nullopt;
  int status = 0;
  STR rec = DBread(
      &VOC,
      STR{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))},
      &status);
  if (status != 0) {
    if (rec.data && rec.length > 0) KQfree(rec.data);
    return std::nullopt;
  }
  return rec;
}

void free_record(SentenceCall &call) {
  if (call.record.data && call.record.length > 0) KQfree(call.record.data);
  call.record = STR{0, nullptr};
}

// The sentence text after its first word (from the character after it).
std::string after_first_word(const std::string &sentence, size_t word_length) {
  return word_length < sentence.size() ? sentence.substr(word_length) : std::string();
}

// Joins a field and its continuation fields: a field ending in "_" goes on
// in the next, the "_" becoming a blank.
std::string join_cont_lines(const std::string &record, int first) {
  std::string out;
  for (int f = first;; ++f) {
    std::string line = field_text(record, f);
    if (line.empty() || line.back() != '_') {
      out += line;
      return out;
    }
    line.back() = ' ';
    out += line;
  }
}

bool dispatch_record(SentenceCall &call);
bool dispatch_current(SentenceCall &call);
size_t first_word_length(const STR &s);

std::string at_string(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING ? text_of(STR{v.w0.len, v.w1.data}) : std::string();
}

// The remote-command road: the real VOC record lies in another file.
bool run_remote(SentenceCall &call) {
  ilprompt_expand(call.sentence, 0);
  const std::string rec = text_of(call.record);
  const std::string file = field_text(rec, 2), id = field_text(rec, 3);
  free_record(call);
  if (const std::string security = field_text(rec, 4); !security.empty()) {
    switch (run_remote_security(call, security, rec)) {
    case RemoteCheck::Refused:
      return false;
    case RemoteCheck::HandedBack:
      return true;
    case RemoteCheck::Allowed:
      break;
    }
  }
  fdesc fd{};
  int status = 1;
  STR real{0, nullptr};
  if (DBopenfile(&fd, 0, "", static_cast<int>(file.size()), file.c_str()) == 0) {
    real = DBread(&fd,
                  STR{static_cast<int32_t>(id.size()),
                      reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))},
                  &status);
    DBclose(&fd);
  }
  if (status != 0) {
    if (real.data && real.length > 0) KQfree(real.data);
    warning(KQMSG_REMOTE_MISSING, id.c_str(), file.c_str());
    return false;
  }
  // A remote record that leads back to one already followed would go round
  // for ever.
  const std::string followed = "\xFF" + file + "\xFE" + id; // a key no VOC id can have
  if (std::find(call.expanded.begin(), call.expanded.end(), followed) != call.expanded.end()) {
    if (real.data && real.length > 0) KQfree(real.data);
    warning(KQMSG_CHAIN_LOOPS, id.c_str());
    return false;
  }
  call.expanded.push_back(followed);
  call.record = real;
  call.redispatch = true;
  return false;
}

// The PROC road: the PROC interpreter runs the record with the sentence
// in @SENTENCE and @PARASENTENCE; a record it hands back is dispatched by
// its own type with the sentence the PROC left. A PROC that a program
// handed back while a PROC runs this level's sentence goes to that PROC.
bool run_proc(SentenceCall &call) {
  if (call.from_program && proc_context_at_level(ALLlevel)) {
    // A program running under a PROC handed this PROC back: the enclosing
    // PROC goes on as this one.
    for (STR *old : {&Proc_handback.record, &Proc_handback.sentence})
      if (old->data && old->length > 0) KQfree(old->data);
    Proc_handback.record = call.record;
    call.record = STR{0, nullptr};
    Proc_handback.sentence = STR{0, nullptr};
    set_sentence(&Proc_handback.sentence, text_of(*call.sentence));
    call.pending = KQMSG_PROC_HANDED_BACK;
    return false;
  }
  ilprompt_expand(call.sentence, 0);
  const std::string sentence = text_of(*call.sentence);
  set_at_text(AT_SENTENCE, sentence);
  const std::string parasentence = at_string(AT_PARASENTENCE);
  set_at_text(AT_PARASENTENCE, sentence);
  STR *handed = nullptr;
  const int code = catch_fatal(LAYER_PROC, [&] { proc_run(&call.record, call.sentence, &handed, 1, -1); });
  free_record(call);
  set_at_text(AT_PARASENTENCE, parasentence);
  if (code == KQMSG_PROC_HANDED_BACK) {
    call.pending = code;
    return false;
  }
  if (code != 0) fatal_error(code);
  if (handed == nullptr) return false;
  // The handed-back record becomes the current VOC record.
  call.record = *handed;
  *handed = STR{0, nullptr};
  call.word.assign(reinterpret_cast<const char *>(call.sentence->data), first_word_length(*call.sentence));
  call.redispatch = true;
  return false;
}

// Frees a counted string allocated by the engine however the scope ends.
struct OwnedText {
  STR s{0, nullptr};
  ~OwnedText() { KQfree(s.data); }
};

// One round of a menu: shows it, and runs the chosen action as a sentence
// of its own; after it, waits for a key so that the action's output can be
// read. The driver's result code comes back in action.
void menu_round(const std::string &menu, int &action) {
  OwnedText chosen;
  chosen.s = voc_menu(STR{static_cast<int32_t>(menu.size()),
                          reinterpret_cast<unsigned char *>(const_cast<char *>(menu.data()))},
                      &action);
  if (action != 0) return;
  forget_ilprompts();
  timeset();
  OwnedText sentence;
  set_sentence(&sentence.s, text_of(chosen.s));
  clexec(&sentence.s, 0);
  const int bottom = ::velmora::Terminfo ? std::max(::velmora::Terminfo->lines - 1, 0) : 23;
  const STR at = ::cursor(0, bottom);
  Pprint(0, at.length, at.data);
  printmsg(KQMSG_MENU_KEY);
  kq_input(' ', 1, INPUT_NO_ECHO | INPUT_RETURN_AT_MAX | INPUT_NO_LINE_END);
}

// The menu road: the record names the file and the id of the menu record.
// The menu is shown again after each action until the user exits (the call
// ends) or stops (every menu and paragraph is left back to the command
// level). A sentence abandoned inside an action returns to the menu.
bool run_menu(SentenceCall &call) {
  const std::string rec = text_of(call.record);
  free_record(call);
  ilprompt_expand(call.sentence, 0);
  const std::string file = field_text(rec, 2), id = field_text(rec, 3);
  fdesc fd{};
  int status = 1;
  OwnedText menu;
  if (!file.empty() && DBopenfile(&fd, 0, "", static_cast<int>(file.size()), file.c_str()) == 0) {
    menu.s = DBread(&fd,
                    STR{static_cast<int32_t>(id.size()),
                        reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))},
                    &status);
    DBclose(&fd);
  }
  if (status != 0) {
    warning(KQMSG_MENU_MISSING, id.c_str(), file.c_str());
    return false;
  }
  const std::string text = text_of(menu.s);
  for (;;) {
    int action = 0;
    const int code = catch_fatal(LAYER_MENU, [&] { menu_round(text, action); });
    if (code == KQMSG_ABANDON) continue;
    if (code != 0) {
      call.pending = code;
      return false;
    }
    if (action == kMenuStop) call.pending = KQMSG_ABORT_SENTENCE;
    if (action != 0) return false;
  }
}

// Notes a K or S record whose expansion runs next; false (after the
// warning) when the chain of expansions came back to it.
bool note_expansion(SentenceCall &call) {
  if (std::find(call.expanded.begin(), call.expanded.end(), call.word) != call.expanded.end()) {
    warning(KQMSG_CHAIN_LOOPS, call.word.c_str());
    set_at_number(AT_SYSTEM_RETURN_CODE, -1);
    return false;
  }
  call.expanded.push_back(call.word);
  call.just_expanded = true;
  return true;
}

// Dispatches the current VOC record by its type; true when the sentence
// loop runs again with a new sentence. A road that hands on a record to be
// dispatched in its place (a remote command, a PROC's transfer) sets
// call.redispatch instead of dispatching it itself, so that a PROC that
// transfers to itself goes round without the stack growing.
bool dispatch_record(SentenceCall &call) {
  const std::string rec = text_of(call.record);
  const std::string f1 = field_text(rec, 1);
  const char t1 = f1.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(f1[0])));
  const char t2 = f1.size() < 2 ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(f1[1])));
  const std::string sentence = text_of(*call.sentence);
  // Keyword synonyms, stored sentences, remote commands, PROCs and
  // paragraphs start the client's command.
  if (t1 == 'K' || t1 == 'S' || t1 == 'R' || (t1 == 'P' && (t2 == 'Q' || t2 == 'A'))) note_verb_started();
  switch (t1) {
  case 'K': {
    const std::string synonym = field_text(rec, 3);
    if (synonym.empty()) {
      if (call.word != "*") break;
      free_record(call);
      ilprompt_expand(call.sentence, 0); // a comment: nothing runs
      return false;
    }
    free_record(call);
    if (!note_expansion(call)) return false;
    ilprompt_expand(call.sentence, 0);
    const std::string expanded = text_of(*call.sentence);
    const std::string next = synonym + after_first_word(expanded, call.word.size());
    if (!call.has_set_aside) {
      call.set_aside = *call.sentence;
      call.has_set_aside = true;
      *call.sentence = STR{0, nullptr};
    }
    set_sentence(call.sentence, next);
    return true;
  }
  case 'S': {
    free_record(call);
    if (rec.size() <= f1.size() + 1) {
      set_sentence(call.sentence, ""); // no stored sentence: the call ends
      return true;
    }
    if (!note_expansion(call)) return false;
    ilprompt_expand(call.sentence, 0);
    const std::string expanded = text_of(*call.sentence);
    set_sentence(call.sentence, join_cont_lines(rec, 2) + after_first_word(expanded, call.word.size()));
    return true;
  }
  case 'R':
    return run_remote(call);
  case 'V':
    return run_verb(call);
  case 'M':
  case 'P':
    if (t1 == 'P' && t2 == 'Q') return run_proc(call);
    if (t1 == 'P' && t2 == 'A') {
      const int code = run_paragraph(call, call.mode);
      free_record(call);
      if (code != 0) call.pending = code;
      return false;
    }
    if (t1 == 'M') {
      if (client_mode()) {
        free_record(call);
        warning(KQMSG_CLIENT_VERB_REFUSED, call.word.c_str());
        return false;
      }
      return run_menu(call);
    }
    break;
  default:
    break;
  }
  free_record(call);
  (void)sentence;
  warning(client_mode() ? KQMSG_CLIENT_TYPE_REFUSED : KQMSG_UNUSABLE_TYPE, call.word.c_str());
  return false;
}

// Dispatches the current record, and each record a road hands on.
bool dispatch_current(SentenceCall &call) {
  for (;;) {
    call.redispatch = false;
    const bool rerun = dispatch_record(call);
    if (!call.redispatch) return rerun;
  }
}

// The first word of the sentence (blanks and tabs end it).
size_t first_word_length(const STR &s) {
  int32_t i = 0;
  while (i < s.length && !is_blank(s.data[i]))
    ++i;
  return static_cast<size_t>(i);
}

// Runs sentences until one ends without handing another on.
void sentence_loop(SentenceCall &call) {
  for (;;) {
    call.rerun = false;
    call.rc = -1;
    if (!call.just_expanded) call.expanded.clear();
    call.just_expanded = false;
    STR &s = *call.sentence;
    int32_t lead = 0;
    while (lead < s.length && is_blank(s.data[lead]))
      ++lead;
    if (lead > 0) {
      std::memmove(s.data, s.data + lead, static_cast<size_t>(s.length - lead));
      s.length -= lead;
    }
    if (Case_level == 2) case_sentence(&s);
    if (s.length <= 0) return;
    const size_t copied = std::min(static_cast<size_t>(s.length), kLcommandChars);
    std::memcpy(Lcommand, s.data, copied);
    Lcommand[copied] = '\0';
    size_t wlen = first_word_length(s);
    call.word.assign(reinterpret_cast<const char *>(s.data), wlen);
    restart_words(s);
    std::optional<STR> rec = read_voc(call.word);
    // "?" leads a help request even though the query language keeps it in
    // the VOC as a keyword.
    const bool help = wlen >= 1 && s.data[0] == '?';
    if (rec && help && rec->length > 0 && std::toupper(rec->data[0]) == 'K') {
      KQfree(rec->data);
      rec.reset();
    }
    if (!rec && wlen >= 2 && s.data[0] == '*' && wlen == static_cast<size_t>(s.length)) {
      // A lone "*" word VOC does not have names a globally catalogued
      // program.
      call.typed = false;
      if (!run_catalogued_word(call)) return;
      continue;
    }
    if (!rec && !help) {
      // Not found as typed: try the word upper-cased, then with "-" as ".",
      // changing the sentence itself.
      for (size_t i = 0; i < wlen; ++i)
        s.data[i] = static_cast<unsigned char>(std::toupper(s.data[i]));
      call.word.assign(reinterpret_cast<const char *>(s.data), wlen);
      rec = read_voc(call.word);
      if (!rec && call.word.find('-') != std::string::npos) {
        for (size_t i = 0; i < wlen; ++i)
          if (s.data[i] == '-') s.data[i] = '.';
        call.word.assign(reinterpret_cast<const char *>(s.data), wlen);
        rec = read_voc(call.word);
      }
    }
    if (!rec) {
      ilprompt_expand(call.sentence, 0);
      if (!call.word.empty() && call.word[0] == '*') {
        // a comment
      } else if (!call.word.empty() && call.word[0] == '?') {
        // A help request: the rest of the sentence is the topic.
        const std::string text = text_of(*call.sentence);
        const size_t mark = text.find('?');
        tcl_help(mark == std::string::npos ? "" : text.c_str() + mark + 1);
      } else if (client_mode()) {
        run_client_program(call);
      } else if (call.typed) {
        // Typed at the command level: tell the user what the word is and
        // offer the help program.
        unknown_word_help(call.word.c_str());
        set_at_number(AT_SYSTEM_RETURN_CODE, -1);
      } else {
        warning(KQMSG_UNKNOWN_WORD, call.word.c_str());
        set_at_number(AT_SYSTEM_RETURN_CODE, -1);
      }
      return;
    }
    call.record = *rec;
    call.typed = false; // what runs next was handed on, not typed
    if (!dispatch_current(call)) return;
  }
}

} // namespace

SentenceWords::SentenceWords(STR sentence) : text_(text_of(sentence)) {
  next(); // the verb's own word
}

std::optional<std::string> SentenceWords::next() {
  const std::string &t = text_;
  size_t p = pos_;
  while (p < t.size() && is_blank(static_cast<unsigned char>(t[p])))
    ++p;
  if (p >= t.size()) {
    pos_ = p;
    return std::nullopt;
  }
  size_t e = p;
  while (e < t.size() && !is_blank(static_cast<unsigned char>(t[e])))
    ++e;
  pos_ = e;
  return t.substr(p, e - p);
}

std::string SentenceWords::rest_of_sentence() {
  const std::string &t = text_;
  size_t p = pos_;
  if (p < t.size() && is_blank(static_cast<unsigned char>(t[p]))) ++p;
  pos_ = t.size();
  return p < t.size() ? t.substr(p) : std::string();
}

std::string SentenceWords::rest_of_words() {
  const std::string &t = text_;
  size_t p = pos_;
  while (p < t.size() && is_blank(static_cast<unsigned char>(t[p])))
    ++p;
  pos_ = t.size();
  return p < t.size() ? t.substr(p) : std::string();
}

std::optional<std::string> SentenceWords::next_token(bool *quoted) {
  const std::string &t = text_;
  size_t p = pos_;
  while (p < t.size() && is_blank(static_cast<unsigned char>(t[p])))
    ++p;
  if (quoted) *quoted = false;
  if (p >= t.size()) {
    pos_ = p;
    return std::nullopt;
  }
  const char q = t[p];
  if (q != '"' && q != '\'' && q != '\\') return next();
  // A quoted word runs to the next same quote (or the end of the sentence).
  if (quoted) *quoted = true;
  const size_t close = t.find(q, p + 1);
  const size_t end = close == std::string::npos ? t.size() : close;
  pos_ = close == std::string::npos ? t.size() : close + 1;
  return t.substr(p + 1, end - p - 1);
}

void restart_words(STR sentence) {
  g_words = SentenceWords(sentence);
}

std::optional<std::string> next_word() {
  return g_words.next();
}

std::string text_of(STR s) {
  return s.length > 0 && s.data
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string();
}

std::string field_text(const std::string &record, int field) {
  size_t start = 0;
  for (int f = 1; f < field; ++f) {
    const size_t fm = record.find(static_cast<char>(AM), start);
    if (fm == std::string::npos) return {};
    start = fm + 1;
  }
  const size_t end = record.find(static_cast<char>(AM), start);
  return record.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void set_sentence(STR *sentence, const std::string &text) {
  // An empty text holds the shared empty sentinel: nothing to free later.
  auto *data = static_cast<unsigned char *>(KQmalloc(text.size()));
  if (!text.empty()) std::memcpy(data, text.data(), text.size());
  if (sentence->data && sentence->length > 0) KQfree(sentence->data);
  sentence->data = data;
  sentence->length = static_cast<int32_t>(text.size());
}

void set_at_text(int index, const std::string &text) {
  rel_var(&ATvar[index]);
  str_store(STR{static_cast<int32_t>(text.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))},
            &ATvar[index], 0);
}

void set_at_number(int index, double value) {
  rel_var(&ATvar[index]);
  num_store(value, &ATvar[index]);
}

void restore_set_aside(SentenceCall &call) {
  if (!call.has_set_aside) return;
  if (call.sentence->data && call.sentence->length > 0) KQfree(call.sentence->data);
  *call.sentence = call.set_aside;
  call.set_aside = STR{0, nullptr};
  call.has_set_aside = false;
}

int not_supported_verb(const char *name) {
  warning(KQMSG_NOT_SUPPORTED, name);
  return -1;
}

namespace {

// Restores what a clexec call changed of the session when it ends, however
// it ends: the flavour, the warning mode, the CASE counter, and the
// read-update chain.
class CallScope {
public:
  CallScope() : flavor_(Flavor), warnmode_(Warnmode), keep_warnmode_((Warnmode & kWarnmodeKeep) != 0) {
    if (Case_level >= 1) ++Case_level;
    ++depth;
  }
  ~CallScope() {
    --depth;
    Flavor = flavor_;
    if (!keep_warnmode_ && (Warnmode & kWarnmodeKeep) == 0) Warnmode = warnmode_;
    if (Case_level > 1) --Case_level;
    release_ru_chain();
  }
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;

  // clexec calls in progress (1: the outermost).
  static inline int depth = 0;

private:
  static constexpr int kWarnmodeKeep = 0x4;
  int flavor_;
  int warnmode_;
  bool keep_warnmode_;
};

// The working sentence of modes 1 and 2, and a sentence set aside by a K
// synonym, put back however the call ends.
class SentenceScope {
public:
  explicit SentenceScope(SentenceCall &call) : call_(call) {}
  ~SentenceScope() {
    restore_set_aside(call_);
    if (working.data && working.length > 0) KQfree(working.data);
    if (call_.record.data && call_.record.length > 0) KQfree(call_.record.data);
  }
  SentenceScope(const SentenceScope &) = delete;
  SentenceScope &operator=(const SentenceScope &) = delete;
  STR working{0, nullptr};

private:
  SentenceCall &call_;
};

} // namespace

void run_clexec(SentenceCall &call, STR *sentence, int mode) {
  if (CallScope::depth >= kSentenceNestingMax) {
    // A paragraph, PROC or program that runs itself would nest until the
    // stack runs out: the sentence is refused and every level unwinds.
    fatal(KQMSG_NESTING_TOO_DEEP, kSentenceNestingMax);
    fatal_error(KQMSG_NESTING_TOO_DEEP);
  }
  CallScope scope;
  call.mode = mode;
  call.typed = mode == 0 && CallScope::depth == 1 && ALLlevel == 0;
  call.top = call.typed;
  SentenceScope held(call);
  if (mode == 1) {
    // A VOC record read by the caller, dispatched with an empty sentence.
    call.sentence = &held.working;
    set_sentence(&call.record, text_of(*sentence));
    if (dispatch_current(call)) sentence_loop(call);
  } else if (mode == 2) {
    call.sentence = &held.working;
    const int code = run_sentence_list(text_of(*sentence));
    if (code != 0) call.pending = code;
  } else {
    call.sentence = sentence;
    sentence_loop(call);
  }
  restore_set_aside(call);
  if (ALLlevel == 0) unload_command_level();
  // Remote-connection time-outs last to the end of an outermost sentence.
  if (ALLlevel == 0 && CallScope::depth == 1) Kqn_Clear_Level();
}

int transaction_level() {
  return TX_active != nullptr ? TX_active->level : 0;
}

} // namespace velmora::command

extern "C" {

KQ_EXPORT void clexec(STR *sentence, int mode) {
  velmora::command::SentenceCall call;
  call.tx_at_entry = TX_active != nullptr;
  const int tx_level = velmora::command::transaction_level();
  velmora::command::run_clexec(call, sentence, mode);
  // A sentence that leaves a transaction deeper than it found it is warned
  // of, and the transactions it left open are rolled back.
  if (velmora::command::transaction_level() > tx_level) {
    warning(KQMSG_TX_LEFT_OPEN);
    while (velmora::command::transaction_level() > tx_level)
      TXrollback(TX_active);
  }
  if (call.pending != 0) fatal_error(call.pending);
}

// Before RUN loads a program: the named COMMON blocks of the sentence's own
// EXECUTE level go (the flavours that keep named COMMON between commands
// keep them). Blocks of outer levels are never freed: inside a PERFORM
// (and at the top of a PERFORM level) nothing goes while the programs that
// performed the sentence are loaded.
KQ_EXPORT void release_common(void) {
  if (velmora::command::keeps_common(Flavor)) return;
  bool force = PERlevel == 0;
  if (EXElevel != 0 && PERlevel != 0) {
    force = true;
    for (const layer *l = layer_head(); l != nullptr; l = l->next)
      if (l->type == LAYER_PERFORM || l->type == LAYER_EXECUTE) {
        force = l->type == LAYER_EXECUTE;
        break;
      }
  }
  velmora::named_common_release(force);
}

// Releases the locks kept on read-update keys after their files closed,
// key by key (10087 with the file's name when one cannot be released),
// and forgets the entries.
KQ_EXPORT void release_ru_chain(void) {
  while (RUfile *f = RUflchn) {
    while (RUkey *k = f->rf_keys) {
      f->rf_keys = k->rk_next;
      if (DBclrlock(f->rf_path, k->rk_len, k->rk_key) != 0) warning(KQMSG_RU_LOCK_NOT_RELEASED, f->rf_path);
      KQfree(k->rk_key);
      KQfree(k);
    }
    RUflchn = f->rf_next;
    KQfree(f->rf_path);
    KQfree(f);
  }
}

KQ_EXPORT void unload_command_level(void) {
  velmora::hooks::run(velmora::hooks::Step::DebuggerEnd);
  if (velmora::command::keeps_common(Flavor)) velmora::named_common_release_all();
}
}
