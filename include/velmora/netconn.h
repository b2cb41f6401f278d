/*
 * The per-process table of connections to the remote-file servers of other
 * hosts: 256 entries, entry 0 never used, looked up by host text in index
 * order. SET.REMOTE.ID records the user id, group and password to log on
 * with; kqnetrid_store records the host's user id and group in the
 * environment value KQNETRID for child processes (one value per host,
 * subvalues host, user id, group, password). The password is kept only in
 * the entry: its subvalue in KQNETRID is always empty.
 */
#ifndef VELMORA_NETCONN_H
#define VELMORA_NETCONN_H

#include <stdint.h>

#include "velmora/export.h"

#define NETCONN_COUNT 256

KQ_EXTERN_C_BEGIN

typedef struct netconn {
  int32_t in_use; /* 1 when the entry holds a host */
  char *host;     /* owned host text */
  int32_t handle; /* RPC connection; not above 0 when not connected */
  int32_t generation;
  int32_t revision;
  char *user;      /* owned remote user id, or null */
  char *second;    /* owned second identity text (the group), or null */
  char *password;  /* owned password, or null; never leaves the process */
  int32_t prompt;  /* 1: ask for the password at every identify */
  int32_t timeout; /* seconds per call, 0 none */
} netconn;

KQ_EXPORT extern netconn netconns[NETCONN_COUNT];

/* Rewrites the entry's value of KQNETRID among its first count values:
 * 0, or -1 when the environment cannot be set. */
KQ_EXPORT int kqnetrid_store(netconn *entry, int count);
/* Sets the seconds each call of a connection in use may take (negative:
 * none): 0, or -1 for a number that names no connection. */
KQ_EXPORT int kqn_set_timeout(int connection, int seconds);

KQ_EXTERN_C_END

#endif
