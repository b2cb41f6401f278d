// The JOBS verb, which lists the background jobs still running, and the
// job report made when an account is attached.
#include "verb_handlers.h"

#include "velmora/kqjobs.h"
#include "velmora/kqmsg.h"

namespace velmora::command {

int verb_jobs(SentenceWords &) {
  for (JobRecord &job : job_list()) {
    job_check(job);
    if (job.state == KQ_JOB_RUNNING) printmsg(KQMSG_RUNNING_JOB, job.pid, job.command.c_str());
  }
  return 0;
}

} // namespace velmora::command

extern "C" KQ_EXPORT void jobcheck(void) {
  list_jobs();
}
