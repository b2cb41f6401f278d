// The catalogued-program loader started at service start: it
// attaches the engine and fills the catalogued-program segment from the
// global catalogue ("catdir" under the home directory) with catseg_load.
#include "velmora/service.h"

#include <cstdio>

extern "C" int catseg_load(char *message, int size);

int main() {
  if (!velmora_attach()) {
    std::fprintf(stderr, "load_shm_cat: unable to attach the engine (see the event log)\n");
    return 1;
  }
  char message[512] = {};
  const int n = catseg_load(message, sizeof message);
  if (n < 0)
    std::fprintf(stderr, "load_shm_cat: %s\n", message);
  else if (n == 0)
    std::printf("load_shm_cat: no catalogued programs to load%s%s\n", message[0] ? "; " : "", message);
  else
    std::printf("load_shm_cat: %d catalogued programs loaded%s%s\n", n, message[0] ? "; " : "", message);
  std::fflush(stdout);
  velmora_detach();
  return n < 0 ? 1 : 0;
}
