// Placeholder of the lock layer: reading the lock daemon's configuration
// "duvezuze.config" in the home directory. Only the start setting is read
// here: a line beginning with "s" whose first number is 0 or 1. The other
// out-values are 0 and the log path empty until the lock layer reads them.
#include "velmora/kqlock.h"
#include "velmora/service.h"

#include <cstdlib>
#include <fstream>
#include <string>

extern "C" int LK_read_config(int *first, int *second, int *start, char *logpath) {
  if (first) *first = 0;
  if (second) *second = 0;
  if (start) *start = 0;
  if (logpath) logpath[0] = '\0';
  const char *home = getkqhome(1);
  if (!home || !*home) return -1;
  std::ifstream in(std::string(home) + "/duvezuze.config");
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != 's') continue;
    size_t pos = line.find_first_of("0123456789");
    if (pos == std::string::npos) return -1;
    int v = std::atoi(line.c_str() + pos);
    if (v != 0 && v != 1) return -1;
    if (start) *start = v;
  }
  return 0;
}
