/*
 * The interrupt and quit keys, and unique temporary names.
 *
 * Each key has a choice word, loaded from the account's VOC records
 * "INTR.KEY" (signal 2), "QUIT.KEY" (signal 3) and "SUSP.KEY" (kept, not
 * used). A word with bit 0x80 set is an automatic choice whose low seven
 * bits are the letter taken; otherwise its bits are the choices offered at
 * the prompt. A word of 0 makes the key ignored.
 */
#ifndef VELMORA_BREAKKEY_H
#define VELMORA_BREAKKEY_H

#include "velmora/export.h"

#include <stdint.h>

#define BRK_ABORT 1u     /* A: abort the sentence */
#define BRK_CONTINUE 2u  /* C: continue */
#define BRK_LOGOFF 4u    /* L: log off */
#define BRK_QUIT 8u      /* Q: quit */
#define BRK_DEBUGGER 16u /* D: enter the debugger */
#define BRK_AUTOMATIC 0x80u
#define BRK_AUTO_A 0xC1u
#define BRK_AUTO_C 0xC3u
#define BRK_AUTO_L 0xCCu
#define BRK_AUTO_Q 0xD1u
#define BRK_AUTO_D 0xC4u

#define BRK_INTR 0 /* index of the interrupt key's word */
#define BRK_QUITKEY 1
#define BRK_SUSP 2

KQ_EXTERN_C_BEGIN

/* The three choice words, in the order above. */
KQ_EXPORT extern uint32_t Break_key_words[3];
/* The debugger's hooks: may it be entered now (non-zero: yes), enter it.
 * Null while no debugger is loaded. */
KQ_EXPORT extern int (*RAIDchk)(void);
KQ_EXPORT extern void (*RAIDint)(void);

KQ_EXPORT void initcatch(void);
KQ_EXPORT void read_break_key_record(const char *record_name, int word_index);
KQ_EXPORT void kq_catch(int sig);
KQ_EXPORT void catch_alarm(int sig);
/* Completes a template ending in 7 to 12 "X" in place and creates the
 * file exclusively (empty, mode 0600); the template, or (char *)-1. */
KQ_EXPORT char *mktnam(char *name_template);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <cstdio>
#include <functional>

namespace velmora {
// The prompt of a key whose word offers choices: prints the prompt text
// and the offered letters on out, reads characters from next_char (EOF:
// end of input) until an offered letter comes, printing the help texts
// after any other. The letter taken, or EOF.
int break_prompt(uint32_t word, bool debugger_ok, FILE *out, const std::function<int()> &next_char);
} // namespace velmora
#endif

#endif
