// The home directory, from the product key's registry value KqHome. Only a
// successful read is kept, and only for the registry store it was read
// from: a process that changes stores (VELMORA_REGISTRY) reads again, and
// the attach and the detach drop it, so that a new session takes the home
// its registry names now. A failed read is tried again on the next call.
//
// The cache is plain arrays: the detach also runs at process exit, after
// the static objects are destroyed, and must still find it intact.
#include "attach_state.h"

#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/service.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

struct CachedHome {
  char home[PATH_MAX];     // without trailing "/"; empty when not read
  char registry[PATH_MAX]; // the store it was read from
};
CachedHome g_cached{};

char g_empty[1] = "";

void copy_into(char (&to)[PATH_MAX], const std::string &from) {
  const size_t n = from.size() < PATH_MAX - 1 ? from.size() : PATH_MAX - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

} // namespace

namespace velmora {
void kqhome_forget() {
  g_cached.home[0] = '\0';
  g_cached.registry[0] = '\0';
}
} // namespace velmora

extern "C" KQ_EXPORT char *getkqhome(int flag) {
  const std::string registry = velmora::os::registry_path();
  if (g_cached.home[0] && registry != g_cached.registry) velmora::kqhome_forget();
  if (!g_cached.home[0] && registry.size() < PATH_MAX) {
    kqu_regkey key = nullptr;
    if (kqu_reg_open_product(0, 1, 0, &key) == 0) {
      char *value = nullptr;
      if (kqu_reg_get_string(key, 1, "KqHome", &value) == 0 && value) {
        std::string home = value;
        while (home.size() > 1 && home.back() == '/')
          home.pop_back();
        if (home.size() < PATH_MAX) {
          copy_into(g_cached.home, home);
          copy_into(g_cached.registry, registry);
        }
        kqu_free_string(value);
      }
      kqu_reg_close(key);
    }
  }
  if (g_cached.home[0]) return g_cached.home;
  return flag ? g_empty : reinterpret_cast<char *>(-1);
}
