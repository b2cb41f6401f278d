// Stand-ins for the client core's server calls (see core_placeholders.h).
#include "core_placeholders.h"

using namespace velmora::qci;

bool qci_server_error_text(SqlConnHandle *, int32_t, std::string &) {
  // No server connection can be opened yet: the text cannot be had.
  return false;
}

int KQSQLExecDirect(SqlStmtHandle *stmt, const std::string &text) {
  // The statement keeps the text it was given; with no server connection
  // to run it on, the call ends as on a connection that is not connected.
  stmt->diags.clear();
  stmt->text = text;
  set_error(stmt->diags, Odb::NotConnected);
  return -1;
}
