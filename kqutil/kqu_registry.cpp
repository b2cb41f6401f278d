// Registry values (ordinals 25, 28-32, 34, 35) over the registry store.
// A key handle names a key path and the access it was opened with; values
// are read from the store at each call, so other processes' writes show.
#include "kqu_internal.h"

#include "velmora/kqutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Opening a key puts a record of its path and access into a process-wide map and hands out the
// record's address as the handle. Each get or set looks that address up first, so a null or closed
// handle gives -1 without being dereferenced. Closing erases the entry, which frees the record.
struct kqu_regkey_s {
  std::string path;
  int access; // 1 read, 2 write
};

namespace {

std::mutex g_keys_lock;
std::map<kqu_regkey, std::unique_ptr<kqu_regkey_s>> g_keys;

int open_key(const std::string &path, int access, kqu_regkey *key) {
  if (!key) return -1;
  *key = nullptr;
  // Access 2 opens a path that does not exist yet; with other access a missing path gives 2 and a
  // null handle.
  if (access != 2 && !velmora::os::registry_key_exists(path)) return 2; // not found
  auto k = std::make_unique<kqu_regkey_s>(kqu_regkey_s{path, access});
  std::lock_guard<std::mutex> g(g_keys_lock);
  *key = k.get();
  // std::move only casts here: k gives up its pointer inside the assignment, after k.get() has
  // supplied the map key.
  g_keys[k.get()] = std::move(k);
  return 0;
}

bool valid(kqu_regkey key) {
  std::lock_guard<std::mutex> g(g_keys_lock);
  return key && g_keys.count(key) != 0;
}

} // namespace

using namespace velmora;

extern "C" {

KQ_EXPORT int kqu_reg_open_product(int, int access, int, kqu_regkey *key) {
  return open_key(KQU_PRODUCT_KEY, access, key);
}

KQ_EXPORT int kqu_reg_open(const char *path, int access, int, kqu_regkey *key) {
  if (!path) return -1;
  return open_key(path, access, key);
}

KQ_EXPORT int kqu_reg_close(kqu_regkey key) {
  std::lock_guard<std::mutex> g(g_keys_lock);
  // erase counts what it removed, so closing a handle twice, or closing null, gives -1.
  return g_keys.erase(key) ? 0 : -1;
}

KQ_EXPORT void kqu_free_string(char *text) { std::free(text); }

// The value is a new copy that the caller frees with kqu_free_string; a missing name gives 2 and
// leaves *value alone.
KQ_EXPORT int kqu_reg_get_string(kqu_regkey key, int, const char *name, char **value) {
  if (!valid(key) || !name || !value) return -1;
  std::string v;
  if (!os::registry_get(key->path, name, &v)) return 2;
  *value = strdup(v.c_str());
  return *value ? 0 : -1;
}

KQ_EXPORT int kqu_reg_get_dword(kqu_regkey key, int, const char *name, uint32_t *value) {
  if (!valid(key) || !name || !value) return -1;
  std::string v;
  if (!os::registry_get(key->path, name, &v)) return 2;
  const char *s = v.c_str();
  int base = 10;
  // "dword:0000001f" is read in base 16 and gives 31, as does a plain "31" in base 10.
  if (std::strncmp(s, "dword:", 6) == 0) {
    s += 6;
    base = 16;
  }
  char *end = nullptr;
  unsigned long n = std::strtoul(s, &end, base);
  // No digits at all, or text after them as in "12x", gives 3, and *value keeps what it held.
  if (end == s || *end != '\0' || n > 0xFFFFFFFFul) return 3;
  *value = static_cast<uint32_t>(n);
  return 0;
}

KQ_EXPORT int kqu_reg_set_string(kqu_regkey key, int, const char *name, const char *value) {
  if (!valid(key) || key->access != 2 || !name || !value) return -1;
  return os::registry_set(key->path, name, value) ? 0 : -1;
}

KQ_EXPORT int kqu_reg_set_dword(kqu_regkey key, int, const char *name, uint32_t value) {
  if (!valid(key) || key->access != 2 || !name) return -1;
  char buf[32];
  // Eight hex digits behind the prefix that kqu_reg_get_dword looks for: 31 is stored as
  // "dword:0000001f".
  std::snprintf(buf, sizeof buf, "dword:%08x", value);
  return os::registry_set(key->path, name, buf) ? 0 : -1;
}

} // extern "C"
