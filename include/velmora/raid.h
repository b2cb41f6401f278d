/*
 * The BASIC debugger and profiler.
 *
 * The debugger stops a running program by writing the trap opcode over an
 * instruction's opcode word; every entry takes all its traps out again, so
 * the code is clean while the debugger runs and at its prompt. Commands
 * are read from terminal input; output goes to the debugger's output
 * stream (the controlling terminal when standard output is redirected).
 * The environments form a stack (RAIDenv the current one); RAID_FLG is
 * non-zero while the debugger's own code runs.
 */
#ifndef VELMORA_RAID_H
#define VELMORA_RAID_H

#include <stdio.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/vdesc.h"

KQ_EXTERN_C_BEGIN

typedef struct raid_env raid_env;
struct progdesc;

KQ_EXPORT extern raid_env *RAIDenv;
KQ_EXPORT extern int RAID_FLG;

/* 1 when the debugger may be entered now (a program runs at a BASIC
 * level, the debugger is not running, the program is not an I-type). */
KQ_EXPORT int RAIDallowed(void);
/* Plants break traps after the instruction now executing (break key). */
KQ_EXPORT void RAIDbreak(void);
KQ_EXPORT void RAIDpush_env(void);
/* Pops the current environment; every trap it planted is taken out. */
KQ_EXPORT void RAIDpop_env(void);
/* Loads a program's symbol and line tables: 0 when loaded. */
KQ_EXPORT int RAIDload_symbols(struct progdesc *program);
/* The program cache unloads a program: its breakpoints and traps go. */
void RAIDunload_prog(struct progdesc *program);
/* The BASIC call stack: form 1 one line "level path 0xoffset" per
 * level; any other form the marked form (value marks inside, a field mark
 * after each level). The caller frees the text with KQfree. */
KQ_EXPORT STR callstack_text(struct progdesc *program, int form);
/* Prints one line telling a value's type and contents; a field number
 * other than 0 shows only that element of a string. */
KQ_EXPORT void RAIDshow_var(vdesc *value, int field, int value_no, int subvalue);
/* The profiler's files "profile" and "timings" in the current folder. */
KQ_EXPORT void RAIDwrite_profile(void);
KQ_EXPORT void RAIDwrite_timings(struct progdesc *running);

KQ_EXTERN_C_END

#endif
