// The background job list: records of the commands, phantoms and lock
// helpers this process started, their waits and exit status, the report of
// the finished ones ("JOB" texts of "msg.text") and the child-status
// handler that makes the report when a child ends.
//
// A handle is the pid of a child of this process that waitpid may reap; a
// job recorded without one (a phantom) is looked for by its pid: a child of
// this process that ended is reaped, any other process is asked for with a
// null signal. Such a job ends with exit code 0, its real code unknown.
#include "velmora/kqjobs.h"

#include "msgtext.h"
#include "velmora/kqsignal.h"
#include "velmora/print.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace velmora {
namespace {

constexpr int kJobDone = 4, kJobDoneWithCode = 6;

std::list<JobRecord> g_jobs;

MsgTable &job_messages() {
  static MsgTable t{"JOB"};
  return t;
}

// The status waitpid gave as an exit code: a child ended by a signal gives
// 128 plus the signal, as a shell reports it.
kq_wait_status status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return {0, static_cast<uint32_t>(WEXITSTATUS(wstatus))};
  if (WIFSIGNALED(wstatus)) return {0, 128u + static_cast<uint32_t>(WTERMSIG(wstatus))};
  return {-1, 0};
}

// The terminal channel writes the text through the terminal's output map
// under NLS.
void print_text(const std::string &text) {
  Pputs(0, static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()));
}

void child_status_handler(int) {
  if (Icritical > 0) {
    // Held: left pending, delivered when the critical section ends (run
    // now it would call this handler again at once).
    velmora::raise(KQSIG_CHILD);
    return;
  }
  list_jobs();
}

} // namespace

std::list<JobRecord> &job_list() {
  return g_jobs;
}

void job_check(JobRecord &job) {
  if (job.state != KQ_JOB_RUNNING) return;
  if (job.handle != 0) {
    kq_wait_status st{-1, 0};
    nt_wait(job.handle, 0, &st);
    if (st.flag >= 0) {
      job.status = st;
      job.state = KQ_JOB_FINISHED;
    }
    return;
  }
  int wstatus = 0;
  const pid_t r = ::waitpid(job.pid, &wstatus, WNOHANG);
  if (r == 0) return; // a child of this process, still running
  if (r < 0 && errno == ECHILD && (::kill(job.pid, 0) == 0 || errno == EPERM)) return;
  job.status = {0, 0};
  job.state = KQ_JOB_FINISHED;
}

} // namespace velmora

using velmora::JobRecord;

extern "C" {

KQ_EXPORT void nt_wait(int handle, int block, kq_wait_status *status) {
  kq_wait_status st{-1, 0};
  if (handle > 0) {
    int wstatus = 0;
    pid_t r;
    do
      r = ::waitpid(handle, &wstatus, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == handle) st = velmora::status_of(wstatus);
  }
  if (status) *status = st;
}

KQ_EXPORT void job_add(int handle, int pid, int length, const char *command) {
  JobRecord job;
  job.pid = pid;
  job.handle = handle;
  if (command && length > 0) job.command.assign(command, static_cast<size_t>(length));
  velmora::g_jobs.push_front(std::move(job));
}

KQ_EXPORT kq_wait_status job_wait(int handle) {
  kq_wait_status st{-1, 0};
  if (handle == 0) return st;
  nt_wait(handle, 1, &st);
  for (JobRecord &job : velmora::g_jobs)
    if (job.handle == handle) {
      job.status = st;
      job.state = KQ_JOB_FINISHED;
    }
  return st;
}

KQ_EXPORT void list_jobs(void) {
  using namespace velmora;
  for (auto it = g_jobs.begin(); it != g_jobs.end();) {
    job_check(*it);
    if (it->state != KQ_JOB_FINISHED) {
      ++it;
      continue;
    }
    const std::string &command = it->command;
    const std::string text = it->status.exit_code != 0
                                 ? msg_format(job_messages(), kJobDoneWithCode, it->pid, command.c_str(),
                                              static_cast<int>(it->status.exit_code))
                                 : msg_format(job_messages(), kJobDone, it->pid, command.c_str());
    print_text(text);
    print_text("\n");
    it = g_jobs.erase(it);
  }
  Pflush(0);
}

KQ_EXPORT void catch_child_signal(int on) {
  velmora::signal(KQSIG_CHILD, on ? velmora::child_status_handler : KQ_SIG_DFL);
}

} // extern "C"
