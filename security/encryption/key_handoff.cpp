// The activation that hands a key's password on to a child process: the
// command processor calls it for the key arguments of ENCRYPT.FILE and
// DECRYPT.FILE and gives the child the wrapped password on its standard
// input, never on its command line.
#include "enc_internal.h"

#include <cstring>
#include <string>

#include "velmora/service.h"

using namespace velmora::enc;

extern "C" {

KQ_EXPORT int ENC_activate_key_hash(const char *kid, const char *password, char **wrapped) {
  enclog(6, ">>>>> ActivateKeyHash: %s\n", std::string(kid != nullptr ? kid : "").c_str());
  *wrapped = nullptr;
  std::string out;
  const int rc = activate_key(std::string(kid != nullptr ? kid : ""), password, 1, 0, &out);
  if ((rc == 0 || rc == ENC_E_ACTIVATED) && !out.empty()) {
    *wrapped = static_cast<char *>(KQmalloc(out.size() + 1));
    std::memcpy(*wrapped, out.c_str(), out.size() + 1);
  }
  wipe(out);
  return rc;
}

} // extern "C"
