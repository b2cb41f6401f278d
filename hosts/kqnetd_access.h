// Who kqnetd serves and where: the identify request checked before any
// other is answered, and the paths a client sends taken only inside the
// folders the server serves.
#pragma once

#include <string>
#include <vector>

#include "velmora/kqrpc.h"

namespace kqnetd {

// Checks the identify request (its values, the code last) of the client on
// socket: with a remote user id, its user and password through PAM;
// without one, that the client's end of the loopback connection belongs to
// the local user the request names. A server run by an ordinary user
// accepts that user only. On success the connection's process takes on the
// user's identity, so that file permissions decide what it may touch.
// 0, or the message number the client is refused with.
int identify_client(int socket, const kqrpc_arg *args, int count);

// The folders paths are taken below. With a root given, paths are taken
// below it; without one, as they are, inside the installation's home and
// the account folders its account register names.
void serve_paths_below(const std::string &root);
void serve_home_and_accounts();

// The local path of a path a client sent: every symbolic link of its
// existing part followed, the rest as sent. Empty (errno EACCES) for a path
// with a ".." component or one that leads out of the folders served.
std::string local_path(const std::string &sent);

// The account folders of the installation's account register (field 11 of
// each record of "KQ.ACCOUNT" in the home), read through the engine's file
// layer; empty when the engine cannot be joined.
std::vector<std::string> registered_account_folders();

} // namespace kqnetd
