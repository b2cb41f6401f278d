/*
 * Attaches first and calls shminit only when that worked; a failed attach is reported with shminit
 * as -9, and the destructor then has nothing to detach.
 */
#include "attached_engine.h"

#include "velmora/service.h"
#include "velmora/session.h"

#include <cstdio>

namespace velmora::test {

AttachedEngine::AttachedEngine(const std::string &kqconfig) : home_(kqconfig) {
  attached_ = velmora_attach() == 1;
  const int s = attached_ ? shminit(1) : -9;
  ok_ = attached_ && s == 0;
  if (!ok_) std::fprintf(stderr, "attach %d shminit %d\n%s\n", attached_ ? 1 : 0, s, home_.events().c_str());
}

AttachedEngine::~AttachedEngine() {
  if (attached_) velmora_detach();
}

} // namespace velmora::test
