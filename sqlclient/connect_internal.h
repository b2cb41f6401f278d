// Steps of connecting shared by the connect, the secure link and the
// connection options.
#ifndef VELMORA_SQLCLIENT_CONNECT_INTERNAL_H
#define VELMORA_SQLCLIENT_CONNECT_INTERNAL_H

#include <cstdint>

#include "client_records.h"

namespace velmora::sqlclient {

// Binds SSL to a connection the RPC library opened with the secure flag,
// with the data source's security context (its SSL property list and
// password, else the context of the service): 0, or -1 with an RPC status
// in status.
int attach_secure_link(SqlConnHandle *c, int index, int &status);
// Unbinds SSL from a connection before the RPC library closes it.
void release_secure_link(int index);
// Queues a server's refusal of a map or locale option: IM960, IM961,
// IM962, IM967, or the server pair for status 0. Gives 0.
int nls_option_error(SqlConnHandle *c, int result, int32_t status);

} // namespace velmora::sqlclient

#endif
