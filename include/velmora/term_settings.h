/*
 * The terminal's settings: chg_ttype makes a name the terminal type (the
 * @-variable, the environment's TERM, the terminal description, the edit
 * keys and the clear-screen string that channel 0 may use as its new page).
 * TERM's mode word keeps the line-feed delay code (0 to 8) in two fields:
 * bits 1-2 and 4-5; it reads back through a table, so that code 8 shows
 * as 7.
 */
#ifndef VELMORA_TERM_SETTINGS_H
#define VELMORA_TERM_SETTINGS_H

#include "velmora/export.h"
#include "velmora/print.h"

KQ_EXTERN_C_BEGIN
KQ_EXPORT int chg_ttype(const char *name);
/* The prompt characters (one character code each, 0 for none). */
KQ_EXPORT extern int KQMprompt;
KQ_EXPORT extern int KQSprompt;
KQ_EXPORT extern int KQCprompt;
KQ_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
#include <string_view>
namespace velmora::command {
// The delay code the mode word reads back as, and the word with a code.
int line_feed_delay(uint32_t mode);
uint32_t with_line_feed_delay(uint32_t mode, int code);
// A channel's page body: its length less the margins and reserved lines,
// and one line less when its page pause is on.
void recompute_page_body(Pchan *d);
// Makes a loaded map the terminal's (NLS): keys are decoded through its
// input table, channel 0 writes through its output table. 0, or the
// look-up's failure code when the map is not known.
int use_terminal_map(std::string_view name);
} // namespace velmora::command
#endif

#endif
