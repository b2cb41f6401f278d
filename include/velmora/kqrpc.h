/*
 * The RPC transport library (libvelrpc32.so): typed calls between a client
 * and a server process as packets, over TCP or the local transport (a
 * Unix-domain socket in the home's velrpc folder).
 *
 * Every operation returns a status (0 success, KQRPC_* below); connections
 * are numbered 1 to KQRPC_CONNECTIONS - 1 (0 is a failed connect, or the
 * library-wide default where an operation accepts it). A received value
 * (text, bytes, array) points into the library's receive buffer and stays
 * valid until the next packet is received. A result list holds at least
 * KQRPC_MAXARGS records; a packet with more (its procedure name counted as
 * one) is refused.
 *
 * Waits are {seconds, microseconds}: a null pointer waits without limit, a
 * pair of zeros is replaced, in the caller's pair, by the default of 300
 * seconds.
 */
#ifndef VELMORA_KQRPC_H
#define VELMORA_KQRPC_H

#include <stdint.h>

#include "velmora/export.h"

#define KQRPC_MAXARGS 2048
#define KQRPC_CONNECTIONS 1024

/* Record types. */
#define KQRPC_INTEGER 0      /* value.i */
#define KQRPC_DOUBLE 1       /* value.d */
#define KQRPC_STRING 2       /* value.text, length bytes (sent NUL-terminated) */
#define KQRPC_BLOCK 3        /* value.block: a counted byte block */
#define KQRPC_INT_ARRAY 4    /* value.ints, length elements */
#define KQRPC_DOUBLE_ARRAY 5 /* value.doubles, length elements */
#define KQRPC_NAME 6         /* as KQRPC_STRING; a received procedure name comes as value.block */

/* Transports. */
#define KQRPC_TCP 1
#define KQRPC_LOCAL 2

/* Statuses. */
#define KQRPC_BAD_CONNECTION 81001
#define KQRPC_NOT_OPEN 81002 /* NO_CONNECTION */
#define KQRPC_NOT_INITIALIZED 81003
#define KQRPC_BAD_ARGUMENT 81004
#define KQRPC_BAD_HEADER 81005
#define KQRPC_NO_MORE_CONNECTIONS 81007
#define KQRPC_BAD_ARGUMENT_LIST 81008
#define KQRPC_NO_MEMORY 81009
#define KQRPC_BAD_CALL 81010
#define KQRPC_UNKNOWN_HOST 81011
#define KQRPC_NO_SERVICES_FILE 81013 /* the RPC services file cannot be opened */
#define KQRPC_NO_SERVICE 81014       /* no line of the services file names the service */
#define KQRPC_TIMEOUT 81015
#define KQRPC_CONNECTION_REFUSED 81016
#define KQRPC_BAD_TRANSPORT 81019
#define KQRPC_PIPE_WRITE_FAILED 81021
#define KQRPC_PIPE_READ_FAILED 81022
#define KQRPC_BAD_ENCRYPTION 81027
#define KQRPC_BAD_SSL_FLAG 81029
#define KQRPC_SSL_NOT_SUPPORTED 81030
#define KQRPC_SSL_SYSTEM_ERROR 81033
#define KQRPC_SOCKET_PATH_TOO_LONG 81034 /* the local transport's socket path does not fit a socket address */
#define KQRPC_WOULD_BLOCK 84000
#define KQRPC_BODY_TIMEOUT 84001

KQ_EXTERN_C_BEGIN

typedef struct kqrpc_arg {
  int32_t type;
  int32_t length;
  union {
    int32_t i;
    double d;
    char *text;
    int32_t *ints;
    double *doubles;
    struct {
      int32_t count;
      unsigned char *data;
    } block;
  } value;
} kqrpc_arg;

typedef struct kqrpc_wait {
  int32_t seconds;
  int32_t microseconds;
} kqrpc_wait;

/* Packets and settings. */
KQ_EXPORT int kqrpc_build_packet(int transport, int request, int count, kqrpc_arg *args, const char *procedure,
                                 unsigned char **packet, int *length);
KQ_EXPORT int kqrpc_unpack_args(int transport, unsigned char *body, int body_length, int *result_count, int count,
                                int name_length, kqrpc_arg *results);
KQ_EXPORT int kqrpc_get_compression_threshold(void);
KQ_EXPORT int kqrpc_set_compression_threshold(int bytes);
KQ_EXPORT int kqrpc_get_current_version(void);
KQ_EXPORT int kqrpc_set_current_version(int version);
KQ_EXPORT int kqrpc_get_encryption_state(void);
KQ_EXPORT int kqrpc_set_encryption_state(int state);
KQ_EXPORT int kqrpc_get_encryption_type(void);
KQ_EXPORT int kqrpc_set_encryption_type(int type);
KQ_EXPORT int kqrpc_get_encryption_type_last(void);
KQ_EXPORT void kqrpc_set_debug(int level);
KQ_EXPORT void kqrpc_set_debug_file(const char *name);

/* Start-up and the client's identity: hardware text (13 bytes), name (25
 * bytes), IPv4 address in host order. */
KQ_EXPORT int kqrpc_init(void);
KQ_EXPORT int kqrpc_get_machid(char *hardware, char *name, int32_t *address);

/* Connections. */
/* A connection to the service on "host", "host:LAN", "host:TCP" or
 * "host:port" (0 and *status on failure). */
KQ_EXPORT int kqrpc_connect(const char *host, const char *service, kqrpc_wait *wait, int *status);
KQ_EXPORT int kqrpc_connect_secure(const char *host, const char *service, kqrpc_wait *wait, int *status,
                                   int reserved1, int reserved2);
/* Calls the procedure: the status; *nresults and results the reply. */
KQ_EXPORT int kqrpc_call(int connection, const char *procedure, int nargs, kqrpc_arg *args, int *nresults,
                         kqrpc_arg *results, kqrpc_wait *wait);
KQ_EXPORT int kqrpc_send_packet(int connection, int request, int count, kqrpc_arg *args, const char *procedure,
                                kqrpc_wait *wait);
KQ_EXPORT int kqrpc_write_message(int connection, kqrpc_wait *wait, unsigned char *packet, int length);
KQ_EXPORT int kqrpc_read_message(int connection, int *count, unsigned char **body, int *body_length,
                                 int *name_length, kqrpc_wait *wait);
KQ_EXPORT int kqrpc_read_packet(int connection, int *nresults, kqrpc_arg *results, kqrpc_wait *wait);
KQ_EXPORT int kqrpc_close(int connection);
/* A server's accepted socket as a connection (0 when the table is full). */
KQ_EXPORT int kqrpc_add_connect(int socket);
KQ_EXPORT int kqrpc_get_transport(int connection);
KQ_EXPORT int kqrpc_set_transport(int connection, int transport);
KQ_EXPORT int kqrpc_get_handle(int connection);
KQ_EXPORT int kqrpc_get_socknum(int connection);
KQ_EXPORT void *kqrpc_get_serverid(int connection);
KQ_EXPORT int kqrpc_set_ssl_flag(int connection, int flag);
KQ_EXPORT int kqrpc_get_ssl_flag(int connection);
KQ_EXPORT int kqrpc_set_ssl(int connection, void *ssl);
KQ_EXPORT void *kqrpc_get_ssl(int connection);
KQ_EXPORT int kqrpc_set_ssl_context(int connection, void *context);
KQ_EXPORT void *kqrpc_get_ssl_context(int connection);
KQ_EXPORT int kqrpc_set_nonblocking(int connection);
KQ_EXPORT int kqrpc_set_blocking(int connection);
KQ_EXPORT int kqrpc_get_mode_nonblocking(int connection);
KQ_EXPORT int kqrpc_set_nowait(int connection, int flag);
KQ_EXPORT int kqrpc_set_nowaitrcv(int connection);
KQ_EXPORT int kqrpc_clear_nowaitrcv(int connection);
KQ_EXPORT void kqrpc_set_service_name(const char *name);

KQ_EXTERN_C_END

#endif
