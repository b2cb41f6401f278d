// Kept connections of the request engine: the host records a request holds
// between submits, and the process-wide list of kept hosts that requests to
// the same host and port share.
//
// Each holder of a connection holds one reference to its socket: the
// request's host record and the listed record are separate records, so a
// request freed, a host dropped or a listed host removed each gives back
// exactly its own reference, and the connection closes with its last
// holder. A connection through a proxy tunnel is never listed: it leads to
// the one target the tunnel named.
#include <vector>

#include "http_engine.h"
#include "http_internal.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"

namespace {

using velmora::net::same_text;

// The hosts whose connections were kept (their own records).
std::vector<http_host *> g_hostList;

bool tunnel(const http_host *h) {
  return h->through_proxy != 0 && h->socket != nullptr && h->socket->ssl != nullptr;
}

} // namespace

extern "C" {

KQ_EXPORT http_host *findHost(const char *name, int port) {
  if (name == nullptr) return nullptr;
  for (http_host *h : g_hostList)
    if (h->port == port && same_text(h->name, name)) return h;
  return nullptr;
}

KQ_EXPORT int keepHost(http_host *host) {
  if (host == nullptr || host->socket == nullptr || host->name == nullptr || tunnel(host)) return 0;
  http_host *listed = findHost(host->name, host->port);
  if (listed != nullptr) {
    if (listed->socket == host->socket) return 0;
    closeSocket(listed->socket); // the freshest connection replaces the listed one
  } else {
    listed = static_cast<http_host *>(KQcalloc(1, sizeof(http_host)));
    if (listed == nullptr) return 0;
    listed->name = velmora::net::copy_of(host->name);
    listed->port = host->port;
    listed->through_proxy = host->through_proxy;
    if (listed->name == nullptr) {
      KQfree(listed);
      return 0;
    }
    g_hostList.push_back(listed);
    U_logmsg(0, 4, "host %s:%d kept in hostList\n", listed->name, listed->port);
  }
  listed->socket = host->socket;
  ++listed->socket->refs;
  listed->serverVersion = host->serverVersion;
  listed->lastUsed = host->lastUsed;
  return 0;
}

KQ_EXPORT void removeHost(http_host *host) {
  if (host == nullptr || host->name == nullptr) return;
  for (auto it = g_hostList.begin(); it != g_hostList.end(); ++it) {
    http_host *h = *it;
    if (h->port != host->port || !same_text(h->name, host->name)) continue;
    U_logmsg(0, 4, "removing host %p (%s:%d:%p) from hostList...\n", static_cast<void *>(h), h->name, h->port,
             static_cast<void *>(h->socket));
    g_hostList.erase(it);
    freeHost(h);
    return;
  }
}

KQ_EXPORT void freeHost(http_host *host) {
  if (host == nullptr) return;
  destroySocket(host->socket);
  if (host->url != nullptr) {
    KQfree(host->url->host);
    KQfree(host->url);
  }
  KQfree(host->name);
  U_logmsg(0, 4, "Host %p freed\n", static_cast<void *>(host));
  KQfree(host);
}
}

namespace velmora::net {

void drop_kept_hosts() {
  std::vector<http_host *> listed;
  listed.swap(g_hostList);
  for (http_host *h : listed)
    freeHost(h);
}

int checkKeepAlive(http_request *r, socket_object *s, int socket_error) {
  if (socket_error == SOCKERR_SHUT_DOWN || s == nullptr || s->state != SOCKET_OPEN || s->sock < 0) return 1;
  bool asked_keep = false;
  for (ListHead *list : {r->headers, default_headers_for_request()})
    for (ListNode *n = list != nullptr ? list->next : nullptr; n != nullptr; n = n->next) {
      const auto *h = static_cast<const http_header *>(n->item);
      if (!same_text(h->name, "Connection")) continue;
      if (starts_with_text(h->value, "close")) return 1;
      if (starts_with_text(h->value, "Keep-Alive")) asked_keep = true;
    }
  if (const http_header *h = response_header(r, "Connection"); h != nullptr && starts_with_text(h->value, "close"))
    return 1;
  const int server = r->host != nullptr ? r->host->serverVersion : 0;
  if (server < HTTP_VERSION_1_1) return asked_keep ? 0 : 1;
  return http_version() < HTTP_VERSION_1_1 && !asked_keep ? 1 : 0;
}

} // namespace velmora::net
