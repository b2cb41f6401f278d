// The library's own view of its handles and the routines its files share.
//
// The handle records stand where the client core's records will be: they
// carry the fields this library reads (tag, state, diagnostic queues, the
// connection's kind and marks, the environment's chosen configuration file
// and data-source enumeration). Handles given to callers are the records'
// addresses; every export checks the tag before it trusts one.
#ifndef VELMORA_QCI_INTERNAL_H
#define VELMORA_QCI_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/qci.h"

namespace velmora::qci {

// ---- Diagnostics ----------------------------------------------------------

// One queued diagnostic. A record of the library's own has native 0 and
// status 0; a server error has a native number; an RPC failure a status.
struct DiagRecord {
  std::string sqlstate;  // five characters
  std::string message_id;  // "ODB930" and three digits
  int32_t rpc_status = 0;
  int32_t native = 0;
  std::optional<std::string> text;  // the record's own message text
};
using DiagQueue = std::deque<DiagRecord>;

// The library's message ids, by their number (ODB930 followed by it).
enum class Odb : int {
  NotConnected = 3,
  BadLength = 4,
  RestrictedType = 5,
  Truncated = 12,
  FunctionSequence = 11,
  NotCapable = 16,
  NoDataSource = 18,
  NoConfig = 19,
  BadEntry = 20,
  BadCType = 28,
  NullPointer = 29,
  BadParamType = 31,
  FractionTruncated = 34,
  NoDbmsType = 35,
  BadOption = 36,
  BadValue = 37,
  NumericRange = 9,
  NoMemory = 56,
  BadMapError = 57,
  NotAServer = 60,
  UserName = 63,
  Password = 64,
  OdbcSource = 71,
  DriverNotCapable = 72,
  NoCfgRegistry = 86,
  CfgOpen = 87,
  BadDirection = 88,
  AlreadyConnected = 2,
  ParamsMissing = 10,
  CursorState = 7,
  BadColumn = 13,
  BadTransactType = 15,
  TransactionOpen = 17,
  ConnectFailed = 21,
  BadCursorName = 24,
  DuplicateCursorName = 25,
  NoCursorName = 26,
  GeneralError = 27,
  BadDescriptor = 30,
  BadFreeOption = 33,
  BadInfoType = 53,
  EnvironmentExists = 54,
  MoreValues = 55,
  MultivalueBound = 67,
  BadFunction = 69,
  BadTextLength = 73,
  ServerInfo1 = 77,
  ServerInfo2 = 78,
  ServerInfo3 = 79,
  ServerInfoFailed = 84,
};

// The SQLSTATE of one of the library's message numbers ("" when unknown).
std::string_view sqlstate_of(int number);
// "ODB930" and the number in three digits.
std::string message_id(int number);

// Appends a record of the library's own to a queue.
void set_error(DiagQueue &queue, Odb id);

// The message catalogue "qcimsg.text" (loaded on first look-up).
void free_message_catalogue();
// The directories searched after the current one: this library's own
// folder, then each folder of PATH.
std::vector<std::string> search_folders();
// Finds a file by name in the search folders ("" when none has it).
std::string search_path_find(const std::string &name);

// ---- Handles --------------------------------------------------------------

constexpr uint32_t kEnvTag = 21;
constexpr uint32_t kConnTag = 32;
constexpr uint32_t kStmtTag = 43;

enum class ConnKind { Unknown, Velmora, Tarnis, Odbc, Other };

// A configuration file read into normalised lines, ended by the line "<>".
struct LineTable {
  std::vector<std::string> lines;
};

struct SqlStmtHandle;
struct SqlConnHandle;

struct SqlEnvHandle {
  uint32_t tag = kEnvTag;
  int state = 1;
  bool via_alloc_env = false;  // allocated through SQLAllocEnv
  DiagQueue diags;
  std::vector<SqlConnHandle *> connections;
  std::optional<std::string> chosen_config;  // SQLUseCfgFile
  std::unique_ptr<LineTable> enumeration;  // SQLDataSources
  size_t enumeration_pos = 0;
  SqlEnvHandle();
  ~SqlEnvHandle();
};

// Marks of a connection: segment, field, value, sub-value, text, SQL null.
struct Marks {
  unsigned char segment = 255, field = 254, value = 253, subvalue = 252, text = 251, null = 128;
};

// What the data source's entry set (the keys this library reads itself).
struct DsnSettings {
  std::string dbms_type;
  std::string network, host, service, account, username;
  std::vector<std::pair<std::string, std::string>> keys;  // every key applied, in order
  std::vector<std::pair<int32_t, std::string>> map_errors;  // server number -> SQLSTATE
};

// The connection options the library keeps and sends (SQLSetConnectOption).
struct ConnOptions {
  int32_t access_mode = 0;
  int32_t autocommit = 0;
  int32_t isolation = 1;  // 1 to 4
  int32_t option_1003 = 0;
  int32_t option_1025 = 0;
  int32_t secure = 0;
  int32_t client_mode = 0;  // option 1020 bits 1 to 3
  bool send_identity = true;  // option 1020 bit 0 clear
  int32_t logon_number = 0;  // option 1029
  std::string nls_map;
  std::string locales[5];  // time, numeric, monetary, character type, collation
  std::string client_text;  // option 1019
  std::string identity_hw, identity_name;  // option 1021
  int32_t identity_address = 0;
  std::string ssl_list, ssl_password, wallet_id, wallet_password;
};

struct SqlConnHandle {
  uint32_t tag = kConnTag;
  int state = 2;  // 2 allocated, 3 connected
  ConnKind kind = ConnKind::Unknown;
  bool first_normal_form = false;
  bool truncation_warns = true;
  std::string dsn, dbms_name, user, password;
  DsnSettings settings;
  std::string rpc_sqlstate = "IM985";  // the error prefix for RPC failures
  int rpc_message = 59;
  int32_t server_version = 0;
  DiagQueue diags;
  SqlEnvHandle *env = nullptr;
  std::vector<SqlStmtHandle *> statements;
  Marks marks;
  bool via_alloc_env = false;  // taken over from the environment
  ConnOptions options;
  int rpc = 0;  // the RPC connection, 0 when none
  int16_t session = 0;  // the server session of the logon
  int server_level = 0;  // the server's call-protocol level
  bool in_transaction = false;
  int32_t server_session_count = 0;  // bumped at every logon
};

// A column or parameter binding and, for a column, its value position in
// the current row.
enum class BindKind { Plain, Multivalue, Subvalue };
struct Binding {
  int ctype = 0, sqltype = 0;
  void *buffer = nullptr;
  int64_t size = 0;
  int64_t *length = nullptr;
  BindKind kind = BindKind::Plain;
  bool bound = false;  // bound by the caller (else only a value position)
  void **array_out = nullptr;  // a column: where the delivered array goes
  void *array_in = nullptr;  // a parameter: the caller's array (or per-row vector)
  int param_type = 1;  // 1 input, 2 input and output, 4 output
  uint64_t precision = 0;
  int scale = 0;
  // The current row's value text, its number of values, and how far the
  // delivery has gone (the remaining text; used up).
  std::string value;
  int values = 0;
  int left = 0;
  std::optional<std::string> remaining;
  bool used_up = false;
  std::string send;  // a parameter's text to send
};

// A result column's description from the server.
struct ColumnInfo {
  std::string name;   // the described name (empty: none)
  std::string label;  // the described label (the column's heading)
  int sqltype = 1;
  uint64_t precision = 0;
  int scale = 0;
  int nullable = 1;
  bool multivalued = false;
};

struct SqlStmtHandle {
  uint32_t tag = kStmtTag;
  int state = 1;
  DiagQueue diags;  // the statement's own
  DiagQueue conn_diags;  // connection-level records of this statement
  SqlConnHandle *conn = nullptr;
  std::string text;  // the statement text last given to the server
  int16_t cursor = 0;  // the server cursor, 0 when none is open
  int32_t cursor_session = 0;  // the connection's session count it was opened under
  bool executed_directly = false;
  bool result_set = false;
  bool associate_again = false;  // the server asks for the text again before the next run
  bool end_of_data = false;
  bool busy = false;  // a request of the statement is in progress
  int16_t nparams = 0;
  std::vector<ColumnInfo> columns;
  std::map<int, Binding> bound_columns;
  std::map<int, Binding> params;
  std::deque<std::string> rows;  // fetched rows not yet delivered
  bool more_rows = false;  // the server holds more rows
  std::vector<std::string> row;  // the current row's column texts
  int64_t row_count = 0;
  uint64_t param_rows = 1;
  uint64_t *processed = nullptr;
  uint64_t current_param_row = 0;
  int32_t timeout = 0;
  std::string cursor_name;
};

// ---- Handles and the server ----------------------------------------------

// Records a server's failure: an RPC status with the connection's error
// prefix, or a server error number with its text.
void set_rpc_error(DiagQueue &queue, const SqlConnHandle &conn, int32_t status);
void set_server_error(DiagQueue &queue, SqlConnHandle &conn, int16_t cursor, int32_t number);
// Frees a statement: its cursor closed on the server, its record gone.
void drop_statement(SqlStmtHandle *stmt);
// Closes a statement's cursor on the server and forgets its result.
int close_cursor(SqlStmtHandle *stmt);
// The statement's time-out applied to the server requests made while the
// guard lives (none: the requests wait as the logon does).
class StatementWait {
public:
  explicit StatementWait(const SqlStmtHandle *stmt);
  ~StatementWait();
  StatementWait(const StatementWait &) = delete;
  StatementWait &operator=(const StatementWait &) = delete;
};
// Value delivery and parameter conversion.
int qci_put_column(SqlStmtHandle *stmt, Binding &binding);
int qci_get_param(SqlStmtHandle *stmt, Binding &binding);
// Builds a delivered array from a value text (null on allocation failure;
// *rc -1 when a cell failed to convert).
void *qci_mv_array(SqlStmtHandle *stmt, int ctype, int sqltype, std::string_view text, int *rc);
void *qci_ms_array(SqlStmtHandle *stmt, int ctype, int sqltype, std::string_view text, int *rc);
// Joins a caller's array into one value text: 0 or -1.
int qci_join_mv(SqlStmtHandle *stmt, const void *array, std::string &out);
int qci_join_ms(SqlStmtHandle *stmt, const void *array, std::string &out);
// Valid C and SQL types of the export layer.
bool valid_ctype(int ctype);
bool valid_sqltype(int sqltype);
// Releases a sub-value array the library built.
void free_ms_array(void *array);

SqlEnvHandle *as_env(void *handle);
SqlConnHandle *as_conn(void *handle);
SqlStmtHandle *as_stmt(void *handle);

// ---- Allocation report ----------------------------------------------------

// Allocation wrappers: every allocation of the library's C buffers.
void *tracked_alloc(size_t size, int line, const char *module);
void tracked_free(void *block);

// ---- Call trace -----------------------------------------------------------

// Starts the trace when "TRACEclient" is in the current directory: creates
// "KQCLTlog" there and writes the first line.
void trace_begin();
void trace_end();
bool tracing();
void trace_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A pointer in the trace's one form: sixteen hexadecimal digits.
std::string trace_ptr(const void *p);

}  // namespace velmora::qci

// ---- Routines with the interface's own names ------------------------------

// Records a diagnostic on a queue.
int KQSQLSetError(velmora::qci::DiagQueue *queue, const char *sqlstate, const char *message_id,
                  int32_t rpc_status, int32_t native);

// The catalogue text of a message id, or the id itself; an allocated
// counted string whose length counts the terminator.
struct QciText {
  int32_t length = 0;  // including the terminator
  std::unique_ptr<char[]> bytes;
};
QciText qci_message_text(const char *message_id);

// Date and time conversion codes. Status: 0 done, 1 input not valid for the
// code, 2 code not valid, 3 done but doubtful. On 1 and 2 the output is the
// input unchanged.
int qci_oconv_date(std::string_view internal, std::string_view code, std::string &out);
int qci_iconv_date(std::string_view external, std::string_view code, std::string &out);
int qci_oconv_time(std::string_view internal, std::string_view code, std::string &out);
int qci_iconv_time(std::string_view external, std::string_view code, std::string &out);

struct QciDCode {
  bool extended = false;  // "X" before the "D"
  int year_digits = 4;
  char order[3] = {0, 0, 0};  // D, M, Y, J, Q, W
  int norder = 0;
  bool month_name = false, year_animal = false, weekday_name = false, swap = false;
  char separator = 0;
  char counted_char = 0;  // a separator to read up to its counted occurrence
  int counted = 0;
  int width[3] = {0, 0, 0};
  bool field_name[3] = {false, false, false};
  bool field_suppress[3] = {false, false, false};
};
// Parses a D code; false when the code is not valid.
bool qci_parse_dcode(std::string_view code, QciDCode &out);

// Calendar helpers.
bool qci_leap_year(int year);
int64_t qci_day_number(int year, int month, int day);  // day of 1 Jan 1968 is 1
void qci_civil_from_days(int64_t days, int &year, int &month, int &day);
int qci_current_year();

// Conversion to and from the caller's C types. `text` is the server text.
int qci_to_ctype(velmora::qci::SqlStmtHandle *stmt, int ctype, int sqltype, std::string_view text, qci_cell *cell,
                 bool copy);
int qci_to_ctype_sub(velmora::qci::SqlStmtHandle *stmt, int ctype, int sqltype, std::string_view text,
                     qci_sub_cell *cell, bool copy);
// `value` is a cell (value.text for character, binary and type 13) or, for
// a caller's buffer, a cell filled from it.
int qci_from_ctype(velmora::qci::SqlStmtHandle *stmt, int ctype, int sqltype, const qci_cell *value,
                   std::string &out);
// The plain decimal form of a double: at most 15 significant digits.
std::string qci_decimal_text(double value);

// Configuration search: fills `lines` from the first file found; -1 when
// none is found or one cannot be read.
int qci_open_config(const char *first_name, const char *second_name, const char *chosen_path,
                    velmora::qci::LineTable &lines);
// Opens a file of the product home (registry value KqHome); null if none.
struct QciFileCloser {
  void operator()(std::FILE *f) const;
};
std::unique_ptr<std::FILE, QciFileCloser> qci_open_in_home(const char *name);

#endif
