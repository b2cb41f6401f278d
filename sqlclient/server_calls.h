// The server calls the client core makes on a server connection, in the
// one parameter list that the engine's local server routines and the remote
// stubs over RPC share (the connection word first: 0 for the local
// routines, the RPC connection number for the stubs; every call returns 0
// or a status and reports the server's failure through its error output).
// A connection reaches one of two tables: the remote stubs when its calls
// go over RPC, the local routines otherwise.
#ifndef VELMORA_SQLCLIENT_SERVER_CALLS_H
#define VELMORA_SQLCLIENT_SERVER_CALLS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velmora/kqstr.h"
#include "velmora/sq_calls.h"

struct SqlConnHandle;

// The server calls themselves are the remote stubs and the engine's
// local routines of velmora/sq_calls.h.
#include "velmora/sqlclient.h"

namespace velmora::sqlclient {

// The ErrorMessage call's text buffer: server texts are short.
inline constexpr std::size_t kServerTextSize = 4096;

struct ServerCalls {
  int (*tx_begin)(int conn, int16_t session, uint16_t isolation, int16_t *level, int32_t *error);
  int (*commit)(int conn, int16_t session, int16_t *level, int32_t *error);
  int (*rollback)(int conn, int16_t session, int16_t *level, int32_t *error);
  int (*close)(int conn, int16_t cursor, int32_t *error);
  int (*error_message)(int conn, int16_t cursor, int32_t msgno, char *text, int32_t size, int32_t *out_msgno,
                       int32_t *next);
  // The statement calls of execution.
  int (*open)(int conn, int16_t session, const char *name, int16_t *cursor, int32_t *error);
  int (*associate)(int conn, int16_t cursor, const char *text, int16_t *nparams, int32_t *error,
                   int32_t *kind);
  int (*bind)(int conn, int16_t cursor, int32_t number, const STR *value, int32_t *error);
  int (*define)(int conn, int16_t cursor, int32_t number, int16_t direction, int16_t ctype, int16_t sqltype,
                int32_t precision, int16_t scale, int32_t *error);
  int (*exec)(int conn, int16_t cursor, int32_t isolation, int32_t *rows, int32_t *level, int32_t *error);
  int (*describe)(int conn, int16_t cursor, SqColumnDesc **columns, int16_t *count, int32_t *error,
                  uint32_t flags_b);
  int (*out_params)(int conn, int16_t cursor, int32_t *count, SqBlock **values);
  int (*def_bind_exec)(int conn, int16_t cursor, int32_t isolation, int32_t rows, int32_t values, int32_t define,
                       SqBlock *header, const SqBlock *data, int16_t *param, int16_t *row, int32_t *count,
                       int32_t *level, int32_t *error);
  // The connection calls.
  int (*connect_opts)(int conn, int32_t option, int32_t value, const char *text, int32_t *error);
  int (*get_info)(int conn, int32_t type, void *text, int32_t size, int32_t *length, int32_t *error);
  int (*logoff)(int conn, int16_t session, int32_t *error);
};

// The local server calls of statements and connection options, in the
// parameter lists of the remote stubs.
extern "C" {
int LS_SQAssociate(int connection, int16_t cursor, const char *text, int16_t *nparams, int32_t *error,
                   int32_t *callflag);
int LS_SQBind(int connection, int16_t cursor, int32_t number, const STR *value, int32_t *error);
int LS_SQDefine(int connection, int16_t cursor, int32_t number, int16_t direction, int16_t ctype, int16_t sqltype,
                int32_t precision, int16_t scale, int32_t *error);
int LS_SQExec(int connection, int16_t cursor, int32_t isolation, int32_t *rows, int32_t *level, int32_t *error);
int LS_SQnDescribe(int connection, int16_t cursor, SqColumnDesc **columns, int16_t *count, int32_t *error,
                   uint32_t flags_b);
int LS_SQOutParams(int connection, int16_t cursor, int32_t *count, SqBlock **values);
int LS_SQDefBindExec(int connection, int16_t cursor, int32_t isolation, int32_t rows, int32_t values,
                     int32_t define, SqBlock *header, const SqBlock *data, int16_t *param, int16_t *row,
                     int32_t *count, int32_t *level, int32_t *error);
int LS_SQConnectOpts(int connection, int32_t option, int32_t value, const char *text, int32_t *error);
int LS_SQGetInfo(int connection, int32_t type, void *text, int32_t size, int32_t *length, int32_t *error);
}

// The remote stubs; the local routines.
ServerCalls &remote_calls();
ServerCalls &local_calls();
// The table a connection's calls go through, and its connection word.
const ServerCalls &calls_of(const SqlConnHandle *c);
int32_t connection_word(const SqlConnHandle *c);

// The session's message-return buffer, kept while it serves SQL requests:
// append_return_message gives 0 appended, 1 no room left (the entry is
// dropped), -1 the buffer could not be allocated, 2 the session serves no
// SQL requests; take_return_messages moves its entries (code, text) out.
int append_return_message(int32_t native, const std::string &text);
std::vector<std::pair<int32_t, std::string>> take_return_messages();

} // namespace velmora::sqlclient

#endif
