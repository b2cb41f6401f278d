// The transaction log's record capture and warm-start recovery of single
// structure changes, until the log writer exists: records are kept in a
// per-process list (so that callers and tests can see what was logged) and
// reported written; recovery of a record keeps it and changes nothing.
// Listed in docs/placeholders.md.
#include <string>
#include <vector>

#include "velmora/log_capture.h"
#include "velmora/overflow.h"

namespace velmora::locking {
std::vector<CapturedLogRecord> &captured_log() {
  static std::vector<CapturedLogRecord> records;
  return records;
}
std::vector<std::string> &warm_replays() {
  static std::vector<std::string> records;
  return records;
}
} // namespace velmora::locking

extern "C" {

KQ_EXPORT int LG_rollf_process = 0;

KQ_EXPORT int LG_log_data(STR key, STR data, int32_t logid, int op) {
  velmora::locking::CapturedLogRecord r;
  if (key.length > 0)
    r.key.assign(reinterpret_cast<const char *>(key.data), static_cast<std::size_t>(key.length));
  if (data.length > 0)
    r.data.assign(reinterpret_cast<const char *>(data.data), static_cast<std::size_t>(data.length));
  r.logid = logid;
  r.op = op;
  velmora::locking::captured_log().push_back(std::move(r));
  return 0;
}

KQ_EXPORT int TXwarm(fdesc *, STR record) {
  velmora::locking::warm_replays().emplace_back(reinterpret_cast<const char *>(record.data),
                                                static_cast<std::size_t>(record.length));
  return 0;
}
}
