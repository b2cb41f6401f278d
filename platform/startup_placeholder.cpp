// Placeholder of the session start-up and shutdown: fin and the process
// that ran init (the process signature is claimed in
// signature_placeholders.cpp). fin only flushes the standard
// streams and exits with the status that the real one gives (-code for a
// negative code, else 0); the clean-up of every layer comes with init/fin.
#include "velmora/export.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
KQ_EXPORT int _currentPid = -1; // -1 until init records the session's process

KQ_EXPORT __attribute__((noreturn)) void fin(int code) {
  std::fflush(nullptr);
  std::exit(code < 0 ? -code : 0);
}
}
