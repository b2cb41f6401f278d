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
typedef struct SqlParamNode SqlParamNode;
/* The callbacks of execution: a bound parameter's value for the current
 * parameter row (KQSQLParamToWire), and an output parameter's value into its
 * variable (KQSQLColumnToVar). Each gives 0, 1 (warning) or -1. */
typedef int (*ParamCallback)(SqlStmtHandle *stmt, SqlParamNode *param);
typedef int (*OutputCallback)(SqlStmtHandle *stmt, void *record);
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
/* 1 when the statement or its connection holds queued diagnostics, else 0
 * (also for a value that is no statement handle). */
KQ_EXPORT int KQSQLClientDiags(SqlStmtHandle *stmt);
/* Moves the session's queued messages (those a trigger call or an
 * internal statement queued instead of printing) into the handle's call
 * diagnostics, in order; option is not used. 0, or the invalid-handle
 * result (the messages stay queued). */
KQ_EXPORT int KQSQLCollectDiags(SqlStmtHandle *stmt, int option);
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

/* Statement preparation and execution. Parameter kinds: 1 input, 2 input
 * and output, 4 output. */
KQ_EXPORT int KQSQLPrepare(SqlStmtHandle *stmt, const char *text, int length);
KQ_EXPORT int KQSQLExecute(SqlStmtHandle *stmt, ParamCallback param_cb, OutputCallback output);
KQ_EXPORT int KQSQLExecDirect(SqlStmtHandle *stmt, const char *text, int length, ParamCallback param_cb,
                              OutputCallback output);
KQ_EXPORT int KQSQLScanMarkers(SqlStmtHandle *stmt);
KQ_EXPORT int KQSQLAssociateStmt(SqlStmtHandle *stmt);
KQ_EXPORT int KQSQLDescribeResult(SqlStmtHandle *stmt);
KQ_EXPORT void KQSQLResetStmt(SqlStmtHandle *stmt);
KQ_EXPORT int KQSQLSetParam(SqlStmtHandle *stmt, int number, int direction, int program_type, int sql_type,
                            uint32_t precision, int scale, void *value, int32_t buffer_length, int32_t *length_place,
                            void (*release)(void *cookie), void *cookie, SqlParamNode **out);
KQ_EXPORT int KQSQLUnbindParam(SqlStmtHandle *stmt, int number);
KQ_EXPORT int KQSQLParamOptions(SqlStmtHandle *stmt, uint32_t rows);
KQ_EXPORT int KQSQLParamOptionsEx(SqlStmtHandle *stmt, uint32_t rows, uint32_t *row_report);
KQ_EXPORT int KQSQLFetchOutParams(SqlStmtHandle *stmt, OutputCallback output);

/* Parameter and column data conversion. Program types: 1 character, 99
 * character with binary as hexadecimal, 100 the variable as held, 101
 * internal date, 102 number, 103 internal time, -2 binary. */
KQ_EXPORT int KQSQLParamToWire(SqlStmtHandle *stmt, SqlParamNode *param);
KQ_EXPORT int KQSQLParamToText(SqlStmtHandle *stmt, SqlParamNode *param);
/* record: a result column's or a parameter's record. */
KQ_EXPORT int KQSQLColumnToVar(SqlStmtHandle *stmt, void *record);
KQ_EXPORT int KQSQLTextToVar(SqlConnHandle *conn, int value_type, void *record, SqlStmtHandle *stmt);
/* With a target, each value output-converted into it; without, each value
 * input-converted into out (a new KQmalloc text). 0 or -1. */
KQ_EXPORT int KQSQLConvertEach(const char *text, int length, const char *code, struct vdesc *target, STR *out);
KQ_EXPORT int KQSQLCheckEach(const char *text, int length, const char *code);
KQ_EXPORT int KQSQLNumericShape(const char *text, int length, int *int_digits, int *significant_int_digits,
                                int *total_digits);

/* Connecting and disconnecting. ISKQapislave is nonzero in a process that
 * serves client-interface sessions (set by its program). */
KQ_EXPORT extern int32_t ISKQapislave;
KQ_EXPORT int KQSQLConnect(SqlConnHandle *conn, const char *dsn, int dsn_length, const char *user,
                           int user_length, const char *password, int password_length);
KQ_EXPORT int KQSQLDisconnect(SqlConnHandle *conn);
KQ_EXPORT int KQSQLSrvGetInfo(SqlConnHandle *conn, int type, int argument, char *value, int size, int *length,
                              int32_t *status);
KQ_EXPORT int KQSQLSrvConnectOpt(SqlConnHandle *conn, int option, int number, const char *text,
                                 int32_t *status);
KQ_EXPORT void KQSQLGetMarks(SqlConnHandle *conn);
KQ_EXPORT const char *KQSQLOsUserName(void);

/* Connection options. */
KQ_EXPORT int KQSQLSetConnectOpt(SqlConnHandle *conn, int option, int number, const char *text, int length);

/* Information and catalogue functions. Value kinds of KQSQLGetInfo: 1
 * text, 2 16-bit number, 3 32-bit number, 0 none. A text argument that is
 * empty with length 0 is not given. */
KQ_EXPORT int KQSQLGetInfo(SqlConnHandle *conn, int type, char *text, int size, int *length, int *kind,
                           int32_t *number, int32_t *second_number);
KQ_EXPORT int KQSQLGetTypeInfo(SqlStmtHandle *stmt, int sql_type);
KQ_EXPORT int KQSQLTables(SqlStmtHandle *stmt, const char *qualifier, int qualifier_length, const char *owner,
                          int owner_length, const char *table, int table_length, const char *type,
                          int type_length);
KQ_EXPORT int KQSQLColumns(SqlStmtHandle *stmt, const char *qualifier, int qualifier_length, const char *owner,
                           int owner_length, const char *table, int table_length, const char *column,
                           int column_length);
KQ_EXPORT int KQSQLSpecialColumns(SqlStmtHandle *stmt, int column_type, const char *qualifier,
                                  int qualifier_length, const char *owner, int owner_length, const char *table,
                                  int table_length, int scope, int nullable);
KQ_EXPORT int KQSQLStatistics(SqlStmtHandle *stmt, const char *qualifier, int qualifier_length, const char *owner,
                              int owner_length, const char *table, int table_length, int unique, int accuracy);

/* Diagnostics functions of a BASIC SQL procedure and the small routines.
 * The handle is the variable that holds it. KQSQLSetDiag: 0 added, 1 an
 * empty text or one with a field or value mark, 2 the statement's user
 * diagnostics would pass 2048 bytes, 3 not a statement. KQSQLGetDiag: the
 * next diagnostic's text (a new KQmalloc block, empty when none).
 * KQSQLClrDiag: 0 emptied, 1 both queues were empty, -1 not a handle.
 * KQSQLTstDiag: 1 a diagnostic waits, 0 none, -1 not a handle. */
KQ_EXPORT int KQSQLSetDiag(struct vdesc *handle, int32_t native, STR text);
KQ_EXPORT STR KQSQLGetDiag(struct vdesc *handle, int32_t flags);
KQ_EXPORT int KQSQLClrDiag(struct vdesc *handle);
KQ_EXPORT int KQSQLTstDiag(struct vdesc *handle);
/* Hands the source statement's diagnostics to the target: 0 when it had
 * none, else 1. */
KQ_EXPORT int KQSQLMoveDiags(SqlStmtHandle *target, SqlStmtHandle *source);
KQ_EXPORT void KQSQLSqueezeBlanks(char *text);
KQ_EXPORT const char *KQSQLCodePageName(void);
KQ_EXPORT void KQSQLLocaleName(char *buffer);
KQ_EXPORT void KQSQLFreeValueArray(void *array);
/* The catalogue text of a message identifier "ODB930nnn" (SqlMessageReader). */
KQ_EXPORT STR KQSQLMessageText(const char *message_id);

/* Bound variables and handle release. Binding kinds: 0 result column, 1
 * parameter. */
typedef struct SqlBinding SqlBinding;
KQ_EXPORT SqlBinding *KQSQLAddBinding(int kind, SqlStmtHandle *stmt, struct vdesc *variable);
KQ_EXPORT void KQSQLRemoveBinding(void *binding);
KQ_EXPORT int KQSQLUnbindVar(int kind, SqlStmtHandle *stmt, struct vdesc *variable, int keep);
KQ_EXPORT int KQSQLIsBoundVar(struct vdesc *first, struct vdesc *last);
KQ_EXPORT int KQSQLAddHandleRef(void *handle, struct vdesc *variable);
KQ_EXPORT void KqRelvar(void *handle, SqlReleaseCallback release, struct vdesc *holder);
KQ_EXPORT void KQSQLReleaseHook(void *handle, struct vdesc *variable, SqlReleaseCallback release);
KQ_EXPORT void KQSQLMarkUnassigned(struct vdesc *variable);
KQ_EXPORT void KQSQLRollbackHook(void);
KQ_EXPORT void KQSQLInitEnvironment(void);
KQ_EXPORT void KQSQLShowHandle(struct vdesc *variable);
/* The connected connections: an int32 count, then 64-byte entries (data
 * source 32 bytes, DBMS type 16, host 16, each zero-terminated), at most
 * 15. The table holds KQSQL_SNAPSHOT_BYTES. */
#define KQSQL_SNAPSHOT_MAX 15
#define KQSQL_SNAPSHOT_ENTRY 64
#define KQSQL_SNAPSHOT_BYTES (4 + KQSQL_SNAPSHOT_MAX * KQSQL_SNAPSHOT_ENTRY)
KQ_EXPORT void KQSQLConnSnapshot(unsigned char *table);
/* The SQL part (kind 7) of an inspection answer. */
KQ_EXPORT void KQSQLReportConnections(void);

/* Result columns and fetch. */
typedef struct SqlColumnNode SqlColumnNode;
KQ_EXPORT int KQSQLBindCol(SqlStmtHandle *stmt, int column, int program_type, void *variable, int32_t width,
                           int32_t second_width, void (*release)(void *cookie), void *cookie,
                           SqlColumnNode **out);
KQ_EXPORT int KQSQLUnbindColumn(SqlStmtHandle *stmt, int column);
KQ_EXPORT int KQSQLRowCount(SqlStmtHandle *stmt, int32_t *count);
KQ_EXPORT int KQSQLNumParams(SqlStmtHandle *stmt, int32_t *count);
KQ_EXPORT int KQSQLNumResultCols(SqlStmtHandle *stmt, int32_t *count);
KQ_EXPORT int KQSQLDescribeCol(SqlStmtHandle *stmt, int column, char *name, int size, int *name_length,
                               int32_t *sql_type, int32_t *precision, int32_t *scale, int32_t *nullable);
KQ_EXPORT int KQSQLColAttributes(SqlStmtHandle *stmt, int column, int attribute, char *text, int size,
                                 int *length, int32_t *number);
KQ_EXPORT int KQSQLFetch(SqlStmtHandle *stmt, OutputCallback column);
KQ_EXPORT int KQSQLSrvFetchBlock(SqlStmtHandle *stmt);
KQ_EXPORT void KQSQLNextBlockRow(SqlStmtHandle *stmt);
KQ_EXPORT int KQSQLOdbcFetch(SqlStmtHandle *stmt);
KQ_EXPORT const char *KQSQLTypeName(int sql_type);

KQ_EXTERN_C_END

#endif
