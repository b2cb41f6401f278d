// The ODBC driver manager as the client core sees it: the few calls the
// handles, diagnostics, transactions, statements and catalogue calls make
// on the driver manager's own handles. The driver manager is the system's
// ODBC driver manager library, opened at the first use; the engine defines
// none of its names. Each call gives 0 on success, 100 when the driver has
// no (more) message or row, -1 on failure. Without a driver manager in the
// process the allocations give 0 and no handle (no ODBC data source can
// then be connected) and every other call fails.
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
inline constexpr int kDrop = 1;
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

// The calls below give the driver manager's own result: 0 success, 1
// success with information, 100 no data, -1 error, -2 invalid handle (also
// when no driver manager could be opened in the process).
inline constexpr int kNoDriverManager = -2;

// Program (C) types and parameter kinds of the binding calls.
inline constexpr int kCChar = 1;
inline constexpr int kCBinary = -2;
inline constexpr int kCWChar = -8;

// Column attributes of col_attributes (the ODBC 2 numbering).
inline constexpr int kAttrName = 1;
inline constexpr int kAttrType = 2;
inline constexpr int kAttrLength = 3;
inline constexpr int kAttrPrecision = 4;
inline constexpr int kAttrScale = 5;
inline constexpr int kAttrDisplaySize = 6;
inline constexpr int kAttrNullable = 7;

// True when the driver manager was opened in the process.
bool available();
int connect(void *conn, const std::string &dsn, const std::string &user, const std::string &password);
int disconnect(void *conn);
// text and size: the buffer the driver writes (numbers or text); out_length
// the length of a text.
int get_info(void *conn, int type, void *value, int size, int16_t *out_length);
int set_connect_text_option(void *conn, int option, const std::string &text);
int prepare(void *stmt, const std::string &text);
int num_params(void *stmt, int16_t *count);
int bind_parameter(void *stmt, int number, int direction, int c_type, int sql_type, uint32_t precision,
                   int scale, void *buffer, int64_t buffer_length, int64_t *lengths);
int param_options(void *stmt, uint32_t rows, uint32_t *row_report);
int execute(void *stmt);
int row_count(void *stmt, int64_t *rows);
int num_result_cols(void *stmt, int16_t *count);
// A text attribute into text (size bytes), a number into number.
int col_attributes(void *stmt, int column, int attribute, char *text, int size, int64_t *number);
int bind_col(void *stmt, int column, int c_type, void *buffer, int64_t buffer_length, int64_t *length);
int fetch(void *stmt);
// Catalogue calls; a null text is "not given".
struct CatalogText {
  const char *text = nullptr;
  int length = 0;
};
int get_type_info(void *stmt, int sql_type);
int tables(void *stmt, CatalogText qualifier, CatalogText owner, CatalogText table, CatalogText type);
int columns(void *stmt, CatalogText qualifier, CatalogText owner, CatalogText table, CatalogText column);
int special_columns(void *stmt, int column_type, CatalogText qualifier, CatalogText owner, CatalogText table,
                    int scope, int nullable);
int statistics(void *stmt, CatalogText qualifier, CatalogText owner, CatalogText table, int unique,
               int accuracy);

} // namespace velmora::sqlclient::dm

// The driver manager's next message for the records' handles: the record
// takes the driver's SQLSTATE and native code; 0, 100 or -1.
int KQSQLOdbcError(SqlEnvHandle *env, SqlConnHandle *conn, SqlStmtHandle *stmt, SqlDiagRecord &record,
                   std::string &text, int32_t &next);

#endif
