// The sentence-stack editor (velmora/perf_edit.h): a line read with the
// line editor at the command prompt, whose ending function walks, lists or
// searches the command stack, jumps to a sentence by its number, runs HELP
// on the line, upper-cases it, redisplays it or cancels it; any other
// ending submits the line.
//
// The editor's settings and prompt record are the session's, kept here for
// the editor and for SYSTEM() and ASSIGN, which read and set them.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "velmora/command.h"
#include "velmora/history.h"
#include "velmora/key_bindings.h"
#include "velmora/kqmsg.h"
#include "velmora/kqterm.h"
#include "velmora/line_editor.h"
#include "velmora/mirror.h"
#include "velmora/perf_edit.h"
#include "velmora/ppseg.h"
#include "velmora/shown_line.h"
#include "velmora/term_settings.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

namespace velmora::command {
namespace {

constexpr int kLineMax = 4096;
// The listing shows at most this many lines.
constexpr int kListLines = 20;
// A sentence number is typed in one or two digits.
constexpr size_t kNumberDigits = 2;
// The line editor's mode: Home and End keys, echo only while echo is on,
// and bit 8; then a line end unless the caller's flags hold 4, an edit
// ending at a full line when they hold 2, insert mode when the edit-mode
// setting is 0.
constexpr int kBaseMode = 0x58;
constexpr int kCallerEndAtMax = 2, kCallerNoLineEnd = 4;
constexpr int kEndingFunctions[] = {PERF_HELP,   PERF_OLDER, PERF_NEWER,  PERF_LIST_OLDER, PERF_LIST_NEWER,
                                    PERF_SEARCH, PERF_GOTO,  PERF_CANCEL, PERF_REDISPLAY,  PERF_UPPER};

constexpr char kSearchPrompt[] = "Enter search string: ";
constexpr char kGotoPrompt[] = "Enter sentence number: ";
constexpr char kNullSearch[] = "Illegal NULL search string, SEARCH ignored";
constexpr char kNotFound[] = "Search string not found";
constexpr char kBadNumber[] = "Invalid sentence number, GOTO ignored";

struct Settings {
  int edit_mode = 0;
  int stack_switch = 0;
  // The prompt record SYSTEM(4002) reads: made once on first use, or set.
  std::string prompts;
  bool prompts_made = false;
  bool prompts_assigned = false;
  // The last non-empty search text of the session.
  std::string search;
};

Settings &settings() {
  static Settings s;
  return s;
}

// The prompts of the prompt characters as they are now.
std::string prompts_of_characters() {
  const char fm = static_cast<char>(AM);
  return {static_cast<char>(KQMprompt), fm, static_cast<char>(KQSprompt), static_cast<char>(KQMprompt),
          fm, static_cast<char>(KQCprompt)};
}

// The prompts the editor shows: the record once it was set, else the
// prompt characters in force (KQPROMPT changes them).
std::string shown_prompts() {
  return settings().prompts_assigned ? settings().prompts : prompts_of_characters();
}

std::string field_of(const std::string &rec, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = rec.find(static_cast<char>(AM), start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = rec.find(static_cast<char>(AM), start);
  return rec.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Writes to the terminal's echo stream and to a watcher mirroring the
// session.
void echo(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (ppseg_base() != nullptr && pp_int(PPS_MIRRORING) != 0 && tandem_check() != 0)
    if (FILE *m = tandem_output()) {
      std::fwrite(text.data(), 1, text.size(), m);
      std::fflush(m);
    }
}

void message(const char *text) {
  echo(std::string(text) + "\n");
}

std::string label(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "(%02d) ", n);
  return buf;
}

// The number of sentences: the depth less the run of empty slots from the
// oldest toward the newer ones, counted afresh on each use.
int sentence_count() {
  int n = history_depth();
  while (n > 0 && history_sentence(n).empty())
    --n;
  return n;
}

STR scratch_copy(const std::string &s) {
  unsigned char *p = scratch(static_cast<int32_t>(s.size()) + 1);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), p};
}

// Reads a line with the editor; the function that ended it in *code.
std::string edit_line(int mode, std::string text, int cursor, int maximum, const unsigned char *exits,
                      uint16_t *code) {
  STR l{0, nullptr};
  if (!text.empty()) {
    l = STR{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size()))};
    std::memcpy(l.data, text.data(), text.size());
  }
  int16_t cur = static_cast<int16_t>(cursor);
  *code = 0;
  line_edit(mode, -1, 0, 0, &l, &cur, maximum, exits, code);
  std::string out = l.data != nullptr && l.length > 0
                        ? std::string(reinterpret_cast<const char *>(l.data), static_cast<size_t>(l.length))
                        : std::string();
  KQfree(l.data);
  return out;
}

// Writes the prompt and reads a line after it with the editor; the prompt
// is part of the line the terminal shows while the line is edited.
std::string prompted_edit(const std::string &prompt, int mode, std::string text, int cursor, int maximum,
                          const unsigned char *exits, uint16_t *code) {
  echo(prompt);
  const ShownLine shown([&prompt] { echo(prompt); }, [&prompt] { return static_cast<int>(prompt.size()); });
  return edit_line(mode, std::move(text), cursor, maximum, exits, code);
}

// The line read as the terminal input reads it: the prompt's last
// character is the input's prompt, what comes before it is written first.
STR plain_input(const std::string &prompt, int maximum, int flags) {
  return velmora::input_after(prompt, maximum, flags, echo);
}

bool editor_usable() {
  const bool data_waiting = Data_stack.buf != nullptr && Data_stack.rd != Data_stack.wr;
  return settings().stack_switch != 0 && !data_waiting && kqnt_isatty(0) != 0;
}

class Editor {
public:
  Editor(int prompt_field, int maximum, int flags, int *continuation)
      : maximum_(maximum == 0 ? kLineMax : maximum), continuation_(continuation) {
    const std::string rec = shown_prompts();
    base_ = prompt_field == 0 ? std::string() : field_of(rec, prompt_field);
    shown_ = continuation_ != nullptr && *continuation_ != 0 ? field_of(rec, 3) : base_;
    mode_ = kBaseMode | ((flags & kCallerEndAtMax) ? LE_END_AT_MAX : 0) |
            ((flags & kCallerNoLineEnd) ? 0 : LE_LINE_END) |
            (sentence_edit_setting(PERF_EDIT_MODE_CODE) == 0 ? LE_START_INSERT : 0);
    for (int f : kEndingFunctions)
      exits_[static_cast<size_t>((f - 1) / 8)] |= static_cast<unsigned char>(1u << ((f - 1) % 8));
  }

  std::string run() {
    for (;;) {
      uint16_t code = 0;
      line_ = prompted_edit(shown_, mode_, line_, cursor_ > 0 ? cursor_ : static_cast<int>(line_.size()) + 1,
                            maximum_, exits_.data(), &code);
      cursor_ = 0;
      switch (code) {
      case PERF_HELP:
        help();
        break;
      case PERF_OLDER:
        leave_continuation();
        show(older(position_));
        break;
      case PERF_NEWER:
        leave_continuation();
        show(newer(position_));
        break;
      case PERF_LIST_OLDER:
      case PERF_LIST_NEWER:
        leave_continuation();
        list(code == PERF_LIST_OLDER);
        break;
      case PERF_SEARCH:
        leave_continuation();
        search();
        break;
      case PERF_GOTO:
        leave_continuation();
        go_to();
        break;
      case PERF_CANCEL:
        leave_continuation();
        show(0);
        break;
      case PERF_REDISPLAY:
        break;
      case PERF_UPPER:
        for (char &c : line_)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        break;
      default:
        return line_;
      }
    }
  }

private:
  void leave_continuation() {
    if (continuation_ != nullptr) *continuation_ = 0;
  }

  // The next older position: 0 goes to the newest, the oldest back to 0.
  static int older(int p) {
    const int n = sentence_count();
    return p >= n ? 0 : p + 1;
  }
  static int newer(int p) {
    return p == 0 ? sentence_count() : p - 1;
  }

  void show(int p) {
    position_ = p;
    shown_ = p == 0 ? base_ : label(p);
    line_ = p == 0 ? std::string() : history_sentence(p);
  }

  void help() {
    const std::string text = "HELP " + line_;
    STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size()))};
    std::memcpy(s.data, text.data(), text.size());
    clexec(&s, 0);
    if (s.data != nullptr && s.length > 0) KQfree(s.data);
  }

  void list(bool toward_older) {
    const int n = sentence_count();
    const int lines = n + 1 < kListLines ? n + 1 : kListLines;
    int p = position_;
    for (int k = 0; k < lines; ++k) {
      p = toward_older ? older(p) : newer(p);
      const std::string lab = label(p);
      fmtprint("%n%n\n", lab.c_str(), p == 0 ? "" : history_sentence(p).c_str());
    }
    Pflush(0);
    show(0);
  }

  // Reads an answer after its prompt; false when cancelled.
  bool ask(const char *prompt, std::string &answer) {
    std::array<unsigned char, 16> cancel{};
    cancel[(PERF_CANCEL - 1) / 8] |= static_cast<unsigned char>(1u << ((PERF_CANCEL - 1) % 8));
    uint16_t code = 0;
    answer = prompted_edit(prompt, mode_ | LE_LINE_END, std::string(), 1, maximum_, cancel.data(), &code);
    return code != PERF_CANCEL;
  }

  void search() {
    std::string text;
    if (!ask(kSearchPrompt, text)) {
      show(0);
      return;
    }
    Settings &s = settings();
    if (!text.empty()) s.search = text;
    if (s.search.empty()) {
      message(kNullSearch);
      show(0);
      return;
    }
    const int n = sentence_count();
    // From the empty line every sentence is looked at; from a sentence
    // every other one.
    const int looks = position_ == 0 ? n : n - 1;
    int p = position_;
    for (int k = 0; k < looks; ++k) {
      p = p >= n ? 1 : p + 1;
      const std::string sentence = history_sentence(p);
      const size_t at = sentence.find(s.search);
      if (at != std::string::npos) {
        show(p);
        cursor_ = static_cast<int>(at) + 1;
        return;
      }
    }
    message(kNotFound);
    show(0);
  }

  void go_to() {
    std::string answer;
    if (!ask(kGotoPrompt, answer)) {
      show(0);
      return;
    }
    const size_t first = answer.find_first_not_of(' ');
    const size_t last = answer.find_last_not_of(' ');
    const std::string t = first == std::string::npos ? std::string() : answer.substr(first, last - first + 1);
    bool digits = !t.empty() && t.size() <= kNumberDigits;
    for (char c : t)
      digits = digits && c >= '0' && c <= '9';
    const int number = digits ? std::stoi(t) : 0;
    if (number < 1 || number > sentence_count()) {
      message(kBadNumber);
      show(0);
      return;
    }
    show(number);
  }

  int maximum_;
  int *continuation_;
  int mode_ = 0;
  std::array<unsigned char, 16> exits_{};
  std::string base_, shown_, line_;
  int position_ = 0;
  int cursor_ = 0; // 0: one past the end of the line
};

} // namespace

int sentence_edit_setting(int code) {
  return code == PERF_EDIT_MODE_CODE ? settings().edit_mode
         : code == PERF_SWITCH_CODE  ? settings().stack_switch
                                     : 0;
}

void set_sentence_edit_setting(int code, int value) {
  if (code == PERF_EDIT_MODE_CODE) settings().edit_mode = value;
  if (code == PERF_SWITCH_CODE) settings().stack_switch = value;
}

const std::string &prompt_record() {
  Settings &s = settings();
  if (!s.prompts_made) {
    s.prompts = prompts_of_characters();
    s.prompts_made = true;
  }
  return s.prompts;
}

void set_prompt_record(std::string_view text) {
  settings().prompts.assign(text);
  settings().prompts_made = settings().prompts_assigned = true;
}

} // namespace velmora::command

extern "C" KQ_EXPORT int kq_edit_lines_at_terminal(void) {
  if (kqnt_isatty(0) == 0) return 0;
  keybind_init();
  if (!velmora::ikbind_loaded()) return 0;
  velmora::command::set_sentence_edit_setting(PERF_SWITCH_CODE, PERF_LINE_EDITOR_MODE);
  return 1;
}

extern "C" KQ_EXPORT STR perf_edit(int prompt_field, int maximum, int flags, int *continuation) {
  using namespace velmora::command;
  if (!editor_usable()) {
    const std::string rec = shown_prompts();
    std::string prompt = prompt_field == 0 ? std::string() : field_of(rec, prompt_field);
    if (continuation != nullptr && *continuation != 0) prompt = field_of(rec, 3);
    return plain_input(prompt, maximum, flags);
  }
  return scratch_copy(Editor(prompt_field, maximum, flags, continuation).run());
}
