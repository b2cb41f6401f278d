// The low-level reads and writes of a connection (transport_io.cpp).
#pragma once

#include "rpc_internal.h"

namespace velmora::rpc {

// Reads at least `least` and at most `most` bytes into buffer; the spare
// bytes come first. first_chunk: the read may answer KQRPC_WOULD_BLOCK
// under no-wait on receive. An SSL connection whose SSL layer holds bytes
// already reads them without waiting. On a time-out the bytes already
// delivered go back to the spare data.
int low_read(Connection &c, unsigned char *buffer, int least, int most, kqrpc_wait *wait, bool first_chunk,
             int *delivered);
// Writes every byte.
int low_write(Connection &c, const unsigned char *p, int length, kqrpc_wait *wait);

} // namespace velmora::rpc
