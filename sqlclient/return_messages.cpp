// Placeholders of the served session's message-return buffer, until it is
// built (listed in docs/placeholders.md).
#include <cstring>
#include <string>

#include "client_records.h"
#include "server_calls.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"

namespace velmora::sqlclient {

int append_return_message(int32_t, const std::string &) {
  return 2;
}

std::vector<std::pair<int32_t, std::string>> take_return_messages() {
  return {};
}

} // namespace velmora::sqlclient
