// The structure-change records warm-start recovery was handed in this
// process (C++ only; recovery's stand-in keeps them until recovery exists).
#ifndef VELMORA_LOG_CAPTURE_H
#define VELMORA_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace velmora::locking {

std::vector<std::string> &warm_replays();

} // namespace velmora::locking

#endif
