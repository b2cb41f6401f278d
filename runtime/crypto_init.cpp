// The once-per-process set-up of the cryptographic library (OpenSSL 3) and
// its random bytes.
//
// The library's memory goes through the engine's wrappers, so that what it
// allocates is counted and freed like the engine's own memory; this works
// only before the library has allocated anything, and is skipped otherwise.
// Random bytes come from the library's generator alone: when it fails the
// caller gets the failure, never weaker bytes.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <mutex>

#include "velmora/kqstr.h"
#include "velmora/protolog.h"

namespace {

constexpr int kRandomLogLevel = 2;

void *crypto_malloc(size_t n, const char *, int) {
  return KQmalloc(n);
}
void *crypto_realloc(void *p, size_t n, const char *, int) {
  return KQrealloc(p, n);
}
void crypto_free(void *p, const char *, int) {
  KQfree(p);
}

std::once_flag g_once;
int g_status = 0;
std::mutex g_locks[2];

void set_up() {
  CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  int ssl = OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  g_status = ssl == 1 ? 0 : -1;
}

} // namespace

namespace velmora {
std::mutex &openssl_lock(int which) {
  return g_locks[which == 0 ? 0 : 1];
}
} // namespace velmora

extern "C" {

int U_init_openssl(void) {
  std::call_once(g_once, set_up);
  return g_status;
}

int U_random_bytes(unsigned char *buffer, int n) {
  U_init_openssl();
  int r = RAND_bytes(buffer, n);
  if (r > 0) return r;
  U_logmsg(0, kRandomLogLevel, "failed to generate true random bytes\n");
  if (buffer != nullptr && n > 0) buffer[0] = 0;
  return r;
}

} // extern "C"
