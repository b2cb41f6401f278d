// Placeholders of the client core's connect step and the served session's
// message-return buffer, until they are built (listed in
// docs/placeholders.md): the connect step loads the data source and
// connects only the engine's own local server.
#include <cstring>
#include <string>

#include "client_records.h"
#include "server_calls.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"

namespace {
constexpr int kConnected = 3;
} // namespace

extern "C" {

__attribute__((weak)) int KQSQLConnect(SqlConnHandle *conn, const char *dsn, int dsn_length, const char *,
                                       int, const char *, int) {
  using namespace velmora::sqlclient;
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  if (int rc = KQSQLLoadDsn(c, dsn, dsn_length); rc != 0) return rc;
  c->dsn.assign(dsn, static_cast<std::size_t>(dsn_length));
  if (!(c->flags_b & kServer) || c->remote != 0) {
    push_pair(c->call_diags, KQMSG_ODB_CONNECT_FAILED);
    return kError;
  }
  c->server_session = 1;
  c->state = kConnected;
  return kOk;
}
}

namespace velmora::sqlclient {

int append_return_message(int32_t, const std::string &) {
  return 2;
}

std::vector<std::pair<int32_t, std::string>> take_return_messages() {
  return {};
}

} // namespace velmora::sqlclient
