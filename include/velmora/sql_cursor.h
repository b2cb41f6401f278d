/*
 * The cursor table of the local SQL server calls: one process-wide,
 * growable table of SQL statements addressed by number (from 1) and by name.
 *
 * Contract shared by the routines here:
 *   - A cursor is made zero-filled in state 'I' by CursorAlloc; the table
 *     owns the record and its name until CursorFree.
 *   - A SqlCursor begins with the statement layer's record, so a pointer to
 *     the one is a pointer to the other: the hooks of the session exports
 *     hand the statement layer a sqlstmt *.
 *   - Cursor numbers stay stable while a cursor lives; a freed number is
 *     taken by the next cursor made.
 *   - Signals are held while the table changes.
 */
#ifndef VELMORA_SQL_CURSOR_H
#define VELMORA_SQL_CURSOR_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/query_block.h"

KQ_EXTERN_C_BEGIN

/* Bits of the cursor's flag word (the statement record's flags) that the
 * server calls set and read; the other bits belong to the statement layer. */
#define SQLCURSOR_OPENED 0x00100000u      /* made by the Open call */
#define SQLCURSOR_PREPARED 0x00200000u    /* prepared by the Associate call */
#define SQLCURSOR_NOTHING 0x00400000u     /* the statement has nothing to execute */
#define SQLCURSOR_ROW_HELD 0x00800000u    /* a row is held back from the last fetch */
#define SQLCURSOR_EXECUTED 0x02000000u    /* executed by the Exec call */
#define SQLCURSOR_REEXECUTED 0x04000000u  /* executed again */
#define SQLCURSOR_CALL_RESULT 0x80000000u /* a procedure call whose result lies in another cursor */

/* The longest cursor name, and the table's growth step. */
#define SQLCURSOR_NAME_MAX 18
#define SQLCURSOR_TABLE_STEP 64

/* Cursor states. */
#define SQLCURSOR_INITIAL 'I'
#define SQLCURSOR_OPEN 'O'
#define SQLCURSOR_CLOSED 'C'

typedef struct SqlCursor {
  sqlstmt stmt; /* the statement layer's record; stmt.flags holds SQLCURSOR_* */
  int32_t name_length;
  unsigned char *name; /* owned, not NUL-terminated */
  unsigned char state; /* SQLCURSOR_INITIAL, _OPEN, _CLOSED */
  unsigned char kind;  /* 'S' a query with a result */
  /* Messages kept for the ErrorMessage call: entries
   * "code" VM "field" VM "text" FM, the oldest first. */
  uint16_t msg_count;
  uint16_t msg_used; /* bytes of the buffer already handed out */
  int32_t msg_length;
  unsigned char *msg_buffer; /* owned */
  int16_t tx_level;          /* level a query cursor was opened at; -1 none */
} SqlCursor;

/* A new cursor named by (length, name), or under a generated name for length
 * 0: its number goes to *number; null with *error set (930150 a name of more
 * than 18 characters, 930151 a character other than a letter or digit,
 * 930152 a name in use, or 0 when memory ran out). */
KQ_EXPORT SqlCursor *CursorAlloc(int32_t length, const unsigned char *name, int32_t *error, int32_t *number);
/* The cursor in slot n (from 1), or null. */
KQ_EXPORT SqlCursor *CursorByNumber(int32_t number);
/* The first cursor with exactly this name, or null. */
KQ_EXPORT SqlCursor *CursorFindByName(int32_t length, const unsigned char *name);
/* Frees the cursor, its name and its messages and empties its slot; the
 * table itself when it holds no cursor any more. Null is ignored. 0. */
KQ_EXPORT int CursorFree(SqlCursor *cursor);
/* The next generated name "SQLCURSORnnnnn", in the table's own buffer. */
KQ_EXPORT STR CursorGenName(void);
/* Frees every cursor made by the Open call, its statement first when it is
 * in state 'O' or 'I'. 0. */
KQ_EXPORT int CursorCloseAll(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora::sqlclient {
// The table's slots and cursors held (for tests and the session report).
int cursor_table_capacity();
int cursor_table_count();
// Drops the cursor's queued messages.
void cursor_clear_messages(SqlCursor *cursor);
} // namespace velmora::sqlclient
#endif

#endif
