// Stand-ins for the server-call work of the client core, which reaches a
// server over RPC; each has its real name and the least body that lets this
// library's own routines run (listed in docs/placeholders.md).
#ifndef VELMORA_QCI_CORE_PLACEHOLDERS_H
#define VELMORA_QCI_CORE_PLACEHOLDERS_H

#include <string>

#include "qci_internal.h"

// The text a server gives for one of its error numbers (request 8); false
// when it cannot be had.
bool qci_server_error_text(velmora::qci::SqlConnHandle *conn, int32_t native, std::string &text);

// Prepares and executes a statement text in one go.
int KQSQLExecDirect(velmora::qci::SqlStmtHandle *stmt, const std::string &text);

#endif
