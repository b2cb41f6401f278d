// The locks of a file on another host: its latches, record and file locks,
// the release of a process's locks and the single-user lock of a directory
// are taken by the file's host through the network services' client. The
// network services sit above the lock manager, so they install these
// operations when the program is loaded (netservices/layer_hooks.cpp); the
// lock manager names none of their routines. Until they are installed no
// path is remote.
#pragma once

#include <cstdint>

struct fdesc;

namespace velmora::lock {

struct RemoteLocks {
  // Remote files are on (the network services' switch); null: never.
  const int *enabled = nullptr;
  // The connection of a path on another host (1..255); 0 or less for a
  // local path or a host that cannot be reached.
  int (*connection)(const char *path) = [](const char *) { return -1; };
  // A latch or lock operation on the file's host (kind 1 a file lock, 2 its
  // release, 3 and 4 a record lock and its release, 5 to 7 the write
  // latches, 8 the release of the process's locks on a path): 0, or the
  // refusal.
  int (*operation)(int kind, fdesc *file, int flags, int *state, int wait, int64_t group, const char *path,
                   int idlen, const unsigned char *id) =
      [](int, fdesc *, int, int *, int, int64_t, const char *, int, const unsigned char *) { return -1; };
  // Every lock of the process released on each connected host.
  int (*clear_all)() = [] { return 0; };
  // The single-user lock of a directory on its host (operation 1 takes,
  // 0 releases it).
  int (*single_user)(const char *path, const char *name, int connection, int operation,
                     int wait) = [](const char *, const char *, int, int, int) { return -1; };
};

void install_remote_locks(const RemoteLocks &operations);
const RemoteLocks &remote_locks();
// Whether remote files are on in this process.
inline bool remote_locks_on() {
  return remote_locks().enabled != nullptr && *remote_locks().enabled != 0;
}

} // namespace velmora::lock
