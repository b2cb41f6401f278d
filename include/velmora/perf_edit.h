/*
 * The sentence-stack editor: perf_edit reads a line at the command prompt
 * with the line editor while letting the user walk, list and search the
 * command stack (history.h), pick a sentence to edit and submit, ask for
 * help on what is typed, or upper-case the line. When sentence-stack
 * editing is off, lines wait on the DATA stack or standard input is not a
 * terminal, it reads the line as the terminal input does.
 *
 * Sentence i of the stack is 1 for the newest, 2 the one before, and so on
 * to the number of sentences (the oldest); position 0 is the user's own
 * line at the base prompt. The number of sentences is counted afresh each
 * time it is needed, so sentences entered during the session are reached.
 *
 * The result lies in a scratch buffer (the caller does not free it).
 */
#ifndef VELMORA_PERF_EDIT_H
#define VELMORA_PERF_EDIT_H

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* The editing functions perf_edit acts on (the line editor's codes). */
#define PERF_HELP 2
#define PERF_OLDER 6
#define PERF_NEWER 7
#define PERF_LIST_OLDER 10
#define PERF_LIST_NEWER 11
#define PERF_SEARCH 27
#define PERF_GOTO 36
#define PERF_CANCEL 50
#define PERF_REDISPLAY 60
#define PERF_UPPER 61

/* The SYSTEM() codes of the editor's settings. */
#define PERF_EDIT_MODE_CODE 4000
#define PERF_SWITCH_CODE 4001
#define PERF_PROMPT_CODE 4002
/* The input-editing mode (SYSTEM(4001)) that reads lines with the line
 * editor and its key bindings. */
#define PERF_LINE_EDITOR_MODE 3

KQ_EXTERN_C_BEGIN

KQ_EXPORT STR perf_edit(int prompt_field, int maximum, int flags, int *continuation);
/* At a terminal whose key sequences the account's "SYS.TERMINALS" binds,
 * the session reads its lines with the line editor from now on: the
 * bindings are loaded and the input-editing mode becomes the line
 * editor's, as ASSIGN ... TO SYSTEM(4001) makes them. 1 when it does, 0
 * otherwise (no terminal, no bindings). The shell calls it when it opens
 * an interactive session. */
KQ_EXPORT int kq_edit_lines_at_terminal(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <string_view>

namespace velmora::command {
// The session's settings the editor reads, set with ASSIGN ... TO
// SYSTEM(4000) (the edit mode: 0 starts in insert mode) and SYSTEM(4001)
// (the sentence-stack editing switch).
int sentence_edit_setting(int code);
void set_sentence_edit_setting(int code, int value);
// The prompt record (SYSTEM(4002)): field 1 the command prompt, field 2 the
// second prompt, field 3 the continuation prompt; made once from the
// prompt characters on first use unless set. Until it is set the editor
// shows the prompt characters in force.
const std::string &prompt_record();
void set_prompt_record(std::string_view text);
} // namespace velmora::command
#endif

#endif
