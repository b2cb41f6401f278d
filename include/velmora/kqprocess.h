/*
 * Process identity and process creation.
 *
 * The parent, the process group and the terminal kind travel from parent
 * to child in the environment variables VELMORA_PARENT_PROCESS,
 * VELMORA_PROCESS_GROUP and VELMORA_CONTROLLING_TERM; the process group is
 * the engine's own (the kernel's process groups are left to the terminal).
 * Every program the engine starts goes through KQcreateprocess, which
 * takes an argument vector and never runs a shell. A session that has
 * logged a user on has taken on that user's credentials for the whole
 * process, so its children run as that user.
 */
#ifndef VELMORA_KQPROCESS_H
#define VELMORA_KQPROCESS_H

#include <stdint.h>
#include <sys/types.h>

#include "velmora/export.h"

/* Creation flags of KQcreateprocess. */
#define KQ_DETACHED_PROCESS 0x00000008u         /* the child starts a session of its own */
#define KQ_CREATE_NEW_PROCESS_GROUP 0x00000200u /* the child leads a new kernel process group */

KQ_EXTERN_C_BEGIN

/* Standard descriptors for the child (-1: inherit the parent's). */
typedef struct KQSTARTUPINFO {
  int std_input;
  int std_output;
  int std_error;
} KQSTARTUPINFO;

/* The started child. */
typedef struct KQPROCESSINFO {
  int32_t pid;
} KQPROCESSINFO;

/* The logon token of the user the session acts as, 0 when none. */
KQ_EXPORT extern int KQlogontoken;

/* Starts application (looked up in PATH when it holds no "/"; argv[0] when
 * null) with the argument vector argv (ending with a null). With
 * inherit_handles 0 the child gets only its three standard descriptors;
 * otherwise it also inherits every descriptor not marked close-on-exec.
 * environment null: this process's. directory null: this one's. Returns
 * non-zero on success, 0 with errno set on failure. */
KQ_EXPORT int KQcreateprocess(const char *application, char *const argv[], int inherit_handles,
                              uint32_t creation_flags, char *const environment[], const char *directory,
                              const KQSTARTUPINFO *startup, KQPROCESSINFO *info);
/* Starts program with argv (inheriting, no flags, this environment and
 * folder); "SH" is the system shell. 0 or the system error number. */
int nt_run_command(const char *program, char *const argv[], const KQSTARTUPINFO *startup,
                   KQPROCESSINFO *info);
/* Runs an operating-system command from an argument vector and waits for
 * it: its exit code, or -1 when that is not known (warning 10009). */
KQ_EXPORT int few(const char *program, char *const argv[], int flags);
/* Milliseconds since the system started; times[0] user and times[1]
 * system time of this process, times[2] and times[3] those of its children
 * that have been waited for, all in milliseconds. */
uint32_t nt_times(int32_t times[4]);

void nt_setpgrp(void);
void nt_resetpgrp(void);

/* The process that ran the session's start-up (-1 until then), and the
 * session's end: cleans up and ends the process (status -code for a
 * negative code, else 0). */
KQ_EXPORT extern int _currentPid;
KQ_EXPORT __attribute__((noreturn)) void fin(int code);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
void setppid();
int getppid();
int getpgrp();
// In a process made by fork that is to be a session of its own (not a
// member of its parent's group): forgets the inherited process group, so
// that the process leads a new group from its next getpgrp.
void start_new_group();
} // namespace velmora
#endif

#endif
