// Closing a file descriptor held by a BASIC value. No descriptor can be
// opened before the file layer's open exists, so the open flag reads clear,
// the keep flag reads clear and closing has nothing to do.
#include "velmora/export.h"

struct fdesc;

extern "C" KQ_EXPORT void DBclose(fdesc *) {}

namespace velmora {
bool fdesc_open_flag(const fdesc *) {
  return false;
}
bool fdesc_keep_flag(const fdesc *) {
  return false;
}
} // namespace velmora
