// kqnetd's database-file codes: files opened, read, written, cleared and
// described through this host's own file layer for a client on another
// host, in the reply layouts the client expects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/fdesc.h"
#include "velmora/kqrpc.h"

namespace kqnetd {

// One reply value: an int, or counted bytes.
struct Value {
  bool bytes = false;
  int32_t i = 0;
  std::string b;
};
using Values = std::vector<Value>;

// The database-file code of a request answered into out (the values before
// the marker): false for a code these do not serve. revision is the
// revision this server announces; root the folder client paths are taken
// below (empty when a path would leave it).
bool answer_dbfile(const kqrpc_arg *args, int count, int32_t revision, std::string (*local_path)(const std::string &),
                   Values *out);
// Closes every file a connection left open and leaves the engine.
void end_dbfiles();
// Whether this connection's process has joined the engine (joining it at
// the first call).
bool engine_joined();
// The open descriptor of a remote file number, or null.
fdesc *file_of_number(int32_t number);

} // namespace kqnetd
