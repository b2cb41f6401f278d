// The socket reads and writes of the network services, which install them
// before main runs (include/velmora/netsocket.h); the proxy tunnel uses them.
#include "velmora/netsocket.h"

namespace {
velmora::SocketIo g_io;
}

namespace velmora {
void set_socket_io(const SocketIo &io) {
  g_io = io;
}
const SocketIo &socket_io() {
  return g_io;
}
} // namespace velmora
