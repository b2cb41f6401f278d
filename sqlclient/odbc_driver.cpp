// The ODBC driver manager opened in the process: the system's driver
// manager library is loaded once, at the first call, and each function the
// client core uses is looked up by name into a table. The engine itself
// defines no function of the ODBC interface, so a host that links a driver
// manager of its own keeps it. When the library or one of its functions is
// missing, allocations give no handle and every other call fails with -2.
#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <mutex>

#include "driver_manager.h"

namespace velmora::sqlclient::dm {
namespace {

// Tried from left to right, and the first name that opens wins; the bare name is reached only when
// the versioned one does not open.
constexpr const char *kLibraries[] = {"libodbc.so.2", "libodbc.so"};
constexpr const char *kInstallerLibraries[] = {"libodbcinst.so.2", "libodbcinst.so"};
// In bytes, with the terminating null. A longer message comes back cut with SQL_SUCCESS_WITH_INFO,
// which error() takes as success.
constexpr int kMessageSize = 512;

// The functions looked up, each with the type of its declaration.
struct Functions {
  // decltype reads only the type from the ODBC header. Its operand is not evaluated, so no field
  // here makes the linker look for the ODBC symbol. A null slot means that the name was not looked
  // up or not found.
  decltype(&::SQLAllocEnv) alloc_env = nullptr;
  decltype(&::SQLFreeEnv) free_env = nullptr;
  decltype(&::SQLAllocConnect) alloc_connect = nullptr;
  decltype(&::SQLFreeConnect) free_connect = nullptr;
  decltype(&::SQLConnect) connect = nullptr;
  decltype(&::SQLDisconnect) disconnect = nullptr;
  decltype(&::SQLGetInfo) get_info = nullptr;
  decltype(&::SQLSetConnectOption) set_connect_option = nullptr;
  decltype(&::SQLTransact) transact = nullptr;
  decltype(&::SQLError) error = nullptr;
  decltype(&::SQLAllocStmt) alloc_stmt = nullptr;
  decltype(&::SQLFreeStmt) free_stmt = nullptr;
  decltype(&::SQLPrepare) prepare = nullptr;
  decltype(&::SQLExecute) execute = nullptr;
  decltype(&::SQLNumResultCols) num_result_cols = nullptr;
  decltype(&::SQLRowCount) row_count = nullptr;
  decltype(&::SQLBindParameter) bind_parameter = nullptr;
  decltype(&::SQLParamOptions) param_options = nullptr;
  decltype(&::SQLNumParams) num_params = nullptr;
  decltype(&::SQLBindCol) bind_col = nullptr;
  decltype(&::SQLFetch) fetch = nullptr;
  decltype(&::SQLColAttributes) col_attributes = nullptr;
  decltype(&::SQLGetTypeInfo) get_type_info = nullptr;
  decltype(&::SQLTables) tables = nullptr;
  decltype(&::SQLColumns) columns = nullptr;
  decltype(&::SQLSpecialColumns) special_columns = nullptr;
  decltype(&::SQLStatistics) statistics = nullptr;
};

// F is deduced from the slot, so the cast cannot drift from the field's declared type. A name that
// is not found leaves the slot null and returns false, which stops the chain of look-ups in
// functions().
template <class F> bool look_up(void *library, const char *name, F &slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// The table, filled at the first use; null when the driver manager or any
// of its functions is missing.
const Functions *functions() {
  // The table and the flag are written only inside call_once. Each thread that returns from
  // call_once sees those writes, so the read of complete at the end needs no lock.
  static Functions table;
  static bool complete = false;
  static std::once_flag once;
  // One attempt per process: a load that fails still returns normally from the lambda, so it uses
  // up the once flag and later calls get null without trying again.
  std::call_once(once, [] {
    void *library = nullptr;
    // RTLD_NOW resolves the library's symbols at load, so one with unresolved references fails
    // here and the next name is tried. RTLD_LOCAL keeps its names out of the global symbol scope,
    // where they could get mixed with those of a driver manager the host linked.
    for (const char *name : kLibraries)
      if ((library = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    if (library == nullptr) return;
    // The driver manager loads its installer library for each look-up in
    // the configuration files and unloads it after; held here, it stays
    // loaded, and its cache of those files with it, for the process's life.
    for (const char *name : kInstallerLibraries)
      if (dlopen(name, RTLD_NOW | RTLD_LOCAL) != nullptr) break;
    Functions &f = table;
    // The chain stops at the first name not found and leaves the later slots null. A new function
    // needs both a field in Functions and a look-up here; with the field alone, complete would be
    // true while its slot is null.
    complete = look_up(library, "SQLAllocEnv", f.alloc_env) && look_up(library, "SQLFreeEnv", f.free_env) &&
               look_up(library, "SQLAllocConnect", f.alloc_connect) &&
               look_up(library, "SQLFreeConnect", f.free_connect) && look_up(library, "SQLConnect", f.connect) &&
               look_up(library, "SQLDisconnect", f.disconnect) && look_up(library, "SQLGetInfo", f.get_info) &&
               look_up(library, "SQLSetConnectOption", f.set_connect_option) &&
               look_up(library, "SQLTransact", f.transact) && look_up(library, "SQLError", f.error) &&
               look_up(library, "SQLAllocStmt", f.alloc_stmt) && look_up(library, "SQLFreeStmt", f.free_stmt) &&
               look_up(library, "SQLPrepare", f.prepare) && look_up(library, "SQLExecute", f.execute) &&
               look_up(library, "SQLNumResultCols", f.num_result_cols) &&
               look_up(library, "SQLRowCount", f.row_count) &&
               look_up(library, "SQLBindParameter", f.bind_parameter) &&
               look_up(library, "SQLParamOptions", f.param_options) &&
               look_up(library, "SQLNumParams", f.num_params) && look_up(library, "SQLBindCol", f.bind_col) &&
               look_up(library, "SQLFetch", f.fetch) && look_up(library, "SQLColAttributes", f.col_attributes) &&
               look_up(library, "SQLGetTypeInfo", f.get_type_info) && look_up(library, "SQLTables", f.tables) &&
               look_up(library, "SQLColumns", f.columns) &&
               look_up(library, "SQLSpecialColumns", f.special_columns) &&
               look_up(library, "SQLStatistics", f.statistics);
    // The library stays loaded for the life of the process: handles of it
    // may be held until exit.
  });
  // All or nothing: callers test this one pointer and may then call through whichever slot they
  // need without testing it.
  return complete ? &table : nullptr;
}

// The ODBC prototypes take text that is not const, hence the cast. The pointer borrows the
// string's own buffer, so it holds only while the string lives unchanged. c_str() supplies the
// terminating null that SQL_NTS relies on.
SQLCHAR *text_of(const std::string &s) {
  return reinterpret_cast<SQLCHAR *>(const_cast<char *>(s.c_str()));
}

// A catalogue argument: null when not given.
SQLCHAR *arg(CatalogText t) {
  return reinterpret_cast<SQLCHAR *>(const_cast<char *>(t.text));
}
// A null text has length 0 whatever t.length says. A given text of length 0 still passes a pointer
// that is not null, so the driver can tell an empty argument from one not given. The length must
// fit in 16 signed bits, at most 32767.
SQLSMALLINT arg_length(CatalogText t) {
  return t.text == nullptr ? 0 : static_cast<SQLSMALLINT>(t.length);
}

} // namespace

// The first call does the loading itself; later ones read the remembered outcome.
bool available() {
  return functions() != nullptr;
}

// Returns 0 on every path, with or without a driver manager, so a caller has to look at *out to
// learn whether it got an environment.
int alloc_env(void **out) {
  *out = nullptr;
  const Functions *f = functions();
  if (f == nullptr) return 0;
  SQLHENV env = SQL_NULL_HENV;
  // The result code is not looked at. The handle starts as null, so a call that writes none leaves
  // *out null.
  f->alloc_env(&env);
  *out = env;
  return 0;
}

// A null handle is ignored, so the result of alloc_env can be passed on without a test.
void free_env(void *env) {
  if (const Functions *f = functions(); f != nullptr && env != nullptr) f->free_env(env);
}

// Three outcomes: 0 with a handle, 0 with null when there is no driver manager or no environment,
// and -1 when the driver manager refuses.
int alloc_connect(void *env, void **out) {
  *out = nullptr;
  const Functions *f = functions();
  if (f == nullptr || env == nullptr) return 0;
  SQLHDBC conn = SQL_NULL_HDBC;
  const SQLRETURN rc = f->alloc_connect(env, &conn);
  // SQL_SUCCESS_WITH_INFO is a success with a message waiting. The handle is real and must be
  // passed on, or it could not be freed.
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
  *out = conn;
  return 0;
}

void free_connect(void *conn) {
  if (const Functions *f = functions(); f != nullptr && conn != nullptr) f->free_connect(conn);
}

// Same three outcomes as alloc_connect, with the connection as the parent handle.
int alloc_stmt(void *conn, void **out) {
  *out = nullptr;
  const Functions *f = functions();
  if (f == nullptr || conn == nullptr) return 0;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  const SQLRETURN rc = f->alloc_stmt(conn, &stmt);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
  *out = stmt;
  return 0;
}

// Unlike the allocations, a null handle gives -1 here. The option decides whether the statement
// survives: after SQL_DROP the handle is gone and must not be used again.
int free_stmt(void *stmt, int option) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return -1;
  const SQLRETURN rc = f->free_stmt(stmt, static_cast<SQLUSMALLINT>(option));
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO ? 0 : -1;
}

// The connection is required. ODBC reads a null connection with an environment as a request to end
// the transactions of all its connections, and this test keeps such a call from reaching the
// driver manager.
int transact(void *env, void *conn, int operation) {
  const Functions *f = functions();
  if (f == nullptr || conn == nullptr) return -1;
  const SQLRETURN rc = f->transact(env, conn, static_cast<SQLUSMALLINT>(operation));
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO ? 0 : -1;
}

// For options whose value is a number; set_connect_text_option serves those that take text. The
// ODBC code is reduced to 0 or -1, and the reason for a failure has to be fetched with error().
int set_connect_option(void *conn, int option, uint32_t value) {
  const Functions *f = functions();
  if (f == nullptr || conn == nullptr) return -1;
  const SQLRETURN rc = f->set_connect_option(conn, static_cast<SQLUSMALLINT>(option), value);
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO ? 0 : -1;
}

int set_connect_text_option(void *conn, int option, const std::string &text) {
  const Functions *f = functions();
  if (f == nullptr || conn == nullptr) return -1;
  // The ODBC 2 call has one integer parameter for both kinds of value, so a text travels as its
  // address converted to that integer.
  const SQLRETURN rc = f->set_connect_option(conn, static_cast<SQLUSMALLINT>(option),
                                             reinterpret_cast<SQLULEN>(text.c_str()));
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO ? 0 : -1;
}

// Returns 0 with one message, 100 when there is none, and -1 when the call fails. The outputs are
// emptied first, so they are defined on each return. SQLError removes the message it hands out, so
// repeated calls walk the queue until 100.
int error(void *env, void *conn, void *stmt, char state[6], int32_t *native, std::string &text) {
  state[0] = '\0';
  *native = 0;
  text.clear();
  const Functions *f = functions();
  if (f == nullptr || (env == nullptr && conn == nullptr && stmt == nullptr)) return 100;
  SQLCHAR sqlstate[6] = {};
  SQLINTEGER code = 0;
  SQLCHAR message[kMessageSize] = {};
  SQLSMALLINT length = 0;
  const SQLRETURN rc = f->error(env, conn, stmt, sqlstate, &code, message, kMessageSize, &length);
  if (rc == SQL_NO_DATA) return 100;
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
  std::memcpy(state, sqlstate, 6);
  // Ends the state after five characters even if the driver filled all six bytes.
  state[5] = '\0';
  *native = code;
  // The length the driver reports is not used, because for a cut message it is the full length. A
  // message of 700 bytes reports 700 while the buffer holds 511 and a null; strnlen stops at 511.
  text.assign(reinterpret_cast<const char *>(message), strnlen(reinterpret_cast<const char *>(message),
                                                               kMessageSize));
  return 0;
}

// From here on the functions return the ODBC code itself, so the caller must tell success with
// information from plain success. The texts go with SQL_NTS, so each ends at its first null
// character.
int connect(void *conn, const std::string &dsn, const std::string &user, const std::string &password) {
  const Functions *f = functions();
  if (f == nullptr || conn == nullptr) return kNoDriverManager;
  return f->connect(conn, text_of(dsn), SQL_NTS, text_of(user), SQL_NTS, text_of(password), SQL_NTS);
}

// Ends the session but leaves the handle allocated; free_connect is still due.
int disconnect(void *conn) {
  const Functions *f = functions();
  if (f == nullptr || conn == nullptr) return kNoDriverManager;
  return f->disconnect(conn);
}

int get_info(void *conn, int type, void *value, int size, int16_t *out_length) {
  const Functions *f = functions();
  if (f == nullptr || conn == nullptr) return kNoDriverManager;
  // A local word gives the driver somewhere to write even when the caller wants no length. It
  // stays 0 if the driver writes nothing.
  SQLSMALLINT length = 0;
  const SQLRETURN rc =
      f->get_info(conn, static_cast<SQLUSMALLINT>(type), value, static_cast<SQLSMALLINT>(size), &length);
  if (out_length != nullptr) *out_length = length;
  return rc;
}

int prepare(void *stmt, const std::string &text) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->prepare(stmt, text_of(text), SQL_NTS);
}

// count must not be null. It is written after a failed call too, as 0 if the driver set nothing,
// but stays untouched when kNoDriverManager is returned.
int num_params(void *stmt, int16_t *count) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  SQLSMALLINT n = 0;
  const SQLRETURN rc = f->num_params(stmt, &n);
  *count = n;
  return rc;
}

// Binds addresses, not values: the driver reads buffer and lengths when the statement is executed,
// so both must stay in place until then.
int bind_parameter(void *stmt, int number, int direction, int c_type, int sql_type, uint32_t precision,
                   int scale, void *buffer, int64_t buffer_length, int64_t *lengths) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  // The cast of lengths below is valid only if both integers have the same width. Where SQLLEN is
  // narrower the build stops here.
  static_assert(sizeof(SQLLEN) == sizeof(int64_t));
  return f->bind_parameter(stmt, static_cast<SQLUSMALLINT>(number), static_cast<SQLSMALLINT>(direction),
                           static_cast<SQLSMALLINT>(c_type), static_cast<SQLSMALLINT>(sql_type), precision,
                           static_cast<SQLSMALLINT>(scale), buffer, buffer_length,
                           reinterpret_cast<SQLLEN *>(lengths));
}

// rows tells the driver how many sets of values one execute takes from the arrays bound with
// bind_parameter.
int param_options(void *stmt, uint32_t rows, uint32_t *row_report) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  // The driver reports the row it works on into a word of its own size.
  static SQLULEN current = 0;
  const SQLRETURN rc = f->param_options(stmt, rows, &current);
  if (row_report != nullptr) *row_report = static_cast<uint32_t>(current);
  return rc;
}

// The statement must have been prepared. The code goes back unchanged because a result other than
// success need not be an error.
int execute(void *stmt) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->execute(stmt);
}

int row_count(void *stmt, int64_t *rows) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  SQLLEN n = 0;
  const SQLRETURN rc = f->row_count(stmt, &n);
  *rows = n;
  return rc;
}

int num_result_cols(void *stmt, int16_t *count) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  SQLSMALLINT n = 0;
  const SQLRETURN rc = f->num_result_cols(stmt, &n);
  *count = n;
  return rc;
}

// text may be null for an attribute that is a number; the size is then passed as 0 whatever the
// caller gave. The driver's text length is not handed back, so callers rely on the terminating
// null.
int col_attributes(void *stmt, int column, int attribute, char *text, int size, int64_t *number) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  SQLSMALLINT length = 0;
  SQLLEN n = 0;
  const SQLRETURN rc = f->col_attributes(stmt, static_cast<SQLUSMALLINT>(column),
                                         static_cast<SQLUSMALLINT>(attribute), text,
                                         static_cast<SQLSMALLINT>(text != nullptr ? size : 0), &length, &n);
  if (number != nullptr) *number = n;
  return rc;
}

// The driver writes to buffer and length at each later fetch, so they must outlive the binding.
int bind_col(void *stmt, int column, int c_type, void *buffer, int64_t buffer_length, int64_t *length) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->bind_col(stmt, static_cast<SQLUSMALLINT>(column), static_cast<SQLSMALLINT>(c_type), buffer,
                     buffer_length, reinterpret_cast<SQLLEN *>(length));
}

// The end of the rows comes back as the plain ODBC code, which KQSQLOdbcFetch compares with
// kNoData.
int fetch(void *stmt) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->fetch(stmt);
}

// Gives no values itself: like the catalogue calls below, it opens a result set on the statement,
// to be read with bind_col and fetch.
int get_type_info(void *stmt, int sql_type) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->get_type_info(stmt, static_cast<SQLSMALLINT>(sql_type));
}

// Arguments not given go as null with length 0, through arg and arg_length, and so do not narrow
// the result.
int tables(void *stmt, CatalogText qualifier, CatalogText owner, CatalogText table, CatalogText type) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->tables(stmt, arg(qualifier), arg_length(qualifier), arg(owner), arg_length(owner), arg(table),
                   arg_length(table), arg(type), arg_length(type));
}

int columns(void *stmt, CatalogText qualifier, CatalogText owner, CatalogText table, CatalogText column) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->columns(stmt, arg(qualifier), arg_length(qualifier), arg(owner), arg_length(owner), arg(table),
                    arg_length(table), arg(column), arg_length(column));
}

int special_columns(void *stmt, int column_type, CatalogText qualifier, CatalogText owner, CatalogText table,
                    int scope, int nullable) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->special_columns(stmt, static_cast<SQLUSMALLINT>(column_type), arg(qualifier), arg_length(qualifier),
                            arg(owner), arg_length(owner), arg(table), arg_length(table),
                            static_cast<SQLUSMALLINT>(scope), static_cast<SQLUSMALLINT>(nullable));
}

int statistics(void *stmt, CatalogText qualifier, CatalogText owner, CatalogText table, int unique,
               int accuracy) {
  const Functions *f = functions();
  if (f == nullptr || stmt == nullptr) return kNoDriverManager;
  return f->statistics(stmt, arg(qualifier), arg_length(qualifier), arg(owner), arg_length(owner), arg(table),
                       arg_length(table), static_cast<SQLUSMALLINT>(unique), static_cast<SQLUSMALLINT>(accuracy));
}

} // namespace velmora::sqlclient::dm
