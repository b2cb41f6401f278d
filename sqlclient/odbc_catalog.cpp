// Information and catalogue functions: KQSQLGetInfo answers information
// types of servers (through the GetInfo call) and of ODBC data sources
// (through the driver manager, by the value kind of each type); the
// catalogue functions exist for ODBC data sources only and leave their
// result on the statement as an executed query does.
#include <cstring>

#include "client_records.h"
#include "driver_manager.h"
#include "server_calls.h"
#include "statement_exec.h"
#include "velmora/message_numbers.h"

namespace velmora::sqlclient {
namespace {

// A connection state; the two constants after it are statement states, so the equal value 3 means
// different things on the two handles.
constexpr int kConnected = 3;
constexpr int kStmtExecuted = 3;
constexpr int kStmtFetched = 4;

// Value kinds of KQSQLGetInfo.
constexpr int kKindNone = 0;
// The kind tells the caller which output of KQSQLGetInfo to read: text and length for a text,
// number for a short, second_number for a long.
constexpr int kKindText = 1;
constexpr int kKindShort = 2;
constexpr int kKindLong = 3;

// Information types: those of servers, the last ODBC one, the one the
// client core does not pass on.
constexpr int kServerFirst = 1005;
constexpr int kServerLast = 1018;
constexpr int kServerUnknown = 1006;
constexpr int kOdbcLast = 114;
constexpr int kDriverHandleType = 16;
constexpr int kTextInBufferType = 5;

constexpr int kShortTypes[] = {0,  1,  9,  12, 15, 22, 23, 24, 28, 30, 31, 32, 33, 34, 35,
                               46, 74, 75, 84, 85, 88, 93, 97, 98, 99, 100, 101, 106, 107, 114};
constexpr int kTextTypes[] = {2,  6,  7,  10, 11, 13, 14, 17, 18, 19, 20, 21, 25, 27, 29, 36, 37,
                              38, 39, 40, 41, 42, 45, 47, 73, 77, 87, 89, 90, 94, 103, 111, 113};

// A type found in neither list counts as a long, so a new short or text type must be entered
// above: 46 gives short, 47 text and 48 long.
int kind_of(int type) {
  for (int t : kShortTypes)
    if (t == type) return kKindShort;
  for (int t : kTextTypes)
    if (t == type) return kKindText;
  return kKindLong;
}

// ODBC's success and success with information; every other code counts as a failure here.
bool dm_ok(int rc) {
  return rc == 0 || rc == 1;
}

// A null pointer, or an empty text of length 0, becomes a default CatalogText. Any other length
// goes on unchanged, negative ones included.
dm::CatalogText given(const char *text, int length) {
  if (text == nullptr || (length == 0 && text[0] == '\0')) return {};
  return {text, length};
}

// The steps every catalogue function shares around its driver call.
template <class F> int catalogue_call(SqlStmtHandle *stmt, F &&call) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  KQSQLFreeDiags(s->call_diags);
  if (!(s->conn->flags_b & kOdbc)) {
    push_pair(s->call_diags, KQMSG_ODB_NOT_SUPPORTED);
    return kError;
  }
  if ((s->call_flags & kCallInProgress) || (s->conn->flags_b & kBusy)) {
    push_pair(s->call_diags, KQMSG_ODB_SEQUENCE);
    return kError;
  }
  // Only a statement with fetched rows is refused. One that was executed but not yet fetched from
  // goes on, and its open cursor is closed below.
  if (s->state == kStmtFetched) {
    push_pair(s->call_diags, KQMSG_ODB_CURSOR_STATE);
    return kError;
  }
  // The driver statement is used again, so the earlier result's cursor has to go before the new
  // call. The flag is dropped first, and a failing close ends the call with its own code.
  if (s->call_flags & kCursorAssociated) {
    s->call_flags &= ~kCursorAssociated;
    if (int rc = close_cursor(s); rc != 0) return rc;
  }
  if (!dm_ok(call(s->dm_stmt))) {
    push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
    return kError;
  }
  // The earlier column bindings don't count for the new result. The associated flags go up before
  // the description, so if that fails the next catalogue call still finds a cursor to close.
  s->call_flags &= ~kColumnsOnDm;
  s->call_flags |= kAssociated | kCursorAssociated;
  if (describe_result(s) != 0) return kError;
  if ((s->stmt_flags & kResultSet) && !(s->call_flags & kColumnsOnDm)) {
    // The driver manager keeps these addresses and writes to them at each fetch, so a column's
    // buffer and indicator must stay in place while bound. The flag goes up only after the whole
    // list went through; a failure midway leaves it down.
    for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next) {
      if (col->dm_buffer.empty()) continue;
      if (!dm_ok(dm::bind_col(s->dm_stmt, static_cast<int>(col->number), dm::kCChar, col->dm_buffer.data(),
                              static_cast<int64_t>(col->dm_buffer.size()), &col->dm_indicator))) {
        push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
        return kError;
      }
    }
    s->call_flags |= kColumnsOnDm;
  }
  s->stmt_flags |= kExecDirect;
  s->state = kStmtExecuted;
  return kOk;
}

} // namespace

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int KQSQLGetInfo(SqlConnHandle *conn, int type, char *text, int size, int *length, int *kind,
                           int32_t *number, int32_t *second_number) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  KQSQLFreeDiags(c->call_diags);
  // Set before the checks, so a refused call reports no kind and length 0. The two number outputs
  // are not reset and hold a value only after a successful call of their kind.
  if (kind != nullptr) *kind = kKindNone;
  if (length != nullptr) *length = 0;
  const bool server_type = type >= kServerFirst && type <= kServerLast;
  const bool server = (c->flags_b & kServer) != 0;
  // Refuses a type that doesn't belong to the connection: 1010 on an ODBC connection gives true ==
  // true, 17 on a server connection false == false.
  if (server_type == !server) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_SUPPORTED);
    return kError;
  }
  if (c->state != kConnected) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_CONNECTED);
    return kError;
  }
  // Checked before the kind is known, so a caller asking for a number must pass a text buffer too.
  // A size of 0 is accepted.
  if (text == nullptr || size < 0) {
    push_pair(c->call_diags, KQMSG_ODB_BAD_BUFFER);
    return kError;
  }
  if (server_type) {
    if (type == kServerUnknown) {
      push_pair(c->call_diags, KQMSG_ODB_BAD_INFO_TYPE);
      return kError;
    }
    int got = 0;
    int32_t status = 0;
    const int rc = KQSQLSrvGetInfo(c, type, 0, text, size, &got, &status);
    if (rc == kOk) {
      if (kind != nullptr) *kind = kKindText;
      if (length != nullptr) *length = got;
      return kOk;
    }
    // The messages of the inner call give way to one chosen by its status. Statuses -1 to -3
    // return kOkInfo with the kind still none and length 0, so that return code alone doesn't mean
    // a text was delivered.
    KQSQLFreeDiags(c->call_diags);
    switch (status) {
    case -1:
      push_pair(c->call_diags, KQMSG_ODB_NLS_MAP_FAILED);
      return kOkInfo;
    case -2:
      push_pair(c->call_diags, KQMSG_ODB_NLS_MAP_REFUSED);
      return kOkInfo;
    case -3:
      push_pair(c->call_diags, KQMSG_ODB_NLS_LOCALE_REFUSED);
      return kOkInfo;
    default:
      push_pair(c->call_diags, KQMSG_ODB_NLS_OTHER);
      return kError;
    }
  }
  if (type == kDriverHandleType) {
    push_pair(c->call_diags, KQMSG_ODB_DRIVER_NOT_CAPABLE);
    return kError;
  }
  // Server types were handled above, so this refuses negative types, 115 to 1004 and those above
  // 1018.
  if (type < 0 || type > kOdbcLast) {
    push_pair(c->call_diags, KQMSG_ODB_BAD_INFO_TYPE);
    return kError;
  }
  const int k = kind_of(type);
  int16_t got = 0;
  int rc = 0;
  // Type 5 is in neither list, so its reported kind is long although its answer goes to the text
  // buffer.
  if (k == kKindText || type == kTextInBufferType) {
    rc = dm::get_info(c->dm_conn, type, text, size, &got);
    if (length != nullptr) *length = got;
  } else if (k == kKindShort) {
    // Starts at zero because the driver may fill only two of the four bytes. The low 16 bits are
    // then taken as signed: 65535 comes out as -1.
    int32_t value = 0;
    rc = dm::get_info(c->dm_conn, type, &value, sizeof value, &got);
    if (number != nullptr) *number = static_cast<int16_t>(value & 0xFFFF);
  } else {
    int32_t value = 0;
    rc = dm::get_info(c->dm_conn, type, &value, sizeof value, &got);
    if (second_number != nullptr) *second_number = value;
  }
  if (!dm_ok(rc)) {
    push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
    // A missing driver manager becomes a plain error; other failure codes reach the caller as the
    // driver manager gave them.
    return rc == dm::kNoDriverManager ? kError : rc;
  }
  if (kind != nullptr) *kind = k;
  return rc;
}

// The lambda receives the driver's statement handle, and runs only once catalogue_call has passed
// its checks and closed an earlier cursor.
KQ_EXPORT int KQSQLGetTypeInfo(SqlStmtHandle *stmt, int sql_type) {
  return catalogue_call(stmt, [&](void *h) { return dm::get_type_info(h, sql_type); });
}

KQ_EXPORT int KQSQLTables(SqlStmtHandle *stmt, const char *qualifier, int qualifier_length, const char *owner,
                          int owner_length, const char *table, int table_length, const char *type,
                          int type_length) {
  return catalogue_call(stmt, [&](void *h) {
    return dm::tables(h, given(qualifier, qualifier_length), given(owner, owner_length), given(table, table_length),
                      given(type, type_length));
  });
}

KQ_EXPORT int KQSQLColumns(SqlStmtHandle *stmt, const char *qualifier, int qualifier_length, const char *owner,
                           int owner_length, const char *table, int table_length, const char *column,
                           int column_length) {
  return catalogue_call(stmt, [&](void *h) {
    return dm::columns(h, given(qualifier, qualifier_length), given(owner, owner_length), given(table, table_length),
                       given(column, column_length));
  });
}

// Column type, scope and nullable go to the driver manager unchecked; a value it refuses comes
// back as the general error.
KQ_EXPORT int KQSQLSpecialColumns(SqlStmtHandle *stmt, int column_type, const char *qualifier,
                                  int qualifier_length, const char *owner, int owner_length, const char *table,
                                  int table_length, int scope, int nullable) {
  return catalogue_call(stmt, [&](void *h) {
    return dm::special_columns(h, column_type, given(qualifier, qualifier_length), given(owner, owner_length),
                               given(table, table_length), scope, nullable);
  });
}

KQ_EXPORT int KQSQLStatistics(SqlStmtHandle *stmt, const char *qualifier, int qualifier_length, const char *owner,
                              int owner_length, const char *table, int table_length, int unique, int accuracy) {
  return catalogue_call(stmt, [&](void *h) {
    return dm::statistics(h, given(qualifier, qualifier_length), given(owner, owner_length),
                          given(table, table_length), unique, accuracy);
  });
}
}
