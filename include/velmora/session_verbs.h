/*
 * Session services of the command processor: the environment that child
 * programs inherit (WHO, TERM and BELL from @WHO, @TERM.TYPE and
 * @SYS.BELL; FLAVOR the account flavour, -1 between sentences), the help
 * offered for a word that is not a verb and for a topic, and the verb-case
 * fold.
 */
#ifndef VELMORA_SESSION_VERBS_H
#define VELMORA_SESSION_VERBS_H

#include "velmora/export.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

KQ_EXPORT void export_session_env(void);
KQ_EXPORT void export_flavor(int flavour);
/* Upper-cases a counted string in place, byte by byte. */
KQ_EXPORT void verb_upcase(STR *word);
/* Says what the word is (from VOC, else from the template vocabulary
 * NEWACC) and, when the user answers Y, runs the home's "bin/help" with
 * the arguments "help" and the word. */
KQ_EXPORT void unknown_word_help(const char *word);
/* Help on a topic (the text after the "?" of a sentence, blanks around it
 * dropped): runs the home's "bin/help" with the arguments "help" and the
 * topic and waits for it. */
KQ_EXPORT void tcl_help(const char *topic);
/* Shows a VOC menu record and reads answers: *result_code 0 with a copy of
 * the chosen option's action, 1 for an exit, 2 for a stop (the answer
 * returned). The result is allocated with KQmalloc. */
KQ_EXPORT STR voc_menu(STR menu, int *result_code);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::command {
// A text beginning with @(column,row): stores the position and returns the
// text after it; any other text comes back unchanged.
std::string menu_position(const std::string &text, int *column, int *row);
} // namespace velmora::command
#endif

#endif
