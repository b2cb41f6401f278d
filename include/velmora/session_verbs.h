/*
 * Session services of the command processor: the environment that child
 * programs inherit (WHO, TERM and BELL from @WHO, @TERM.TYPE and
 * @SYS.BELL; FLAVOR the account flavour, -1 between sentences), the help
 * offered for a word that is not a verb, and the verb-case fold.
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

KQ_EXTERN_C_END

#endif
