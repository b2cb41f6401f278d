// The table of the remote locks the network services install
// (include/velmora/remote_locks.h).
#include "velmora/remote_locks.h"

namespace velmora::lock {
namespace {

// Function-local, so that an installer that runs before this file's own
// static objects finds the table.
RemoteLocks &table() {
  static RemoteLocks operations;
  return operations;
}

} // namespace

void install_remote_locks(const RemoteLocks &operations) {
  table() = operations;
}
const RemoteLocks &remote_locks() {
  return table();
}

} // namespace velmora::lock
