/*
 * The engine's socket object and the host record of a connection, with the
 * socket reads and writes (plain, or through the SSL handle when one is
 * bound). The security layer, below the network services, reaches the
 * reads and writes through the hook the network services install
 * (velmora::socket_io).
 */
#ifndef VELMORA_NETSOCKET_H
#define VELMORA_NETSOCKET_H

#include <openssl/types.h>
#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define SOCKET_BUFFER_DEFAULT 4096
#define SOCKET_FLAG_SSL 2 /* flags bit: SSL is bound */

KQ_EXTERN_C_BEGIN

struct Sctx;
struct socket_object;

/* A request's settings: the target named as "host" or "host:port". */
typedef struct http_url {
  char *host;
} http_url;

/* The host a connection talks to (the proxy's when it goes through one). */
typedef struct http_host {
  char *name;
  int32_t port;
  int32_t through_proxy;
  http_url *url;
  struct socket_object *socket;
} http_host;

typedef struct socket_object {
  int fd;
  char *host;
  int32_t port;
  int32_t flags;
  int32_t server;
  int16_t state;
  int32_t buffer_size; /* SOCKET_BUFFER_DEFAULT when 0 */
  char *peer_address;
  http_host *host_record;
  struct Sctx *context;
  SSL *ssl;
  int32_t error; /* set by every read: 0, or the failure; the SSL binding's
                    last error (101, 102, 104, 105 or 0) */
  int32_t timeout;     /* seconds */
  int32_t send_buffer; /* bytes */
} socket_object;

/* Reads what arrives (at most max bytes, 0: one buffer's worth) within
 * timeout milliseconds into a new counted string: the bytes read, or -1;
 * socket->error is 0 on success, else non-zero. */
KQ_EXPORT int readSocket(socket_object *socket, STR *result, int max, int timeout, int mode);
/* Writes length bytes (all of them when whole is set) within timeout
 * milliseconds: 0 with *written, or -1. */
KQ_EXPORT int writeSocket(socket_object *socket, int length, const char *bytes, int timeout, int whole, int *written);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
struct SocketIo {
  int (*read)(socket_object *, STR *, int, int, int) = nullptr;
  int (*write)(socket_object *, int, const char *, int, int, int *) = nullptr;
};
// Installed once by the network services before main runs.
void set_socket_io(const SocketIo &io);
const SocketIo &socket_io();
} // namespace velmora
#endif

#endif
