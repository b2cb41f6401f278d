// Fatal errors and warnings.
//
// A fatal error unwinds by throwing velmora::FatalError with its message
// number; a warning prints "Message[nnnnnn]" on standard error and
// returns. Both record the number as the process's last message. The chain
// of error layers, the message catalogue and the printers come with the
// error-layer subsystem.
#include <cerrno>
#include <cstdio>

#include "velmora/errors.h"

namespace {
int g_last_message = 0;
}

namespace velmora {
int last_message_number() {
  return g_last_message;
}
} // namespace velmora

extern "C" {

KQ_EXPORT void fatal(int msgno, ...) {
  g_last_message = msgno;
  throw velmora::FatalError(msgno);
}

KQ_EXPORT void mfatal(int msgno, ...) {
  g_last_message = msgno;
  throw velmora::FatalError(msgno);
}

KQ_EXPORT void warning(int msgno, ...) {
  g_last_message = msgno;
  std::fprintf(stderr, "Message[%06d]\n", msgno);
}

KQ_EXPORT void mwarning(int msgno, ...) {
  int e = errno;
  g_last_message = msgno;
  std::fprintf(stderr, "Message[%06d]\nMessage[%06d]\n", msgno, e);
}
}
