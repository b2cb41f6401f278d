// The client core's handle records: environments, connections and
// statements with the records hung on them (parameters, result columns,
// data-source options, network address, MAPERROR and SQLTYPE entries) and
// the diagnostics queues every handle keeps.
//
// Shared contract of the client-core routines: each returns 0 success,
// 1 success with information, 100 no data, -1 error with a diagnostic
// queued on the handle, -2 invalid handle (nothing queued). Every entry
// point validates its handle first (null, all ones or a wrong kind tag give
// -2) and then empties that handle's call diagnostics, so a call reports
// only its own conditions. Records are owned by their chains: an
// environment by the process chain, a connection by its environment, a
// statement by its connection; a record is freed only when its last holder
// variable has let it go and the free call succeeds, and its tag is
// cleared first so a stale pointer is refused as an invalid handle.
#ifndef VELMORA_SQLCLIENT_CLIENT_RECORDS_H
#define VELMORA_SQLCLIENT_CLIENT_RECORDS_H

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/sqlclient.h"
#include "velmora/vdesc.h"

namespace velmora::sqlclient {

// Record kind tags, the first word of every record.
inline constexpr int32_t kTagEnv = 21;
inline constexpr int32_t kTagConn = 32;
inline constexpr int32_t kTagStmt = 43;
inline constexpr int32_t kTagParam = 104;
inline constexpr int32_t kTagColumn = 106;
inline constexpr int32_t kTagMapError = 107;
inline constexpr int32_t kTagTypeMap = 108;

// Results of the client-core routines.
inline constexpr int kOk = SQLCLIENT_OK;
inline constexpr int kOkInfo = SQLCLIENT_OK_INFO;
inline constexpr int kNoData = SQLCLIENT_NO_DATA;
inline constexpr int kError = SQLCLIENT_ERROR;
inline constexpr int kInvalid = SQLCLIENT_INVALID_HANDLE;

constexpr uint32_t bit(int n) {
  return 1u << n;
}

// Environment flags.
inline constexpr uint32_t kEnvQci = bit(31);       // belongs to the call-interface library
inline constexpr uint32_t kEnvLocalNext = bit(29); // the next connection is the local one

// Connection flags A.
inline constexpr uint32_t kConnQci = bit(31);
inline constexpr uint32_t kConnLocalHost = bit(30);
inline constexpr uint32_t kConnLocal = bit(29); // the engine's own local connection

// Connection flags B.
inline constexpr uint32_t kBusy = bit(31);
inline constexpr uint32_t kSendIdentity = bit(30);
inline constexpr uint32_t kOdbc = bit(27);
inline constexpr uint32_t kServer = bit(26);
inline constexpr uint32_t kTarnis = bit(25);
inline constexpr uint32_t kVelmora = bit(24);
inline constexpr uint32_t kOpt997 = bit(21);
inline constexpr uint32_t kOpt998 = bit(20);
inline constexpr uint32_t kDisconnecting = bit(16);
inline constexpr uint32_t kSessionFlag = bit(14); // option 1003
inline constexpr uint32_t kOpt999 = bit(19);
inline constexpr uint32_t kTxOpen = bit(18);
inline constexpr uint32_t kAutoCommit = bit(17);
inline constexpr uint32_t kAppControlled = bit(15);

// Statement flags.
inline constexpr uint32_t kParamRows = bit(19);
inline constexpr uint32_t kReleasing = bit(20);
inline constexpr uint32_t kPrepared = bit(24);
inline constexpr uint32_t kExecDirect = bit(25);
inline constexpr uint32_t kDescribed = bit(26);
inline constexpr uint32_t kResultSet = bit(27);
inline constexpr uint32_t kProcCall = bit(28);
inline constexpr uint32_t kQueryKind = bit(29);
inline constexpr uint32_t kThirdKind = bit(30);
inline constexpr uint32_t kLocalStmt = bit(31);
inline constexpr uint32_t kUnknownColumnType = bit(21);

// Statement call flags.
inline constexpr uint32_t kCursorAssociated = bit(22);
inline constexpr uint32_t kColumnsOnDm = bit(23);
inline constexpr uint32_t kParamsDefined = bit(24);
inline constexpr uint32_t kResultDescribed = bit(25);
inline constexpr uint32_t kExecuted = bit(26);
inline constexpr uint32_t kAssociated = bit(27);
inline constexpr uint32_t kRebound = bit(28);
inline constexpr uint32_t kAssociateAgain = bit(29);
inline constexpr uint32_t kCallInProgress = bit(30);
inline constexpr uint32_t kEndOfData = bit(31);

// Option flag words of SqlDsnOptions.
inline constexpr uint32_t kOptMarkerName = bit(28);
inline constexpr uint32_t kOptDescB4Exec = bit(29);
inline constexpr uint32_t kOptUseTgiTx = bit(30);
inline constexpr uint32_t kOptTxBehavior = bit(31);

// Database kinds.
inline constexpr int32_t kKindGeneric = 0;
inline constexpr int32_t kKindVelmora = 7;
inline constexpr int32_t kKindOdbc = 8;
inline constexpr int32_t kKindTarnis = 9;

// Column flags: character data forced; the value was cut at fetch.
inline constexpr uint32_t kColumnForceChar = bit(25);
inline constexpr uint32_t kColumnCut = bit(26);
// Parameter flags: bound; tied to a client array of values.
inline constexpr uint32_t kParamBound = bit(0);
inline constexpr uint32_t kParamValueArray = bit(29);
inline constexpr uint8_t kParamSubvalueArray = 1;

inline constexpr int kCursorNameMax = 18;
inline constexpr uint8_t kDefaultNullMark = 128;

} // namespace velmora::sqlclient

// One queued condition.
struct SqlDiagRecord {
  const char *sqlstate = nullptr; // five characters, from the pair table
  int32_t native = 0;
  int32_t server_code = 0;
  const char *message_id = nullptr; // not kept for S1000
  std::optional<std::string> text;
  std::optional<std::string> second_text;
};

struct SqlDiagQueue {
  std::deque<SqlDiagRecord> records;
};

// The leading words every handle record shares.
struct SqlHandleHead {
  int32_t tag = 0;
  int32_t state = 0;
  std::vector<vdesc *> holders;
  SqlReleaseCallback release = nullptr;
  uint32_t flags = 0;
};

struct SqlParamNode {
  int32_t tag = velmora::sqlclient::kTagParam;
  uint32_t number = 0;
  uint32_t flags = 0;
  uint8_t option = 0;
  void *bound = nullptr;
  int16_t sql_type = 0;
  int16_t program_type = 0;
  std::string value;
  int32_t int_value = 0;
  double double_value = 0;
  int32_t buffer_length = 0;
  int32_t *length_place = nullptr;
  void *value_array = nullptr;
  void *subvalue_array = nullptr;
  int32_t direction = 0;
  uint32_t precision = 0;
  int16_t scale = 0;
  void *cookie = nullptr;
  void (*release)(void *cookie) = nullptr;
  std::vector<int32_t> lengths;
  uint32_t width = 0;
  SqlParamNode *next = nullptr;
  // ODBC data sources: one slot of the row buffer per parameter row (the
  // width plus a terminator) and the driver manager's length per row.
  std::size_t slot = 0;
  std::vector<unsigned char> row_buffer;
  std::vector<int64_t> dm_lengths;
};

struct SqlColumnNode {
  int32_t tag = velmora::sqlclient::kTagColumn;
  uint32_t number = 0;
  uint32_t flags = 0;
  void *bound = nullptr;
  int16_t sql_type = 0;
  int16_t program_type = 0;
  std::string value;
  int32_t dm_length = 0;
  int32_t display_width = 0;
  int32_t precision = 0;
  int16_t scale = 0;
  void *cookie = nullptr;
  void (*release)(void *cookie) = nullptr;
  std::array<int32_t, 29> description{};
  std::vector<unsigned char> values, lengths;
  SqlColumnNode *next = nullptr;
  std::string name;  // the described name (empty: none)
  std::string label; // the described label: a server column's heading
  int16_t nullable = 0;
  // ODBC data sources: the buffer the driver manager fills at fetch and the
  // length or null indicator it writes.
  std::vector<unsigned char> dm_buffer;
  int64_t dm_indicator = 0;
};

struct SqlMapError {
  int32_t native = 0;
  std::string sqlstate;
};

struct SqlTypeMap {
  int32_t code = 0;
  int32_t number = 0;
  int32_t kind = 0;
  int32_t length = 0;
};

struct SqlDsnOptions {
  int32_t kind = 0;
  uint32_t flags_a = 0;
  uint32_t flags_b = 0;
  int32_t port = 0;
  int32_t fetch_buffer = 0;
  int32_t fetch_columns = 0;
  uint16_t max_char = 0, max_varchar = 0;
  int32_t max_long_varchar = 0;
  uint16_t smallint_prec = 0, int_prec = 0, float_prec = 0, real_prec = 0, double_prec = 0;
  int32_t bigint_prec = 0;
  uint16_t date_prec = 0, saved_date_prec = 0;
  uint16_t date_fetch = 0;
  std::string tx_start, tx_roll, tx_commit; // empty: none
  std::string date_format, saved_date_format;
  std::string account, user;
  int32_t eod_code = 0;
  std::vector<SqlTypeMap> type_maps;
};

struct SqlNetAddress {
  int32_t type = 0;
  std::string host, service;
  const char *error_state = nullptr;
  const char *error_id = nullptr;
};

struct SqlCfgTable; // the lines of a configuration file (dsn_config.cpp)

struct SqlConnHandle;
struct SqlStmtHandle;

struct SqlEnvHandle : SqlHandleHead {
  SqlDiagQueue call_diags, user_diags;
  int32_t connection_count = 0;
  SqlConnHandle *connections = nullptr;
  std::unique_ptr<SqlCfgTable> config; // an enumeration's table and cursor
  int32_t config_entries = 0;
  void *dm_env = nullptr;
  std::optional<std::string> config_override; // KQSQLSetConfigFile
  int32_t rmid = 0;                           // the resource-manager id at the last start
  SqlEnvHandle *next = nullptr;
  SqlEnvHandle();
  ~SqlEnvHandle();
};

struct SqlConnHandle : SqlHandleHead {
  uint32_t flags_b = 0;
  std::string user, password, dsn, dbms_type;
  std::unique_ptr<SqlDsnOptions> options;
  std::unique_ptr<SqlNetAddress> network;
  int16_t server_connection = 0;
  int16_t server_session = 0;
  uint16_t remote = 0;
  int32_t server_pid = 0, server_version = 0, logon_value = 0, server_level = 0;
  int32_t isolation_options = 0, driver_isolation = 0;
  bool dm_cannot_count_params = false;
  SqlDiagQueue call_diags, user_diags;
  std::vector<SqlMapError> map_errors;
  SqlEnvHandle *env = nullptr;
  void *dm_conn = nullptr;
  SqlConnHandle *next = nullptr;
  SqlStmtHandle *statements = nullptr;
  std::string nls_map;
  std::array<std::string, 5> locales;
  int32_t marker_counter = 0, statement_count = 0;
  uint16_t tx_depth = 0;
  uint16_t default_isolation = 0;
  uint16_t next_isolation = 0;
  std::string client_id_short, client_id_long;
  int32_t client_id_number = 0;
  std::string client_text;
  uint32_t client_mode = 0;
  uint8_t euro_code = 0;
  uint8_t null_mark = velmora::sqlclient::kDefaultNullMark;
  uint8_t vchar_empty = 0;
  uint8_t option_1025 = 0, access_mode = 0;
  std::array<int32_t, 2> capabilities{};
  std::array<uint8_t, 5> marks{};
  int32_t secure_mode = 0;
  std::string ssl_property_list, ssl_property_password;
  int32_t connect_timeout = 0;
  std::string wallet_id, wallet_password;
};

struct SqlStmtHandle : SqlHandleHead {
  uint32_t stmt_flags = 0;
  int16_t server_cursor = 0;
  int32_t row_count = 0;
  int32_t result_columns = 0;
  int32_t row_width = 0;
  int32_t rows_per_block = 0;
  std::vector<unsigned char> fetch_index, fetch_data;
  uint32_t call_flags = 0;
  std::string text, sent_text;
  SqlDiagQueue call_diags, user_diags;
  std::string cursor_name; // empty: none
  uint16_t highest_bound = 0, columns_bound = 0;
  int32_t current_row = -1;
  SqlColumnNode *columns = nullptr;
  uint16_t markers = 0, input_params = 0, output_params = 0;
  SqlParamNode *params = nullptr;
  uint16_t exec_depth = 0;
  uint16_t isolation = 0;
  SqlConnHandle *conn = nullptr;
  void *dm_stmt = nullptr;
  uint32_t param_rows = 1;
  uint32_t current_param_row = 0;
  SqlStmtHandle *next = nullptr;
  uint32_t *row_report = nullptr;
  uint16_t timeout = 0;
};

// A status pair: SQLSTATE and message identifier.
struct SqlStatusPair {
  const char *state = nullptr;
  const char *id = nullptr;
};

// ---- Per-kind transaction steps (odbc_server_rm.cpp) ----------------------
int KQSQLSrvTxBegin(SqlConnHandle *c, int32_t *status);
int KQSQLSrvTxCommit(SqlConnHandle *c, int32_t *status);
int KQSQLSrvTxRollback(SqlConnHandle *c, int32_t *status);
int KQSQLOdbcTxBegin(SqlConnHandle *c);

// ---- Diagnostics queues (diag_queue.cpp) ---------------------------------
void KQSQLPushDiag(SqlDiagQueue &q, const char *sqlstate, const char *message_id, int32_t server_code,
                   int32_t native);
void KQSQLPushState(SqlDiagQueue &q, const char *sqlstate, const char *message_id);
void KQSQLPushDiagText(SqlDiagQueue &q, const char *sqlstate, const char *message_id, int32_t server_code,
                       int32_t native, std::string_view text);
std::optional<SqlDiagRecord> KQSQLPopDiag(SqlDiagQueue &q);
void KQSQLFreeDiags(SqlDiagQueue &q);
// The SQLSTATE of the first MAPERROR entry for the record's native code,
// else the record's own.
const char *KQSQLMapSqlState(const std::vector<SqlMapError> &maps, const SqlDiagRecord &r);

namespace velmora::sqlclient {

// The pair table (diag_texts.cpp): the SQLSTATE of a message identifier
// "ODB930nnn", and each pair the client core queues by name.
const char *state_of(const char *message_id);
const char *identifier_of(int message_number);

// Records live from their allocation to their free; the registry of live
// records lets validation refuse a stale pointer without reading it.
void register_record(const void *record);
void unregister_record(const void *record);
bool live_record(const void *record);

template <class T> T *new_record() {
  T *r = std::make_unique<T>().release();
  register_record(r);
  return r;
}
template <class T> void free_record(T *r) {
  unregister_record(r);
  std::unique_ptr<T> owned(r);
}

// A chain through the records' next fields: append at the end, unlink.
template <class T> void KQSQLListAppend(T *&head, T *record) {
  record->next = nullptr;
  T **at = &head;
  while (*at != nullptr)
    at = &(*at)->next;
  *at = record;
}
template <class T> void KQSQLListRemove(T *&head, T *record) {
  for (T **at = &head; *at != nullptr; at = &(*at)->next) {
    if (*at == record) {
      *at = record->next;
      record->next = nullptr;
      return;
    }
  }
}

// Validation: the record when the pointer is a live record of the kind.
SqlEnvHandle *valid_env(SqlEnvHandle *h);
SqlConnHandle *valid_conn(SqlConnHandle *h);
SqlStmtHandle *valid_stmt(SqlStmtHandle *h);
// A live environment, connection or statement.
SqlHandleHead *valid_handle(void *handle);

// The process chain of environments, oldest first.
SqlEnvHandle *&environment_chain();

// Queues a pair from the table by its message number (930000 + n).
void push_pair(SqlDiagQueue &q, int message_number);
void push_pair_native(SqlDiagQueue &q, int message_number, int32_t native);

// Holder list.
void add_holder(SqlHandleHead &h, vdesc *holder);
// Detaches the holder (when given) and calls the release callback with it;
// true when other holders remain.
bool detach_holder(SqlHandleHead &h, vdesc *holder);

// Closes a statement's open result (the Close call on server connections,
// the driver manager's close on ODBC data sources): 0 or -1.
int close_cursor(SqlStmtHandle *s);
// After a result's Close on a server connection: the server freed its
// cursor, so the next execution opens one and associates the text again.
void cursor_closed(SqlStmtHandle *s);

// The number of global transactions the transaction manager has started
// and not ended (odbc_server_rm.cpp).
int32_t global_transactions();
// The rollback hook stored at registration.
void (*rollback_hook())();
// True while a global transaction has a remote server or an ODBC data
// source taking part.
bool external_transaction_in_use();

// Frees the data-source configuration an environment holds (dsn_config.cpp).
void free_env_config(SqlEnvHandle *env);

} // namespace velmora::sqlclient

#endif
