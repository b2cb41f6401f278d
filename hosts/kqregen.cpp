// The configuration tool: regenerates the configuration store ".kqconfig"
// from the edited text file "kqconfig", both in the home directory (or the
// folder given), as an administrator's tool does: the current store is
// read, the text parsed over it, and the store written only when every
// step succeeded. The new values take effect when the main segment is next
// created (the service's next start).
//
//   kqregen [folder]
#include "velmora/config_text.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: kqregen [folder]\n");
    return 2;
  }
  const char *folder = argc == 2 ? argv[1] : getkqhome(1);
  if (folder == nullptr || chdir(folder) != 0) {
    std::fprintf(stderr, "kqregen: no home directory to work in\n");
    return 1;
  }
  kqconfig_rec rec{};
  if (read_config(&rec, ".kqconfig") != 0) return 1;
  if (config_load_text(&rec) != 0) return 1;
  return config_save(&rec, nullptr, 1) == 0 ? 0 : 1;
}
