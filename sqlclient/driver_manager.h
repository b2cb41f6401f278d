// The ODBC driver manager as the client core sees it: the few calls the
// handles, diagnostics and transactions make on the driver manager's own
// handles. Each gives 0 on success, 100 when the driver has no (more)
// message, -1 on failure. Without a driver manager in the process the
// allocations give 0 and no handle (no ODBC data source can then be
// connected) and every other call fails.
#ifndef VELMORA_SQLCLIENT_DRIVER_MANAGER_H
#define VELMORA_SQLCLIENT_DRIVER_MANAGER_H

#include <cstdint>
#include <string>

struct SqlDiagRecord;
struct SqlEnvHandle;
struct SqlConnHandle;
struct SqlStmtHandle;

namespace velmora::sqlclient::dm {

// Options of free statement (the driver manager's numbering) and of
// transact and set connect option.
inline constexpr int kClose = 0;
inline constexpr int kUnbind = 2;
inline constexpr int kResetParams = 3;
inline constexpr int kCommit = 0;
inline constexpr int kRollback = 1;
inline constexpr int kAutoCommit = 102;
inline constexpr int kTxnIsolation = 108;

int alloc_env(void **out);
void free_env(void *env);
int alloc_connect(void *env, void **out);
void free_connect(void *conn);
int alloc_stmt(void *conn, void **out);
int free_stmt(void *stmt, int option);
int transact(void *env, void *conn, int operation);
int set_connect_option(void *conn, int option, uint32_t value);
// The driver's next message for those handles (null for an unused one).
int error(void *env, void *conn, void *stmt, char state[6], int32_t *native, std::string &text);

} // namespace velmora::sqlclient::dm

// The driver manager's next message for the records' handles: the record
// takes the driver's SQLSTATE and native code; 0, 100 or -1.
int KQSQLOdbcError(SqlEnvHandle *env, SqlConnHandle *conn, SqlStmtHandle *stmt, SqlDiagRecord &record,
                   std::string &text, int32_t &next);

#endif
