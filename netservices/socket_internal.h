// What the socket files of the network services share: error numbers from
// system and look-up errors, the failure report, and the NLS map of a new
// socket.
#pragma once

#include "velmora/netsocket.h"

namespace velmora::net {

// The engine's number of a system error (errno) or host look-up error
// (a getaddrinfo code); unknown codes are logged and give 42.
int map_errno(int code);
int map_lookup_error(int code);

// Sets g_socketError to number and logs "Socket error in <step>: <text>"
// at level 2.
void socket_failure(int number, const char *step);

// Gives a new socket the map of sockets made now (the socket default, or
// the system default): false, with g_socketError 41, when it is unknown.
bool take_socket_map(socket_object *s);

// The map name sockets made now get while NLS is on.
const char *current_socket_map();

} // namespace velmora::net
