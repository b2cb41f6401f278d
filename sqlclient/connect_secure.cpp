// The secure link of a server connection: after the RPC library has made
// the connection with the secure flag, SSL is bound to its socket with the
// data source's security context (the context named by its SSL property
// list, opened with the property password; else the context configured for
// the service), and the RPC library reads and writes through it. The bound
// socket record of each connection is kept until the link closes.
#include <cstring>
#include <map>
#include <string>

#include "client_records.h"
#include "connect_internal.h"
#include "velmora/kqrpc.h"
#include "velmora/netsocket.h"
#include "velmora/sctx.h"

namespace velmora::sqlclient {
namespace {

struct SecureLink {
  socket_object *socket = nullptr;
  http_host *host = nullptr;
};

std::map<int, SecureLink> &links() {
  static std::map<int, SecureLink> table;
  return table;
}

void free_link(SecureLink &l) {
  if (l.socket != nullptr && l.socket->ssl != nullptr) closeSSL(l.socket->ssl, 0);
  if (l.host != nullptr) {
    KQfree(l.host->name);
    KQfree(l.host);
  }
  KQfree(l.socket);
  l = SecureLink{};
}

} // namespace

int attach_secure_link(SqlConnHandle *c, int index, int &status) {
  Sctx *context = nullptr;
  if (!c->ssl_property_list.empty()) {
    if (loadSctx(&context, static_cast<int>(c->ssl_property_list.size()), c->ssl_property_list.c_str(),
                 static_cast<int>(c->ssl_property_password.size()), c->ssl_property_password.c_str()) != 0)
      context = nullptr;
  } else {
    context = get_secuctx(nullptr, c->network->service.c_str());
  }
  if (context == nullptr) {
    status = KQRPC_SSL_SYSTEM_ERROR;
    return kError;
  }
  // The peer's name is the host without a port or transport suffix.
  const std::string host = c->network->host.substr(0, c->network->host.find(':'));
  SecureLink link;
  link.socket = initSocket(kqrpc_get_socknum(index), context, host.c_str(), 0);
  if (link.socket != nullptr) link.host = initHost(link.socket, host.c_str());
  if (link.socket == nullptr || link.host == nullptr || SSLbinding(link.socket, link.host) != 0 ||
      link.socket->ssl == nullptr) {
    free_link(link);
    status = KQRPC_SSL_SYSTEM_ERROR;
    return kError;
  }
  kqrpc_set_ssl(index, link.socket->ssl);
  kqrpc_set_ssl_context(index, context);
  kqrpc_set_ssl_flag(index, 1);
  links()[index] = link;
  return kOk;
}

void release_secure_link(int index) {
  auto it = links().find(index);
  if (it == links().end()) return;
  free_link(it->second);
  links().erase(it);
}

} // namespace velmora::sqlclient
