/*
 * The client side of the RPC transport library: connections by index
 * (1 or more; 0 is a failed connect), calls with typed argument records,
 * and the records of the reply. Failures are a non-zero status, never an
 * error of the caller. The library takes at most KQRPC_MAXARGS arguments
 * and returns at most as many results; the result records' texts belong to
 * the library and stay valid until the next call.
 */
#ifndef VELMORA_KQRPC_H
#define VELMORA_KQRPC_H

#include <stdint.h>

#include "velmora/export.h"

#define KQRPC_MAXARGS 2048

/* Record types. */
#define KQRPC_INTEGER 0 /* value.i */
#define KQRPC_DOUBLE 1  /* value.d */
#define KQRPC_STRING 2  /* value.text, length bytes (sent NUL-terminated) */
#define KQRPC_BLOCK 3   /* value.block: a counted byte block */

/* The status of a call on a connection that is not open. */
#define KQRPC_NOT_OPEN 81002

KQ_EXTERN_C_BEGIN

typedef struct kqrpc_arg {
  int32_t type;
  int32_t length;
  union {
    int32_t i;
    double d;
    char *text;
    struct {
      int32_t count;
      unsigned char *data;
    } block;
  } value;
} kqrpc_arg;

KQ_EXPORT int kqrpc_init(void);
/* A connection to the service on the host (0 and *status on failure). */
KQ_EXPORT int kqrpc_connect(const char *host, const char *service, int timeout, int *status);
/* Calls the procedure: the status; *nresults and results the reply. */
KQ_EXPORT int kqrpc_call(int connection, const char *procedure, int nargs, kqrpc_arg *args, int *nresults,
                         kqrpc_arg *results, int timeout);
KQ_EXPORT int kqrpc_close(int connection);

KQ_EXTERN_C_END

#endif
