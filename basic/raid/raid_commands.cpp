// The debugger's prompt: one command line at a time from terminal input
// until a command lets the program go on (a step, a continue) or abandons
// it (Q, end of input). A command is one letter after an optional
// argument ("25B"); the variable forms, the source search and a bare line
// number are told apart by their punctuation first.
#include <cstring>
#include <string>

#include "raid_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/mirror.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/terminal_input.h"

extern "C" int32_t INMAT;
extern "C" int32_t STATUS;

namespace velmora::basic::raid {

namespace {

constexpr int kMaxCommandLine = 512;
constexpr int kWindowLines = 10;
constexpr int kWindowBefore = 5;
constexpr uint16_t kKindRegister = SYMK_RESERVED;
// list_symbols leaves out the kinds in this range, both ends included.
constexpr int kListedKindsFrom = SYMK_RESERVED, kListedKindsTo = SYMK_DOUBLE;
// Lives outside Prompt, so once U has set it, it holds for later stops too.
bool front_end_mode = false;

std::string trim_blanks(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
    --e;
  return s.substr(b, e - b);
}

// A sign alone is not a number, which leaves "+" and "-" to be read as commands; "+5" is a number
// and "5+" is not.
bool is_integer(const std::string &s) {
  size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
  return i < s.size() && s.find_first_not_of("0123456789", i) == std::string::npos;
}

std::string read_command() {
  // The prompt has to be flushed before the read, or it could stay in the buffer while the
  // terminal waits.
  raid_printf(out(), "::");
  if (front_end_mode) velmora::raid_front_end_write(out(), raid_frontend_input);
  std::fflush(out());
  const STR line = velmora::input(' ', kMaxCommandLine, INPUT_NO_DATA);
  // A length of zero or less becomes an empty line, which run treats as a bare return.
  return std::string(reinterpret_cast<const char *>(line.data), static_cast<size_t>(line.length > 0 ? line.length : 0));
}

// One stop's prompt.
class Prompt {
public:
  // A Prompt lasts for one stop, so the cursor starts at the current instruction each time. What
  // must outlast the stop, such as breakpoints, watches and the displayed line, is kept in the
  // raid_env.
  explicit Prompt(raid_env *e) : e_(e), p_(R.current), cursor_(pc) {}

  Resume run() {
    for (;;) {
      std::string line = trim_blanks(read_command());
      if (line.empty()) {
        // A bare return goes to the next item of a walk in progress; otherwise it just prompts
        // again.
        if (st_.walking) walk_next(st_, p_);
        continue;
      }
      // The order of the tests matters: a form may end in a letter that would otherwise be read as
      // a command, and a bare number has no command letter at all.
      if (handled_by_form(line)) continue;
      if (is_integer(line)) {
        bare_line(std::atoi(line.c_str()));
        continue;
      }
      Resume r;
      // r gets its value only on the paths that return true, so it is not looked at otherwise.
      if (command(line, r)) return r;
    }
  }

private:
  raid_env *e_;
  progdesc *p_;
  unsigned char *cursor_; // the disassembly cursor
  StopState st_;
  // Number and remaining text of the present command. They are set before each command runs and
  // read by the helpers below instead of being passed along.
  int number_ = 0;
  std::string rest_;

  // The running program is addressed through the machine's code base; breakpoint_by_name uses the
  // descriptor's own code pointer for other programs.
  unsigned char *code() const { return R.code_base; }

  // The variable forms and the source search.
  bool handled_by_form(std::string line) {
    // Works on its own copy of the line, from which it may cut a final "=". The line must not be
    // empty, which run ensures.
    bool ends_with_equals = false;
    if (line.back() == '=') {
      line.pop_back();
      ends_with_equals = true;
    }
    const size_t bang = line.find('!'), slash = line.find('/');
    if (ends_with_equals && bang == std::string::npos && slash == std::string::npos) {
      raid_printmsg(out(), KQMSG_RAID_NAME_EQUALS);
      return true;
    }
    if (bang == std::string::npos && slash == std::string::npos) return false;
    // Any of these forms ends an earlier walk, so a later bare return does not continue it.
    st_.walking = false;
    if (slash == 0) {
      std::string text = line.substr(1);
      // "/" alone repeats the last search, whose text is kept in the raid_env and so is still
      // there at a later stop.
      if (text.empty())
        text = e_->last_search;
      else
        e_->last_search = text;
      RAIDsearch_source(e_->display_line, p_, text);
      return true;
    }
    // A "!" ahead of any "/" marks a change: "X!5/2" is one, since the "!" comes first. It is
    // refused while the program's code is shared.
    if (bang != std::string::npos && (slash == std::string::npos || bang < slash) && code_is_shared(p_)) {
      raid_printmsg(out(), KQMSG_RAID_SHARED_CHANGE);
      return true;
    }
    variable_command(line, st_, p_);
    return true;
  }

  void bare_line(int n) {
    // Set even for a number out of range, while display_line, which other commands use as their
    // default, changes only for a valid line.
    e_->window_line = n;
    if (n >= 1 && n <= line_count(p_)) {
      e_->display_line = n;
      RAIDshow_line(n, p_);
    } else {
      raid_printmsg(out(), KQMSG_RAID_LINE_OUT_OF_RANGE);
    }
  }

  // Guard for commands that take a number but no text: it prints the message itself, so callers
  // just give up on false.
  bool no_rest() {
    if (rest_.empty()) return true;
    raid_printmsg(out(), KQMSG_RAID_NO_ARGUMENT);
    return false;
  }

  // The address chosen by a number as B, D and G take it; null after the
  // message for a line beyond the program.
  unsigned char *chosen_address(int line_message) {
    if (e_->hex_mark) return number_ == 0 ? cursor_ : code() + number_;
    const int line = number_ == 0 ? e_->display_line : number_;
    if (line > line_count(p_)) {
      raid_printmsg(out(), line_message);
      return nullptr;
    }
    return instr_start(line_to_addr(line, p_, code()), p_);
  }

  // Takes three forms: "NAME:" stores a pending name, "NAME:12" goes to a loaded program, and a
  // number or nothing applies to the running program.
  void set_breakpoint() {
    if (rest_ == ":") {
      raid_printmsg(out(), KQMSG_RAID_NO_ARGUMENT);
      return;
    }
    if (!rest_.empty() && rest_.back() == ':') {
      rest_.pop_back();
      // When the list is full the name is dropped without a message.
      if (static_cast<int>(e_->pending_names.size()) < kMaxPendingNames) e_->pending_names.push_back(rest_);
      return;
    }
    // The last colon separates the line number, so a name may contain colons itself.
    if (const size_t colon = rest_.rfind(':'); colon != std::string::npos) return breakpoint_by_name(colon);
    if (!no_rest()) return;
    unsigned char *at = chosen_address(KQMSG_RAID_BREAK_LINE_RANGE);
    // chosen_address has already printed the message.
    if (!at) return;
    if (!is_instr_start(at, p_)) {
      raid_printmsg(out(), KQMSG_RAID_BREAK_NOT_INSTRUCTION);
      return;
    }
    if (add_breakpoint(e_, at, p_, code()) != 0) raid_printmsg(out(), KQMSG_RAID_BREAKPOINTS_FULL);
  }

  // name:line: a breakpoint in a loaded program of that name.
  void breakpoint_by_name(size_t colon) {
    const std::string name = rest_.substr(0, colon);
    const int line = std::atoi(rest_.c_str() + colon + 1);
    progdesc *q = nullptr;
    // The list is newest first, so of several descriptors with this name the most recent gets the
    // breakpoint.
    for (progdesc *x = Proghead; x && !q; x = x->next)
      if (progdesc_name(x) == name) q = x;
    if (!q) {
      raid_printmsg(out(), KQMSG_RAID_PROGRAM_NOT_LOADED, name.c_str());
      return;
    }
    // Must come before the line is turned into an address.
    if (!q->symbols) RAIDload_symbols(q);
    unsigned char *qcode = q == p_ ? code() : q->code;
    // Shared code is made private first. The base is read again afterwards because the address
    // below must lie in the code the program now runs.
    if (code_is_shared(q)) {
      RAIDprivate_code(q);
      qcode = q == p_ ? code() : q->code;
    }
    unsigned char *at = line_to_addr(line, q, qcode);
    // The range is tested first, so instr_start is asked only about addresses before the code's
    // end. The address must be the exact start of an instruction.
    if (at >= code_end(q, qcode) || instr_start(at, q) != at) {
      raid_printmsg(out(), KQMSG_RAID_GO_NOT_INSTRUCTION);
      return;
    }
    if (add_breakpoint(e_, at, q, qcode) != 0) raid_printmsg(out(), KQMSG_RAID_BREAKPOINTS_FULL);
  }

  void delete_breakpoint() {
    unsigned char *at = chosen_address(KQMSG_RAID_NO_BREAKPOINT);
    if (!at) return;
    for (auto it = e_->breakpoints.begin(); it != e_->breakpoints.end(); ++it)
      if (it->at == at) {
        // Erasing makes the iterator invalid, so the function returns without going on with the
        // loop.
        e_->breakpoints.erase(it);
        raid_printmsg(out(), KQMSG_RAID_BREAKPOINT_DELETED);
        return;
      }
    raid_printmsg(out(), KQMSG_RAID_NO_BREAKPOINT);
  }

  // Moves the program counter and lets the program run on from there. Nothing changes unless the
  // address is accepted, and false keeps the prompt.
  bool go_from(Resume &r) {
    unsigned char *at = chosen_address(KQMSG_RAID_GO_LINE_RANGE);
    if (!at) return false;
    if (!is_instr_start(at, p_)) {
      raid_printmsg(out(), KQMSG_RAID_GO_NOT_INSTRUCTION);
      return false;
    }
    pc = at;
    r = Resume{Resume::Continue, 1, false};
    return true;
  }

  void version() {
    const uint16_t v = p_->header.version;
    int n[4];
    // A nonzero top digit means four hexadecimal digits are in use: 0x7123 reads as 7, 1, 2, 3.
    // Otherwise the last three digits count and the fourth number is 1: 0x0123 reads as 1, 2, 3,
    // 1.
    if (v & 0xF000) {
      for (int i = 0; i < 4; ++i)
        n[i] = (v >> (12 - 4 * i)) & 0xF;
    } else {
      n[0] = (v >> 8) & 0xF;
      n[1] = (v >> 4) & 0xF;
      n[2] = v & 0xF;
      n[3] = 1;
    }
    raid_printmsg(out(), KQMSG_RAID_VERSION, n[0], n[1], n[2], n[3]);
  }

  void header_report() {
    const objhdr &h = p_->header;
    raid_printmsg(out(), h.magic == OBJMAGIC_ITYPE ? KQMSG_RAID_HEADER_ITYPE
                         : h.magic == OBJMAGIC_MAIN ? KQMSG_RAID_HEADER_MAIN
                         : h.magic == OBJMAGIC_ALT  ? KQMSG_RAID_HEADER_ALT
                                                    : KQMSG_RAID_HEADER_UNKNOWN);
    version();
    raid_printmsg(out(), KQMSG_RAID_HEADER_MACHINE, static_cast<int>(h.machine));
    raid_printmsg(out(), KQMSG_RAID_HEADER_CODESIZE, static_cast<int>(h.codesize));
    raid_printmsg(out(), KQMSG_RAID_HEADER_LOCALS, static_cast<int>(h.nlocals));
    raid_printmsg(out(), KQMSG_RAID_HEADER_ARGS, static_cast<int>(h.nargs));
    raid_printmsg(out(), KQMSG_RAID_HEADER_TEMPS, static_cast<int>(h.ntemps));
    raid_printmsg(out(), KQMSG_RAID_HEADER_UNNAMED, static_cast<int>(h.nunnamed));
    raid_printmsg(out(), KQMSG_RAID_HEADER_NAMED, static_cast<int>(h.nnamed));
  }

  void traceback() {
    // The running program comes first, with its offset from the code base; the saved frames
    // follow. Frames lacking a program, code or address are left out.
    raid_printmsg(out(), KQMSG_RAID_TRACE_HERE, p_->name, static_cast<unsigned>(pc - code()), e_->current_line);
    for_each_saved_frame(
        [](progdesc *q, unsigned char *qcode, unsigned char *at, void *) {
          if (!q || !qcode || !at) return;
          raid_printmsg(out(), KQMSG_RAID_TRACE_CALLER, q->name, static_cast<unsigned>(at - qcode),
                        addr_to_line(at, q, qcode));
        },
        nullptr);
  }

  // W and Z: the first line of the window and the lines shown.
  void window(bool around) {
    const int last = line_count(p_);
    int from;
    // Past the end the message is followed by the last two lines.
    if (number_ > last) {
      raid_printmsg(out(), KQMSG_RAID_WINDOW_RANGE);
      from = last - 1;
    } else {
      const int base = number_ == 0 ? e_->display_line : number_;
      from = around ? base - kWindowBefore : base;
      if (around && from + kWindowLines - 1 > last) from = last - kWindowLines + 1;
    }
    // A program shorter than the window, or a base near its start, would otherwise begin at zero
    // or below.
    if (from < 1) from = 1;
    int n = from;
    for (; n < from + kWindowLines && n <= last; ++n)
      RAIDshow_line(n, p_);
    e_->window_line = n - 1;
    // Z moves on, so a second Z starts at the last line the first one showed; W leaves the
    // displayed line where it was.
    if (!around) e_->display_line = n - 1;
  }

  void move_cursor(char how) {
    unsigned char *end = code_end(p_, code());
    unsigned char *at = cursor_;
    if (how == '+') {
      // A given number counts units of two bytes, so "5+" moves ten bytes; without a number the
      // cursor goes to the next instruction.
      at = e_->number_given ? cursor_ + 2 * number_ : next_instr(cursor_);
    } else if (how == '-') {
      if (e_->number_given) {
        at = cursor_ - 2 * number_;
      } else {
        // Instructions cannot be stepped over backwards, so the walk runs from the start of the
        // code and remembers the last one before the cursor. At the first instruction the cursor
        // stays.
        unsigned char *prev = code();
        for (unsigned char *x = code(); x < cursor_; x = next_instr(x))
          prev = x;
        at = prev;
      }
    } else {
      // For "." a given number is a byte offset, not doubled; without one the cursor returns to
      // the program counter.
      at = e_->number_given ? code() + number_ : pc;
    }
    // Clamped to the code, then moved to the start of the instruction it falls in, because a
    // number may point into the middle of one.
    if (at < code()) at = code();
    if (at >= end) at = end - 1;
    cursor_ = instr_start(at, p_);
    RAIDdisasm(cursor_, p_);
  }

  void list_symbols() {
    const SYMentry *s = symbols(p_);
    for (int i = 0; i < symbol_count(p_); ++i)
      if (s[i].kind < kListedKindsFrom || s[i].kind > kListedKindsTo)
        raid_printf(out(), "%i %n\n", static_cast<int>(s[i].kind), s[i].name);
  }

  void list_breakpoints() {
    for (const Breakpoint &b : e_->breakpoints)
      raid_printmsg(out(), KQMSG_RAID_BREAKPOINT_LINE, b.program->name, static_cast<unsigned>(b.at - b.code_base),
                    addr_to_line(b.at, b.program, b.code_base));
    for (const std::string &n : e_->pending_names) {
      // A pending name is listed only while no breakpoint lies in a program of that name, with 0
      // for both offset and line.
      bool set = false;
      for (const Breakpoint &b : e_->breakpoints)
        set = set || progdesc_name(b.program) == n;
      if (!set) raid_printmsg(out(), KQMSG_RAID_PENDING_LINE, n.c_str(), 0u, 0);
    }
  }

  void registers() {
    raid_printmsg(out(), KQMSG_RAID_REGISTERS, static_cast<int>(INMAT), R.tabstop, R.cond, R.col1,
                  Domain.saved_precision, R.lock_flag, R.col2, static_cast<int>(Printer),
                  static_cast<unsigned>(STATUS));
    const SYMentry *s = symbols(p_);
    for (int i = 0; i < symbol_count(p_); ++i)
      if (s[i].kind == kKindRegister) {
        raid_printf(out(), "%(r#8)n: ", s[i].name);
        // A symbol without a variable still has its name printed.
        if (vdesc *v = symbol_variable(p_, i)) RAIDshow_var(v, st_.field, st_.value, st_.subvalue);
      }
  }

  // The * commands; true when the program goes on.
  bool star_command(Resume &r) {
    // An unknown text after the star does nothing and prompts again. A number before the star is
    // refused by S and X and ignored by the other forms.
    const std::string &what = rest_;
    const bool number_before = e_->number_given;
    if (what.empty() || what == "B" || what == "b") {
      list_breakpoints();
    } else if (what == "D" || what == "d") {
      delete_all_breakpoints(e_);
      raid_printmsg(out(), KQMSG_RAID_BREAKPOINTS_CLEARED);
    } else if (what == "S" || what == "s") {
      if (number_before) {
        raid_printmsg(out(), KQMSG_RAID_NO_ARGUMENT);
        return false;
      }
      e_->step_line = addr_to_line(pc, p_, code());
      // Records the present call depth, which plain S does not; with the true flag in Resume this
      // tells the two kinds of line step apart.
      e_->over_depth = level_depth();
      e_->mode |= MODE_LINE_STEP;
      r = Resume{Resume::Step, 1, true};
      return true;
    } else if (what == "V" || what == "v") {
      version();
    } else if (what == "X" || what == "x") {
      if (number_before) {
        raid_printmsg(out(), KQMSG_RAID_NO_ARGUMENT);
        return false;
      }
      registers();
    }
    return false;
  }

  // Watch list (M).
  bool watch_command(Resume &r) {
    std::string list = rest_;
    if (list.empty()) {
      if (e_->watches.empty()) {
        raid_printmsg(out(), KQMSG_RAID_NO_WATCHES);
        return false;
      }
      // M alone resumes with the old list, but takes new snapshots first so that changes are
      // measured from now.
      for (Watch &w : e_->watches)
        snapshot_watch(w);
      return start_watching(r);
    }
    // A new list replaces the old one completely. The old watches are gone even if the new list
    // turns out to hold an unknown name.
    for (Watch &w : e_->watches)
      release_watch(w);
    e_->watches.clear();
    size_t at = 0;
    while (at <= list.size()) {
      const size_t semi = list.find(';', at);
      std::string item = list.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
      // The last item has no semicolon; moving past the end makes the loop stop after it.
      at = semi == std::string::npos ? list.size() + 1 : semi + 1;
      item = trim_blanks(item);
      // An item before a semicolon may carry its own command letter: "AM;BM" watches A and B. The
      // M of the last item was already taken off as the command.
      if (semi != std::string::npos && !item.empty() && (item.back() == 'M' || item.back() == 'm')) {
        item.pop_back();
        item = trim_blanks(item);
      }
      if (item.empty()) continue;
      Watch w;
      // The condition is split off before the subscripts are read, so only the name and its
      // subscripts are left in item: "B=5" watches B with condition "5".
      if (const size_t eq = item.find('='); eq != std::string::npos) {
        w.has_condition = true;
        w.condition = item.substr(eq + 1);
        item.erase(eq);
      }
      int row = -1, col = -1;
      split_subscripts(item, row, col);
      w.symbol = find_symbol(p_, item);
      // Ends the command at once, unlike the other errors, which skip just the one item. Watches
      // added before this item stay in the list.
      if (w.symbol < 0) {
        raid_printmsg(out(), KQMSG_RAID_WATCH_NO_SYMBOL, item.c_str());
        return false;
      }
      w.var = symbol_variable(p_, w.symbol);
      if (!w.var) continue;
      if (w.var->type == VD_MATRIX) {
        // A negative row means no subscript was given; a whole matrix cannot be watched.
        if (row < 0) {
          raid_printmsg(out(), KQMSG_RAID_WATCH_SUBSCRIPTS);
          continue;
        }
        w.rows = w.var->w0.rows;
        w.cols = w.var->w1.cols;
        if (row > w.rows || col > w.cols) {
          raid_printmsg(out(), KQMSG_RAID_SUBSCRIPT_MISSING);
          continue;
        }
        // Elements are numbered row by row from 1, with row 0 standing for element 0. In a matrix
        // of 3 rows and 4 columns, row 2 column 3 is (2 - 1) * 4 + 3 = 7.
        w.element = row == 0 ? 0 : (row - 1) * w.cols + col;
      }
      if (static_cast<int>(e_->watches.size()) >= kMaxWatches) {
        raid_printmsg(out(), KQMSG_RAID_WATCH_FULL);
        continue;
      }
      // Taken before the copy goes into the list, so that the stored watch includes its starting
      // value.
      snapshot_watch(w);
      e_->watches.push_back(w);
    }
    if (e_->watches.empty()) {
      raid_printmsg(out(), KQMSG_RAID_NO_WATCHES);
      return false;
    }
    return start_watching(r);
  }

  // Resumes by single steps, so that the debugger gets control again to compare the watched
  // values.
  bool start_watching(Resume &r) {
    e_->mode |= MODE_WATCHING;
    e_->last_stop = pc;
    r = Resume{Resume::Step, 1, false};
    return true;
  }

  // One lettered command; true when the program goes on.
  bool command(const std::string &line, Resume &r) {
    // The * forms: an optional number, "*", then the form's text.
    if (const size_t star = line.find('*'); star != std::string::npos) {
      // A star anywhere in the line selects these forms. Text left between the number and the star
      // is ignored, and the text after the star is not trimmed, so "* B" is not "*B".
      const std::string before = line.substr(0, star);
      size_t at = 0;
      number_ = 0;
      e_->number_given = false;
      if (!before.empty()) number_ = static_cast<int>(read_number(before, &at));
      rest_ = line.substr(star + 1);
      return star_command(r);
    }
    // The last character is the command and what precedes it the argument: "25B" gives letter B,
    // number 25 and an empty rest.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(line.back())));
    const std::string arg = line.substr(0, line.size() - 1);
    size_t pos = 0;
    if (arg.empty()) {
      // The flag lives in the raid_env and would otherwise still hold the value of an earlier
      // command.
      e_->number_given = false;
      number_ = 0;
    } else {
      number_ = static_cast<int>(read_number(arg, &pos));
    }
    rest_ = trim_blanks(arg.substr(pos));
    e_->colon_mark = rest_.find(':') != std::string::npos;
    // Set for any lettered command whose text contains a colon, before the command itself is
    // checked.
    if (e_->colon_mark) e_->mode |= MODE_BY_NAME;
    switch (letter) {
    // These letters are accepted but do nothing, so they do not bring the unknown-command message.
    case 'A':
    case 'E':
    case 'K':
    case 'Y':
      return false;
    case 'B':
      set_breakpoint();
      return false;
    case 'C':
    case 'R':
      if (!no_rest()) return false;
      // The count is 0 when no number was typed.
      r = Resume{Resume::Continue, number_, false};
      return true;
    case 'D':
      if (no_rest()) delete_breakpoint();
      return false;
    case 'G':
      return no_rest() && go_from(r);
    case 'H':
      if (no_rest()) header_report();
      return false;
    case 'I':
      if (!no_rest()) return false;
      e_->mode |= MODE_INSTR_STEP;
      // The default of 1 applies only when no number was typed, so "0I" passes 0 on; S below turns
      // 0 into 1.
      r = Resume{Resume::Step, e_->number_given ? number_ : 1, false};
      return true;
    case 'L':
      if (no_rest()) RAIDshow_line(e_->current_line, p_);
      return false;
    case 'M':
      return watch_command(r);
    case 'P':
      if (no_rest()) RAIDshow_line(e_->display_line, p_);
      return false;
    case 'Q':
      // The debugger's state is cleared before the sentence is aborted. fatal_error must not
      // return, since control would then run into the S case.
      if (e_->source) std::fclose(e_->source);
      e_->source = nullptr;
      e_->mode = 0;
      e_->last_search.clear();
      RAID_FLG = 0;
      fatal_error(KQMSG_ABORT_SENTENCE);
    case 'S':
      if (e_->number_given && !rest_.empty()) {
        raid_printmsg(out(), KQMSG_RAID_NO_ARGUMENT);
        return false;
      }
      // The line being left is recorded so that the stepping code can tell when another line is
      // reached.
      e_->step_line = addr_to_line(pc, p_, code());
      e_->mode |= MODE_LINE_STEP;
      e_->options &= ~OPT_VERBOSE;
      r = Resume{Resume::Step, number_ == 0 ? 1 : number_, false};
      return true;
    case 'T':
      if (no_rest()) traceback();
      return false;
    case 'U':
      if (no_rest()) {
        front_end_mode = true;
        raid_highlight = 1;
      }
      return false;
    case 'V':
      if (no_rest()) e_->options |= OPT_VERBOSE;
      return false;
    case 'W':
      if (no_rest()) window(true);
      return false;
    case 'X':
      if (no_rest()) RAIDdisasm(cursor_, p_);
      return false;
    case 'Z':
      if (no_rest()) window(false);
      return false;
    case '+':
    case '-':
    case '.':
      if (no_rest()) move_cursor(letter);
      return false;
    case '?':
      list_symbols();
      return false;
    case '@': {
      kq_ttyrec m = tty_modes();
      m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
      set_tty_modes(m);
      return false;
    }
    case '#':
      // A second "#" writes the timings and stays at the prompt. RAIDwrite_timings clears the
      // option itself once the file has been created.
      if (e_->options & OPT_TIMING) {
        RAIDwrite_timings(p_);
        return false;
      }
      // Start times are set before the option is turned on, so that timing never runs with unset
      // clocks.
      timing_start(p_);
      raid_printmsg(out(), KQMSG_RAID_TIMING_ON);
      e_->options |= OPT_TIMING;
      r = Resume{Resume::Step, 1, false};
      return true;
    case '$':
      if (e_->options & OPT_PROFILING) {
        RAIDwrite_profile();
        return false;
      }
      raid_printmsg(out(), KQMSG_RAID_PROFILING_ON);
      e_->options |= OPT_PROFILING;
      // Counting starts from zero on each new profile. The program resumes by stepping because
      // instructions are counted only when they enter the debugger.
      clear_counters();
      r = Resume{Resume::Step, 1, false};
      return true;
    default:
      raid_printmsg(out(), KQMSG_RAID_NO_SUCH_COMMAND);
      return false;
    }
  }
};

} // namespace

bool front_end() {
  return front_end_mode;
}

// A fresh Prompt for each stop, so walk state and the disassembly cursor do not carry over. It
// returns when a command lets the program go on.
Resume command_prompt(raid_env *e) {
  return Prompt(e).run();
}

} // namespace velmora::basic::raid
