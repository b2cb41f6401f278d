// The INPUT @ field editor: edits one input field at a fixed screen
// position through an optional mask (a width with justification and
// numeric options, or a template of input positions and literals), with
// the keys bound in Key_control, and validates the result. field_display
// writes a value at a position through a mask.
#include "velmora/field_editor.h"

#include "command_internal.h"

#include "velmora/conv.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/key_bindings.h"
#include "velmora/kqmsg.h"
#include "velmora/kqterm.h"
#include "velmora/le_coding.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// The prompt character of the session's input statements.
extern "C" char Prompt[64];

namespace velmora::command {

namespace {

constexpr int kBufferMax = 2048;
constexpr int kKeyValueOffset = 256; // the key of a one-character answer looked up as c + 256
constexpr int kModeShort = 32, kModeLong = 160;
constexpr uint32_t kFlagClientCommand = 0x100; // process flag: a client's command is running
constexpr unsigned char kInputMarker = 4;

// Terminal capabilities the field uses, by their index in the capability
// block.
constexpr int kCapMoveInsertMode = 13, kCapMoveStandoutMode = 14; // booleans
constexpr int kCapCookieWidth = 4;                                // number: magic_cookie_glitch
constexpr int kCapClrEol = 6, kCapColumnAddress = 8, kCapCursorAddress = 10, kCapCursorLeft = 14,
              kCapCursorRight = 17, kCapEnterInsert = 31, kCapEnterUnderline = 36, kCapExitInsert = 42,
              kCapExitUnderline = 44, kCapParmLeft = 111, kCapParmRight = 112, kCapLeftAlternative = 290,
              kCapFieldOn = 292, kCapFieldOff = 293, kCapFieldBlankOn = 294, kCapFieldBlankOff = 295;
constexpr int kAbsentCost = 99; // the cost of a motion the terminal lacks

const char *cap_string(int i) {
  return ::Terminfo && ::Terminfo->strings[i] && *::Terminfo->strings[i] ? ::Terminfo->strings[i] : nullptr;
}
bool cap_flag(int i) {
  return ::Terminfo && ::Terminfo->booleans[i];
}
int cap_number(int i) {
  return ::Terminfo ? ::Terminfo->numbers[i] : -1;
}
std::string text_of_scratch(const char *p) {
  return p ? std::string(p) : std::string();
}

// The time-out of a key read is reported as the end of the input; its own
// message is not shown.
int quiet_time_out(int channel, int msgno, va_list *args) {
  return msgno == KQMSG_INPUT_TIMEOUT ? 0 : Pmsgout(channel, msgno, args);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

} // namespace

FieldMask parse_field_mask(std::string_view mask, int maximum) {
  FieldMask m;
  const size_t n = mask.size();
  size_t i = 0;
  bool scale_default = false;
  if (i < n && (mask[i] == 'M' || mask[i] == 'm')) {
    scale_default = true;
    ++i;
  }
  int width = 0;
  const size_t digits_at = i;
  while (i < n && is_digit(mask[i]) && width < 100000)
    width = width * 10 + (mask[i++] - '0');
  auto is_just = [](char c) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u == 'L' || u == 'R' || u == 'T';
  };
  bool justified = false;
  if (i < n && (mask[i] == '"' || mask[i] == '\'')) {
    // A quote as fill character is taken only doubled.
    if (i + 2 < n && mask[i + 1] == mask[i] && is_just(mask[i + 2])) {
      i += 3;
      justified = true;
    } else {
      m.refused = true;
      return m;
    }
  } else if (i < n && is_just(mask[i])) {
    ++i;
    justified = true;
  } else if (i + 1 < n && is_just(mask[i + 1])) {
    i += 2;
    justified = true;
  }
  std::string_view rest;
  if (!justified) {
    // The whole mask is a template.
    (void)digits_at;
    width = 0;
    scale_default = false;
    rest = mask;
  } else {
    m.width = width;
    int decimals = -1, scale = -1;
    if (i < n && is_digit(mask[i])) decimals = mask[i++] - '0';
    if (i < n && is_digit(mask[i])) scale = mask[i++] - '0';
    int signs = 0;
    bool options = false;
    for (; i < n; ++i) {
      const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(mask[i])));
      if (u == '$' || u == ',' || u == 'T' || u == 'Z') {
        options = true;
      } else if (std::strchr("BCDEMN", u) != nullptr && u != '\0') {
        if (++signs > 1) {
          m.refused = true;
          return m;
        }
        options = true;
      } else {
        break;
      }
    }
    m.numeric = decimals >= 0 || scale >= 0 || scale_default || options;
    rest = mask.substr(i);
    if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')') rest = rest.substr(1, rest.size() - 2);
  }
  // The template: "#", "%" and "*" are input positions, a number after one
  // repeats it to that total count, "\" takes the next character as it is.
  if (!justified && rest.size() >= 2 && rest.front() == '(' && rest.back() == ')')
    rest = rest.substr(1, rest.size() - 2);
  std::vector<unsigned char> t;
  bool literal = false;
  for (size_t k = 0; k < rest.size(); ++k) {
    const char c = rest[k];
    unsigned char b;
    if (c == '#')
      b = kTemplateHash;
    else if (c == '%')
      b = kTemplatePercent;
    else if (c == '*')
      b = kTemplateStar;
    else if (c == '\\' && k + 1 < rest.size()) {
      t.push_back(static_cast<unsigned char>(rest[++k]));
      literal = true;
      continue;
    } else {
      t.push_back(static_cast<unsigned char>(c));
      literal = true;
      continue;
    }
    t.push_back(b);
    if (k + 1 < rest.size() && is_digit(rest[k + 1])) {
      int count = 0;
      while (k + 1 < rest.size() && is_digit(rest[k + 1])) {
        count = count * 10 + (rest[++k] - '0');
        if (count > kBufferMax) {
          m.refused = true; // more positions than a field can hold
          return m;
        }
      }
      while (count > 1) {
        t.push_back(b);
        --count;
      }
    }
    if (t.size() > static_cast<size_t>(kBufferMax)) {
      m.refused = true;
      return m;
    }
  }
  if (t.size() > static_cast<size_t>(kBufferMax)) {
    m.refused = true;
    return m;
  }
  // Input positions beyond the maximum length become literal blanks.
  int inputs = 0;
  for (unsigned char &b : t) {
    if (b < kTemplateStar) continue;
    if (maximum > 0 && inputs >= maximum) {
      b = ' ';
      literal = true;
      continue;
    }
    ++inputs;
  }
  m.inputs = inputs;
  if (literal && inputs > 0) m.templ = std::move(t);
  if (m.width == 0) m.width = static_cast<int>(m.templ.empty() ? 0 : m.templ.size());
  return m;
}

namespace {

// One call's state of the field.
class FieldEditor {
public:
  FieldEditor(const FieldRequest &r) : r_(r) {}

  STR run();

private:
  // Reading keys: bytes pushed back come first.
  int read_byte() {
    const int c = next_byte();
    key_bytes_ += static_cast<char>(c);
    return c;
  }
  int next_byte() {
    if (!pushed_.empty()) {
      const int c = pushed_.front();
      pushed_.pop_front();
      return c;
    }
    kq_ttyrec m = tty_modes();
    for (int slot : {TTY_B_ERASE, TTY_B_KILL, TTY_B_THIRD})
      set_tty_byte(m, slot, TTY_NO_CHAR);
    ModeBlockChange raw(m);
    // The line end ends the one-character read empty: it is Return. The
    // end of the input raises its fatal error inside the read; so does the
    // session's input time-out, which the read restarts for every key and
    // which ends the field as the end of the input does.
    STR s{0, nullptr};
    try {
      ErrorLayer read_level(LAYER_COMMAND, nullptr, nullptr, quiet_time_out);
      s = kq_input(0, 1, INPUT_NO_ECHO | INPUT_RETURN_AT_MAX);
    } catch (const FatalError &e) {
      if (e.msgno() != KQMSG_INPUT_TIMEOUT) throw;
      fatal(KQMSG_INPUT_ENDED);
    }
    if (s.length <= 0) return '\r';
    if (to_term_ == nullptr) return s.data[0];
    // Under a terminal map the field is edited in the terminal's form: a
    // character that takes more than one byte there cannot be edited here.
    const std::string ext = map_text(std::string(reinterpret_cast<const char *>(s.data), s.length), to_term_);
    if (ext.size() == 1) return static_cast<unsigned char>(ext[0]);
    bell();
    return next_byte();
  }
  // Text through a map (the terminal's output or input table).
  static std::string map_text(const std::string &text, const void *map) {
    if (text.empty()) return text;
    int err = 0;
    STR m = NLSSTRmap(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()),
                      const_cast<void *>(map), &err, NLS_MAP_KEEP_MARKS);
    std::string r(reinterpret_cast<const char *>(m.data), m.length > 0 ? static_cast<size_t>(m.length) : 0);
    KQfree(m.data);
    return r;
  }

  // Text for the terminal; the field's own text is already in the
  // terminal's form under a terminal map and goes out unmapped.
  void out(const std::string &s) {
    if (s.empty()) return;
    if (to_term_ != nullptr)
      Pprint_raw(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
    else
      Pprint(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
  }
  // The cheapest way from the screen cursor to column, row (the motion
  // costs are the lengths of the terminal's strings, measured once per
  // field). Terminal modes that do not survive a motion are left first and
  // taken up again after it.
  std::string go(int column, int row) {
    std::string s = leave_modes_for_motion();
    std::string along = sc_row_ == row && sc_col_ >= 0 ? same_row_motion(column, row) : std::string();
    if (along.empty() && (sc_row_ != row || sc_col_ != column)) {
      const STR c = ::cursor(column, row);
      along.assign(reinterpret_cast<const char *>(c.data), static_cast<size_t>(c.length > 0 ? c.length : 0));
    }
    s += along;
    sc_col_ = column;
    sc_row_ = row;
    return s + take_up_modes_after_motion();
  }
  std::string same_row_motion(int column, int row) const {
    std::string best = text_of_scratch(tinfo_goto(cap_string(kCapCursorAddress), column, row));
    int cost = costs_.address;
    if (costs_.column < cost) {
      best = text_of_scratch(tinfo_parm(cap_string(kCapColumnAddress), column, 0, 0, 0, 0, 0, 0, 0, 0));
      cost = costs_.column;
    }
    const int n = column - sc_col_;
    auto repeated = [](const char *cap, int times) {
      std::string r;
      for (int i = 0; i < times; ++i)
        r += cap;
      return r;
    };
    if (n == 0) return "";
    if (n > 0) {
      if (n * costs_.right < cost) {
        best = repeated(cap_string(kCapCursorRight), n);
        cost = n * costs_.right;
      }
      if (costs_.parm_right < cost)
        best = text_of_scratch(tinfo_parm(cap_string(kCapParmRight), n, 0, 0, 0, 0, 0, 0, 0, 0));
      return best;
    }
    if (-n * costs_.left < cost) {
      best = repeated(cap_string(kCapCursorLeft), -n);
      cost = -n * costs_.left;
    }
    if (costs_.parm_left < cost) {
      best = text_of_scratch(tinfo_parm(cap_string(kCapParmLeft), -n, 0, 0, 0, 0, 0, 0, 0, 0));
      cost = costs_.parm_left;
    }
    if (-n * costs_.alternative_left < cost) best = repeated(cap_string(kCapLeftAlternative), -n);
    return best;
  }
  void measure_motion_costs() {
    const int cols = ::velmora::Terminfo ? ::velmora::Terminfo->columns : 80;
    const int lines = ::velmora::Terminfo ? ::velmora::Terminfo->lines : 24;
    auto cost = [](int cap, const std::string &text) {
      return cap_string(cap) ? static_cast<int>(text.size()) : kAbsentCost;
    };
    auto one = [](int cap) {
      return cap_string(cap) ? static_cast<int>(std::strlen(cap_string(cap))) : kAbsentCost;
    };
    costs_.address = cost(kCapCursorAddress,
                          text_of_scratch(tinfo_goto(cap_string(kCapCursorAddress), cols - 1, lines - 1)));
    costs_.column =
        cost(kCapColumnAddress,
             text_of_scratch(tinfo_parm(cap_string(kCapColumnAddress), cols - 1, 0, 0, 0, 0, 0, 0, 0, 0)));
    costs_.right = one(kCapCursorRight);
    costs_.parm_right =
        cost(kCapParmRight,
             text_of_scratch(tinfo_parm(cap_string(kCapParmRight), cols - 1, 0, 0, 0, 0, 0, 0, 0, 0)));
    costs_.left = one(kCapCursorLeft);
    costs_.parm_left =
        cost(kCapParmLeft,
             text_of_scratch(tinfo_parm(cap_string(kCapParmLeft), cols - 1, 0, 0, 0, 0, 0, 0, 0, 0)));
    costs_.alternative_left = one(kCapLeftAlternative);
  }

  // The field's display attribute: the underline, or the terminal's field
  // attribute for a field without a template.
  std::string attribute_on() const {
    if (attribute_ == Attribute::Underline) return text_of_scratch(cap_string(kCapEnterUnderline));
    if (attribute_ == Attribute::Field) return text_of_scratch(cap_string(kCapFieldOn));
    return "";
  }
  std::string attribute_off() const {
    if (attribute_ == Attribute::Underline) return text_of_scratch(cap_string(kCapExitUnderline));
    if (attribute_ == Attribute::Field) return text_of_scratch(cap_string(kCapFieldOff));
    return "";
  }
  // A blank written in the field attribute where the terminal has one.
  std::string attribute_blank() const {
    if (attribute_ != Attribute::Field || !cap_string(kCapFieldBlankOn)) return "";
    return text_of_scratch(cap_string(kCapFieldBlankOn)) + " " +
           text_of_scratch(cap_string(kCapFieldBlankOff));
  }
  std::string leave_modes_for_motion() {
    std::string s;
    if (insert_shown_ && !cap_flag(kCapMoveInsertMode)) {
      s += text_of_scratch(cap_string(kCapExitInsert));
      insert_shown_ = false;
      insert_left_ = true;
    }
    if (attribute_shown_ && cookie_ == 0 && !cap_flag(kCapMoveStandoutMode)) {
      s += attribute_off();
      attribute_shown_ = false;
      attribute_left_ = true;
    }
    return s;
  }
  std::string take_up_modes_after_motion() {
    std::string s;
    if (attribute_left_) {
      s += attribute_on();
      attribute_shown_ = true;
      attribute_left_ = false;
    }
    if (insert_left_) {
      s += text_of_scratch(cap_string(kCapEnterInsert));
      insert_shown_ = true;
      insert_left_ = false;
    }
    return s;
  }
  // Text written at the screen cursor moves it.
  void advance(size_t n) {
    if (sc_col_ >= 0) sc_col_ += static_cast<int>(n);
  }
  // The terminal's insert mode follows the editor's where it has one;
  // it is never on while the field is redrawn.
  std::string show_insert(bool on) {
    if (on == insert_shown_ || !cap_string(kCapEnterInsert) || !cap_string(kCapExitInsert)) return "";
    insert_shown_ = on;
    return text_of_scratch(cap_string(on ? kCapEnterInsert : kCapExitInsert));
  }

  // Screen position of buffer index k.
  void place(int k, int &column, int &row) const {
    int t = k;
    if (!mask_.templ.empty()) t = template_index(k);
    if (r_.scroll_width > 0) {
      column = r_.column + std::min(k - first_, width_);
      row = r_.row;
      return;
    }
    const int w = std::max(width_, 1);
    column = r_.column + t % w;
    row = r_.row + t / w;
  }
  int template_index(int k) const {
    int seen = 0;
    for (size_t i = 0; i < mask_.templ.size(); ++i) {
      if (mask_.templ[i] < kTemplateStar) continue;
      if (seen == k) return static_cast<int>(i);
      ++seen;
    }
    return static_cast<int>(mask_.templ.size());
  }

  void redraw() {
    std::string s = show_insert(false);
    auto put = [&](const std::string &t) {
      s += t;
      advance(t.size());
    };
    // Each further line of the field starts at the field's column, with
    // the attribute switched off and on again around the move.
    auto line_start = [&](int line) {
      if (line > 0 && attribute_shown_) {
        s += attribute_off() + attribute_blank();
        attribute_shown_ = false;
        s += go(r_.column, r_.row + line) + attribute_on();
        attribute_shown_ = attribute_ != Attribute::None;
      } else {
        s += go(r_.column, r_.row + line);
      }
    };
    if (!mask_.templ.empty()) {
      line_start(0);
      int k = 0;
      for (size_t i = 0; i < mask_.templ.size(); ++i) {
        if (i > 0 && width_ > 0 && i % static_cast<size_t>(width_) == 0)
          line_start(static_cast<int>(i) / width_);
        const unsigned char b = mask_.templ[i];
        if (b >= kTemplateStar) {
          put(std::string(1, k < static_cast<int>(buf_.size()) ? buf_[static_cast<size_t>(k)] : ' '));
          ++k;
        } else {
          put(std::string(1, static_cast<char>(b)));
        }
      }
    } else if (r_.scroll_width > 0) {
      if (cur_ < first_) first_ = cur_;
      if (cur_ >= first_ + width_) first_ = cur_ - width_ + 1;
      std::string part = first_ < static_cast<int>(buf_.size())
                             ? buf_.substr(static_cast<size_t>(first_), static_cast<size_t>(width_))
                             : "";
      // Until the field is edited its window shows blanks, unless the
      // caller asks to show the value.
      if (!window_filled_) part.clear();
      part.append(static_cast<size_t>(width_ - static_cast<int>(part.size())), ' ');
      line_start(0);
      put(part);
    } else {
      // Only the lines the text and the cursor need are open; lines no
      // longer needed are blanked.
      const int w = std::max(width_, 1);
      const int used = std::min(std::max(static_cast<int>(buf_.size()), cur_ + 1), std::max(positions_, 1));
      const int lines = std::max(1, (used + w - 1) / w);
      for (int line = 0; line < lines; ++line) {
        line_start(line);
        std::string t;
        for (int k = line * w; k < (line + 1) * w; ++k)
          t += k < static_cast<int>(buf_.size()) ? buf_[static_cast<size_t>(k)] : ' ';
        put(t);
      }
      if (lines < lines_shown_) {
        const bool was_shown = attribute_shown_;
        if (was_shown) s += attribute_off();
        attribute_shown_ = false;
        for (int extra = lines; extra < lines_shown_; ++extra) {
          s += go(r_.column, r_.row + extra);
          put(std::string(static_cast<size_t>(w), ' '));
        }
        if (was_shown) {
          s += go(r_.column, r_.row) + attribute_on();
          attribute_shown_ = true;
        }
      }
      lines_shown_ = lines;
    }
    int column = 0, row = 0;
    place(cur_, column, row);
    s += go(column, row);
    s += show_insert(insert_);
    out(s);
    Pflush(0);
  }

  void bell() {
    out("\a");
    Pflush(0);
  }

  int bottom_line() const { return ::velmora::Terminfo ? std::max(::velmora::Terminfo->lines - 1, 0) : 23; }
  // Chooses the display attribute and measures the motions, once a field.
  void read_terminal_traits();
  // The first display: the prompt character, the input marker, the
  // attribute switched on and the field drawn with the cursor in it.
  void show_field(bool interactive, bool from_terminal);
  // Switches off what the editor switched on and clears its message.
  void leave_field();

  // Finds the entry a key's bytes match; -1 for an unbound key.
  int match_key(int first);
  // Applies an entry; true when the input ends.
  bool apply(const KeyBinding &e);
  void type_char(unsigned char c);
  bool validate();
  // Shows the result, sets STATUS() and gives back the value.
  STR finish(bool single, bool interactive, bool from_data);
  // A terminal whose map writes characters of several bytes: the field is
  // edited by line input, which counts whole characters and their columns.
  static bool multibyte_terminal();
  void run_multibyte(bool conversion, bool interactive);

  // Under NLS on a terminal with a single-byte map: the field's text is
  // edited in the terminal's form and mapped back at the end.
  const void *to_term_ = nullptr, *to_internal_ = nullptr;
  FieldRequest r_; // a copy: the prompt character can move the field
  FieldMask mask_;
  std::vector<KeyBinding> keys_;
  std::deque<int> pushed_;
  std::string buf_;
  std::string initial_;
  int cur_ = 0;
  int first_ = 0; // the first buffer index shown in a scrolling field
  int lines_shown_ = 0;
  int width_ = 0;
  int positions_ = 0;
  bool insert_ = false;
  bool first_key_ = true;
  bool moved_ = false;
  bool trapped_ = false;
  int status_ = 0;
  std::string converted_;
  bool keyed_ = false;
  std::string key_bytes_; // the bytes of the key being read

  // What the terminal shows: the screen cursor (column -1: not known), the
  // display attribute and its cookie width, the modes switched on.
  enum class Attribute { None, Underline, Field };
  struct MotionCosts {
    int address = kAbsentCost, column = kAbsentCost, right = kAbsentCost, parm_right = kAbsentCost,
        left = kAbsentCost, parm_left = kAbsentCost, alternative_left = kAbsentCost;
  };
  MotionCosts costs_;
  int sc_col_ = -1, sc_row_ = -1;
  Attribute attribute_ = Attribute::None;
  int cookie_ = 0;
  bool attribute_shown_ = false, attribute_left_ = false;
  bool insert_shown_ = false, insert_left_ = false;
  bool window_filled_ = true; // a scrolling field's window shows the text
  int prompt_width_ = 0;
  bool message_shown_ = false;
};

// The status a key gives in single-key mode: an edit function's code in
// the function-code table, a trap's, exit's or negated entry's value.
int single_key_status(const KeyBinding &e) {
  if (e.kind != KEY_EDIT) return e.value;
  switch (e.value) {
  case EDIT_LEFT:
    return 4;
  case EDIT_ACCEPT:
    return 1;
  case EDIT_BACKSPACE:
    return 3;
  case EDIT_RIGHT:
    return 5;
  case EDIT_INSERT_BLANK:
    return 19;
  case EDIT_DELETE:
    return 23;
  case EDIT_INSERT_ON:
    return 83;
  case EDIT_INSERT_OFF:
    return 84;
  case EDIT_CLEAR_TO_END:
    return 51;
  case EDIT_CLEAR_FIELD:
    return 24;
  case EDIT_TOGGLE_INSERT:
    return 21;
  case EDIT_BELL:
    return 14;
  default:
    return 0;
  }
}

int FieldEditor::match_key(int first) {
  int code = first;
  int mode = 0;
  int switches = 0;
  int bytes = 1;
  for (;;) {
  rescan:
    int candidate = -1, candidate_bytes = 0;
    bool agrees = false;
    for (size_t i = 0; i < keys_.size(); ++i) {
      const int key = keys_[i].key;
      const uint32_t mask = bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1u);
      int reduced = static_cast<int>(static_cast<uint32_t>(key) & mask);
      if (mode == kModeLong && reduced < kModeLong && bytes == 1) reduced += 256;
      if (reduced == code) agrees = true;
      if (key == code) {
        if (mode == 0) {
          const KeyBinding &e = keys_[i];
          if (e.kind == KEY_EDIT && (e.value == EDIT_LEAD_IN_LONG || e.value == EDIT_LEAD_IN_SHORT) &&
              switches == 0) {
            // A lead-in: the next byte, waited for, chooses the key.
            const int b = read_byte();
            if (b < 0) return -1;
            mode = e.value == EDIT_LEAD_IN_LONG ? kModeLong : kModeShort;
            code = (b & 0x7F) + mode;
            bytes = 1;
            ++switches;
            goto rescan;
          }
          return static_cast<int>(i);
        }
        if (candidate < 0) {
          candidate = static_cast<int>(i);
          candidate_bytes = bytes;
        }
      }
    }
    // After a lead-in the rest of a longer key is read while an entry
    // still agrees with the bytes so far (at most four).
    if (agrees && candidate < 0 && mode != 0 && bytes < 4) {
      const int b = read_byte();
      if (b == 27) {
        pushed_.push_front(b);
      } else if (b >= 0) {
        code += (b & 0x7F) << (8 * bytes);
        ++bytes;
        continue;
      }
    }
    if (candidate >= 0) {
      (void)candidate_bytes;
      return candidate;
    }
    return -1;
  }
}

void FieldEditor::type_char(unsigned char c) {
  window_filled_ = true;
  if (first_key_) {
    buf_.resize(static_cast<size_t>(cur_));
    first_key_ = false;
  }
  const bool full = static_cast<int>(buf_.size()) >= positions_;
  if (cur_ >= positions_ || (insert_ && full) ||
      (r_.scroll_width > 0 && full && cur_ >= static_cast<int>(buf_.size()))) {
    bell();
    return;
  }
  if (insert_ || cur_ >= static_cast<int>(buf_.size())) {
    buf_.insert(static_cast<size_t>(cur_), 1, static_cast<char>(c));
    if (static_cast<int>(buf_.size()) > positions_) buf_.resize(static_cast<size_t>(positions_));
  } else {
    buf_[static_cast<size_t>(cur_)] = static_cast<char>(c);
  }
  ++cur_;
  moved_ = true;
  redraw();
}

bool FieldEditor::apply(const KeyBinding &e) {
  first_key_ = false;
  window_filled_ = true;
  const int len = static_cast<int>(buf_.size());
  switch (e.kind) {
  case KEY_EDIT:
    switch (e.value) {
    case EDIT_LEFT:
      if (cur_ > 0) --cur_;
      break;
    case EDIT_ACCEPT:
      status_ = 0;
      return true;
    case EDIT_BACKSPACE:
      if (cur_ > 0) {
        --cur_;
        buf_.erase(static_cast<size_t>(cur_), 1);
      }
      break;
    case EDIT_RIGHT:
      if (cur_ < len) ++cur_;
      break;
    case EDIT_INSERT_BLANK:
      if (len < positions_) buf_.insert(static_cast<size_t>(cur_), 1, ' ');
      break;
    case EDIT_DELETE:
      if (cur_ < len) buf_.erase(static_cast<size_t>(cur_), 1);
      break;
    case EDIT_INSERT_ON:
      insert_ = true;
      break;
    case EDIT_INSERT_OFF:
      insert_ = false;
      break;
    case EDIT_CLEAR_TO_END:
      buf_.resize(static_cast<size_t>(cur_));
      break;
    case EDIT_CLEAR_FIELD:
      buf_.clear();
      cur_ = 0;
      break;
    case EDIT_TOGGLE_INSERT:
      insert_ = !insert_;
      break;
    case EDIT_BELL:
      bell();
      break;
    default:
      break;
    }
    if (cur_ != 0) moved_ = true;
    redraw();
    return false;
  case KEY_TRAP:
    status_ = e.value;
    buf_ = initial_;
    mask_.numeric = false;
    mask_.conversion = false;
    trapped_ = true;
    return true;
  case KEY_EXIT:
    status_ = e.value;
    return true;
  default:
    bell();
    return false;
  }
}

// Checks the result against the mask; false (with the message on the
// bottom line) when editing must go on.
bool FieldEditor::validate() {
  int msg = 0;
  if (!buf_.empty() && mask_.numeric) {
    const STR v{static_cast<int32_t>(buf_.size()), reinterpret_cast<unsigned char *>(buf_.data())};
    double d = 0;
    (void)d;
    if (!numform(v)) msg = KQMSG_FIELD_NOT_NUMERIC;
  }
  if (!msg && mask_.conversion && !buf_.empty()) {
    int32_t st = 0;
    const STR v{static_cast<int32_t>(buf_.size()), reinterpret_cast<unsigned char *>(buf_.data())};
    const STR code{static_cast<int32_t>(r_.mask.size()),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(r_.mask.data()))};
    const STR conv = kq_iconv(v, code, &st);
    if (st != 0)
      msg = KQMSG_FIELD_BAD_CONVERSION;
    else
      converted_ = std::string(reinterpret_cast<const char *>(conv.data),
                               static_cast<size_t>(conv.length > 0 ? conv.length : 0));
  }
  // Under NLS a length counts characters (or columns), not bytes.
  const auto *b = reinterpret_cast<const unsigned char *>(buf_.data());
  const int length = !NLSon || to_term_ != nullptr ? static_cast<int>(buf_.size())
                     : r_.display_columns && Pctrl[0].pchan && Pctrl[0].pchan->map_handle
                         ? NLSDISlen(static_cast<int>(buf_.size()), b, pp_ptr(Pctrl[0].pchan->map_handle))
                         : NLSSTRlen(static_cast<int>(buf_.size()), b);
  if (!msg && length > positions_) msg = KQMSG_FIELD_TOO_LONG;
  if (!msg) return true;
  // The message stands on the bottom line, the rest of the line cleared;
  // the field's modes come back when the cursor returns into it.
  std::string s = show_insert(false);
  if (attribute_shown_) s += attribute_off();
  attribute_shown_ = false;
  s += go(0, bottom_line());
  out(s);
  Pprintmsg(0, msg);
  out(text_of_scratch(cap_string(kCapClrEol)));
  sc_col_ = -1;
  message_shown_ = true;
  if (attribute_ != Attribute::None) {
    out(go(r_.column, r_.row) + attribute_on());
    attribute_shown_ = true;
  }
  redraw();
  return false;
}

void FieldEditor::read_terminal_traits() {
  measure_motion_costs();
  cookie_ = std::max(cap_number(kCapCookieWidth), 0);
  if (cap_string(kCapEnterUnderline) && (!mask_.templ.empty() || width_ > 0 || positions_ > 0)) {
    attribute_ = Attribute::Underline;
  } else if (mask_.templ.empty() && cap_string(kCapFieldOn) &&
             (cookie_ == 0 || cap_string(kCapFieldBlankOn))) {
    attribute_ = Attribute::Field;
  } else {
    cookie_ = 0;
  }
}

void FieldEditor::show_field(bool interactive, bool from_terminal) {
  const bool single = (r_.flags & FE_SINGLE_KEY) != 0;
  std::string s;
  if (from_terminal && !single && prompt_width_ > 0) {
    // The prompt character stands just left of the field (and of its
    // attribute cookie); a field at the left edge moves right for it.
    if (r_.column == 0) r_.column = 1;
    if (r_.column - prompt_width_ - cookie_ < 0) r_.column += prompt_width_ + cookie_;
    s += go(r_.column - prompt_width_ - cookie_, r_.row) + std::string(1, static_cast<char>(Prompt[0]));
    advance(1);
  }
  if (ppseg_base() != nullptr && pp_word(PPS_INPUT_MARKER) != 0) {
    s += static_cast<char>(kInputMarker);
    out(s);
    s.clear();
    Pflush(0);
  }
  if (interactive && !single) {
    if (attribute_ != Attribute::None) {
      s += go(r_.column - cookie_, r_.row) + attribute_on();
      attribute_shown_ = true;
      sc_col_ = cookie_ > 0 ? r_.column : sc_col_;
    }
    out(s);
    s.clear();
    redraw();
  }
  out(s);
}

bool FieldEditor::multibyte_terminal() {
  constexpr uint32_t kMapFlagsAt = 4, kMultibyteKinds = 0x100 | 0x200;
  if (!NLSon || ppseg_base() == nullptr || pp_word(PPS_TERM_MAP_HANDLE) == 0) return false;
  const Pchan *d = Pctrl[0].pchan;
  return d != nullptr && d->map_handle != 0 && (load_le32(pp_ptr(d->map_handle) + kMapFlagsAt) & kMultibyteKinds);
}

void FieldEditor::run_multibyte(bool conversion, bool interactive) {
  if (width_ < positions_ && !mask_.numeric && !conversion) {
    warning(KQMSG_FIELD_NARROWED, positions_, width_);
    positions_ = width_;
  }
  const int flags = INPUT_NO_LINE_END | INPUT_CLEAR_FIRST | (r_.display_columns ? INPUT_KEEP_ALIVE : 0);
  for (;;) {
    show_field(interactive, true);
    out(go(r_.column, r_.row));
    Pflush(0);
    // The first key blanks what the field showed.
    set_input_clear(std::min(width_, NLSDISlen(static_cast<int>(buf_.size()),
                                                reinterpret_cast<const unsigned char *>(buf_.data()),
                                                pp_ptr(Pctrl[0].pchan->map_handle))));
    const STR line = kq_input(0, positions_, flags);
    set_input_clear(0);
    keyed_ = true;
    sc_col_ = -1; // line input moved the cursor
    if (line.length > 0) {
      buf_.assign(reinterpret_cast<const char *>(line.data), static_cast<size_t>(line.length));
      cur_ = static_cast<int>(buf_.size());
      moved_ = true;
    } else {
      buf_ = initial_;
    }
    if (validate()) return;
  }
}

void FieldEditor::leave_field() {
  std::string s = show_insert(false);
  if (attribute_shown_) s += attribute_off();
  attribute_shown_ = false;
  if (message_shown_) {
    s += go(0, bottom_line()) + text_of_scratch(cap_string(kCapClrEol));
    message_shown_ = false;
  }
  out(s);
}

STR FieldEditor::run() {
  const bool single = (r_.flags & FE_SINGLE_KEY) != 0;
  const bool conversion = !single && !r_.mask.empty() && (r_.mask[0] == 'D' || r_.mask[0] == 'd');
  const int start_cursor = r_.opcode == FE_OP_EDITINPUT && r_.status ? *r_.status : 0;
  if (r_.status) *r_.status = 0;
  if (r_.trap_flag) *r_.trap_flag = 0;
  if (!single && !conversion) {
    mask_ = parse_field_mask(r_.mask, r_.maximum);
    if (mask_.refused) return STR{0, scratch(0)};
  }
  initial_ = r_.value;
  buf_ = r_.value;
  if (conversion) {
    int32_t st = 0;
    const STR v{static_cast<int32_t>(r_.value.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(r_.value.data()))};
    const STR code{static_cast<int32_t>(r_.mask.size()),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(r_.mask.data()))};
    const STR o = oconv(v, code, &st);
    buf_.assign(reinterpret_cast<const char *>(o.data), static_cast<size_t>(o.length > 0 ? o.length : 0));
    mask_.conversion = true;
  }
  // The keys: the session's bindings, then a program's packed table.
  keys_.assign(Key_control, Key_control + std::clamp(Keycnt, 0, KEYCONTROL_SIZE));
  if (r_.key_table) {
    const int n = std::clamp(static_cast<int>(r_.key_table[0]), 0, KEYCONTROL_SIZE);
    const auto *given = reinterpret_cast<const KeyBinding *>(r_.key_table + 1);
    for (int i = 0; i < n; ++i) {
      auto same = std::find_if(keys_.begin(), keys_.end(), [&](const KeyBinding &k) {
        return k.key == given[i].key && k.value == given[i].value;
      });
      if (same != keys_.end()) {
        same->kind = given[i].kind;
        Key_control[same - keys_.begin()].kind = given[i].kind; // the kind change stays
      } else if (keys_.size() < KEYCONTROL_SIZE) {
        keys_.push_back(given[i]);
      }
    }
  }
  // No input while a client's command runs.
  if (ppseg_base() != nullptr && (pp_word(PPS_PROCESS_FLAGS) & kFlagClientCommand))
    fatal(KQMSG_INPUT_REFUSED);
  prompt_width_ = static_cast<unsigned char>(Prompt[0]) != 0 ? 1 : 0;
  positions_ = r_.scroll_width > 0 ? r_.scroll_width
               : mask_.inputs > 0  ? mask_.inputs
               : r_.maximum > 0    ? r_.maximum
                                   : kBufferMax;
  positions_ = std::min(positions_, kBufferMax);
  width_ = mask_.width > 0 ? mask_.width : positions_;
  const int columns = ::velmora::Terminfo ? ::velmora::Terminfo->columns : 80;
  if (r_.scroll_width > 0 || mask_.width == 0) width_ = std::min(width_, std::max(1, columns - r_.column));
  if (r_.scroll_width > 0 && mask_.width == 0) width_ = std::min(std::max(r_.maximum, 1), width_);
  if (static_cast<int>(buf_.size()) > positions_) buf_.resize(static_cast<size_t>(positions_));
  insert_ = (r_.flags & FE_START_INSERT) != 0;
  if (start_cursor >= 1) cur_ = std::min(start_cursor - 1, static_cast<int>(buf_.size()));
  const bool from_data = get_data_pending().length != 0;
  const bool interactive = kqnt_isatty(0) != 0 && !from_data;
  window_filled_ = r_.scroll_width == 0 || (r_.flags & FE_SHOW_SCROLLED) != 0;
  if (interactive && !single) read_terminal_traits();
  if (interactive && !single && multibyte_terminal()) {
    run_multibyte(conversion, interactive);
    return finish(single, interactive, from_data);
  }
  if (NLSon && ppseg_base() != nullptr && pp_word(PPS_TERM_MAP_HANDLE) != 0 && Pctrl[0].pchan &&
      Pctrl[0].pchan->map_handle != 0) {
    to_term_ = pp_ptr(Pctrl[0].pchan->map_handle);
    to_internal_ = pp_ptr(pp_word(PPS_TERM_MAP_HANDLE));
    buf_ = map_text(buf_, to_term_);
    initial_ = map_text(initial_, to_term_);
    if (static_cast<int>(buf_.size()) > positions_) buf_.resize(static_cast<size_t>(positions_));
    cur_ = std::min(cur_, static_cast<int>(buf_.size()));
  }
  show_field(interactive, !from_data);

  for (;;) {
    bool ended = false;
    if (!interactive) {
      const STR line = kq_input(0, kBufferMax, INPUT_NO_ECHO);
      buf_.assign(reinterpret_cast<const char *>(line.data),
                  static_cast<size_t>(line.length > 0 ? line.length : 0));
      ended = true;
    }
    while (!ended) {
      Pflush(0);
      if ((r_.flags & FE_ACCEPT_AT_END) && keyed_ && cur_ >= positions_) break;
      key_bytes_.clear();
      const int c = read_byte();
      if (c < 0) fatal(KQMSG_INPUT_ENDED);
      if ((c >= 32 && c != 127)) {
        if (single) {
          buf_.assign(1, static_cast<char>(c));
          status_ = 0;
          break;
        }
        keyed_ = true;
        type_char(static_cast<unsigned char>(c));
        continue;
      }
      const int i = match_key(c);
      if (single) {
        // One key: its bytes come back with the status it stands for; an
        // unbound key beginning with ESC or of one control byte gives -1.
        buf_ = key_bytes_;
        status_ = i >= 0 ? single_key_status(keys_[static_cast<size_t>(i)])
                  : (key_bytes_.size() == 1 || key_bytes_[0] == 27) ? -1
                                                                    : 0;
        break;
      }
      if (i < 0) {
        bell();
        continue;
      }
      keyed_ = true;
      ended = apply(keys_[static_cast<size_t>(i)]);
    }
    if (single) break;
    // A lone character may stand for the input-null character or a trap.
    if (!trapped_ && buf_.size() == 1) {
      const int key = static_cast<unsigned char>(buf_[0]) + kKeyValueOffset;
      for (const KeyBinding &k : keys_) {
        if (k.key != key) continue;
        if (k.kind == KEY_IN_NULL) buf_.clear();
        if (k.kind == KEY_TRAP) apply(k);
        break;
      }
    }
    if (trapped_ || validate()) break;
    if (!interactive) buf_.clear();
  }
  return finish(single, interactive, from_data);
}

STR FieldEditor::finish(bool single, bool interactive, bool from_data) {
  if (interactive && !single) leave_field();
  if (!from_data && !single && static_cast<unsigned char>(Prompt[0]) > ' ') {
    out(go(r_.column - prompt_width_ - cookie_, r_.row) + " ");
    advance(1);
  }
  if (!single && interactive) {
    // The value once more as the mask shows it; a scrolling field shows
    // the window that ends at the cursor.
    std::string shown = buf_;
    if (r_.scroll_width > 0 && static_cast<int>(shown.size()) > width_) {
      const int end = std::clamp(cur_, width_, static_cast<int>(shown.size()));
      shown = shown.substr(static_cast<size_t>(end - width_), static_cast<size_t>(width_));
    }
    // field_display writes internal text through the terminal's map.
    if (to_term_ != nullptr) shown = map_text(shown, to_internal_);
    STR v{static_cast<int32_t>(shown.size()), reinterpret_cast<unsigned char *>(shown.data())};
    STR m{static_cast<int32_t>(r_.mask.size()),
          reinterpret_cast<unsigned char *>(const_cast<char *>(r_.mask.data()))};
    if (mask_.templ.empty()) {
      field_display(r_.column, r_.row, v, mask_.conversion ? m : STR{0, nullptr}, 0, 0);
    } else {
      const Attribute a = attribute_;
      attribute_ = Attribute::None;
      redraw();
      attribute_ = a;
    }
  }
  if (r_.flags & FE_LINE_FEED) out("\n");
  Pflush(0);
  int status = status_;
  // EDITINPUT: the cursor's offset from the start of the field.
  if (r_.opcode == FE_OP_EDITINPUT && status >= 0) status = cur_ * 256 + status;
  if (r_.status) *r_.status = status;
  if (r_.trap_flag) *r_.trap_flag = trapped_ ? 1 : 0;
  const bool converted = mask_.conversion && !trapped_ && !converted_.empty();
  std::string result = converted ? converted_ : buf_;
  if ((r_.opcode == FE_OP_ATINPUT_VARIANT || r_.opcode == FE_OP_INPUTRET) && !trapped_ &&
      result.size() == initial_.size() && !moved_)
    result.clear();
  if (to_term_ != nullptr && !converted) result = map_text(result, to_internal_);
  unsigned char *p = scratch(static_cast<int32_t>(result.size()));
  if (!result.empty()) std::memcpy(p, result.data(), result.size());
  return STR{static_cast<int32_t>(result.size()), p};
}

} // namespace
} // namespace velmora::command

using namespace velmora::command;

extern "C" {

KQ_EXPORT STR atinput_edit(int column, int row, int value_length, const unsigned char *value, int maximum,
                           int mask_length, const unsigned char *mask, int *status, int *trap_flag,
                           int display_columns, int opcode, int scroll_width, int flags, const int32_t *key_table) {
  FieldRequest r;
  r.column = std::max(column, 0);
  r.row = std::max(row, 0);
  if (value && value_length > 0)
    r.value.assign(reinterpret_cast<const char *>(value), static_cast<size_t>(value_length));
  r.maximum = std::max(maximum, 0);
  if (mask && mask_length > 0)
    r.mask.assign(reinterpret_cast<const char *>(mask), static_cast<size_t>(mask_length));
  r.status = status;
  r.trap_flag = trap_flag;
  r.opcode = opcode;
  r.scroll_width = std::max(scroll_width, 0);
  r.flags = flags;
  r.key_table = key_table;
  r.display_columns = display_columns != 0;
  FieldEditor ed(r);
  return ed.run();
}

KQ_EXPORT void field_display(int column, int row, STR value, STR mask, int left_pad, int right_pad) {
  // A hushed session, or one whose display is suppressed, shows nothing;
  // the terminal output copies what it writes to the diversion and mirror
  // streams.
  if (velmora::ppseg_base() != nullptr &&
      (velmora::pp_word(PPS_HUSH) != 0 || velmora::pp_word(PPS_DIVERT_QUIET) != 0))
    return;
  std::string shown(reinterpret_cast<const char *>(value.data),
                    static_cast<size_t>(value.length > 0 ? value.length : 0));
  if (mask.length > 0) {
    if (mask.data[0] == 'D' || mask.data[0] == 'd') {
      int32_t st = 0;
      const STR o = oconv(value, mask, &st);
      shown.assign(reinterpret_cast<const char *>(o.data), static_cast<size_t>(o.length > 0 ? o.length : 0));
    } else {
      int st = 0;
      const STR f = velmora::format(value, mask, &st);
      shown.assign(reinterpret_cast<const char *>(f.data), static_cast<size_t>(f.length > 0 ? f.length : 0));
    }
  }
  left_pad = std::max(left_pad, 0);
  right_pad = std::max(right_pad, 0);
  std::string s;
  auto go = [](int c, int r) {
    const STR g = ::cursor(std::max(c, 0), r);
    return std::string(reinterpret_cast<const char *>(g.data),
                       static_cast<size_t>(g.length > 0 ? g.length : 0));
  };
  // A text mark ends a line: the rest goes on the next row.
  size_t start = 0;
  for (int line = 0;; ++line) {
    const size_t tm = shown.find(static_cast<char>(TM), start);
    s += go(column - left_pad, row + line) + std::string(static_cast<size_t>(left_pad), ' ');
    s += shown.substr(start, tm == std::string::npos ? std::string::npos : tm - start);
    s += std::string(static_cast<size_t>(right_pad), ' ');
    if (tm == std::string::npos) break;
    start = tm + 1;
  }
  Pprint(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
  Pflush(0);
}
}
