// The terminal, keyboard, print and session statements: what their handlers
// share, and the handlers.
//
// Contract of every handler here:
//   - Operands are fetched and converted in order; a fatal error that the
//     ON ERROR clause took (a deferred error: fatal returned) ends the
//     statement with the rest of its operand words passed over, so that the
//     program counter is past the instruction whatever happens.
//   - A value becomes printed text by one rule (printed_text): strings as
//     they are, numbers by the session's PRECISION, the SQL null and an
//     unassigned value (after its warning) as the empty text; other types
//     are fatal 40022.
//   - Results go into targets (released first), STATUS() and the condition
//     flag (R.cond); texts are copies the target owns.
//   - The print statements use the current channel (print_statement_channel)
//     and set it back to the default channel (Printer) when they end, except
//     the tab forms, CCRLF and CHANGEPAGE.
#pragma once

#include <cstdint>
#include <string>

#include "file_statements.h"
#include "velmora/perf_edit.h"

namespace velmora::basic {

// Messages of these statements.
// The capability string that clears to the end of the line.
constexpr int kCapClearToEol = 6;

// Passes over the operand words of the running instruction that follow pc
// (after a deferred error).
void skip_rest_of_instruction();

// A value as the print statements write it; false after a deferred error.
bool printed_text(vdesc *v, Text &out);
// The truth of a value: a non-zero number, or a text that is not empty and
// is either not a number or a number other than zero. The SQL null and an
// unassigned value (after its warning) are false.
bool truth_value(vdesc *v);
// The integer of an operand, a double rounded to the nearest integer (the
// other types as int_value takes them).
int32_t rounded_integer(vdesc *v);
// The text of a counted string as a std::string.
inline std::string text_string(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}
// A counted-string view of a std::string (not to be freed).
inline STR text_view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The input-editing mode and the insert-mode word of the session (the
// system settings 4001 and 4000, which ASSIGN sets and the sentence-stack
// editor reads too): mode 3 edits lines with the line editor and its key
// bindings; insert-mode word 0 starts an edit in insert mode.
inline int input_edit_mode() {
  return velmora::command::sentence_edit_setting(PERF_SWITCH_CODE);
}
inline int insert_mode_word() {
  return velmora::command::sentence_edit_setting(PERF_EDIT_MODE_CODE);
}
constexpr int kLineEditorMode = PERF_LINE_EDITOR_MODE;
// Whether an input statement of this length edits with the line editor:
// mode 3, no DATA lines waiting, standard input a terminal, length not
// negative.
bool line_editor_road(int32_t length);

// The error line the input prompts leave on the bottom line: 0 none, 1
// shown by the field editor, 2 shown and to be cleared after the next input.
extern int g_error_line;
// The terminal's number of lines.
int terminal_lines();
// Clears the bottom line when the error line is to be cleared (state 2).
void clear_error_line();

// The prompt character the input statements show (0: none).
int prompt_character();

// The page width of the terminal channel (80 when it has no descriptor).
int terminal_width();

// The current channel and the end of a print statement.
int current_channel();
void reset_channel();

// The trap branch points (trapped characters, status keys): after INPUT @
// and EDITINPUT, a negative STATUS continues at the first (STATUS negated),
// a positive one at the second.
void take_trap_branch();

// Terminal input (input_statements.cpp).
void op_input();
void op_inputdp();
void op_inputif();
void op_inputclear();
void op_atinput();
void op_editinput();
void op_in_disp();
void op_in_err();
void op_kqinput();

// Printing (print_statements.cpp).
void op_print();
void op_printtab();
void op_printer();
void op_printon();
void op_tabstop();
void op_page();
void op_pcrlf();
void op_ccrlf();
void op_heading();
void op_headchg();
void op_changepage();
void op_ptreset();
void op_spool();
void op_auxmap();
void op_printerio();
void op_cursor();

// Keys (keyboard_statements.cpp).
void op_keyin();
void op_getkey();
void op_keybind();
void op_trap_chars();
void op_trap_status();
void op_in_null();
void op_packfnkeys();

// Session settings (session_statements.cpp) and the error-message
// formatter (errmsg_statement.cpp).
void op_abort();
void op_break();
void op_clear();
void op_clearcommon();
void op_cleardata();
void op_data();
void op_clearprompts();
void op_echo();
void op_emessage();
void op_hush();
void op_ilprompt();
void op_inmat();
void op_precision();
void op_procread();
void op_procwrite();
void op_prompt();
void op_errmsg();

} // namespace velmora::basic
