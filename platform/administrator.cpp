// The administrator test (include/velmora/administrator.h): user 0, or the
// user the product key names as administrator.
#include "velmora/administrator.h"

#include <strings.h>

#include "velmora/kqos.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"

namespace {
constexpr const char *kAdministratorValue = "EncryptionAdministrator";
constexpr const char *kAdministratorDefault = "zazer";
} // namespace

namespace velmora {
std::string configured_administrator() {
  std::string name;
  if (!os::registry_get(KQU_PRODUCT_KEY, kAdministratorValue, &name) || name.empty()) name = kAdministratorDefault;
  return name;
}
} // namespace velmora

extern "C" KQ_EXPORT int kq_is_administrator(void) {
  if (velmora::getuid() == 0) return 1;
  const char *user = velmora::getlogin();
  return user != nullptr && strcasecmp(user, velmora::configured_administrator().c_str()) == 0 ? 1 : 0;
}
