// The home directory, from the product key's registry value KqHome. Only a
// successful read is kept; a failed one is tried again on the next call.
#include "velmora/kqutil.h"
#include "velmora/service.h"

#include <string>

namespace {
std::string g_home;
char g_empty[1] = "";
} // namespace

extern "C" KQ_EXPORT char *getkqhome(int flag) {
  if (g_home.empty()) {
    kqu_regkey key = nullptr;
    if (kqu_reg_open_product(0, 1, 0, &key) == 0) {
      char *value = nullptr;
      if (kqu_reg_get_string(key, 1, "KqHome", &value) == 0 && value) {
        std::string home = value;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        g_home = home;
        kqu_free_string(value);
      }
      kqu_reg_close(key);
    }
  }
  if (!g_home.empty()) return g_home.data();
  return flag ? g_empty : reinterpret_cast<char *>(-1);
}
