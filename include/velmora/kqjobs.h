/*
 * Background jobs, phantoms and the lock helper.
 *
 * A process handle is the pid of a child of this process that it may wait
 * for (0: none kept); a job recorded without a handle (a phantom) is
 * looked for by its pid alone. The job list is the process's own, newest
 * first; a record lives until list_jobs has printed it after it finished.
 */
#ifndef VELMORA_KQJOBS_H
#define VELMORA_KQJOBS_H

#include <stdint.h>

#include "velmora/export.h"

/* What nt_wait reports: flag 0 when exit_code holds the exit code, -1 when
 * it is not known. */
typedef struct kq_wait_status {
  int16_t flag;
  uint32_t exit_code;
} kq_wait_status;

/* Job states. */
#define KQ_JOB_RUNNING 0u
#define KQ_JOB_FINISHED 1u

KQ_EXTERN_C_BEGIN

/* With block, waits for the child; otherwise only polls it. */
KQ_EXPORT void nt_wait(int handle, int block, kq_wait_status *status);
/* Records a running job (the text is copied). */
KQ_EXPORT void job_add(int handle, int pid, int length, const char *command);
/* Waits for the child, and records its status in every job holding it. */
KQ_EXPORT kq_wait_status job_wait(int handle);
/* Prints each finished job once and forgets it. */
KQ_EXPORT void list_jobs(void);
/* Installs (on) or removes the child-status handler of signal 18. */
KQ_EXPORT void catch_child_signal(int on);
/* Starts a background session; its pid, or -1. */
KQ_EXPORT int nt_phantom(const char *output, const char *program, const char *arguments, char *user,
                         const char *password, int info_command);
/* Starts "<program>.exe LOCK <arguments>" as the lock helper; 0, or -1. */
KQ_EXPORT int start_lock_helper(const char *program, char *arguments, int number);
/* Prints and forgets the background jobs that ended. */
KQ_EXPORT void jobcheck(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <sys/types.h>

#include <list>
#include <string>

namespace velmora {

struct JobRecord {
  int pid = 0;
  int handle = 0; // waitable child pid, 0 when not kept
  uint32_t state = KQ_JOB_RUNNING;
  kq_wait_status status{-1, 0};
  std::string command;
};

// The process's job list, newest first.
std::list<JobRecord> &job_list();
// Refreshes one record: a finished child is marked finished with its status.
void job_check(JobRecord &job);
// The operating-system command now running under few (0 when none), and
// forgetting it.
pid_t command_child_pid();
void command_child_forget();

} // namespace velmora
#endif

#endif
