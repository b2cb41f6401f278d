// Warm-start recovery of single structure changes, until recovery exists:
// recovery of a record keeps it (so that callers and tests can see what was
// handed over) and changes nothing. Listed in docs/placeholders.md.
#include <string>
#include <vector>

#include "velmora/log_capture.h"
#include "velmora/overflow.h"

namespace velmora::locking {
std::vector<std::string> &warm_replays() {
  static std::vector<std::string> records;
  return records;
}
} // namespace velmora::locking

extern "C" {

KQ_EXPORT int TXwarm(fdesc *, STR record) {
  velmora::locking::warm_replays().emplace_back(reinterpret_cast<const char *>(record.data),
                                                static_cast<std::size_t>(record.length));
  return 0;
}
}
