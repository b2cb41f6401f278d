/*
 * The engine's TCP sockets: the socket object that BASIC values of type 15,
 * the HTTP request engine's kept hosts and the SSL layer share, and the
 * operations on it (connect, listen, accept, read, write, options, NLS
 * maps, close), with the host record of a connection.
 *
 * Shared contract: every operation sets g_socketError to 0 on entry and to
 * the engine's socket error number on failure (0 none, 1 to 42 socket
 * conditions, 101 to 108 SSL conditions); failures are reported by a null
 * or -1 (or 0 bytes) result, never by an engine error. Host names and map
 * names are counted strings unless said otherwise; time-outs are in
 * milliseconds. A blocking mode argument is 1 (switch the socket to
 * blocking), 2 (switch to non-blocking) or anything else (leave it).
 *
 * The security layer, below the network services, reaches the reads and
 * writes through the hook the network services install (velmora::socket_io).
 */
#ifndef VELMORA_NETSOCKET_H
#define VELMORA_NETSOCKET_H

#include <openssl/types.h>
#include <stdint.h>
#include <time.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define SOCKET_BUFFER_DEFAULT 8192 /* buffer size when the socket cannot tell */
#define SOCKET_DEFAULT_PORT 40001  /* port 0 or less of a connect, negative of a listen */
#define SOCKET_FLAG_BLOCKING 1     /* flags bit: the socket is in blocking mode */
#define SOCKET_FLAG_SSL 2          /* flags bit: SSL is bound */
#define SOCKET_HOST_SIZE 128
#define SOCKET_ADDR_SIZE 32
#define SOCKET_MAP_SIZE 64

/* Blocking mode arguments of read, write and accept. */
#define SOCKET_MODE_BLOCKING 1
#define SOCKET_MODE_NONBLOCKING 2

/* Values of socket_object.state. */
#define SOCKET_NEVER_OPENED 0
#define SOCKET_OPEN 1
#define SOCKET_CLOSED 2
#define SOCKET_ERROR_STATE 3

/* The engine's socket error numbers that the code names. */
#define SOCKERR_NONE 0
#define SOCKERR_BAD_ARGUMENT 3
#define SOCKERR_INVALID 7
#define SOCKERR_WOULD_BLOCK 12
#define SOCKERR_SHUT_DOWN 14
#define SOCKERR_TIMED_OUT 16
#define SOCKERR_RESET 18
#define SOCKERR_UNKNOWN_OPTION 21
#define SOCKERR_RETRY 31
#define SOCKERR_REFUSED 39
#define SOCKERR_NO_MEMORY 40
#define SOCKERR_NLS 41
#define SOCKERR_OTHER 42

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
  int32_t through_proxy; /* 1: the connection goes through the default proxy */
  http_url *url;         /* through a proxy: the target the tunnel names; else null */
  struct socket_object *socket;
  uint16_t serverVersion; /* HTTP version code of the server's last status line */
  time_t lastUsed;        /* the last (re)connect */
} http_host;

typedef struct socket_object {
  int sock;                         /* the descriptor */
  char localHost[SOCKET_HOST_SIZE]; /* host name of the local end */
  char localAddr[SOCKET_ADDR_SIZE]; /* dotted IPv4 address of the local end */
  uint32_t localPort;               /* host order */
  char peerHost[SOCKET_HOST_SIZE];  /* host name of the peer (empty when unknown) */
  char peerAddr[SOCKET_ADDR_SIZE];  /* dotted IPv4 address of the peer */
  uint32_t peerPort;                /* host order */
  int32_t optDebug;                 /* last values set for the options */
  int32_t optReuseAddr;
  int32_t optKeepAlive;
  int32_t optDontRoute;
  int32_t optLinger;
  int32_t optOobInline;
  uint32_t flags;     /* SOCKET_FLAG_BLOCKING, SOCKET_FLAG_SSL */
  int32_t secure;     /* SSL is bound to the connection */
  int32_t serverSide; /* accepted by a listening socket */
  int32_t lingerTime; /* seconds */
  int32_t sndBufSize;
  int32_t rcvBufSize;            /* also the default read size */
  int16_t state;                 /* SOCKET_NEVER_OPENED .. SOCKET_ERROR_STATE */
  int16_t refs;                  /* holders of the object */
  void *inMap;                   /* NLS map of data read (external to internal) */
  void *outMap;                  /* NLS map of data written */
  SSL *ssl;                      /* the SSL connection when one is bound */
  struct Sctx *sctx;             /* security context; the object holds one reference */
  char mapName[SOCKET_MAP_SIZE]; /* name of the NLS map in use */
  int32_t sslError;              /* the SSL binding's last error: 101, 102, 104, 105 or 0 */
  int32_t peerCheck;             /* the peer certificate check's first failure, 0 none */
  /* The host name (or address) the connection was asked for: the URL's
   * host through a proxy tunnel. Without trusted names the peer's
   * certificate must name it; the resolved peerHost is never used for that. */
  char dialledHost[SOCKET_HOST_SIZE];
} socket_object;

/* The engine's socket error number of the last socket operation. */
KQ_EXPORT extern int32_t g_socketError;

/* Connects to host:port (bit 0 of mode: blocking), within timeout ms, and
 * binds SSL when a security context is given (through host's proxy tunnel
 * when it has one): a new object with refs 1, or null. */
KQ_EXPORT socket_object *openSocket(STR host, int port, int mode, int timeout, struct Sctx *context,
                                    http_host *tunnel);
KQ_EXPORT socket_object *reopenSocket(STR host, int port, int mode, int timeout, int unused,
                                      struct Sctx *context, http_host *tunnel);
KQ_EXPORT socket_object *openSocket_internal(STR host, int port, int blocking, int timeout,
                                             socket_object *existing);
/* A listening socket on host (empty: any address) and port (negative: the
 * default port; 0: one the system chooses), or null. */
KQ_EXPORT socket_object *initializeServerSocket(STR host, int port, int backlog, struct Sctx *context);
/* The next connection of a listening socket, or null; the peer's address
 * and host name go to the two out strings (KQmalloc'd). */
KQ_EXPORT socket_object *acceptConnection(socket_object *listener, int mode, int timeout, STR *peer_address,
                                          STR *peer_host);
/* Reads at most max bytes (0 or less: rcvBufSize) into buffer, reusing its
 * data when long enough, else replacing it with a KQmalloc'd block: the
 * bytes read, 0 on failure or end of data, -1 when an SSL read must be
 * retried. */
KQ_EXPORT int readSocket(socket_object *socket, STR *buffer, int max, int timeout, int mode);
/* One send of data: the bytes sent (also in *sent), 0 on failure. A
 * partial write is not continued: the caller sends the rest. */
KQ_EXPORT int writeSocket(socket_object *socket, STR data, int timeout, int mode, int *sent);
/* Option by name on a socket, or with a null socket on the defaults that
 * later sockets get: 0, or -1. */
KQ_EXPORT int setSocketOption(socket_object *socket, STR name, int value, int value2);
KQ_EXPORT int getSocketOption(socket_object *socket, const char *name, int *value, int *value2);
/* "state VM address VM port VM secure VM blocking [VM map]" of the local
 * (which nonzero) or peer end, KQmalloc'd into *text: 0, or -1. */
KQ_EXPORT int getSocketInformation(socket_object *socket, int which, STR *text);
KQ_EXPORT int setSocketMap(STR name);
KQ_EXPORT int getSocketMap(socket_object *socket, STR *name);
/* Releases one reference; the last closes and frees the object. 0. */
KQ_EXPORT int closeSocket(socket_object *socket);
KQ_EXPORT void destroySocket(socket_object *socket);
KQ_EXPORT int clearSocket(socket_object *socket);
KQ_EXPORT int initSock(socket_object *socket);
KQ_EXPORT socket_object *newSocket(void);
KQ_EXPORT int mapSocketError(void);
KQ_EXPORT const char *socketErrorText(int number);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
struct SocketIo {
  int (*read)(socket_object *, STR *, int, int, int) = nullptr;
  int (*write)(socket_object *, STR, int, int, int *) = nullptr;
};
// Installed once by the network services before main runs.
void set_socket_io(const SocketIo &io);
const SocketIo &socket_io();
} // namespace velmora
#endif

#endif
