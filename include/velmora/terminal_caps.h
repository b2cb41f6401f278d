/*
 * Terminal capabilities: compiled entries read into the session's
 * capability block, parameterised strings, cursor addressing, padding and
 * the BASIC @(x,y), @(-n) and TERMINFO() functions.
 *
 * A compiled entry is found as "<dir>/<first letter>/<name>" under the
 * folder named by TERMINFO or the home directory's "terminfo"; its byte
 * layout is in docs/terminal_entries.md. Indexes below 26 (booleans), 11
 * (numbers) and 273 (strings) are the standard capabilities in their
 * compiled order; the higher ones are the engine's own.
 */
#ifndef VELMORA_TERMINAL_CAPS_H
#define VELMORA_TERMINAL_CAPS_H

#include <stdint.h>
#include <stdio.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define TI_BOOLEANS 29
#define TI_NUMBERS 12
#define TI_STRINGS 594
#define TI_MAGIC 0x011A     /* octal 0432 */
#define TI_READ_LIMIT 8192  /* bytes of an entry that are read */
#define TI_ARRAY_FIELDS 635 /* fields of TERMINFO() */

/* Capabilities read by index. */
#define TI_B_AUTO_RIGHT_MARGIN 1
#define TI_B_EAT_NEWLINE_GLITCH 4
#define TI_N_COLUMNS 0
#define TI_N_LINES 2
#define TI_S_CLEAR_SCREEN 5
#define TI_S_COLUMN_ADDRESS 8
#define TI_S_CURSOR_ADDRESS 10
#define TI_S_CURSOR_LEFT 14
#define TI_S_CURSOR_RIGHT 17
#define TI_S_CURSOR_UP 19
#define TI_S_ROW_ADDRESS 127
#define TI_S_DELIMITER_SUBSTITUTES 482

KQ_EXTERN_C_BEGIN

/* The capability block: one allocation holding the strings it points at. */
typedef struct TINFO {
  char *names;                         /* the entry's names ("a|b|..."), null when empty */
  unsigned char booleans[TI_BOOLEANS]; /* 1 present */
  int16_t numbers[TI_NUMBERS];         /* -1 absent */
  char *strings[TI_STRINGS];           /* null absent */
} TINFO;

KQ_EXPORT extern TINFO *Terminfo;

KQ_EXPORT TINFO *read_tinfo(const char *name);
KQ_EXPORT TINFO *tinfo_alloc(void);
KQ_EXPORT void tinfo_init(void);
KQ_EXPORT char *tinfo_parm(const char *cap, int p1, int p2, int p3, int p4, int p5, int p6, int p7, int p8,
                           int p9);
KQ_EXPORT char *tinfo_goto(const char *cap, int column, int row);
KQ_EXPORT STR cursor(int x, int y);
KQ_EXPORT void tinfo_puts(int length, const char *text, FILE *stream, int speed);
KQ_EXPORT STR terminfo_array(int mode);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>

namespace velmora {
// The terminal name tinfo_init tried last (the key bindings load for it).
const std::string &tinfo_last_name();
} // namespace velmora
#endif

#endif
