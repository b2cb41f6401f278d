// Placeholders of the server calls the client core makes, until the remote
// stubs, the engine's local server routines and the connect step exist
// (listed in docs/placeholders.md). The remote stubs report that no RPC
// connection is open; the local Close has no cursor to close; the local
// ErrorMessage gives the catalogue text of the number asked for (what the
// real routine does when no message is queued); the connect step loads the
// data source and connects only the engine's own local server.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "client_records.h"
#include "server_calls.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"

namespace {
// The RPC status of a call on a connection that is not open.
constexpr int32_t kNoRpcConnection = 81001;
constexpr int kConnected = 3;
} // namespace

extern "C" {

__attribute__((weak)) int32_t SQTXBegin(int32_t, int16_t, uint16_t, int16_t *, int32_t *) {
  return kNoRpcConnection;
}
__attribute__((weak)) int32_t SQCommit(int32_t, int16_t, int16_t *, int32_t *) {
  return kNoRpcConnection;
}
__attribute__((weak)) int32_t SQRollback(int32_t, int16_t, int16_t *, int32_t *) {
  return kNoRpcConnection;
}
__attribute__((weak)) int32_t SQClose(int32_t, int16_t, int32_t *) {
  return kNoRpcConnection;
}
__attribute__((weak)) int32_t SQErrorMessage(int32_t, int16_t, int32_t, char *, int32_t *, int32_t *) {
  return kNoRpcConnection;
}

__attribute__((weak)) int SQisLocalHost(const char *host) {
  if (host == nullptr || *host == '\0') return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
  const bool local = ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  freeaddrinfo(found);
  return local ? 1 : 0;
}

__attribute__((weak)) int32_t LS_SQClose(int32_t, int16_t, int32_t *error) {
  if (error) *error = 0;
  return 0;
}

__attribute__((weak)) int32_t LS_SQErrorMessage(int32_t, int16_t, int32_t msgno, char *text,
                                                int32_t *out_msgno, int32_t *next) {
  if (next) *next = 0;
  if (msgno == 0) {
    if (out_msgno) *out_msgno = 100;
    return 0;
  }
  STR m = readmsg(msgno);
  const std::size_t n = m.length > 0 ? std::min<std::size_t>(static_cast<std::size_t>(m.length) - 1,
                                                             velmora::sqlclient::kServerTextSize - 1)
                                     : 0;
  if (text) {
    std::memcpy(text, m.data, n);
    text[n] = '\0';
  }
  KQfree(m.data);
  if (out_msgno) *out_msgno = msgno;
  return 0;
}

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
