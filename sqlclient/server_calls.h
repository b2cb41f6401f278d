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

#include "velmora/sq_calls.h"

struct SqlConnHandle;

// The server calls themselves are the remote stubs and the engine's
// local routines of velmora/sq_calls.h.
extern "C" {
int KQSQLConnect(SqlConnHandle *conn, const char *dsn, int dsn_length, const char *user, int user_length,
                 const char *password, int password_length);
}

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
};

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
