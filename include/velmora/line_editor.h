/*
 * The line editor. line_edit edits one line of at most 1024 characters in
 * place (column -1) or in a window of width columns at column, row that
 * scrolls horizontally. Keys come from edit_getkey; code receives the
 * function code of the key that ended the edit (0 for Return or a full
 * line). exit_set holds 16 bytes: code n (1 to 128) ends the edit when bit
 * (n - 1) % 8 of byte (n - 1) / 8 is set; null ends only on Return.
 *
 * The line's text must be allocated with KQmalloc (or be empty): it is
 * replaced by a new KQmalloc'd text holding the result, so the caller's
 * buffer is never written past its length. cursor (1-based) goes in and
 * comes back.
 */
#ifndef VELMORA_LINE_EDITOR_H
#define VELMORA_LINE_EDITOR_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* Flags of line_edit. */
#define LE_LINE_END 1       /* a carriage return and line feed at the end */
#define LE_END_AT_MAX 2     /* a typed character that fills the line ends the edit */
#define LE_SCREEN_MODES 4   /* @(-31) before editing, @(-32) at the end */
#define LE_ECHO_ONLY 16     /* write only while echo is on and output is not hushed */
#define LE_START_INSERT 32  /* start in insert mode */
#define LE_HOME_END_KEYS 64 /* code 12 goes to the start, 13 to the end */

KQ_EXTERN_C_BEGIN

KQ_EXPORT void line_edit(int flags, int column, int row, int width, STR *line, int16_t *cursor, int maximum,
                         const unsigned char *exit_set, uint16_t *code);

KQ_EXTERN_C_END

#endif
