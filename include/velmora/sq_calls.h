/*
 * The twenty-one SQL server calls: their request codes, the fixed wire form
 * of their byte blocks, the remote stubs that send them over the RPC
 * library, and the local calls that serve them in the engine's process.
 *
 * Contract shared by the routines here:
 *   - The first parameter of every call is the connection word: the RPC
 *     connection number for a stub, 0 for a local call made by the session's
 *     own client core, and the serving process's value otherwise.
 *   - A stub returns 0 with its outputs written, or a status (the server's
 *     nonzero first result, an RPC status, 80001 for a reply of the wrong
 *     shape, 81010 for a reply whose own count contradicts it) with its
 *     outputs untouched. A local call returns 0 and reports failure through
 *     its error output.
 *   - Texts and blocks that a stub hands out point into the RPC library's
 *     receive buffer and stay valid until the next packet is received,
 *     except where a routine says it makes a copy.
 *   - Inside a byte block every int32 travels big-endian; a word marked as a
 *     bit mask travels with the bits of each byte reversed, its bytes in
 *     order.
 */
#ifndef VELMORA_SQ_CALLS_H
#define VELMORA_SQ_CALLS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqrpc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* Request codes. */
#define SQ_ASSOCIATE 0
#define SQ_BIND 1
#define SQ_CANCEL 2
#define SQ_CLOSE 3
#define SQ_COMMIT 4
#define SQ_CONNECT 5
#define SQ_DEFINE 6
#define SQ_DISCONNECT 7
#define SQ_ERRORMESSAGE 8
#define SQ_EXEC 9
#define SQ_FETCH 10
#define SQ_LOGOFF 11
#define SQ_LOGON 12
#define SQ_OPEN 13
#define SQ_ROLLBACK 14
#define SQ_TXBEGIN 15
#define SQ_NDESCRIBE 16
#define SQ_OUTPARAMS 17
#define SQ_CONNECTOPTS 18
#define SQ_GETINFO 19
#define SQ_DEFBINDEXEC 20
#define SQ_CALLS 21

/* The procedure name of every request (one blank). */
#define SQ_PROCEDURE " "

/* Statuses of the stubs besides the RPC library's. */
#define SQ_BAD_REPLY 80001 /* a reply of the wrong shape */

/* ErrorMessage's number for "no message". */
#define SQ_NO_MESSAGE 100

/* Fetch defaults: the data block's size and the index entries' room. */
#define SQ_FETCH_DEFAULT_BUFFER 16000
#define SQ_FETCH_DEFAULT_INDEX 4800
#define SQ_FETCH_ENTRY_BYTES 12
#define SQ_FETCH_HEADER_BYTES 16

/* The version word the local Logon gives out (10.3 in four-bit digits), and
 * the fixed Logon values. */
#define SQ_SERVER_VERSION 0xA300
#define SQ_LOGON_FIXED 4
#define SQ_LOGON_FIXED2 10
/* The longest password the Logon stub sends. */
#define SQ_PASSWORD_MAX 123

/* Column flags of a column description. */
#define SQ_COL_MULTIVALUED 0x80000000u
#define SQ_COL_ATTR5 0x40000000u
#define SQ_COL_FIRST 0x20000000u

/* The connection's flags B bit that asks for column-block word 10, and the
 * one that asks the Logon call to send the client identity. */
#define SQ_CONN_VELMORA 0x01000000u
#define SQ_CONN_SEND_IDENTITY 0x40000000u

/* A counted byte block handed out by Fetch and OutParams. */
typedef struct SqBlock {
  int32_t length;
  unsigned char *data;
} SqBlock;

/* One text of a column description (owned copy). */
typedef struct SqText {
  int32_t length;
  char *text;
} SqText;

/* A result column's description, filled alike by the nDescribe stub and the
 * local nDescribe; its texts are owned (SQfreeColumns frees them). */
typedef struct SqColumnDesc {
  uint32_t flags; /* SQ_COL_* */
  int32_t attr[5];
  SqText a, b, c;
  int32_t attr9; /* block word 9; 2 from a level-1 server */
  SqText d, e;
  int32_t attr10;  /* block word 10; 0 when absent */
  int32_t word6;   /* the attribute word */
  uint32_t mask7;  /* the second bit mask */
  int32_t attr16;  /* the 16-bit attribute of word 8 */
} SqColumnDesc;

/* What the Logon stub reads of a server connection, and what it writes back:
 * the client core fills it from its connection record. */
typedef struct SqLogonLink {
  int32_t connect_timeout;   /* seconds; 0 or less waits without limit */
  uint32_t flags_b;          /* SQ_CONN_* */
  const char *identity_hw;   /* the client identity (12 characters); empty or null: none */
  const char *identity_name; /* (24 characters) */
  int32_t identity_address;
  const char *client_text;   /* option 1019 */
  int32_t client_mode;       /* option 1020 */
  int32_t secure_mode;       /* 1: the data source asks for SSL; the password goes only over SSL */
  /* Written from the reply. */
  unsigned char null_byte;   /* from an eighth result */
  int32_t capabilities[2];   /* from a ninth and tenth result */
} SqLogonLink;

/* The sender and the stubs. */
KQ_EXPORT int SQcall(int nargs, int connection, int request);
KQ_EXPORT int SQAssociate(int connection, int16_t cursor, const char *text, int16_t *nparams, int32_t *error,
                          int32_t *callflag);
KQ_EXPORT int SQBind(int connection, int16_t cursor, int32_t number, const STR *value, int32_t *error);
KQ_EXPORT int SQCancel(int connection, int16_t cursor, int32_t *error);
KQ_EXPORT int SQClose(int connection, int16_t cursor, int32_t *error);
KQ_EXPORT int SQCommit(int connection, int16_t session, int16_t *level, int32_t *error);
KQ_EXPORT int SQDefine(int connection, int16_t cursor, int32_t number, int16_t direction, int16_t ctype,
                       int16_t sqltype, int32_t precision, int16_t scale, int32_t *error);
/* size is the capacity of text: a longer text is cut, always terminated. */
KQ_EXPORT int SQErrorMessage(int connection, int16_t cursor, int32_t msgno, char *text, int32_t size,
                             int32_t *number, int32_t *next);
KQ_EXPORT int SQExec(int connection, int16_t cursor, int32_t isolation, int32_t *rows, int32_t *level,
                     int32_t *error);
KQ_EXPORT int SQFetch(int connection, int16_t cursor, int32_t bufsize, uint16_t slots, SqBlock *index,
                      SqBlock *data, int16_t *rows, int32_t *level, int32_t *error);
KQ_EXPORT int SQLogoff(int connection, int16_t session, int32_t *error);
KQ_EXPORT int SQLogon(int connection, const char *user, const char *password, const char *account,
                      int16_t *session, int32_t *flags, int32_t *error, int32_t *pid, int32_t *version,
                      int32_t *fixed, int32_t *level, int16_t revision, SqLogonLink *link);
KQ_EXPORT int SQOpen(int connection, int16_t session, const char *name, int16_t *cursor, int32_t *error);
KQ_EXPORT int SQRollback(int connection, int16_t session, int16_t *level, int32_t *error);
KQ_EXPORT int SQTXBegin(int connection, int16_t session, uint16_t isolation, int16_t *level, int32_t *error);
KQ_EXPORT int SQnDescribe(int connection, int16_t cursor, SqColumnDesc **columns, int16_t *count,
                          int32_t *error, uint32_t flags_b);
KQ_EXPORT int SQOutParams(int connection, int16_t cursor, int32_t *count, SqBlock **values);
KQ_EXPORT int SQConnectOpts(int connection, int32_t option, int32_t value, const char *text, int32_t *error);
/* With size above 0, text is a buffer of that capacity (a longer text is
 * cut, always terminated); with size 0 it is a char ** through which a new
 * copy (KQmalloc) is stored. */
KQ_EXPORT int SQGetInfo(int connection, int32_t type, void *text, int32_t size, int32_t *length, int32_t *error);
KQ_EXPORT int SQDefBindExec(int connection, int16_t cursor, int32_t isolation, int32_t rows, int32_t values,
                            int32_t define, SqBlock *header, const SqBlock *data, int16_t *param, int16_t *row,
                            int32_t *count, int32_t *level, int32_t *error);
KQ_EXPORT int SQisLocalHost(const char *host);
KQ_EXPORT void SQflipInts(int count, int32_t *words);
/* Frees the texts of count descriptions and the array. */
KQ_EXPORT void SQfreeColumns(SqColumnDesc *columns, int count);
/* Frees an OutParams array and its values. */
KQ_EXPORT void SQfreeValues(SqBlock *values, int count);

/* The stubs' waits: the statement wait (set by the client core from the
 * statement time-out) overrides the logon wait. */
KQ_EXPORT void SQsetStatementWait(int32_t seconds, int32_t microseconds);
/* The server's call-protocol level of the connection (0 before a logon). */
KQ_EXPORT int SQserverLevel(int connection);

/* The local calls built so far (the connection word first). */
KQ_EXPORT int LS_SQConnect(int connection, int16_t *session);
KQ_EXPORT int LS_SQDisconnect(int connection);
KQ_EXPORT int LS_SQLogon(int connection, const char *user, const char *password, const char *account,
                         int16_t *session, int32_t *flags, int32_t *error, int32_t *pid, int32_t *version,
                         int32_t *unused1, int32_t *unused2, int16_t revision);
KQ_EXPORT int LS_SQLogoff(int connection, int16_t session, int32_t *error);
KQ_EXPORT int LS_SQOpen(int connection, int16_t session, const char *name, int16_t *cursor, int32_t *error);
KQ_EXPORT int LS_SQClose(int connection, int16_t cursor, int32_t *error);
KQ_EXPORT int LS_SQErrorMessage(int connection, int16_t cursor, int32_t msgno, char *text, int32_t size,
                                int32_t *number, int32_t *next);
/* The local calls that run statements and transactions. */
KQ_EXPORT int LS_SQAssociate(int connection, int16_t cursor, const char *text, int16_t *nparams, int32_t *error,
                             int32_t *callflag);
KQ_EXPORT int LS_SQBind(int connection, int16_t cursor, int32_t number, const STR *value, int32_t *error);
KQ_EXPORT int LS_SQCancel(int connection, int16_t cursor, int32_t *error);
KQ_EXPORT int LS_SQDefine(int connection, int16_t cursor, int32_t number, int16_t direction, int16_t ctype,
                          int16_t sqltype, int32_t precision, int16_t scale, int32_t *error);
KQ_EXPORT int LS_SQExec(int connection, int16_t cursor, int32_t isolation, int32_t *rows, int32_t *level,
                        int32_t *error);
/* The index block's words and the data block stay in the session's
 * buffers until the next Fetch. */
KQ_EXPORT int LS_SQFetch(int connection, int16_t cursor, int32_t bufsize, uint16_t slots, SqBlock *index,
                         SqBlock *data, int16_t *rows, int32_t *level, int32_t *error);
KQ_EXPORT int LS_SQnDescribe(int connection, int16_t cursor, SqColumnDesc **columns, int16_t *count,
                             int32_t *error, uint32_t flags_b);
/* At most the count given comes back; the values are new copies
 * (SQfreeValues). */
KQ_EXPORT int LS_SQOutParams(int connection, int16_t cursor, int32_t *count, SqBlock **values);
KQ_EXPORT int LS_SQDefBindExec(int connection, int16_t cursor, int32_t isolation, int32_t rows, int32_t values,
                               int32_t define, SqBlock *header, const SqBlock *data, int16_t *param, int16_t *row,
                               int32_t *count, int32_t *level, int32_t *error);
KQ_EXPORT int LS_SQCommit(int connection, int16_t session, int16_t *level, int32_t *error);
KQ_EXPORT int LS_SQRollback(int connection, int16_t session, int16_t *level, int32_t *error);
KQ_EXPORT int LS_SQTXBegin(int connection, int16_t session, uint16_t isolation, int16_t *level, int32_t *error);
/* 0, 1 (a warning in *error) or -1. */
KQ_EXPORT int LS_SQConnectOpts(int connection, int32_t option, int32_t value, const char *text, int32_t *error);
/* text and size as SQGetInfo's. */
KQ_EXPORT int LS_SQGetInfo(int connection, int32_t type, void *text, int32_t size, int32_t *length,
                           int32_t *error);

/* The serving loop of a server process over one accepted RPC connection:
 * answers the first packet, then each request with the local calls, until
 * the client goes. The RPC status that ended it. */
KQ_EXPORT int SQserveConnection(int connection);

KQ_EXTERN_C_END

#endif
