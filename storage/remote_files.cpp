// The table of remote-file operations the network services install
// (include/velmora/remote_files.h).
#include "velmora/remote_files.h"

namespace velmora::remote {
namespace {

// Function-local, so that an installer that runs before this file's own
// static objects finds the table.
FileOps &table() {
  static FileOps ops;
  return ops;
}

} // namespace

void install(const FileOps &ops) { table() = ops; }
const FileOps &ops() { return table(); }

} // namespace velmora::remote
