/*
 * Edit-key bindings: the edit-key table Key_control that the field editor
 * reads, and the key decoding tree built from the "SYS.TERMINALS" records
 * "<TYPE>.IKBIND" and "FUNDAMENTAL.IKBIND" that the line editor reads keys
 * through.
 */
#ifndef VELMORA_KEY_BINDINGS_H
#define VELMORA_KEY_BINDINGS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define KEYCONTROL_SIZE 200

/* Kinds of a binding. */
#define KEY_EDIT 1    /* value: an edit function */
#define KEY_TRAP 2    /* value: the trap value */
#define KEY_EXIT 3    /* value: returned as STATUS */
#define KEY_IN_NULL 4 /* the input-null character, value 1 */
#define KEY_NEGATED 5 /* an edit function or exit given as a negative value */

/* Edit functions. */
#define EDIT_LEAD_IN_LONG 1
#define EDIT_LEFT 2
#define EDIT_ACCEPT 3
#define EDIT_BACKSPACE 4
#define EDIT_LEAD_IN_SHORT 5
#define EDIT_RIGHT 6
#define EDIT_INSERT_BLANK 7
#define EDIT_DELETE 8
#define EDIT_INSERT_ON 9
#define EDIT_INSERT_OFF 10
#define EDIT_CLEAR_TO_END 11
#define EDIT_CLEAR_FIELD 12
#define EDIT_TOGGLE_INSERT 13
#define EDIT_BELL 14

/* Codes edit_getkey stores. */
#define KEYCODE_ORDINARY 0
#define KEYCODE_ERASE 3
#define KEYCODE_KILL 24
#define KEYCODE_UNKNOWN 65535

KQ_EXTERN_C_BEGIN

/* One binding; words 4-7 carry nothing and are kept zero. */
typedef struct KeyBinding {
  int32_t kind;
  int32_t value;
  int32_t key;
  int32_t spare[4];
} KeyBinding;

KQ_EXPORT extern KeyBinding Key_control[KEYCONTROL_SIZE];
KQ_EXPORT extern int Keycnt;

/* table and count null: Key_control and Keycnt. */
KQ_EXPORT void keybind_set(int key, int kind, int value, KeyBinding *table, int32_t *count);
/* table null: Key_control; else a packed key table (count word, then entries). */
KQ_EXPORT void keybind_seq(const char *string, int value, int kind, int32_t *table);
KQ_EXPORT void keybind_list(const char *list, int value, int kind, KeyBinding *table, int32_t *count);
/* Binds the keys of a function code into a packed key table with room
 * for KEYCONTROL_SIZE entries; -1 for a null table, else 0. */
KQ_EXPORT int keybind_func(int function, int32_t *table);
KQ_EXPORT void sinit(void);
KQ_EXPORT void keybind_init(void);
KQ_EXPORT void ikbind_load(const char *type);
KQ_EXPORT STR edit_getkey(uint16_t *code);
KQ_EXPORT void parse_fnkey(int length, const unsigned char *text, unsigned char *set, uint16_t *error);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>

namespace velmora {
// The record ID of a terminal type: upper case, "TERMINAL_" before an
// all-digit type, ".IKBIND" after.
std::string ikbind_record_id(const std::string &type);
// Decodes one key-sequence text of a record (escapes, carets); at most 8 bytes.
std::string ikbind_decode(const std::string &text);
// Builds the key decoding tree from the terminal type's record (null when
// missing) and the default record (null when missing). false when no tree
// results.
bool ikbind_build(const STR *own, const STR *fundamental);
// Whether the process has a key decoding tree (keybind_init found the
// records).
bool ikbind_loaded();
} // namespace velmora
#endif

#endif
