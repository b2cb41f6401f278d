// The count of messages queued for the SQL client in the session's
// message-return buffer (the per-process capture buffer's entry count).
// A served statement or command that finds messages queued leaves the
// first of them as the one the client sees.
#pragma once

#include <cstdint>

#include "velmora/ppseg.h"

namespace velmora {

// 0 when nothing is queued, or the process has no per-process segment.
inline uint16_t client_messages_queued() {
  return ppseg_base() != nullptr ? pp_half(PPS_CAPTURE_COUNT) : 0;
}

} // namespace velmora
