// The terminal input statements: INPUT, INPUTDP, INPUTIF, INPUTCLEAR, the
// positioned field input INPUT @ (atinput, inputret, atinputdp), the field
// editor EDITINPUT, the redisplay of a field (in_disp) and the error line
// of input prompts (in_err). Lines come from the terminal input (DATA
// stack, pipe or terminal); in the line-editor mode a terminal's lines are
// edited by the line editor.
#include <cstring>
#include <string>
#include <vector>

#include "terminal_statements.h"
#include "velmora/field_editor.h"
#include "velmora/kqterm.h"
#include "velmora/line_editor.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

namespace velmora::basic {

namespace {

constexpr unsigned kAtinput = 7, kInputret = 447, kAtinputdp = 445;
constexpr int kEditBuffer = 4096;
// Flags of the input statements' flags word.
constexpr int kFlagReturnAtMax = INPUT_RETURN_AT_MAX, kFlagNoLineEnd = INPUT_NO_LINE_END,
              kFlagNoData = INPUT_NO_DATA, kFlagDisplayPositions = 32;
// The flags word that asks the line editor for neither line end nor end
// at the maximum.
constexpr int kFieldFlags = kFlagReturnAtMax | kFlagNoLineEnd;

// The variant forms invert "return at the length" for a positive length
// and clear it otherwise.
int variant_adjusted(int flags, int32_t length) {
  return length > 0 ? flags ^ kFlagReturnAtMax : flags & ~kFlagReturnAtMax;
}

// A counted text the statement owns (a line editor's result).
struct OwnedText {
  STR s{0, nullptr};
  OwnedText() = default;
  OwnedText(const OwnedText &) = delete;
  OwnedText &operator=(const OwnedText &) = delete;
  ~OwnedText() {
    if (s.data) KQfree(s.data);
  }
};

// The line editor's options for an input statement's flags word.
int line_edit_options(int flags) {
  int options = LE_ECHO_ONLY | LE_HOME_END_KEYS;
  if (!(flags & kFlagNoLineEnd)) options |= LE_LINE_END;
  if (!(flags & kFlagReturnAtMax)) options |= LE_END_AT_MAX;
  if (insert_mode_word() == 0) options |= LE_START_INSERT;
  return options;
}

// Edits a line with the line editor (column -1: where the cursor is), the
// prompt character written first (left of the field at a position).
void edit_line(OwnedText &line, int column, int row, int32_t length, int flags) {
  const int prompt = prompt_character();
  if (prompt != 0 && pp_int(PPS_HUSH) == 0) {
    std::string shown;
    if (column >= 1) shown = text_string(::cursor(column - 1, row));
    if (column < 0 || column >= 1) shown += static_cast<char>(prompt);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
  }
  int16_t cursor = 1;
  uint16_t code = 0;
  line_edit(line_edit_options(flags), column, row, length, &line.s, &cursor, length, nullptr, &code);
}

// The variable of INPUT @ and EDITINPUT and its initial text: an
// unassigned value or the SQL null becomes the empty text first.
struct FieldVariable {
  vdesc *v = nullptr;
  bool was_null = false;
  std::string initial;
};
bool take_field_variable(vdesc *v, FieldVariable &f) {
  f.v = v;
  if (v->type == VD_UNASSIGNED || v->type == VD_SQLNULL) {
    f.was_null = v->type == VD_SQLNULL;
    store_empty(v);
  }
  Text t;
  if (!text_operand(v, t)) return false;
  f.initial = text_string(t.str());
  return true;
}
// Stores the edited text; a field that held the SQL null and came back
// unchanged from the field editor holds it again.
void store_field(FieldVariable &f, STR text, bool restore_null) {
  if (restore_null && f.was_null && text_string(text) == f.initial) {
    rel_var(f.v);
    f.v->type = VD_SQLNULL;
    f.v->imark = 1;
    return;
  }
  store_text(f.v, text, false);
}

// The field editor at column, row: returns the edited text.
STR field_edit(int column, int row, const FieldVariable &f, int width, const std::string &mask, bool display,
               int opcode_kind, int maximum, int options, const int32_t *keys) {
  int trapped = 0;
  return atinput_edit(column, row, static_cast<int>(f.initial.size()),
                      reinterpret_cast<const unsigned char *>(f.initial.data()), width,
                      static_cast<int>(mask.size()), reinterpret_cast<const unsigned char *>(mask.data()), &STATUS,
                      &trapped, display ? 1 : 0, opcode_kind, maximum, options, keys);
}

} // namespace

void op_input() {
  vdesc *length_v = fetch_slot(), *flags_v = fetch_slot(), *target = fetch_slot();
  const int32_t length = integer_operand(length_v);
  if (deferred()) return;
  int flags = integer_operand(flags_v);
  if (deferred()) return;
  OwnedText edited;
  STR text;
  if (line_editor_road(length)) {
    edit_line(edited, -1, 0, length, flags);
    text = edited.s;
  } else {
    if (variant()) flags = variant_adjusted(flags, length);
    text = kq_input(prompt_character(), length, flags);
  }
  R.cond = text.length;
  store_text(target, text, false);
  clear_error_line();
}

void op_inputdp() {
  vdesc *length_v = fetch_slot(), *flags_v = fetch_slot(), *target = fetch_slot();
  const int32_t length = integer_operand(length_v);
  if (deferred()) return;
  int flags = integer_operand(flags_v);
  if (deferred()) return;
  flags = variant_adjusted(flags, length) | kFlagDisplayPositions;
  const STR text = kq_input(prompt_character(), length, flags);
  R.cond = text.length;
  store_text(target, text, false);
  clear_error_line();
}

void op_inputif() {
  vdesc *length_v = fetch_slot(), *flags_v = fetch_slot(), *target = fetch_slot();
  const int32_t length = integer_operand(length_v);
  if (deferred()) return;
  int flags = integer_operand(flags_v);
  if (deferred()) return;
  const STR waiting = kq_input(0, -1, flags);
  clear_error_line();
  if (waiting.length < 1 || waiting.data[0] != '1') {
    R.cond = 0;
    return;
  }
  flags = variant_adjusted(flags, length);
  const STR text = kq_input(prompt_character(), length, flags);
  store_text(target, text, false);
  R.cond = 1;
  clear_error_line();
}

void op_inputclear() {
  kqnt_input_flush();
}

void op_atinput() {
  vdesc *column_v = fetch_slot(), *row_v = fetch_slot(), *var = fetch_slot(), *length_v = fetch_slot(),
        *last_v = fetch_slot();
  const unsigned op = opcode();
  const int32_t column = integer_operand(column_v);
  if (deferred()) return;
  const int32_t row = integer_operand(row_v);
  if (deferred()) return;
  FieldVariable f;
  if (!take_field_variable(var, f)) return;
  int32_t length = integer_operand(length_v);
  if (deferred()) return;
  const bool editor_form = !variant() && op != kInputret;
  OwnedText edited;
  STR text;
  bool from_editor = false;
  if (editor_form) {
    if (length < 0) length = 0;
    Text format;
    if (!text_operand(last_v, format)) return;
    if (op == kAtinput && format.str().length == 0 && line_editor_road(length)) {
      edited.s = STR{static_cast<int32_t>(f.initial.size()), nullptr};
      edited.s.data = static_cast<unsigned char *>(KQmalloc(f.initial.size() + 1));
      std::memcpy(edited.s.data, f.initial.data(), f.initial.size());
      edit_line(edited, column, row, length, kFieldFlags);
      text = edited.s;
    } else {
      text = field_edit(column, row, f, length, text_string(format.str()), op == kAtinputdp, FE_OP_ATINPUT, 0, 0,
                        nullptr);
      from_editor = true;
    }
  } else {
    int flags = integer_operand(last_v);
    if (deferred()) return;
    if (op != kAtinputdp && length >= 0 && line_editor_road(length)) {
      edited.s = STR{static_cast<int32_t>(f.initial.size()), nullptr};
      edited.s.data = static_cast<unsigned char *>(KQmalloc(f.initial.size() + 1));
      std::memcpy(edited.s.data, f.initial.data(), f.initial.size());
      edit_line(edited, column, row, length, flags);
      text = edited.s;
    } else {
      flags = variant_adjusted(flags, length);
      if (op == kAtinputdp) flags |= kFlagNoData;
      const STR at = ::cursor(column, row);
      std::fwrite(at.data, 1, static_cast<size_t>(at.length > 0 ? at.length : 0), stdout);
      text = kq_input(prompt_character(), length, flags);
    }
    clear_error_line();
  }
  if (op == kInputret && text.length == 0) {
    R.cond = 0;
  } else {
    R.cond = text.length;
    store_field(f, text, from_editor);
  }
  if (from_editor) take_trap_branch();
}

void op_editinput() {
  vdesc *options_v = fetch_slot(), *column_v = fetch_slot(), *row_v = fetch_slot(), *width_v = fetch_slot(),
        *maximum_v = fetch_slot(), *keys_v = fetch_slot(), *var = fetch_slot(), *cursor_v = fetch_slot(),
        *exit_v = fetch_slot();
  int32_t n[5];
  vdesc *ints[5] = {options_v, column_v, row_v, width_v, maximum_v};
  for (int i = 0; i < 5; ++i) {
    n[i] = integer_operand(ints[i]);
    if (deferred()) return;
  }
  const int32_t options = n[0], column = n[1], row = n[2], width = n[3] < 0 ? 0 : n[3], maximum = n[4];
  Text keys;
  if (!text_operand(keys_v, keys)) return;
  FieldVariable f;
  if (!take_field_variable(var, f)) return;
  int32_t cursor = integer_operand(cursor_v);
  if (deferred()) return;
  // The packed key table: a count word, then seven-word entries.
  std::vector<int32_t> table;
  if (keys.str().length >= 4) {
    table.resize((static_cast<size_t>(keys.str().length) + 3) / 4);
    std::memcpy(table.data(), keys.str().data, static_cast<size_t>(keys.str().length));
  }
  OwnedText edited;
  STR text;
  bool from_editor = false;
  if (line_editor_road(maximum)) {
    edited.s.length = static_cast<int32_t>(f.initial.size());
    edited.s.data = static_cast<unsigned char *>(KQmalloc(f.initial.size() + 1));
    std::memcpy(edited.s.data, f.initial.data(), f.initial.size());
    // The line editor's table is the 16-byte set of exit keys.
    const unsigned char *exits =
        keys.str().length >= 16 ? reinterpret_cast<const unsigned char *>(keys.str().data) : nullptr;
    int16_t at = static_cast<int16_t>(cursor);
    uint16_t code = 0;
    line_edit(options, column, row, width, &edited.s, &at, maximum, exits, &code);
    STATUS = code;
    cursor = at;
    text = edited.s;
  } else {
    STATUS = cursor;
    text = field_edit(column, row, f, width, std::string(), false, FE_OP_EDITINPUT, maximum, options,
                      table.empty() ? nullptr : table.data());
    if (STATUS >= 0) {
      cursor = STATUS / 256 + 1;
      STATUS %= 256;
    }
    from_editor = true;
  }
  R.cond = text.length;
  store_field(f, text, from_editor);
  store_integer(cursor_v, cursor);
  store_integer(exit_v, STATUS);
  take_trap_branch();
}

void op_in_disp() {
  vdesc *column_v = fetch_slot(), *row_v = fetch_slot(), *value_v = fetch_slot(), *mask_v = fetch_slot();
  const int32_t column = integer_operand(column_v);
  if (deferred()) return;
  const int32_t row = integer_operand(row_v);
  if (deferred()) return;
  Text value, mask;
  if (!printed_text(value_v, value) || !text_operand(mask_v, mask)) return;
  field_display(column, row, value.str(), mask.str(), 0, 0);
}

void op_in_err() {
  const Pchan *d = Pctrl[0].pchan;
  const int page = d != nullptr ? d->length + d->top + d->bottom : terminal_lines();
  std::string s = text_string(::cursor(0, page - 1));
  if (::Terminfo && ::Terminfo->strings[kCapClearToEol]) s += ::Terminfo->strings[kCapClearToEol];
  Pputs_plain(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
  Pflush(0);
  g_error_line = variant() ? 2 : 1;
}

void op_kqinput() {
  // The statement does nothing; its operand words are passed over.
  skip_rest_of_instruction();
}

} // namespace velmora::basic
