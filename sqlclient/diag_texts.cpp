// Diagnostic texts: the table of SQLSTATE and message-identifier pairs,
// the reading of a handle's next diagnostic as SQLSTATE, native code and
// message (KQSQLError, with its prefixes, the server's or the driver's own
// text and the mapping of server codes to SQLSTATEs), and the routines that
// move diagnostics between the client core and a session serving SQL
// requests.
#include <cstdio>
#include <cstring>
#include <string>

#include "client_records.h"
#include "driver_manager.h"
#include "server_calls.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/local_statements.h"

namespace velmora::sqlclient {
namespace {

// Each identifier appears once in the table, but a state can stand beside several, as "S1009" does
// with ODB930029 and ODB930036. Lookups therefore go from the identifier to its state, not the
// other way round.
struct Pair {
  const char *state;
  const char *id;
};

// Every pair the client core queues, by message number 930000 + n.
constexpr Pair kPairs[] = {
    {"00000", "ODB930000"}, {"01002", "ODB930001"}, {"08002", "ODB930002"}, {"08003", "ODB930003"},
    {"S1090", "ODB930004"}, {"07006", "ODB930005"}, {"IM002", "ODB930006"}, {"24000", "ODB930007"},
    {"22001", "ODB930008"}, {"22003", "ODB930009"}, {"07001", "ODB930010"}, {"S1010", "ODB930011"},
    {"01004", "ODB930012"}, {"S1002", "ODB930013"}, {"IM001", "ODB930014"}, {"S1012", "ODB930015"},
    {"S1C00", "ODB930016"}, {"25000", "ODB930017"}, {"IM999", "ODB930018"}, {"IM998", "ODB930019"},
    {"IM997", "ODB930020"}, {"08001", "ODB930021"}, {"IM995", "ODB930022"}, {"IM994", "ODB930023"},
    {"34000", "ODB930024"}, {"3C000", "ODB930025"}, {"S1015", "ODB930026"}, {"S1000", "ODB930027"},
    {"S1003", "ODB930028"}, {"S1009", "ODB930029"}, {"S1091", "ODB930030"}, {"S1093", "ODB930031"},
    {"S1004", "ODB930032"}, {"S1092", "ODB930033"}, {"22001", "ODB930034"}, {"IM003", "ODB930035"},
    {"S1009", "ODB930036"}, {"22005", "ODB930037"}, {"08007", "ODB930038"}, {"IM996", "ODB930039"},
    {"IM993", "ODB930040"}, {"22008", "ODB930041"}, {"IM992", "ODB930042"}, {"IM991", "ODB930043"},
    {"IM990", "ODB930044"}, {"IM989", "ODB930045"}, {"IM988", "ODB930051"}, {"S1095", "ODB930069"},
    {"S1096", "ODB930053"}, {"IM982", "ODB930054"}, {"IM981", "ODB930055"}, {"S1001", "ODB930056"},
    {"IM987", "ODB930057"}, {"IM986", "ODB930058"}, {"IM985", "ODB930059"}, {"IM984", "ODB930060"},
    {"IM983", "ODB930061"}, {"IM982", "ODB930063"}, {"IM980", "ODB930064"}, {"IM979", "ODB930067"},
    {"IM978", "ODB930068"}, {"08S01", "ODB930062"}, {"IM977", "ODB930070"}, {"IM976", "ODB930071"},
    {"S1C00", "ODB930072"}, {"S1090", "ODB930073"}, {"IM975", "ODB930074"}, {"IM974", "ODB930075"},
    {"S1011", "ODB930076"}, {"IM960", "ODB930077"}, {"IM961", "ODB930078"}, {"IM962", "ODB930079"},
    {"IM963", "ODB930080"}, {"IM964", "ODB930081"}, {"IM965", "ODB930082"}, {"IM966", "ODB930083"},
    {"IM967", "ODB930084"}, {"IM968", "ODB930187"}, {"S1010", "ODB930181"}, {"IA001", "ODB930086"},
    {"IA002", "ODB930087"}, {"IA003", "ODB930088"}, {"IM001", "ODB930183"}, {"IM001", "ODB930184"},
};
// Fails the build when a row is added or dropped without the count being changed here.
static_assert(std::size(kPairs) == 84);

constexpr int kIdDigits = 6;
constexpr int32_t kRpcConnectFailure = -3103;
constexpr int kBase = 36;
constexpr int kStateLength = 5;
constexpr const char *kNoServerText = "Unable to retrieve server error text";

// Finds a row by building the identifier from the number and comparing strings: 930011 gives
// "ODB930011", whose state is "S1010". A number with no row gives nullptr, so callers must check
// the result.
const Pair *pair_of(int number) {
  char id[16];
  std::snprintf(id, sizeof id, "ODB%0*d", kIdDigits, number);
  for (const Pair &p : kPairs)
    if (std::strcmp(p.id, id) == 0) return &p;
  return nullptr;
}

// A caller may mark a handle as not passed with either a null pointer or a pointer with all bits
// set.
bool unused(const void *h) {
  return h == nullptr || h == reinterpret_cast<const void *>(~uintptr_t{0});
}

// The text of the identifier's number with its last character dropped.
std::string reader_text(SqlMessageReader reader, const char *id) {
  // Without a reader or an identifier the text is empty, which is the case for "S1000" records,
  // since they are queued with no identifier.
  if (reader == nullptr || id == nullptr) return {};
  STR t = reader(id);
  std::string out;
  if (t.data != nullptr && t.length > 0) out.assign(reinterpret_cast<const char *>(t.data), t.length - 1);
  // The reader's buffer is released here, so the text has to be copied into out first.
  KQfree(t.data);
  return out;
}

// The server's text of a code: true with the text, and the next queued code
// (0 when none).
bool server_text(const SqlConnHandle *c, int16_t cursor, int32_t code, std::string &text, int32_t &next) {
  // False means no text could be had: the connection has no error call, the call failed, or it
  // reported no data. The caller then shows its fixed text instead.
  const ServerCalls &calls = calls_of(c);
  if (calls.error_message == nullptr) return false;
  std::string buffer(kServerTextSize, '\0');
  int32_t msgno = 0;
  next = 0;
  if (calls.error_message(connection_word(c), cursor, code, buffer.data(), static_cast<int32_t>(kServerTextSize), &msgno,
                          &next) != 0) return false;
  if (msgno == kNoData) return false;
  // The last byte is forced to zero so that reading the buffer as a C string stops inside it even
  // when the text fills it.
  buffer[kServerTextSize - 1] = '\0';
  text.assign(buffer.c_str());
  return true;
}

// The catalogue reader of the engine: the text of an identifier's number.
STR catalogue_reader(const char *id) {
  // Skips the three letters "ODB" so that atoi sees just the digits.
  return readmsg(std::atoi(id + 3));
}

} // namespace

// The pointer returned belongs to the constant table, so it stays valid and must not be freed.
const char *identifier_of(int message_number) {
  const Pair *p = pair_of(message_number);
  return p != nullptr ? p->id : nullptr;
}

const char *state_of(const char *message_id) {
  for (const Pair &p : kPairs)
    if (message_id != nullptr && std::strcmp(p.id, message_id) == 0) return p.state;
  return nullptr;
}

void push_pair(SqlDiagQueue &q, int message_number) {
  push_pair_native(q, message_number, 0);
}

// A number without a row is queued as the general error, so the caller always gets a record. The
// record keeps the table's own pointers, which outlive any queue.
void push_pair_native(SqlDiagQueue &q, int message_number, int32_t native) {
  const Pair *p = pair_of(message_number);
  if (p == nullptr) p = pair_of(KQMSG_ODB_GENERAL_ERROR);
  KQSQLPushDiag(q, p->state, p->id, 0, native);
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

// The first mapping whose native code equals the record's wins, so the order of maps matters when
// a code is listed twice. With no match the record keeps its own state.
const char *KQSQLMapSqlState(const std::vector<SqlMapError> &maps, const SqlDiagRecord &r) {
  for (const SqlMapError &m : maps)
    if (m.native == r.native) return m.sqlstate.c_str();
  return r.sqlstate;
}

// Takes one diagnostic from the driver manager and overwrites the record's state and native code
// with it. On no data or an error the record is left as it was.
int KQSQLOdbcError(SqlEnvHandle *env, SqlConnHandle *conn, SqlStmtHandle *stmt, SqlDiagRecord &record,
                   std::string &text, int32_t &next) {
  // Static because the record keeps just a pointer to the state. The next call that reaches the
  // driver manager overwrites it, so the state must be copied out before then.
  static char driver_state[kStateLength + 1];
  int32_t native = 0;
  const int rc = dm::error(env != nullptr ? env->dm_env : nullptr, conn != nullptr ? conn->dm_conn : nullptr,
                           stmt != nullptr ? stmt->dm_stmt : nullptr, driver_state, &native, text);
  if (rc != 0) return rc == kNoData ? kNoData : kError;
  record.sqlstate = driver_state;
  record.native = native;
  next = -1;
  return kOk;
}

extern "C" {

// Writes the code as five base-36 digits, filled from the right with 0-9 then A-Z. For example,
// 3452545 is 2*36^4 + 2*36^3 + 1 and gives "22001". Digits beyond the fifth are lost, a negative
// code is read as unsigned, and the result lasts until the next call.
KQ_EXPORT const char *KQSQLStateFromCode(int32_t code) {
  static char state[kStateLength + 1];
  uint32_t rest = static_cast<uint32_t>(code);
  for (int i = kStateLength - 1; i >= 0; --i) {
    const uint32_t digit = rest % kBase;
    rest /= kBase;
    state[i] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + (digit - 10));
  }
  state[kStateLength] = '\0';
  return state;
}

// Takes one diagnostic off a queue and delivers it as state, native code and message. Callers
// repeat the call until it gives kNoData. The record is consumed even when its message is cut, so
// a second call with a larger buffer won't return it.
KQ_EXPORT int KQSQLError(SqlEnvHandle *env, SqlConnHandle *conn, SqlStmtHandle *stmt, char *sqlstate,
                         int32_t *native, char *message, int size, int *length, SqlMessageReader reader,
                         int flags) {
  if (sqlstate == nullptr) return kError;
  auto finish_empty = [&] {
    std::strcpy(sqlstate, "00000");
    if (native) *native = 0;
    if (length) *length = 0;
    if (message && size > 0) message[0] = '\0';
    return kNoData;
  };
  if (unused(env) && unused(conn) && unused(stmt)) return finish_empty();
  SqlStmtHandle *s = unused(stmt) ? nullptr : valid_stmt(stmt);
  SqlConnHandle *c = unused(conn) ? nullptr : valid_conn(conn);
  SqlEnvHandle *e = unused(env) ? nullptr : valid_env(env);
  // A handle that was passed but isn't valid fails the whole call, even if another one is good.
  // Past this point at least one of s, c and e is set, which the queue choice below relies on.
  if ((!unused(stmt) && !s) || (!unused(conn) && !c) || (!unused(env) && !e)) return kInvalid;

  SqlDiagQueue *q = nullptr;
  int16_t cursor = 0;
  // The statement comes before the connection, and the connection before the environment. A
  // statement also replaces the passed connection with its own, so the flags and mappings used
  // below are those of the connection it runs on.
  if (s != nullptr) {
    q = &s->call_diags;
    // The user queue is read just when the caller asks for it and the call queue has run dry.
    if ((flags & SQLCLIENT_ERR_USER) && q->records.empty()) q = &s->user_diags;
    c = s->conn;
    cursor = s->server_cursor;
  } else if (c != nullptr) {
    q = &c->call_diags;
  } else {
    q = &e->call_diags;
  }
  std::optional<SqlDiagRecord> rec = KQSQLPopDiag(*q);
  if (!rec) return finish_empty();

  const bool bare = (flags & SQLCLIENT_ERR_BARE) != 0;
  const bool server = c != nullptr && (c->flags_b & kServer);
  std::string text = bare ? "" : "[Orvik][SQL Client]";
  int32_t out_native = 0;
  char buf[64];
  // Both codes zero means the diagnostic is the client's own, and its identifier supplies the
  // text.
  if (rec->native == 0 && rec->server_code == 0) {
    text += reader_text(reader, rec->message_id);
  } else if (rec->server_code == kRpcConnectFailure) {
    if (!bare) {
      std::snprintf(buf, sizeof buf, "%s Connect error, subcode: %d", server ? "[RPC]" : "[SequeLink]",
                    rec->native);
      text += buf;
    }
    out_native = rec->native;
  } else if (rec->server_code != 0) {
    if (!bare) text += server ? "[RPC] error code = " : "[SequeLink] error code = ";
    text += std::to_string(rec->server_code);
    out_native = rec->server_code;
  } else {
    out_native = rec->native;
    if (!bare) text += "[" + (c != nullptr ? c->dbms_type : std::string()) + "]";
    std::string body;
    bool have = false;
    if (rec->text) {
      body = *rec->text;
      have = true;
    } else if (c != nullptr && server) {
      int32_t next = 0;
      have = server_text(c, cursor, rec->native, body, next);
      // The server named a further code, so it is queued as a record of its own and a later call
      // will fetch its text.
      if (have && next != 0) push_pair_native(*q, KQMSG_ODB_GENERAL_ERROR, next);
    } else if (c != nullptr && (c->flags_b & kOdbc)) {
      int32_t next = 0;
      const int rc = KQSQLOdbcError(c->env, c, s, *rec, body, next);
      // The driver manager has nothing more, which ends the chain started by the placeholder
      // record queued below.
      if (rc == kNoData) return finish_empty();
      if (rc == 0) {
        have = true;
        out_native = rec->native;
        // Queues a placeholder with native code -1. Being nonzero, it brings a later call back to
        // this branch to ask the driver manager again, until that reports no data.
        push_pair_native(*q, KQMSG_ODB_GENERAL_ERROR, -1);
      }
    } else if (c != nullptr) {
      push_pair(c->call_diags, KQMSG_ODB_NOT_CAPABLE);
    }
    if (!have) {
      out_native = 0;
      body = kNoServerText;
    }
    text += body;
  }

  const char *state = nullptr;
  // For these connections the state is computed from the native code itself, and the caller sees a
  // native code of 0. The connection's mappings are not consulted.
  if (c != nullptr && rec->native != 0 && (c->flags_b & kTarnis)) {
    state = KQSQLStateFromCode(rec->native);
    out_native = 0;
  } else {
    state = c != nullptr ? KQSQLMapSqlState(c->map_errors, *rec) : rec->sqlstate;
  }
  // Writes up to five characters and a terminator, so the caller's buffer needs six bytes.
  std::snprintf(sqlstate, kStateLength + 1, "%s", state != nullptr ? state : "S1000");
  if (native) *native = out_native;

  int result = kOk;
  std::size_t n = text.size();
  const std::size_t room = size > 0 ? static_cast<std::size_t>(size) : 0;
  // The terminator counts against the room: a 40-character text with size 20 is cut to 19
  // characters, and the result is kOkInfo. The length reported is the cut one, not the full one.
  if (n + 1 > room) {
    n = room > 0 ? room - 1 : 0;
    result = kOkInfo;
  }
  if (message != nullptr && room > 0) {
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
  }
  if (length) *length = static_cast<int>(n);
  return result;
}

// Moves queued diagnostics to the session: bit 1 of which selects the user queue and bit 2 the
// call queue, the user queue going first.
KQ_EXPORT int KQSQLReportDiags(SqlStmtHandle *stmt, int which) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  for (SqlDiagQueue *q : {(which & 1) ? &s->user_diags : nullptr, (which & 2) ? &s->call_diags : nullptr}) {
    if (q == nullptr) continue;
    while (!q->records.empty()) {
      SqlDiagRecord &r = q->records.front();
      int32_t code = r.native;
      std::string text;
      if (r.text) {
        text = *r.text;
      } else {
        // Without a text of its own, the record is reported under its identifier's number, and
        // that number is turned back into an identifier to read the catalogue.
        code = r.message_id != nullptr ? std::atoi(r.message_id + 3) : KQMSG_ODB_NO_IDENTIFIER;
        char id[16];
        std::snprintf(id, sizeof id, "ODB%0*d", kIdDigits, code);
        text = reader_text(catalogue_reader, id);
      }
      const int rc = append_return_message(code, text);
      // A record leaves the queue just after it has been handed over. On -1 or 1 the function
      // returns first, so the current record and those behind it stay queued.
      if (rc == -1) return kError;
      if (rc == 1) return kOk;
      if (rc == 2) {
        // The message's "%s" takes a counted string.
        STR shown{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())};
        warning(KQMSG_SQL_CLIENT_DIAGNOSTIC, &shown);
      }
      q->records.pop_front();
    }
  }
  return kOk;
}

// Just looks and takes nothing off. It gives 1 when the statement or its connection has a record
// in either queue, and 0 otherwise, also for an invalid handle.
KQ_EXPORT int KQSQLClientDiags(SqlStmtHandle *stmt) {
  const SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return 0;
  if (!s->call_diags.records.empty() || !s->user_diags.records.empty()) return 1;
  const SqlConnHandle *c = s->conn;
  return c != nullptr && (!c->call_diags.records.empty() || !c->user_diags.records.empty()) ? 1 : 0;
}

KQ_EXPORT int KQSQLCollectDiags(SqlStmtHandle *stmt, int) {
  SqlStmtHandle *s = valid_stmt(stmt);
  // Messages no handle can take stay queued for the next collection.
  if (s == nullptr) return kInvalid;
  // Each message is queued with its text, so reading it later doesn't need to ask the server.
  for (auto &[code, text] : velmora::sqlcatalog::TakeQueuedMessages())
    KQSQLPushDiagText(s->call_diags, "S1000", nullptr, 0, code, text);
  return kOk;
}

KQ_EXPORT int KQSQLTakeServerMessages(SqlStmtHandle *stmt, int flags) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  auto entries = take_return_messages();
  // With bit 1 set just the first message is kept, and the rest of the list is dropped.
  if ((flags & 1) && entries.size() > 1) entries.resize(1);
  // Entries with code 0 are skipped: a record with both codes zero would be read through its
  // identifier, and these have none.
  for (auto &[code, text] : entries)
    if (code != 0) KQSQLPushDiagText(s->call_diags, "S1000", nullptr, 0, code, text);
  return kOk;
}
}
