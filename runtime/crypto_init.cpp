// The once-per-process set-up of the cryptographic library (OpenSSL 3,
// reached through the run-time binding of include/velmora/ssl_binding.h)
// and its random bytes.
//
// The library's memory goes through the engine's wrappers, so that what it
// allocates is counted and freed like the engine's own memory; this works
// only before the library has allocated anything, and is skipped otherwise.
// Random bytes come from the library's generator alone: when it fails (or
// the library is missing) the caller gets the failure, never weaker bytes.
// The binding's messages go to the protocol log at their own level.
#include <cstdarg>
#include <mutex>

#include "velmora/kqstr.h"
#include "velmora/protolog.h"
#include "velmora/ssl_binding.h"

namespace {

namespace ssl = velmora::ssl;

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

void binding_log(int level, const char *line) {
  U_logmsg(0, level, "%s", line);
}
// The binding logs into the protocol log from the process's start.
const bool g_log_installed = (ssl::set_log_hook(binding_log), true);

std::once_flag g_once;
int g_status = 0;
std::mutex g_locks[2];

void set_up() {
  ssl::CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free);
  ssl::OPENSSL_add_all_algorithms_noconf();
  g_status = ssl::SSL_library_init() == 1 ? 0 : -1;
  ssl::SSL_load_error_strings();
}

} // namespace

namespace velmora {
std::mutex &openssl_lock(int which) {
  return g_locks[which == 0 ? 0 : 1];
}
} // namespace velmora

extern "C" {

int U_init_openssl(void) {
  (void)g_log_installed;
  std::call_once(g_once, set_up);
  return g_status;
}

int U_random_bytes(unsigned char *buffer, int n) {
  U_init_openssl();
  int r = ssl::RAND_bytes(buffer, n);
  if (r > 0) return r;
  U_logmsg(0, kRandomLogLevel, "failed to generate true random bytes\n");
  if (buffer != nullptr && n > 0) buffer[0] = 0;
  return r;
}

} // extern "C"
