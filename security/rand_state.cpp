// The random-state file: loaded into the generator before keys are made,
// further seed files on request, written back afterwards. The state is
// written back only once the generator was seeded from the file or from
// more than 512 bytes of seed files. There is no screen entropy and no
// entropy-gathering daemon on this platform.
#include <openssl/bio.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

constexpr int kNameBuffer = 200;
constexpr long kSeededBytes = 512;

std::atomic<bool> g_seeded{false};

} // namespace

extern "C" {

int rand_load_state(const char *file, BIO *errors, int no_warning) {
  char buffer[kNameBuffer] = {};
  const char *name = file != nullptr ? file : ssl::RAND_file_name(buffer, sizeof buffer);
  if (name != nullptr && *name != 0 && ssl::RAND_load_file(name, -1) > 0) {
    g_seeded = true;
    return 1;
  }
  if (ssl::RAND_status() != 1 && no_warning == 0 && errors != nullptr) {
    ssl::BIO_printf(errors, "unable to load 'random state'\n");
    ssl::BIO_printf(errors, "This means that the random number generator has not been seeded\n");
    ssl::BIO_printf(errors, "with much random data.\n");
    if (file == nullptr) {
      ssl::BIO_printf(errors, "Consider setting the RANDFILE environment variable to point at a file that\n");
      ssl::BIO_printf(errors, "'random' data can be kept in (the file will be overwritten).\n");
    }
  }
  return 0;
}

long rand_load_files(char *list) {
  long total = 0;
  char *rest = list;
  while (rest != nullptr) {
    char *name = rest;
    rest = std::strchr(rest, ';');
    if (rest != nullptr) *rest++ = 0;
    if (*name == 0) continue;
    const int n = ssl::RAND_load_file(name, -1);
    if (n > 0) total += n;
  }
  if (total > kSeededBytes) g_seeded = true;
  return total;
}

int rand_write_state(const char *file, BIO *errors) {
  if (!g_seeded) return 0;
  char buffer[kNameBuffer] = {};
  const char *name = file != nullptr ? file : ssl::RAND_file_name(buffer, sizeof buffer);
  if (name == nullptr || *name == 0 || ssl::RAND_write_file(name) <= 0) {
    if (errors != nullptr) ssl::BIO_printf(errors, "unable to write 'random state'\n");
    return 0;
  }
  return 1;
}

} // extern "C"
