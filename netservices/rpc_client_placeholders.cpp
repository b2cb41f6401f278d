// Placeholders of the RPC transport library's client calls, until the
// library exists: a loopback in the process. Any named service on a named
// host connects (an empty host or service fails with status 81001); a call
// on an open connection answers with its own arguments, in order; a call
// or close on a connection that is not open gives status 81002.
#include "velmora/kqrpc.h"

#include <cstring>

namespace {

constexpr int kConnections = 16;
constexpr int kCannotConnect = 81001;
bool g_open[kConnections + 1] = {};

bool open_connection(int c) {
  return c >= 1 && c <= kConnections && g_open[c];
}

} // namespace

extern "C" {

KQ_EXPORT __attribute__((weak)) int kqrpc_init(void) {
  return 0;
}

KQ_EXPORT __attribute__((weak)) int kqrpc_connect(const char *host, const char *service, int, int *status) {
  *status = kCannotConnect;
  if (!host || !*host || !service || !*service) return 0;
  for (int c = 1; c <= kConnections; ++c)
    if (!g_open[c]) {
      g_open[c] = true;
      *status = 0;
      return c;
    }
  return 0;
}

KQ_EXPORT __attribute__((weak)) int kqrpc_call(int connection, const char *, int nargs, kqrpc_arg *args,
                                               int *nresults, kqrpc_arg *results, int) {
  *nresults = 0;
  if (!open_connection(connection)) return KQRPC_NOT_OPEN;
  const int n = nargs < 0 ? 0 : (nargs > KQRPC_MAXARGS ? KQRPC_MAXARGS : nargs);
  if (n > 0) std::memcpy(results, args, static_cast<size_t>(n) * sizeof(kqrpc_arg));
  *nresults = n;
  return 0;
}

KQ_EXPORT __attribute__((weak)) int kqrpc_close(int connection) {
  if (!open_connection(connection)) return KQRPC_NOT_OPEN;
  g_open[connection] = false;
  return 0;
}

} // extern "C"
