// Placeholder of the remote activation of an encryption key, until remote
// files exist: no request is sent anywhere (a password goes to a remote
// host only over an encrypted connection, which the remote-file layer will
// bring) and the answer is that the host cannot be reached.
#include "velmora/export.h"

namespace {
constexpr int kRemoteKeysUnavailable = 1;
}

extern "C" KQ_EXPORT __attribute__((weak)) int netDBactivatekey(const char *, const char *, const char *, int) {
  return kRemoteKeysUnavailable;
}
