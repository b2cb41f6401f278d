// Releasing a kept host of the HTTP request engine (which makes them when
// it submits a request): its socket loses the host's reference, and the
// record with its name goes.
#include "velmora/http_request.h"

extern "C" {

KQ_EXPORT void freeHost(http_host *host) {
  if (host == nullptr) return;
  destroySocket(host->socket);
  KQfree(host->name);
  KQfree(host);
}
}
