// The product home as the client trace (sqlclient/client_trace.cpp, built
// into libqci.so too) asks for it: the registry's KqHome, read once.
#include <string>

#include "../config_file.h"

extern "C" char *getkqhome(int) {
  static std::string home = velmora::qci::home_directory();
  return home.empty() ? nullptr : home.data();
}
