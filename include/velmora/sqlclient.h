/*
 * The SQL client core: environment, connection and statement handles,
 * their diagnostics, the data-source configuration file and the
 * transactions of connections.
 *
 * Every routine returns SQLCLIENT_OK (0), SQLCLIENT_OK_INFO (1, success
 * with information), SQLCLIENT_NO_DATA (100), SQLCLIENT_ERROR (-1, a
 * diagnostic is queued on the handle) or SQLCLIENT_INVALID_HANDLE (-2, a
 * null, all-ones or wrong-kind handle; nothing is queued). A handle is held
 * by the variables given as holders; a free through one holder of several
 * only lets that holder go. Unused handles are passed as null or all ones.
 */
#ifndef VELMORA_SQLCLIENT_H
#define VELMORA_SQLCLIENT_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define SQLCLIENT_OK 0
#define SQLCLIENT_OK_INFO 1
#define SQLCLIENT_NO_DATA 100
#define SQLCLIENT_ERROR (-1)
#define SQLCLIENT_INVALID_HANDLE (-2)

/* Options of KQSQLFreeStmt. */
#define SQLCLIENT_CLOSE 1
#define SQLCLIENT_DROP 2
#define SQLCLIENT_UNBIND 3
#define SQLCLIENT_RESET_PARAMS 4

/* Operations of KQSQLTransact. */
#define SQLCLIENT_TX_COMMIT 1
#define SQLCLIENT_TX_ROLLBACK 2
#define SQLCLIENT_TX_BEGIN 3

/* Flags of KQSQLError: bit 0 takes a statement's user diagnostics when its
 * call diagnostics are empty; bit 1 leaves the prefixes out. */
#define SQLCLIENT_ERR_USER 1
#define SQLCLIENT_ERR_BARE 2

struct vdesc;
struct TXxid;
typedef struct SqlEnvHandle SqlEnvHandle;
typedef struct SqlConnHandle SqlConnHandle;
typedef struct SqlStmtHandle SqlStmtHandle;
typedef void (*SqlReleaseCallback)(struct vdesc *holder);
/* The text of a message identifier ("ODB930nnn"): a new allocation (KQfree)
 * whose last character is not part of the text. */
typedef STR (*SqlMessageReader)(const char *message_id);

KQ_EXTERN_C_BEGIN

KQ_EXPORT int KQSQLAllocEnv(SqlEnvHandle **out, SqlReleaseCallback release, struct vdesc *holder);
KQ_EXPORT int KQSQLFreeEnv(SqlEnvHandle *env, struct vdesc *holder);
KQ_EXPORT int KQSQLAllocConnect(SqlEnvHandle *env, SqlConnHandle **out, SqlReleaseCallback release,
                                struct vdesc *holder);
KQ_EXPORT int KQSQLFreeConnect(SqlConnHandle *conn, struct vdesc *holder);
KQ_EXPORT int KQSQLAllocStmt(SqlConnHandle *conn, SqlStmtHandle **out, SqlReleaseCallback release,
                             struct vdesc *holder);
KQ_EXPORT int KQSQLFreeStmt(SqlStmtHandle *stmt, int option, struct vdesc *holder);
KQ_EXPORT int KQSQLCancel(SqlStmtHandle *stmt);
KQ_EXPORT int KQSQLGetCursorName(SqlStmtHandle *stmt, char *buffer, int size);
KQ_EXPORT int KQSQLSetCursorName(SqlStmtHandle *stmt, const char *name, int length);
KQ_EXPORT int KQSQLSetStmtTimeOut(SqlStmtHandle *stmt, int seconds);
KQ_EXPORT int KQSQLGetStmtTimeOut(SqlStmtHandle *stmt, int *seconds);
/* Holders of any handle: append one; remove the first with that address
 * (0, or -1 when it is not there). */
KQ_EXPORT int KQSQLAddVarRef(void *handle, struct vdesc *variable);
KQ_EXPORT int KQSQLDropVarRef(void *handle, struct vdesc *variable);

/* The session's own connection to its engine, "localkq": its environment,
 * connection and statement stored into the three variables. */
KQ_EXPORT int KQSQLLocalConnect(struct vdesc *henv, struct vdesc *hdbc, struct vdesc *hstmt);

/* Configuration file. */
KQ_EXPORT int KQSQLLoadDsn(SqlConnHandle *conn, const char *name, int length);
KQ_EXPORT int KQSQLDataSources(SqlEnvHandle *env, int direction, char *name, int name_size, int *name_length,
                               char *description, int description_size, int *description_length, int *kind);
KQ_EXPORT int KQSQLSetConfigFile(SqlEnvHandle *env, int explicit_path, const char *path);

/* Diagnostics. */
KQ_EXPORT int KQSQLError(SqlEnvHandle *env, SqlConnHandle *conn, SqlStmtHandle *stmt, char *sqlstate,
                         int32_t *native, char *message, int size, int *length, SqlMessageReader reader,
                         int flags);
KQ_EXPORT const char *KQSQLStateFromCode(int32_t code);
KQ_EXPORT int KQSQLReportDiags(SqlStmtHandle *stmt, int which);
KQ_EXPORT int KQSQLTakeServerMessages(SqlStmtHandle *stmt, int flags);

/* Transactions. */
/* Registers the resource manager "ODBC_server" with the transaction
 * manager; its switch entries (XA results: 0, 101 a server call failed,
 * 104 the driver manager failed, -4 end with no connection taking part,
 * -1 other failures). */
KQ_EXPORT int KQSQLRegisterRM(void (*rollback_hook)(void));
KQ_EXPORT int KQSQLTxStart(struct TXxid *xid, int32_t rmid, int32_t flags);
KQ_EXPORT int KQSQLTxEnd(struct TXxid *xid, int32_t rmid, int32_t flags);
KQ_EXPORT int KQSQLTxCommit(struct TXxid *xid, int32_t rmid, int32_t flags);
KQ_EXPORT int KQSQLTxRollback(struct TXxid *xid, int32_t rmid, int32_t flags);
KQ_EXPORT int KQSQLTransact(SqlEnvHandle *env, SqlConnHandle *conn, int operation, int explicit_call);
KQ_EXPORT int KQSQLWorkBegin(SqlConnHandle *conn);
KQ_EXPORT int KQSQLWorkEnd(SqlConnHandle *conn);
KQ_EXPORT int KQSQLWorkDone(SqlConnHandle *conn, SqlStmtHandle *stmt);
KQ_EXPORT int KQSQLInTransaction(void);
KQ_EXPORT int KQSQLIsolationLevel(void);

KQ_EXTERN_C_END

#endif
