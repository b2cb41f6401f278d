// Stand-in for the catalogued-program loader started at service start: it
// attaches the engine and reports that there are no catalogued programs to
// load yet (the catalogue belongs to a later layer).
#include "velmora/service.h"

#include <cstdio>

int main() {
  if (!velmora_attach()) {
    std::fprintf(stderr, "load_shm_cat: unable to attach the engine (see the event log)\n");
    return 1;
  }
  std::printf("load_shm_cat: no catalogued programs to load\n");
  std::fflush(stdout);
  velmora_detach();
  return 0;
}
