// In-line prompts: "<<...>>" pieces of a sentence replaced by a value
// before the sentence runs. A value comes from an answer remembered for the
// same prompt text, a word of @PARASENTENCE or @COMMAND, an element of a
// record, or the terminal; the answers are remembered in a session-wide
// list, newest first.
//
// A value that came from the remembered list or from the terminal is put in
// the text as it stands and is not searched for prompts again: an answer
// that spells its own prompt would otherwise be replaced by itself without
// end. Values from words and records are searched again from the start of
// the text, and a fixed limit of replacements per call ends any other
// repetition, leaving the rest of the text as it is.
#include "command_internal.h"

#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/errlayer.h"
#include "velmora/kqmsg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/strtext.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include <cctype>
#include <cstring>
#include <vector>

extern "C" {
// Each node owns its prompt text and its answer, and both are released with the node by free_node.
// New nodes go in at the head, and remember keeps one node per prompt text.
KQ_EXPORT ilprompt_answer *Ilprompt_head = nullptr;
}

namespace velmora::command {
namespace {

// Counted for one expand_prompts call; the calls it makes for nested prompts and for source
// sentences start their own count.
constexpr int kMaxSubstitutions = 1000;
constexpr int kAnswerMax = 1000;
constexpr int kFlavourRxOpen = 64;

// Copies the bytes and leaves ownership with the caller; a null pointer or a length of zero or
// less gives an empty string.
std::string to_string(STR s) {
  return s.length > 0 && s.data
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string();
}

// Borrows the bytes of s, so the result must not be freed and holds only while s lives unchanged.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A message text read once for the session, without its field mark.
std::string session_word(int msgno, std::string &cache, bool &loaded) {
  // A flag of its own marks the message as read, because an empty cache may also be the trimmed
  // result.
  if (!loaded) {
    STR m = readmsg(msgno);
    cache = to_string(m);
    if (m.data) KQfree(m.data);
    while (!cache.empty() &&
           (static_cast<unsigned char>(cache.back()) == AM || cache.back() == '\n' || cache.back() == ' '))
      cache.pop_back();
    while (!cache.empty() && cache.front() == ' ')
      cache.erase(0, 1);
    loaded = true;
  }
  return cache;
}

// An empty message gives an empty word, and prompt_value then skips the comparison, so that an
// empty answer does not count as abandoning.
std::string abandon_word() {
  static std::string cache;
  static bool loaded = false;
  return upper(session_word(KQMSG_ABANDON_WORD, cache, loaded));
}

// One blank is set on either side so that the word matches only when it stands alone: a message of
// "OR" gives " OR ". An empty message stays empty, and build_pattern then leaves the check as it
// is.
std::string pattern_separator() {
  static std::string cache;
  static bool loaded = false;
  std::string w = session_word(KQMSG_PATTERN_OR, cache, loaded);
  if (w.empty()) return w;
  if (w.front() != ' ') w.insert(0, 1, ' ');
  if (w.back() != ' ') w.push_back(' ');
  return w;
}

// The comparison is exact, case and blanks included. The node still belongs to the list, so its
// answer must be copied before remember replaces it.
ilprompt_answer *find_answer(const std::string &prompt) {
  for (ilprompt_answer *n = Ilprompt_head; n; n = n->next)
    if (to_string(n->prompt) == prompt) return n;
  return nullptr;
}

// The bytes come from KQmalloc and belong to the caller, which is what expand_prompts needs, since
// it may free and replace the text it is given.
STR copy_str(const std::string &s) {
  STR r{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size()))};
  if (!s.empty()) std::memcpy(r.data, s.data(), s.size());
  return r;
}

// A known prompt text gets its answer replaced in place, so the list holds no duplicates. An empty
// prompt text is not stored, so prompts without text never share an answer.
void remember(const std::string &prompt, const std::string &value, bool persistent) {
  if (prompt.empty()) return;
  if (ilprompt_answer *n = find_answer(prompt)) {
    KQfree(n->answer.data);
    n->answer = copy_str(value);
    return;
  }
  auto *n = static_cast<ilprompt_answer *>(KQcalloc(1, sizeof(ilprompt_answer)));
  n->prompt = copy_str(prompt);
  n->answer = copy_str(value);
  n->persistent = persistent ? 1 : 0;
  n->next = Ilprompt_head;
  Ilprompt_head = n;
}

// The node must be out of the list first, and its next pointer read before the call.
void free_node(ilprompt_answer *n) {
  KQfree(n->prompt.data);
  KQfree(n->answer.data);
  KQfree(n);
}

// The parts of one prompt: options, question text and check.
struct Prompt {
  std::string controls;
  bool always = false;
  bool persistent = false;
  char source = 0; // 'C', 'I' or 'S'
  int word = 0;
  bool has_file = false;
  std::string file_spec;
  bool repeat = false;
  // Used only between the answers of a repeated prompt; the R(...) form replaces it.
  std::string separator = " ";
  std::string text;
  std::string check;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The code arrives in upper case. An unknown code, or one whose callback is not set, adds nothing;
// "10,5" asks the cursor callback for 10 and 5.
std::string screen_control(const std::string &code, const PromptIO &io) {
  if (code == "CLR") return io.clear_screen ? io.clear_screen() : std::string();
  if (code == "BELL")
    return to_string(STR{ATvar[AT_SYS_BELL].type == VD_STRING ? ATvar[AT_SYS_BELL].w0.len : 0,
                         ATvar[AT_SYS_BELL].w1.data});
  if (code == "TOF") return "\f";
  const size_t comma = code.find(',');
  if (comma == std::string::npos || !io.cursor) return {};
  return io.cursor(std::atoi(code.substr(0, comma).c_str()), std::atoi(code.substr(comma + 1).c_str()));
}

// Options are taken from the left until a piece does not fit, and the text starts there.
// "A,F(ORDERS,12,3),Name,4N" sets always, the file spec "ORDERS,12,3", the text "Name" and the
// check "4N". An option given twice ends the options too: in "A,A,Name" the second A is the text
// and "Name" the check.
Prompt parse_prompt(const std::string &s, const PromptIO &io) {
  Prompt p;
  size_t pos = 0;
  // Reading past the end gives a zero byte, so the look-ahead tests below need no bounds checks.
  auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto skip_comma = [&] {
    if (at(pos) == ',') ++pos;
  };
  for (;;) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(at(pos))));
    if (c == '@' && at(pos + 1) == '(') {
      // The closing parenthesis must end the prompt or be followed by a comma; otherwise the whole
      // piece, "@(" included, is read as text.
      const size_t close = s.find(')', pos + 2);
      if (close == std::string::npos || !(close + 1 == s.size() || s[close + 1] == ',')) break;
      p.controls += screen_control(upper(s.substr(pos + 2, close - pos - 2)), io);
      pos = close + 1;
      skip_comma();
    } else if (c == 'A' && at(pos + 1) == ',' && !p.always) {
      p.always = true;
      pos += 2;
    } else if (c == 'P' && at(pos + 1) == ',' && !p.persistent) {
      p.persistent = true;
      pos += 2;
    } else if ((c == 'C' || c == 'I' || c == 'S') && p.source == 0 && is_digit(at(pos + 1))) {
      // The digit after the letter tells an option from text: "C2" names word 2, while "City"
      // falls through to the text.
      p.source = c;
      size_t e = pos + 1;
      while (is_digit(at(e)))
        ++e;
      p.word = std::atoi(s.substr(pos + 1, e - pos - 1).c_str());
      pos = e;
      skip_comma();
    } else if (c == 'F' && at(pos + 1) == '(' && p.source == 0 && !p.has_file) {
      const size_t close = s.find(')', pos + 2);
      if (close == std::string::npos) break;
      // A file is accepted only before a word source, so "F(...),I2" gives both, and prompt_value
      // then tries the word first.
      p.has_file = true;
      p.file_spec = s.substr(pos + 2, close - pos - 2);
      pos = close + 1;
      skip_comma();
    } else if (c == 'R' && !p.repeat && (at(pos + 1) == ',' || at(pos + 1) == '(')) {
      // "R," joins the answers with a blank and "R(;)," with a semicolon. Without the comma after
      // the parenthesis the piece is text.
      if (at(pos + 1) == ',') {
        p.repeat = true;
        pos += 2;
      } else {
        const size_t close = s.find(')', pos + 2);
        if (close == std::string::npos || at(close + 1) != ',') break;
        p.repeat = true;
        p.separator = s.substr(pos + 2, close - pos - 2);
        pos = close + 2;
      }
    } else {
      break;
    }
  }
  while (is_blank(at(pos)))
    ++pos;
  const char q = at(pos);
  // Quotes let the text hold commas: "Last, first",4N gives the text Last, first and the check 4N.
  // A quote without its partner is fatal.
  if (q == '"' || q == '\'' || q == '\\') {
    const size_t close = s.find(q, pos + 1);
    if (close == std::string::npos) fatal(KQMSG_UNCLOSED_QUOTE, static_cast<int>(q));
    p.text = s.substr(pos + 1, close - pos - 1);
    pos = close + 1;
  } else {
    // Unquoted text ends at the first comma; later commas belong to the check.
    const size_t comma = s.find(',', pos);
    p.text = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? s.size() : comma;
  }
  if (at(pos) == ',') ++pos;
  while (is_blank(at(pos)))
    ++pos;
  p.check = pos < s.size() ? s.substr(pos) : std::string();
  while (!p.check.empty() && is_blank(p.check.back()))
    p.check.pop_back();
  return p;
}

// Word n of a source (word 0 is the verb), blank-separated; a word that begins with a
// quote takes following words until one ends with the same quote, and the
// quotes are removed.
std::string source_word(const std::string &src, int n) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < src.size()) {
    while (i < src.size() && src[i] == ' ')
      ++i;
    if (i >= src.size()) break;
    size_t e = src.find(' ', i);
    std::string w = src.substr(i, e == std::string::npos ? std::string::npos : e - i);
    const char q = w[0];
    if (q == '"' || q == '\'' || q == '\\') {
      // Following pieces are added with their blanks, so word 1 of RUN "A B" C is A B and word 2
      // is C. The size test keeps a lone quote from closing itself. A quote that is never closed
      // takes the rest of the source.
      while ((w.size() < 2 || w.back() != q) && e != std::string::npos) {
        const size_t next = src.find(' ', e + 1);
        w += src.substr(e, next == std::string::npos ? std::string::npos : next - e);
        e = next;
      }
      w.erase(0, 1);
      if (!w.empty() && w.back() == q) w.pop_back();
    }
    words.push_back(w);
    i = e == std::string::npos ? src.size() : e;
  }
  // A word number past the end gives an empty string, which prompt_value accepts for C but passes
  // over for I.
  return n >= 0 && static_cast<size_t>(n) < words.size() ? words[static_cast<size_t>(n)] : std::string();
}

// The check text made into a pattern: the separator word outside quotes
// becomes a value mark.
std::string build_pattern(const std::string &check) {
  // With the separator " OR ", the check 4N OR 'A OR B' becomes 4N, a value mark and 'A OR B'. The
  // blanks around the separator go with it, and the quoted one stays.
  const std::string sep = pattern_separator();
  if (sep.empty()) return check;
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < check.size();) {
    const char c = check[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'' || c == '\\') {
      quote = c;
    } else if (check.compare(i, sep.size(), sep) == 0) {
      out.push_back(static_cast<char>(VM));
      i += sep.size();
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// True when the answer passes the check; warns and answers false otherwise.
bool passes_check(const std::string &answer, const std::string &check, std::string &pattern_cache) {
  // A check in parentheses is a conversion code, and the answer passes when its input conversion
  // gives a non-empty result.
  if (check.size() >= 2 && check.front() == '(' && check.back() == ')') {
    const std::string code = check.substr(1, check.size() - 2);
    int32_t status = 0;
    // The result lies in a scratch buffer of the conversion's own.
    const STR r = kq_iconv(view(answer), view(code), &status);
    const bool ok = r.length > 0;
    if (!ok) warning(KQMSG_CONVERSION_FAILS, code.c_str());
    return ok;
  }
  // The pattern is built once and kept by the caller across repeated questions, so one cache must
  // serve one check only.
  if (pattern_cache.empty()) pattern_cache = build_pattern(check);
  if (STRmatches(view(answer), view(pattern_cache))) return true;
  warning(KQMSG_PATTERN_FAILS, check.c_str());
  return false;
}

struct Found {
  std::string value;
  bool settled; // from the remembered list or the terminal: not searched again
};

// Tries the remembered answer, then the word source, then the file, and asks at the terminal only
// when none gave a value. Whatever the origin, the value is remembered under the prompt text.
Found prompt_value(const Prompt &p, const std::string &whole_text, const PromptIO &io) {
  std::optional<std::string> value;
  bool settled = false;
  if (!p.always) {
    if (ilprompt_answer *n = find_answer(p.text)) {
      value = to_string(n->answer);
      settled = true;
      if (p.persistent) n->persistent = 1;
    }
  }
  if (p.source) {
    std::string src = p.source == 'S' ? io.command() : io.parasentence();
    // Expanding a source equal to the text in hand would meet this same prompt again without end.
    // The comparison uses the text as it was before any replacement.
    if (src == whole_text) fatal(KQMSG_SOURCE_IS_TEXT);
    // The source may hold prompts of its own, so it is expanded before its words are counted. That
    // needs a heap copy, because expand_prompts frees the old bytes when it changes the text.
    STR copy = copy_str(src);
    expand_prompts(&copy, 0, io);
    src = to_string(copy);
    KQfree(copy.data);
    std::string w = source_word(src, p.word);
    if (p.source == 'C' || !w.empty()) {
      value = w;
      settled = false;
    }
  }
  if (p.has_file && !value && io.read_element) {
    std::vector<std::string> parts;
    size_t i = 0;
    for (;;) {
      const size_t c = p.file_spec.find(',', i);
      parts.push_back(p.file_spec.substr(i, c == std::string::npos ? std::string::npos : c - i));
      if (c == std::string::npos) break;
      i = c + 1;
    }
    // Missing parts become empty and read as 0: "ORDERS,12,3" asks for record 12, field 3, value
    // 0, subvalue 0. Parts after the fifth are dropped.
    parts.resize(5);
    value = io.read_element(parts[0], parts[1], std::atoi(parts[2].c_str()), std::atoi(parts[3].c_str()),
                            std::atoi(parts[4].c_str()));
  }
  // Sent even when the value is already known and no question follows.
  if (!p.controls.empty() && io.show) io.show(p.controls);
  if (!value) {
    settled = true;
    std::string pattern_cache;
    std::string result;
    bool any = false;
    for (;;) {
      // No answer means the end of the input. It counts as an empty answer but skips the check,
      // since a failed check would ask again without end.
      std::optional<std::string> ans = io.ask(p.text);
      const std::string a = ans.value_or("");
      if (!abandon_word().empty() && upper(a) == abandon_word()) {
        DATAclear();
        fatal_error(VFlavor == kFlavourRxOpen && ALLlevel == 0 ? KQMSG_ABORT_SENTENCE : KQMSG_ABANDON);
      }
      // In a repeated prompt an empty answer closes the list and is not checked; in a single
      // prompt it must pass the check like any other.
      if (ans && !p.check.empty() && !(p.repeat && a.empty()) && !passes_check(a, p.check, pattern_cache)) {
        if (!p.controls.empty() && io.show) io.show(p.controls);
        continue;
      }
      if (!p.repeat) {
        result = a;
        break;
      }
      if (a.empty()) break; // also the end of the input
      // The separator goes only between answers: 1, 2 and an empty line give "1 2" by default.
      if (any) result += p.separator;
      result += a;
      any = true;
    }
    value = result;
  }
  remember(p.text, *value, p.persistent);
  return Found{*value, settled};
}

// The end of the prompt that starts at p (just past its closing ">>"), or
// npos when it has none.
size_t prompt_end(const std::string &t, size_t p) {
  // Every further "<<" found before the current ">>" moves the end on by one ">>". In
  // "<<a<<b>>c>>" the first ">>" at 6 belongs to the inner prompt, so the next one at 9 is taken
  // and 11 is returned.
  size_t open = p;
  size_t close = t.find(">>", p + 2);
  for (;;) {
    if (close == std::string::npos) return close;
    const size_t next_open = t.find("<<", open + 2);
    if (next_open == std::string::npos || next_open >= close) return close + 2;
    open = next_open;
    close = t.find(">>", close + 2);
  }
}

} // namespace

// The text must own memory that KQfree can release, because a changed text is freed and replaced;
// without a replacement the caller's pointer stays valid. Mode 1 puts a field mark before and
// after each value.
void expand_prompts(STR *text, int mode, const PromptIO &io) {
  std::string t = to_string(*text);
  const std::string original = t;
  const bool insert = t.compare(0, 6, "INSERT") == 0;
  size_t from = 0;
  bool changed = false;
  for (int done = 0; done < kMaxSubstitutions; ++done) {
    size_t p = t.find("<<", from);
    if (p == std::string::npos) break;
    // In INSERT statements "<<<" before a value keeps one "<" in the text.
    if (insert && p + 3 < t.size() && t[p + 2] == '<' && t[p + 3] != '<') ++p;
    const size_t end = prompt_end(t, p);
    if (end == std::string::npos) break;
    // Nested prompts are resolved first, so that their values can form the options, text or check
    // of the outer one. Mode 0 keeps field marks out of those parts.
    STR inner = copy_str(t.substr(p + 2, end - 2 - (p + 2)));
    expand_prompts(&inner, 0, io);
    const std::string inside = to_string(inner);
    KQfree(inner.data);
    const Prompt prompt = parse_prompt(inside, io);
    Found f = prompt_value(prompt, original, io);
    if (mode == 1) f.value = std::string(1, static_cast<char>(AM)) + f.value + static_cast<char>(AM);
    t.replace(p, end - p, f.value);
    changed = true;
    // A settled value is stepped over, field marks included. After any other value the search
    // restarts at 0, which also finds a "<<" formed where the value meets the text before it.
    from = f.settled ? p + f.value.size() : 0;
  }
  if (!changed) return;
  STR r = copy_str(t);
  KQfree(text->data);
  *text = r;
}

PromptIO session_prompt_io() {
  PromptIO io;
  io.ask = [](const std::string &question) { return read_line(question + "=", kAnswerMax); };
  io.show = [](const std::string &controls) {
    Pputs(0, static_cast<int>(controls.size()), reinterpret_cast<const unsigned char *>(controls.data()));
    Pflush(0);
  };
  // Captured by value below, because the callbacks outlive this function. A variable that is not
  // of string type reads as empty.
  auto at_text = [](int index) {
    const vdesc &v = ATvar[index];
    return v.type == VD_STRING ? to_string(STR{v.w0.len, v.w1.data}) : std::string();
  };
  io.parasentence = [at_text] { return at_text(AT_PARASENTENCE); };
  io.command = [at_text] { return at_text(AT_COMMAND); };
  io.read_element = [](const std::string &file, const std::string &id, int field, int value,
                       int subvalue) -> std::optional<std::string> {
    int status = 0;
    fdesc fd{};
    if (DBopenfile(&fd, 0, "", static_cast<int>(file.size()), file.c_str()) != 0) return std::nullopt;
    STR rec = DBread(&fd, view(id), &status);
    // Closed before the status is tested, so a failed read does not leave the file open.
    DBclose(&fd);
    // A failed open or read gives no value, which sends prompt_value to the terminal; an empty
    // element is still a value and is used.
    if (status != 0) {
      if (rec.data && rec.length > 0) KQfree(rec.data);
      return std::nullopt;
    }
    STR el = dyn_extract(rec, field, value, subvalue);
    std::string out = to_string(el);
    if (el.data && el.length > 0) KQfree(el.data);
    return out;
  };
  io.clear_screen = [] { return Terminfo ? Terminfo->clear_screen : std::string(); };
  io.cursor = [](int, int) { return std::string(); };
  return io;
}

} // namespace velmora::command

extern "C" {

KQ_EXPORT void ilprompt_expand(STR *text, int mode) {
  velmora::command::expand_prompts(text, mode, velmora::command::session_prompt_io());
}

KQ_EXPORT int clearilprompt(void) {
  while (ilprompt_answer *n = Ilprompt_head) {
    // The head moves on before the node is freed, since the next pointer goes with it. Persistent
    // answers are dropped here too.
    Ilprompt_head = n->next;
    velmora::command::free_node(n);
  }
  return 0;
}

KQ_EXPORT int forget_ilprompts(void) {
  // Points at the pointer that leads to the current node, so the head is unlinked like any other
  // node. It advances only past a node that is kept; after a removal it already leads to the next
  // one.
  ilprompt_answer **link = &Ilprompt_head;
  while (ilprompt_answer *n = *link) {
    if (n->persistent) {
      link = &n->next;
      continue;
    }
    *link = n->next;
    velmora::command::free_node(n);
  }
  return 0;
}
}
