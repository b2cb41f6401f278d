// Diagnostic records: the library's message ids with their SQLSTATEs,
// queueing a record on a handle, and SQLError, which takes the records off
// one at a time and writes each with its prefixes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core_calls.h"
#include "qci_internal.h"

namespace velmora::qci {
namespace {

// Turns errors into queued records and hands them back to the caller one by one. set_error looks
// up the SQLSTATE of a message id and KQSQLSetError adds the record to the end of a handle's
// queue; SQLError takes from the front, so the oldest comes out first. format_record then builds
// the text from the record's RPC status, native number or message id, and may replace the
// SQLSTATE. The as_ functions turn the caller's pointers into typed handles by testing a tag, and
// SQLError uses them to find the queue.
struct IdState {
  int number;
  const char *sqlstate;
};

// Every message id of the library and its SQLSTATE.
constexpr IdState kIdStates[] = {
    {0, "00000"},   {1, "01002"},   {2, "08002"},   {3, "08003"},   {4, "S1090"},   {5, "07006"},
    {6, "IM002"},   {7, "24000"},   {8, "22001"},   {9, "22003"},   {10, "07001"},  {11, "S1010"},
    {12, "01004"},  {13, "S1002"},  {14, "IM001"},  {15, "S1012"},  {16, "S1C00"},  {17, "25000"},
    {18, "IM999"},  {19, "IM998"},  {20, "IM997"},  {21, "08001"},  {22, "IM995"},  {23, "IM994"},
    {24, "34000"},  {25, "3C000"},  {26, "S1015"},  {27, "S1000"},  {28, "S1003"},  {29, "S1009"},
    {30, "S1091"},  {31, "S1093"},  {32, "S1004"},  {33, "S1092"},  {34, "22001"},  {35, "IM003"},
    {36, "S1009"},  {37, "22005"},  {38, "08007"},  {39, "IM996"},  {40, "IM993"},  {41, "22008"},
    {42, "IM992"},  {43, "IM991"},  {44, "IM990"},  {45, "IM989"},  {51, "IM988"},  {53, "S1096"},
    {54, "IM982"},  {55, "IM981"},  {56, "S1001"},  {57, "IM987"},  {58, "IM986"},  {59, "IM985"},
    {60, "IM984"},  {61, "IM983"},  {62, "08S01"},  {63, "IM982"},  {64, "IM980"},  {67, "IM979"},
    {68, "IM978"},  {69, "S1095"},  {70, "IM977"},  {71, "IM976"},  {72, "S1C00"},  {73, "S1090"},
    {74, "IM975"},  {75, "IM974"},  {76, "S1011"},  {77, "IM960"},  {78, "IM961"},  {79, "IM962"},
    {80, "IM963"},  {81, "IM964"},  {82, "IM965"},  {83, "IM966"},  {84, "IM967"},  {86, "IA001"},
    {87, "IA002"},  {88, "IA003"},  {181, "S1010"}, {183, "IM001"}, {184, "IM001"}, {187, "IM968"},
};

constexpr const char *kVendorPrefix = "[Orvik]";
constexpr const char *kComponentPrefix = "[SQL Client]";
constexpr int32_t kConnectFailure = -3103;
constexpr int kStateLength = 5;
constexpr int kBase36Digits = 5;

bool is_server(const SqlConnHandle *conn) {
  return conn && (conn->kind == ConnKind::Velmora || conn->kind == ConnKind::Tarnis);
}

// A TARNIS server writes its SQLSTATE into the native number in base 36.
std::string sqlstate_from_base36(int32_t native) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(kBase36Digits, '0');
  // Digits are filled from the right: 46 is 1 * 36 + 10 and gives "0001A". The unsigned cast keeps
  // the index into kDigits in range for negative numbers.
  uint32_t v = static_cast<uint32_t>(native);
  for (int i = kBase36Digits - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[v % 36];
    v /= 36;
  }
  return out;
}

}  // namespace

std::string_view sqlstate_of(int number) {
  for (const auto &e : kIdStates)
    if (e.number == number)
      return e.sqlstate;
  return {};
}

std::string message_id(int number) {
  char id[16];
  std::snprintf(id, sizeof id, "ODB930%03d", number);
  return id;
}

void set_error(DiagQueue &queue, Odb id) {
  int number = static_cast<int>(id);
  std::string msg = message_id(number);
  // The two zeros mark an error of the library itself, for which format_record looks the text up
  // by message id. The temporary string lives until the call returns, and the record keeps its own
  // copy.
  KQSQLSetError(&queue, std::string(sqlstate_of(number)).c_str(), msg.c_str(), 0, 0);
}

SqlEnvHandle *as_env(void *handle) {
  if (!handle || handle == QCI_NULL_HANDLE)
    return nullptr;
  // The tag is read through the pointer, so the pointer must be readable; a tag other than kEnvTag
  // gives null.
  auto *env = static_cast<SqlEnvHandle *>(handle);
  return env->tag == kEnvTag ? env : nullptr;
}

SqlConnHandle *as_conn(void *handle) {
  if (!handle || handle == QCI_NULL_HANDLE)
    return nullptr;
  auto *conn = static_cast<SqlConnHandle *>(handle);
  return conn->tag == kConnTag ? conn : nullptr;
}

SqlStmtHandle *as_stmt(void *handle) {
  if (!handle || handle == QCI_NULL_HANDLE)
    return nullptr;
  auto *stmt = static_cast<SqlStmtHandle *>(handle);
  return stmt->tag == kStmtTag ? stmt : nullptr;
}

SqlEnvHandle::SqlEnvHandle() = default;
SqlEnvHandle::~SqlEnvHandle() = default;

}  // namespace velmora::qci

using namespace velmora::qci;

int KQSQLSetError(DiagQueue *queue, const char *sqlstate, const char *message_id, int32_t rpc_status,
                  int32_t native) {
  if (!queue)
    return -1;
  DiagRecord r;
  // Longer states are cut to five characters, and a null one becomes the general S1000.
  r.sqlstate = sqlstate ? std::string(sqlstate).substr(0, kStateLength) : "S1000";
  r.message_id = message_id ? message_id : "";
  r.rpc_status = rpc_status;
  r.native = native;
  queue->push_back(std::move(r));
  return 0;
}

namespace {

// The message of one record and the native number to report.
std::string format_record(const DiagRecord &r, SqlConnHandle *conn, int32_t &native, std::string &sqlstate) {
  std::string msg = std::string(kVendorPrefix) + kComponentPrefix;
  bool server = is_server(conn);
  native = r.native;
  sqlstate = r.sqlstate;
  // A connect failure has its own wording, with the native number as subcode; other RPC failures
  // report the RPC status as the native number instead.
  if (r.rpc_status == kConnectFailure) {
    char text[96];
    std::snprintf(text, sizeof text, "%s Connect error, subcode: %d", server ? "[RPC]" : "[SequeLink]", r.native);
    msg += text;
  } else if (r.rpc_status != 0) {
    msg += server ? "[RPC] error code = " : "[SequeLink] error code = ";
    msg += std::to_string(r.rpc_status);
    native = r.rpc_status;
  } else if (r.native != 0) {
    msg += "[" + (conn ? conn->dbms_name : std::string()) + "]";
    std::string server_text;
    // Text stored with the record comes first; otherwise a server connection is asked for it. When
    // that fails the reported native is 0, though the SQLSTATE below is still worked out from
    // r.native.
    if (r.text) {
      msg += *r.text;
    } else if (server && qci_server_error_text(conn, r.native, server_text)) {
      msg += server_text;
    } else {
      msg += "Unable to retrieve server error text";
      native = 0;
    }
  } else {
    QciText text = qci_message_text(r.message_id.c_str());
    // The last byte the length counts is left off, and a length of 0 adds nothing.
    msg.append(text.bytes.get(), static_cast<size_t>(std::max(text.length - 1, 0)));
  }
  if (r.rpc_status == 0 && r.native != 0) {
    // A Tarnis number is itself the state, so it is decoded and the native goes out as 0. Other
    // connections may map the number in their settings, and the last matching entry wins.
    if (conn && conn->kind == ConnKind::Tarnis) {
      sqlstate = sqlstate_from_base36(r.native);
      native = 0;
    } else if (conn) {
      for (const auto &[number, mapped] : conn->settings.map_errors)
        if (number == r.native)
          sqlstate = mapped;
    }
  }
  return msg;
}

}  // namespace

extern "C" KQ_EXPORT QCI_RETURN SQLError(QCI_HENV henv, QCI_HDBC hdbc, QCI_HSTMT hstmt, unsigned char *sqlstate,
                                         int32_t *native, unsigned char *message, int32_t message_size,
                                         int16_t *message_length) {
  // The state buffer is the one output that must be given, with room for five characters and a
  // terminator.
  if (!sqlstate)
    return -1;
  auto finish_empty = [&]() -> QCI_RETURN {
    std::memcpy(sqlstate, "00000", kStateLength + 1);
    if (native)
      *native = 0;
    if (message && message_size > 0)
      message[0] = 0;
    if (message_length)
      *message_length = 0;
    return 100;
  };
  // Null, as a driver manager passes it, or all-ones: the handle is not given.
  auto given = [](void *h) { return h && h != QCI_NULL_HANDLE; };
  bool has_env = given(henv), has_conn = given(hdbc), has_stmt = given(hstmt);
  if (!has_env && !has_conn && !has_stmt)
    return finish_empty();
  SqlEnvHandle *env = has_env ? as_env(henv) : nullptr;
  SqlConnHandle *conn = has_conn ? as_conn(hdbc) : nullptr;
  SqlStmtHandle *stmt = has_stmt ? as_stmt(hstmt) : nullptr;
  if ((has_env && !env) || (has_conn && !conn) || (has_stmt && !stmt))
    return -2;
  if (tracing())
    trace_line("calling SQLError on henv %s hdbc %s hstmt %s\n", trace_ptr(henv).c_str(), trace_ptr(hdbc).c_str(),
               trace_ptr(hstmt).c_str());
  // The innermost handle given wins: statement, then connection, then environment. With an
  // environment alone there is no owner connection, so no server is asked for text.
  DiagQueue *queue = stmt ? &stmt->diags : conn ? &conn->diags : &env->diags;
  SqlConnHandle *owner = stmt ? stmt->conn : conn;
  if (queue->empty())
    return finish_empty();
  // The record leaves the queue before the message is copied, so a message that was cut cannot be
  // read again.
  DiagRecord record = std::move(queue->front());
  queue->pop_front();
  int32_t reported = 0;
  std::string state;
  std::string msg = format_record(record, owner, reported, state);
  // Brings the state to five characters, so that the copy below ends on the terminator.
  state.resize(kStateLength, '0');
  std::memcpy(sqlstate, state.c_str(), kStateLength + 1);
  if (native)
    *native = reported;
  QCI_RETURN rc = 0;
  size_t copied = msg.size();
  if (message_size <= 0 || !message) {
    copied = 0;
    rc = msg.empty() ? 0 : 1;
  } else if (msg.size() + 1 > static_cast<size_t>(message_size)) {
    copied = static_cast<size_t>(message_size) - 1;
    rc = 1;
  }
  if (message && message_size > 0) {
    std::memcpy(message, msg.data(), copied);
    message[copied] = 0;
  }
  // This is the number of characters copied, not the full length of the message.
  if (message_length)
    *message_length = static_cast<int16_t>(std::min<size_t>(copied, INT16_MAX));
  return rc;
}
