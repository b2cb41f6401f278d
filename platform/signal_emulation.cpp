// The engine's signals within one process.
//
// ntiflags designates this process's pending-signal word; until the
// process joins the process table it points at a word of its own.
// velmora::signal records a handler for a signal number (1 to 32) and
// velmora::kill, posting to the own process, runs that handler at once.
// Posting to other processes, the per-process events and the critical
// sections come with the signal emulation.
#include <unistd.h>

#include <array>
#include <cstdint>

#include "velmora/export.h"

namespace {
uint32_t g_local_pending = 0;
std::array<void (*)(int), 33> g_handlers{};
} // namespace

extern "C" {
KQ_EXPORT uint32_t *ntiflags = &g_local_pending;
}

namespace velmora {

using SignalHandler = void (*)(int);

SignalHandler signal(int sig, SignalHandler handler) {
  if (sig < 1 || sig > 32) return nullptr;
  SignalHandler old = g_handlers[sig];
  g_handlers[sig] = handler;
  return old;
}

int kill(int pid, int sig) {
  if (sig < 0 || sig > 32) return -1;
  if (pid != static_cast<int>(getpid())) return -1;
  if (sig == 0) return 0;
  if (g_handlers[sig] != nullptr) g_handlers[sig](sig);
  return 0;
}

} // namespace velmora
