// Placeholders of the key store's activation calls that the external
// encryption commands and the BASIC key statements use, until the key store
// is built: no key can be activated (code 1), so a command with a key
// argument is refused before its program runs. Weak, so that the key store's definitions take their
// place.
#include "velmora/export.h"

namespace {
constexpr int kKeyStoreMissing = 1;
}

extern "C" {
KQ_EXPORT __attribute__((weak)) int ENC_activate_key_hash(const char *, const char *, char **hash_text) {
  if (hash_text) *hash_text = nullptr;
  return kKeyStoreMissing;
}
KQ_EXPORT __attribute__((weak)) int ENC_activate_key(const char *, const char *) {
  return kKeyStoreMissing;
}
KQ_EXPORT __attribute__((weak)) int ENC_deactivate_key(const char *, const char *) {
  return 0;
}
// The per-file decryption switches: no file has a decryption description
// yet, so there is nothing to switch.
KQ_EXPORT __attribute__((weak)) int disable_dec_field(const char *, const char *, int) {
  return 0;
}
KQ_EXPORT __attribute__((weak)) int enable_dec_field(const char *, const char *, int) {
  return 0;
}
KQ_EXPORT __attribute__((weak)) void ENC_allow_audit(int) {}
KQ_EXPORT __attribute__((weak)) char *get_disable_list(void) {
  return nullptr;
}
}
