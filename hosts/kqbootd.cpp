// The boot launcher: kqbootd <daemon path> [arguments...] starts the daemon
// in a session of its own (so that it outlives its starter and leaves the
// terminal) and ends; exit status 0 when the daemon was started.
#include "velmora/kqos.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kqbootd <daemon> [arguments...]\n");
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  velmora::os::SpawnOptions opts;
  opts.new_session = true;
  if (velmora::os::spawn(args, opts) < 0) {
    std::fprintf(stderr, "kqbootd: unable to start %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
