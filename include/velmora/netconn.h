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

#include <stddef.h>
#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define NETCONN_COUNT 256
/* The codes of kqn_conn_info: SYSTEM(1200), SYSTEM(1201), SYSTEM(1202). */
#define NETCONN_INFO_INDEX 1200
#define NETCONN_INFO_HANDLE 1201
#define NETCONN_INFO_TIMEOUT 1202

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
/* The KQNETRID value of an entry (host, user id, group, an empty password)
 * into out: its length, or -1 when it does not fit. */
KQ_EXPORT int kqnetrid_format(char *out, size_t size, const netconn *entry);
/* Fills entries 1..count from KQNETRID: a value with a host and a user id
 * makes an entry in use that asks for its password at identify; every
 * other entry up to count is cleared. */
KQ_EXPORT void kqnetrid_load(netconn *table, int count);
/* The time-outs of entries 1..255 into 255 words, back from them, and all
 * cleared (EXECUTE levels and the end of an outermost sentence). */
KQ_EXPORT void Kqn_Save_Level(int32_t *timeouts);
KQ_EXPORT void Kqn_Restore_Level(const int32_t *timeouts);
KQ_EXPORT void Kqn_Clear_Level(void);
/* SYSTEM(1200) to SYSTEM(1202) for the first entry whose host begins with
 * the text: its index, its RPC handle (-1 when not connected) or its
 * time-out; an unknown host gets a new unconnected entry, except for 1202. */
KQ_EXPORT int kqn_conn_info(STR host, int code);
/* SYSTEM(1203): the status of the last remote-file call, 0 after success. */
KQ_EXPORT int kqn_last_status(void);
/* Start-up of remote file access (the file layer's start calls it) and the
 * closing of every connection at the session's end. */
KQ_EXPORT int kqn_init(void);
KQ_EXPORT void kqn_close_all(void);
/* A stand-alone query of a host's remote-file service, outside the
 * connection table: connects, identifies by the process's signature and
 * address alone, sends the two texts and gives back the service's answer
 * (a process-wide string that the next query replaces), or the empty
 * string after the warning. */
KQ_EXPORT STR *kqn_connect_query(const char *host, STR first, STR second);

KQ_EXTERN_C_END

#endif
