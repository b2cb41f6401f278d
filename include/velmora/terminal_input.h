/*
 * Terminal line input, the session's terminal modes and the DATA stack.
 *
 * Every line the engine reads from a user goes through velmora::input: the
 * DATA stack first (lines stacked in advance), then the terminal or a
 * redirected standard input. On a terminal in the raw discipline the
 * engine edits the line itself (erase, word erase, kill, reprint,
 * continuation, typed marks) and echoes it; otherwise the operating system
 * edits and the line is read as it comes.
 *
 * The terminal mode block is a kq_ttyrec (25 words) in the per-process
 * segment at PPS_TTY_MODES; the operating system's settings found at
 * session start are kept beside it at PPS_TTY_SAVED.
 */
#ifndef VELMORA_TERMINAL_INPUT_H
#define VELMORA_TERMINAL_INPUT_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"

/* Flags of input(). */
#define INPUT_NO_ECHO 1       /* echo nothing */
#define INPUT_RETURN_AT_MAX 2 /* end the line when maximum characters are typed */
#define INPUT_NO_LINE_END 4   /* do not echo the final line end */
#define INPUT_NO_DATA 8       /* never take the line from the DATA stack */
#define INPUT_OS_QUIET 16     /* operating system's discipline: no prompt, no echo */
#define INPUT_KEEP_ALIVE 32   /* keep-alive interval ends the line with what was typed */
#define INPUT_CLEAR_FIRST 64  /* blank the pending-clear columns at the first character */

/* Byte offsets of the fields of the mode block (within kq_ttyrec). */
#define TTY_B_ERASE 9
#define TTY_B_WORD_ERASE 10
#define TTY_B_KILL 11
#define TTY_B_THIRD 12 /* the third special character edit_getkey switches off */
#define TTY_B_REPRINT 13
#define TTY_B_LINE_END1 14
#define TTY_B_LINE_END2 15
#define TTY_B_LINE_END3 16
#define TTY_B_CONTINUE 20
#define TTY_B_FIELD_MARK 21
#define TTY_B_VALUE_MARK 22
#define TTY_B_SUBVALUE_MARK 23
#define TTY_B_TEXT_MARK 24
#define TTY_B_NULL 25
#define TTY_B_CTRL_FILTER 26
#define TTY_NO_CHAR 255 /* a special-character slot that holds no character */

/* Word 0: line discipline in bits 0-1, MIN in bits 2-9, TIME in 10-17. */
#define TTY_DISCIPLINE_MASK 3u
#define TTY_DISCIPLINE_RAW 3u
#define TTY_W_SPEED 8      /* line speed code 0-15 */
#define TTY_W_ECHO_TABS 11 /* bit 4: echo tabs as blanks */
#define TTY_ECHO_TABS 0x10u
#define TTY_W_OUTPUT_MAP 13 /* bit 3 maps output line feeds, bit 4 carriage returns */
#define TTY_MAP_LF 0x8u
#define TTY_MAP_CR 0x10u
#define TTY_W_OUTPUT_TABS 14 /* bits 7-8 both set: output tabs are expanded */
#define TTY_OUTPUT_TABS 0x180u
#define TTY_W_ECHO 15 /* echo flags */
#define TTY_ECHO_ON 0x1u
#define TTY_ECHO_ERASE_SHIFT 1  /* bits 1-2: erase echo style */
#define TTY_ECHO_KILL_SHIFT 3   /* bits 3-4: kill echo style */
#define TTY_ECHO_CARET 0x20u    /* control characters in caret notation */
#define TTY_ECHO_FINAL_LF 0x40u /* echo the final line end even without echo */
#define TTY_W_CASE 19           /* bit 3: invert the case of typed letters */
#define TTY_CASE_INVERT 0x8u
#define TTY_W_INPUT_MAP 22

/* Erase echo styles. */
#define ERASE_ECHO_CHAR 0
#define ERASE_BACKSPACE 1
#define ERASE_RUBOUT 2
#define ERASE_HARDCOPY 3

/* Process flag bits (PPS_PROCESS_FLAGS) choosing how an end of input is reported. */
#define PFLAG_EOF_FATAL_LINE 0x80u
#define PFLAG_EOF_FATAL_RAW 0x100u

KQ_EXTERN_C_BEGIN

/* The DATA stack: a ring of lines, each ended by a line feed. */
typedef struct data_stack {
  int32_t rd;         /* read index */
  int32_t wr;         /* write index; equal to rd when empty */
  int32_t size;       /* bytes in the ring */
  unsigned char *buf; /* the ring, null before the first push */
} data_stack;
KQ_EXPORT extern data_stack Data_stack;
/* The prompt character of the input statements ("?" at start, empty: none). */
KQ_EXPORT extern char Prompt[64];

KQ_EXPORT void DATAadd(int length, const unsigned char *text);
KQ_EXPORT int DATAclear(void);
KQ_EXPORT STR get_data_pending(void);
/* 1 when an answer to a prompt would be taken from a pipe or a file (input
 * is not a terminal) while the DATA stack holds nothing for it: such a
 * prompt takes no line and keeps its default, so that it never eats the
 * next sentence. */
KQ_EXPORT int prompt_takes_no_line(void);
KQ_EXPORT void set_input_hush(int on);
KQ_EXPORT void set_input_clear(int columns);
KQ_EXPORT int strip_comment(STR *sentence);
KQ_EXPORT void termset(void);
KQ_EXPORT void ttysetup(void);
KQ_EXPORT void ttykq(void);
KQ_EXPORT void ttyunix(void);
/* The exported form of velmora::input. */
KQ_EXPORT STR kq_input(int prompt, int maximum, int flags);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// Reads one line: the DATA stack first (unless INPUT_NO_DATA), then the
// terminal or standard input. prompt is a character code (0 none);
// maximum the characters accepted (0: 4096; negative: only asks whether
// type-ahead waits, answering "1" or "0"). The result lies in a scratch
// buffer and is never freed by the caller.
STR input(int prompt, int maximum, int flags);
// Reads one line as input does after a prompt text of any length: the
// text before its last character is written first with write (and again
// with the line when the line is shown again); the last character is
// input's prompt character.
STR input_after(std::string_view prompt, int maximum, int flags,
                const std::function<void(std::string_view)> &write);

// The routine the report driver installs while a report waits at the
// terminal; the input alarm calls it every keep-alive interval.
using InputWaitRoutine = void (*)();
void set_input_wait(InputWaitRoutine routine);

// The template ("<temporary directory>/DATAXXXXXX") of the file that hands
// the DATA stack to an operating-system command; the hand-over creates the
// file exclusively (mkstemp, mode 0600). Empty before the first push.
const std::string &data_handover_template();

// Copies of the mode block and of the saved operating-system block.
kq_ttyrec tty_modes();
void set_tty_modes(const kq_ttyrec &modes);
kq_ttyrec tty_saved_modes();

inline unsigned char tty_byte(const kq_ttyrec &r, int n) {
  return reinterpret_cast<const unsigned char *>(r.w)[n];
}
inline void set_tty_byte(kq_ttyrec &r, int n, unsigned char v) {
  reinterpret_cast<unsigned char *>(r.w)[n] = v;
}

// Puts the operating system's terminal modes in force for its lifetime
// (around an operating-system command) and the engine's back after.
class OsTerminalModes {
public:
  OsTerminalModes() { ttyunix(); }
  ~OsTerminalModes() { ttykq(); }
  OsTerminalModes(const OsTerminalModes &) = delete;
  OsTerminalModes &operator=(const OsTerminalModes &) = delete;
};

// Changes the mode block for its lifetime and puts the former block back
// (without applying either to the terminal: input reads the block).
class ModeBlockChange {
public:
  explicit ModeBlockChange(const kq_ttyrec &changed) : saved_(tty_modes()) { set_tty_modes(changed); }
  ~ModeBlockChange() { set_tty_modes(saved_); }
  ModeBlockChange(const ModeBlockChange &) = delete;
  ModeBlockChange &operator=(const ModeBlockChange &) = delete;

private:
  kq_ttyrec saved_;
};

} // namespace velmora
#endif

#endif
