// The diagnostics queues of the handles: records appended in the order
// raised and taken off from the front. A record with SQLSTATE "S1000"
// keeps no message identifier: its native or server code carries the
// reason.
#include <cstring>

#include "client_records.h"

namespace {

bool general_error(const char *sqlstate) {
  return sqlstate != nullptr && std::strcmp(sqlstate, "S1000") == 0;
}

} // namespace

void KQSQLPushDiag(SqlDiagQueue &q, const char *sqlstate, const char *message_id, int32_t server_code,
                   int32_t native) {
  SqlDiagRecord r;
  r.sqlstate = sqlstate;
  r.native = native;
  r.server_code = server_code;
  r.message_id = general_error(sqlstate) ? nullptr : message_id;
  q.records.push_back(std::move(r));
}

void KQSQLPushState(SqlDiagQueue &q, const char *sqlstate, const char *message_id) {
  KQSQLPushDiag(q, sqlstate, message_id, 0, 0);
}

void KQSQLPushDiagText(SqlDiagQueue &q, const char *sqlstate, const char *message_id, int32_t server_code,
                       int32_t native, std::string_view text) {
  KQSQLPushDiag(q, sqlstate, message_id, server_code, native);
  q.records.back().text = std::string(text);
}

std::optional<SqlDiagRecord> KQSQLPopDiag(SqlDiagQueue &q) {
  if (q.records.empty()) return std::nullopt;
  SqlDiagRecord r = std::move(q.records.front());
  q.records.pop_front();
  return r;
}

void KQSQLFreeDiags(SqlDiagQueue &q) {
  q.records.clear();
}
