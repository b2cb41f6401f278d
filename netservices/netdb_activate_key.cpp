// The activation and deactivation of an encryption key held on another
// host (code 84). The connection is found by host name, and made when the
// entry has none, without an identify: the revision tested is the one the
// entry already holds. The key's password goes only over a connection that
// protects it, the local transport or SSL; over plain TCP the activation
// is refused before anything is sent.
#include <cerrno>
#include <cstring>

#include "remote_dbfile.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"

namespace velmora::net {

bool encryption_calls_allowed(int connection);
int connection_call(int connection, int nargs);

namespace {

constexpr const char *kService = "kqnet";

bool protected_connection(int handle) {
  return kqrpc_get_transport(handle) == KQRPC_LOCAL || kqrpc_get_ssl(handle) != nullptr;
}

// The entry of the host, connected: its index, or -1 after the warning.
int key_connection(const char *host) {
  int index = 0;
  for (int i = 1; i < NETCONN_COUNT && index == 0; ++i)
    if (netconns[i].in_use && netconns[i].host != nullptr && std::strcmp(netconns[i].host, host) == 0) index = i;
  if (index == 0) {
    for (int i = 1; i < NETCONN_COUNT - 1 && index == 0; ++i)
      if (!netconns[i].in_use) index = i;
    if (index == 0) {
      warning(KQMSG_REMOTE_TABLE_FULL);
      return -1;
    }
    netconn &e = netconns[index];
    const int32_t generation = e.generation;
    e = netconn{};
    e.generation = generation;
    e.handle = -1;
    const size_t n = std::strlen(host);
    e.host = static_cast<char *>(KQmalloc(n + 1));
    std::memcpy(e.host, host, n + 1);
  }
  netconn &e = netconns[index];
  if (e.handle == -1 || e.handle == 0) {
    int status = 0;
    const int handle = kqrpc_connect(e.host, kService, nullptr, &status);
    if (handle == 0) {
      warning(status != 0 ? status : KQMSG_RPC_NOT_OPEN);
      clear_all();
      return -1;
    }
    e.handle = handle;
    e.in_use = 1;
  }
  return index;
}

} // namespace
} // namespace velmora::net

using namespace velmora::net;

extern "C" KQ_EXPORT int netDBactivatekey(const char *key, const char *password, const char *host, int on) {
  kqrpc_init();
  if (host == nullptr || *host == '\0') return -1;
  const int connection = key_connection(host);
  if (connection < 0) return -1;
  if (!encryption_calls_allowed(connection)) return -1;
  if (!protected_connection(netconns[connection].handle)) {
    warning(KQMSG_REMOTE_KEY_INSECURE);
    errno = 0;
    return -1;
  }
  const char *k = key != nullptr ? key : "";
  const char *p = password != nullptr ? password : "";
  arg_int(0, on);
  arg_bytes(1, k, static_cast<int32_t>(std::strlen(k)));
  arg_bytes(2, p, static_cast<int32_t>(std::strlen(p)));
  arg_int(3, kDbActivateKey);
  return connection_call(connection, 4);
}
