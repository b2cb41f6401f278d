/*
 * The INPUT @ field editor. atinput_edit edits one field at column, row:
 * it shows the value (through a template mask, or converted when the mask
 * is a conversion code beginning with "D"), edits it with the keys bound in
 * Key_control (merged with a packed key table when one is given), checks
 * the result against the mask and returns it in a scratch buffer. *status
 * receives the exit or trap value of the key that ended the input (0 for
 * accept); *trap_flag becomes 1 when a trap key ended it.
 *
 * A mask that cannot be used (two sign letters, an undoubled quote after
 * the width, more template positions than a field holds) gives an empty
 * result at once, without input.
 */
#ifndef VELMORA_FIELD_EDITOR_H
#define VELMORA_FIELD_EDITOR_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* Flags of atinput_edit. */
#define FE_LINE_FEED 1     /* a line feed after the input */
#define FE_ACCEPT_AT_END 2 /* accept when the cursor reaches the last position after a key */
#define FE_SHOW_SCROLLED 8 /* a scrolling field shows its initial value */
#define FE_START_INSERT 32 /* start in insert mode */
#define FE_SINGLE_KEY 128  /* one key (the getkey opcode) */

/* Opcode words of atinput_edit's callers. */
#define FE_OP_ATINPUT 0
#define FE_OP_ATINPUT_VARIANT 1 /* an unchanged, unentered value comes back empty */
#define FE_OP_INPUTRET 2        /* likewise */
#define FE_OP_EDITINPUT 3       /* status: (cursor - 1) * 256 + status; *status in: the start cursor (from 1) */

KQ_EXTERN_C_BEGIN

KQ_EXPORT STR atinput_edit(int column, int row, int value_length, const unsigned char *value, int maximum,
                           int mask_length, const unsigned char *mask, int *status, int *trap_flag,
                           int display_columns, int opcode, int scroll_width, int flags,
                           const int32_t *key_table);
KQ_EXPORT void field_display(int column, int row, STR value, STR mask, int left_pad, int right_pad);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <string_view>
#include <vector>

namespace velmora::command {

/* Template bytes of the input positions "#", "%" and "*". */
constexpr unsigned char kTemplateHash = 255, kTemplatePercent = 254, kTemplateStar = 253;

// A parsed mask: the field width, whether a number is asked for, and the
// display template (kept only when it has literals and input positions).
struct FieldMask {
  bool refused = false;
  int width = 0;
  bool numeric = false;
  bool conversion = false;
  int inputs = 0;
  std::vector<unsigned char> templ;
};
FieldMask parse_field_mask(std::string_view mask, int maximum);

// What one call of the field editor is asked.
struct FieldRequest {
  int column = 0, row = 0;
  std::string value;
  int maximum = 0;
  std::string mask;
  int *status = nullptr;
  int *trap_flag = nullptr;
  int opcode = FE_OP_ATINPUT;
  int scroll_width = 0;
  int flags = 0;
  const int32_t *key_table = nullptr;
  bool display_columns = false; // lengths counted in screen columns (NLS)
};

} // namespace velmora::command
#endif

#endif
