// The RAID verb: runs a program as RUN does, inside a debugging
// environment that stops at the program's first line.
#include "../../command/verb_handlers.h"
#include "raid_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/mirror.h"

namespace velmora::basic::raid {
namespace {

// The environment the verb pushed, popped on every way out (with any
// pushed above it).
struct VerbEnvironment {
  raid_env *env;
  VerbEnvironment() {
    RAIDpush_env();
    env = RAIDenv;
    env->mode = kVerbMode;
  }
  ~VerbEnvironment() {
    while (RAIDenv) {
      const bool last = RAIDenv == env;
      RAIDpop_env();
      if (last) break;
    }
  }
  VerbEnvironment(const VerbEnvironment &) = delete;
  VerbEnvironment &operator=(const VerbEnvironment &) = delete;
};

} // namespace
} // namespace velmora::basic::raid

namespace velmora::command {

int verb_raid(SentenceWords &words, STR *handback) {
  using namespace velmora::basic::raid;
  if (RAID_FLG) {
    warning(KQMSG_RAID_ALREADY_ACTIVE);
    return 0;
  }
  int result = 0;
  {
    ErrorLayer layer(LAYER_VERB);
    VerbEnvironment env;
    result = verb_run(words, handback);
  }
  if (front_end()) {
    velmora::raid_front_end_write(stdout, raid_frontend_end);
    std::fflush(stdout);
  }
  return result;
}

} // namespace velmora::command
