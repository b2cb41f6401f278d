/*
 * The command processor: running sentences, the internal verbs, sentence
 * splitting, option letters, in-line prompts and operating-system commands.
 *
 * clexec runs one sentence (mode 0), one VOC record already read (mode 1)
 * or a list of sentences separated by field marks (mode 2). The sentence is
 * a counted string allocated with KQmalloc; clexec may change it in place
 * or replace it (the old text is freed).
 *
 * make_argv splits a text into words with quoting; split_words splits at
 * blanks and tabs only. The words live in a per-process scratch buffer that
 * stays valid until the next split; argv must hold KQ_ARGV_SLOTS pointers.
 */
#ifndef VELMORA_COMMAND_H
#define VELMORA_COMMAND_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* Words a split accepts, and the slots a caller's argument vector needs
 * (the words, the null pointer after them and one spare). */
#define KQ_ARGV_MAX_WORDS 2047
#define KQ_ARGV_SLOTS 2049

KQ_EXTERN_C_BEGIN

/* A remembered in-line prompt answer, newest first. */
typedef struct ilprompt_answer {
  STR prompt;
  STR answer;
  struct ilprompt_answer *next;
  int16_t persistent;
} ilprompt_answer;

KQ_EXPORT extern ilprompt_answer *Ilprompt_head;
/* The first 255 characters of the sentence being run, NUL-terminated. */
KQ_EXPORT extern char Lcommand[256];
/* The account's own flavour, the CASE counter, the options text of the
 * running verb. */
KQ_EXPORT extern int VFlavor;
KQ_EXPORT extern int Case_level;
KQ_EXPORT extern STR Verb_options;
/* Set by a verb with the option letter M: the output an EXECUTE captures
 * is in the operating system's character map and is converted to the
 * internal form (the EXECUTE worker reads and clears it). */
KQ_EXPORT extern int Capture_map;

KQ_EXPORT void clexec(STR *sentence, int mode);
/* The arguments of an SQL CALL that clexec runs (set by the statement
 * layer around the sentence; null when no CALL runs): the catalogued
 * program is called as a subroutine with these Sqlcall_argc values. */
struct vdesc;
KQ_EXPORT extern struct vdesc **Sqlcall_args;
KQ_EXPORT extern int Sqlcall_argc;
/* The unread rest of the paragraph or sentence list being run, or null. */
KQ_EXPORT extern STR *Para_cursor;
KQ_EXPORT void release_common(void);
KQ_EXPORT void release_ru_chain(void);
KQ_EXPORT void unload_command_level(void);

KQ_EXPORT int make_argv(int32_t length, const unsigned char *text, char **argv, int *argc, int16_t raw);
KQ_EXPORT int split_words(int32_t length, const unsigned char *text, char **argv, int *argc);
KQ_EXPORT int call_argv_verb(int32_t length, const unsigned char *text, int (*handler)(int, char **),
                             int16_t raw);

KQ_EXPORT void expand_option_letters(STR *sentence, STR verb_record);

/* PROCs. proc_run runs a PROC record (text, in and out: a transfer puts
 * the new record in its place) for the sentence that invoked it; with
 * new_level a new nesting level with fresh buffers starts, without it the
 * caller's buffers are shared; start_label is a label to begin at, or -1.
 * It returns the count of the last RTN. When the PROC hands a record to
 * clexec, *handback points at it and sentence holds the sentence to run it
 * with. Proc_handback carries a PROC and its sentence that a program hands
 * back to the enclosing PROC (unwind code 50007). */
typedef struct proc_handback_t {
  STR record;
  STR sentence;
} proc_handback_t;
KQ_EXPORT extern proc_handback_t Proc_handback;
KQ_EXPORT int32_t proc_run(STR *text, STR *sentence, STR **handback, int new_level, int start_label);

KQ_EXPORT void ilprompt_expand(STR *text, int mode);
KQ_EXPORT int clearilprompt(void);
KQ_EXPORT int forget_ilprompts(void);

KQ_EXPORT int run_shell_verb(int32_t length, const unsigned char *sentence, const char *name, int csh,
                             int cmd, int16_t raw, int mode);
KQ_EXPORT int run_program_verb(const char *name, int32_t length, const unsigned char *sentence, int16_t raw,
                               int mode);
KQ_EXPORT int encfile_keyopts(int32_t length, const unsigned char *sentence, const char *program,
                              const char *extra, int pass_options, int pass_select, int16_t raw, int mode);
KQ_EXPORT int hash_key_argument(char **slot, int form);
KQ_EXPORT int free_key_arguments(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <optional>
#include <string>
#include <string_view>

namespace velmora::command {
// Makes the account's hold file, through the file layer, the store of the
// print layer's hold files (at the session's set-up).
void install_hold_file_store();
// Whether a PROC runs (it has a primary input buffer).
bool proc_buffer_exists();
// The innermost PROC's primary input buffer as PROCREAD gives it (made the
// active input buffer, its read position reset); *exists tells whether a
// PROC runs (nothing when none does).
std::optional<std::string> proc_buffer_read(bool *exists);
// Replaces that buffer as PROCWRITE does; false when no PROC runs.
bool proc_buffer_write(std::string_view text);
} // namespace velmora::command
#endif

#endif
