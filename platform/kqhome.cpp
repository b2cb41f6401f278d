// The home directory, from the product key's registry value KqHome. Only a
// successful read is kept, and only for the registry store it was read
// from: a process that changes stores (VELMORA_REGISTRY) reads again, and
// the attach and the detach drop it, so that a new session takes the home
// its registry names now. A failed read is tried again on the next call.
#include "attach_state.h"

#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/service.h"

#include <string>

namespace {

struct CachedHome {
  std::string home;     // without trailing "/"; empty when not read
  std::string registry; // the store it was read from
};

CachedHome &cached() {
  static CachedHome c;
  return c;
}

char g_empty[1] = "";

} // namespace

namespace velmora {
void kqhome_forget() {
  cached() = CachedHome{};
}
} // namespace velmora

extern "C" KQ_EXPORT char *getkqhome(int flag) {
  CachedHome &c = cached();
  const std::string registry = velmora::os::registry_path();
  if (!c.home.empty() && c.registry != registry) c = CachedHome{};
  if (c.home.empty()) {
    kqu_regkey key = nullptr;
    if (kqu_reg_open_product(0, 1, 0, &key) == 0) {
      char *value = nullptr;
      if (kqu_reg_get_string(key, 1, "KqHome", &value) == 0 && value) {
        std::string home = value;
        while (home.size() > 1 && home.back() == '/')
          home.pop_back();
        c.home = home;
        c.registry = registry;
        kqu_free_string(value);
      }
      kqu_reg_close(key);
    }
  }
  if (!c.home.empty()) return c.home.data();
  return flag ? g_empty : reinterpret_cast<char *>(-1);
}
