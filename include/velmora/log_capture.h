// The records the transaction-log capture has taken in this process (C++
// only; the capture is the log writer's stand-in until it exists).
#ifndef VELMORA_LOG_CAPTURE_H
#define VELMORA_LOG_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::locking {

struct CapturedLogRecord {
  std::string key;
  std::string data;
  std::int32_t logid = 0;
  int op = 0;
};

std::vector<CapturedLogRecord> &captured_log();
std::vector<std::string> &warm_replays();

} // namespace velmora::locking

#endif
