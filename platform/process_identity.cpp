// The engine's process identity: the parent and the process group that a
// process inherits through VELMORA_PARENT_PROCESS and
// VELMORA_PROCESS_GROUP, their publication for its own children, and the
// start of a new group in a forked process that is to be a session of its
// own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora/errors.h"
#include "velmora/kqprocess.h"

namespace {

constexpr const char *kParentVar = "VELMORA_PARENT_PROCESS";
constexpr const char *kGroupVar = "VELMORA_PROCESS_GROUP";

int g_parent = 0;
int g_group = 0;

// A decimal value of at most max characters, or 0.
int env_number(const char *name, size_t max) {
  const char *v = std::getenv(name);
  if (!v || std::strlen(v) > max) return 0;
  return std::atoi(v);
}

void publish(const char *name, int value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  if (setenv(name, text, 1) != 0) fatal(KQMSG_ENV_UPDATE, static_cast<int>(std::strlen(name)), name);
}

} // namespace

namespace velmora {

void setppid() {
  g_parent = std::getenv(kParentVar) ? env_number(kParentVar, 30) : 2;
  publish(kParentVar, static_cast<int>(::getpid()));
}

int getppid() {
  return g_parent;
}

// A process made by fork starts with its parent's group, remembered and
// published. One that is to be a session of its own drops both, as a
// process started after nt_setpgrp does: its next getpgrp takes its own pid
// and publishes it, so its signature and per-process segment are its own.
void start_new_group() {
  g_group = 0;
  nt_setpgrp();
}

int getpgrp() {
  if (g_group == 0) {
    g_group = env_number(kGroupVar, 35);
    if (g_group == 0) {
      g_group = static_cast<int>(::getpid());
      nt_resetpgrp();
    }
  }
  return g_group;
}

} // namespace velmora

extern "C" {

void nt_setpgrp(void) {
  if (unsetenv(kGroupVar) != 0) fatal(KQMSG_ENV_UPDATE, static_cast<int>(std::strlen(kGroupVar)), kGroupVar);
}

void nt_resetpgrp(void) {
  publish(kGroupVar, velmora::getpgrp());
}

} // extern "C"
