// The process's random file (the seed the generator is loaded from before
// keys are made, written back afterwards), seed files made on request, and
// the two path helpers of the key and certificate routines.
//
// The random file is created exclusively, readable by its owner only, and
// filled from the library's generator; its name is passed to the loaders
// directly rather than through the environment.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "ossl_ptr.h"
#include "security_keys.h"
#include "ssl_errors.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/service.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

using velmora::security::ErrorQueueGuard;

constexpr int kRandFileBytes = 2043;
constexpr int kSeedMinimum = 1024;
constexpr int kSeedBlock = 4096;
constexpr mode_t kOwnerOnly = 0600;
constexpr const char *kDefaultRandName = ".rnd";

std::mutex g_rand_lock;
// Empty means that no file is settled yet; initRandFile() returns it to empty when creation fails.
std::string g_rand_file; // under g_rand_lock

// The sizes are compared first because U_strnicmp gets only a's length: ".rnd" would otherwise
// equal ".rnd2".
bool same_ignoring_case(const std::string &a, const std::string &b) {
  return a.size() == b.size() && U_strnicmp(static_cast<int>(a.size()), a.c_str(), b.c_str()) == 0;
}

// Writes n random bytes to an open descriptor: true when all were written.
bool write_random(int fd, long n) {
  // Larger requests go through this block in pieces: 10000 bytes run as 4096, 4096 and 1808.
  unsigned char block[kSeedBlock];
  while (n > 0) {
    const int k = static_cast<int>(std::min<long>(n, kSeedBlock));
    if (ssl::RAND_bytes(block, k) != 1) return false;
    for (int done = 0; done < k;) {
      const ssize_t w = ::write(fd, block + done, static_cast<size_t>(k - done));
      // An interrupted write is repeated, and a short one continues at done.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<int>(w);
    }
    n -= k;
  }
  // Unlike a plain memset on a buffer that is not read again, this clearing is not optimized away.
  explicit_bzero(block, sizeof block);
  return true;
}

} // namespace

namespace velmora::security {

// Returns a copy, so the caller holds no reference to a string that another thread may change.
std::string rand_process_file() {
  std::lock_guard<std::mutex> hold(g_rand_lock);
  return g_rand_file;
}

// Must be called without g_rand_lock held: both functions used here take it, and the mutex is not
// recursive.
bool ensure_rand_file() {
  if (!rand_process_file().empty()) return true;
  return initRandFile(homePath(kDefaultRandName)) == 0;
}

} // namespace velmora::security

extern "C" {

// Joins text only: "keys/a.pem" in /srv/app becomes "/srv/app/keys/a.pem", and ".." is not
// resolved. A leading backslash also counts as absolute. The caller owns the result.
char *absolutePath(const char *path, int *length) {
  std::string full = path != nullptr ? path : "";
  if (full.empty() || (full[0] != '/' && full[0] != '\\')) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    full = std::string(cwd) + "/" + full;
  }
  if (length != nullptr) *length = static_cast<int>(full.size());
  return U_makestr(nullptr, static_cast<int>(full.size()), full.c_str());
}

const char *homePath(const char *name) {
  // The returned pointer lasts until the next homePath() call on the same thread.
  thread_local std::string path;
  const char *home = getkqhome(1);
  if (home == nullptr || *home == 0) {
    path = name;
  } else {
    path = home;
    if (path.back() != '/') path += '/';
    path += name;
  }
  return path.c_str();
}

int initRandFile(const char *name) {
  if (name == nullptr || *name == 0) return 1;
  {
    std::lock_guard<std::mutex> hold(g_rand_lock);
    // A name already recorded succeeds without touching the disk. The lock's block must end before
    // the failure path below locks the same mutex again.
    if (same_ignoring_case(g_rand_file, name)) return 0;
    g_rand_file = name;
  }
  struct stat st{};
  if (::stat(name, &st) == 0) return 0;
  // O_EXCL makes the open fail if the name has appeared since the stat, so existing content is not
  // overwritten.
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) {
    U_logmsg(0, 2, "Failed to create default random file '%s'\n", name);
    std::lock_guard<std::mutex> hold(g_rand_lock);
    // Forgetting the name lets a later call try again instead of returning early as already set.
    g_rand_file.clear();
    return 1;
  }
  ErrorQueueGuard queue;
  U_init_openssl();
  const bool filled = write_random(fd, kRandFileBytes);
  ::close(fd);
  if (!filled) U_logmsg(0, 2, "Warning: random file %s is not re-seeded\n", name);
  return 0;
}

int defaultRandFile(const char *name, char **path) {
  *path = nullptr;
  // The default name is relative to the current directory here, whereas ensure_rand_file() puts it
  // under the home path.
  if (initRandFile(name == nullptr || *name == 0 ? kDefaultRandName : name) != 0) return 1;
  const std::string file = velmora::security::rand_process_file();
  if (file.empty()) return 1;
  *path = absolutePath(file.c_str(), nullptr);
  return *path == nullptr || **path == 0 ? 1 : 0;
}

// Without input, the output file must already exist; with input, it is made anew. Returns 1 for a
// missing output, 2 when making it fails.
int setRandSeed(int input_length, const char *input, int output_length, const char *output, int length,
                Sctx *context) {
  if (output_length <= 0 || output == nullptr) return 1;
  const std::string out(output, static_cast<size_t>(output_length));
  struct stat st{};
  if (input_length <= 0) {
    if (::stat(out.c_str(), &st) != 0) {
      U_logmsg(0, 2, "'%s' does not exist\n", out.c_str());
      return 1;
    }
  } else {
    ErrorQueueGuard queue;
    // A request for 200 bytes is raised to 1024.
    if (length <= kSeedMinimum) length = kSeedMinimum;
    U_init_openssl();
    velmora::security::ensure_rand_file();
    velmora::security::BioPtr errors(ssl::BIO_new(ssl::BIO_s_mem()));
    if (errors == nullptr) {
      U_logmsg(0, 2, "Error creating err BIO\n");
      return 2;
    }
    const std::string state = velmora::security::rand_process_file();
    rand_load_state(state.empty() ? nullptr : state.c_str(), errors.get(), 1);
    // rand_load_files() overwrites each ";" with a zero byte, so it needs a writable copy.
    std::string files(input, static_cast<size_t>(input_length));
    rand_load_files(files.data());
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
      U_logmsg(0, 2, "Error creating BIO out file\n");
      return 2;
    }
    const bool written = write_random(fd, length);
    ::close(fd);
    if (!written) {
      U_logmsg(0, 2, "Error generating random bytes\n");
      return 2;
    }
  }
  // A context takes the absolute path as its own; otherwise the file becomes the process's random
  // file, and initRandFile() finds it present and just records the name.
  if (context != nullptr) {
    KQfree(context->random_file);
    context->random_file = absolutePath(out.c_str(), nullptr);
    return 0;
  }
  return initRandFile(out.c_str());
}

} // extern "C"
