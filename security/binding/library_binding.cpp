// Opening the SSL and crypto libraries and finding their routines for the
// binding entries (include/velmora/ssl_binding.h).
//
// Each library handle goes from null to its final value once; a failed
// open or look-up leaves the null in place, so the next call tries again
// and logs again. Nothing is ever closed. The error text of a message is
// the dynamic loader's own.
#include "velmora/ssl_binding.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "velmora/export.h"

namespace velmora::ssl {
namespace {

constexpr int kBindLogLevel = 2;

std::atomic<void *> g_crypto{nullptr};
std::atomic<void *> g_ssl{nullptr};
std::atomic<LogHook> g_log{nullptr};
char g_empty[1] = {0};

const char *library_file(Library library) {
  const char *env = std::getenv(library == Library::crypto ? "VELMORA_CRYPTO_LIBRARY" : "VELMORA_SSL_LIBRARY");
  if (env != nullptr && *env != 0) return env;
  return library == Library::crypto ? kCryptoLibrary : kSslLibrary;
}

void log_line(const char *format, const char *a, const char *b, const char *c) {
  LogHook hook = g_log.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  char line[1024];
  std::snprintf(line, sizeof line, format, a, b, c);
  hook(kBindLogLevel, line);
}

const char *loader_error() {
  const char *e = dlerror();
  return e != nullptr ? e : "0";
}

// The handle of the library, opened when it is not yet; null (logged with
// the routine being bound) when it cannot be.
void *library(Library which, const char *function) {
  std::atomic<void *> &slot = which == Library::crypto ? g_crypto : g_ssl;
  void *h = slot.load(std::memory_order_acquire);
  if (h != nullptr) return h;
  const char *file = library_file(which);
  h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    log_line("Unable to load %s for %s. Error = %s\n", file, function, loader_error());
    return nullptr;
  }
  slot.store(h, std::memory_order_release);
  return h;
}

void *find(Library which, void *handle, const char *function) {
  dlerror();
  void *p = dlsym(handle, function);
  if (p == nullptr) log_line("Unable to find function %s() in %s. Error = %s\n", function, library_file(which), loader_error());
  return p;
}

} // namespace

void set_log_hook(LogHook hook) {
  g_log.store(hook, std::memory_order_release);
}

void *bind_crypto_function(const char *name) {
  void *h = library(Library::crypto, name);
  return h != nullptr ? find(Library::crypto, h, name) : nullptr;
}

void *bind_ssl_function(const char *name) {
  if (library(Library::crypto, name) == nullptr) return nullptr;
  void *h = library(Library::ssl, name);
  return h != nullptr ? find(Library::ssl, h, name) : nullptr;
}

bool library_loaded(Library which) {
  return (which == Library::crypto ? g_crypto : g_ssl).load(std::memory_order_acquire) != nullptr;
}

char *empty_text() {
  g_empty[0] = 0;
  return g_empty;
}

} // namespace velmora::ssl

// The libraries' trace entry, exported by name: the socket code hands it
// the engine's log routine and the routine that reports the log's state.
extern "C" KQ_EXPORT void SSL_set_Q7_trace(void (*logmsg)(int, int, const char *, ...),
                                           int (*loginfo)(char *, int *, int *)) {
  velmora::ssl::SSL_set_Q7_trace(logmsg, loginfo);
}
