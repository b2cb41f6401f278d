// The server work that the diagnostics and the catalog queries call:
// the server's text of an error number (server_link.cpp) and a statement
// run directly (statements.cpp).
#ifndef VELMORA_QCI_CORE_CALLS_H
#define VELMORA_QCI_CORE_CALLS_H

#include <string>

#include "qci_internal.h"

// The text a server gives for one of its error numbers (request 8); false
// when it cannot be had.
bool qci_server_error_text(velmora::qci::SqlConnHandle *conn, int32_t native, std::string &text);

// Prepares and executes a statement text in one go.
int KQSQLExecDirect(velmora::qci::SqlStmtHandle *stmt, const std::string &text);

#endif
