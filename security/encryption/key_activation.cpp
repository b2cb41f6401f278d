// The exported activation entries: a key (or every key of a wallet)
// activated or deactivated for the session, and the system key.
#include "enc_internal.h"

#include <string>

using namespace velmora::enc;

namespace {

std::string str(const char *s) {
  return s != nullptr ? s : "";
}

constexpr int kLog = 6;

} // namespace

extern "C" {

KQ_EXPORT int ENC_activate_key(const char *kid, const char *password) {
  enclog(kLog, ">>>>> ActivateKey: %s\n", str(kid).c_str());
  return activate_key(str(kid), password, 1, 0, nullptr);
}

KQ_EXPORT int ENC_deactivate_key(const char *kid, const char *password) {
  enclog(kLog, ">>>>> DeactivateKey: %s\n", str(kid).c_str());
  return activate_key(str(kid), password, 0, 0, nullptr);
}

KQ_EXPORT int ENC_activate_sys_key(int flag) {
  int rc = ensure_key_list();
  if (rc == 0) rc = open_keystore();
  if (rc != 0) return rc;
  return activate_key(system_values().key_name, nullptr, flag, 1, nullptr);
}

} // extern "C"
