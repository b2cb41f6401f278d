// Statement preparation and execution (statement_exec.cpp): the steps the
// catalogue functions, the connection's wallet step and the fetch share
// with execution.
#ifndef VELMORA_SQLCLIENT_STATEMENT_EXEC_H
#define VELMORA_SQLCLIENT_STATEMENT_EXEC_H

#include "client_records.h"

namespace velmora::sqlclient {

// Opens a server cursor, associates the sent text and, where the data
// source describes before execution, describes the result. 0 or -1.
int associate_statement(SqlStmtHandle *s);
// The result's column count and descriptions into the column records. 0 or -1.
int describe_result(SqlStmtHandle *s);
// Puts a statement back after a failed association.
void reset_statement(SqlStmtHandle *s);

} // namespace velmora::sqlclient

#endif
