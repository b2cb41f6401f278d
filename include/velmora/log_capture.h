// The structure-change records warm-start recovery was handed in this
// process (C++ only; the crash-test stops hand them to recovery).
#ifndef VELMORA_LOG_CAPTURE_H
#define VELMORA_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace velmora::locking {

std::vector<std::string> &warm_replays();

} // namespace velmora::locking

#endif
