// Path and argument helpers for host programs and utilities: comparing two
// paths as the engine's paths compare (case ignored, "/" and "\" alike,
// only "alike" or "not alike"), splitting a path at the directory of a
// type-1 or type-30 file, and turning a program's arguments into the
// engine's internal form. Case is folded on unsigned bytes in the C locale,
// so a byte above 127 is compared as it stands and never fails.
#include <cerrno>
#include <cstring>
#include <string>

#include "velmora/admin_utilities.h"
#include "velmora/file_services.h"
#include "velmora/kqpaths.h"
#include "velmora/nlsmap.h"

namespace velmora::admin {
namespace {

unsigned char path_fold(unsigned char c) {
  if (c == '\\') return '/';
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

bool separator(unsigned char c) {
  return c == '/' || c == '\\';
}

// Whether the path exists; a backslash is taken as the separator.
bool exists(std::string path) {
  for (char &c : path)
    if (c == '\\') c = '/';
  return nt_access(path.c_str(), 0) == 0;
}

} // namespace
} // namespace velmora::admin

using namespace velmora::admin;

extern "C" {

KQ_EXPORT int STRpathncmp(int32_t length1, const unsigned char *path1, int32_t length2, const unsigned char *path2,
                          int32_t n) {
  if (n <= 0) return 0;
  if (length1 < n || length2 < n) return -1;
  for (int32_t i = 0; i < n; ++i) {
    if (path1[i] == path2[i]) continue;
    if (path_fold(path1[i]) != path_fold(path2[i])) return -1;
  }
  return 0;
}

KQ_EXPORT int STRpathcmp(int32_t length1, const unsigned char *path1, int32_t length2,
                         const unsigned char *path2) {
  if (length1 != length2) return -1;
  return STRpathncmp(length1, path1, length2, path2, length1);
}

KQ_EXPORT int strpathncmp(const char *path1, const char *path2, int32_t n) {
  const char *a = path1 != nullptr ? path1 : "";
  const char *b = path2 != nullptr ? path2 : "";
  return STRpathncmp(static_cast<int32_t>(std::strlen(a)), reinterpret_cast<const unsigned char *>(a),
                     static_cast<int32_t>(std::strlen(b)), reinterpret_cast<const unsigned char *>(b), n);
}

KQ_EXPORT int strpathcmp(const char *path1, const char *path2) {
  const size_t la = path1 != nullptr ? std::strlen(path1) : 0;
  const size_t lb = path2 != nullptr ? std::strlen(path2) : 0;
  if (la != lb) return -1;
  return strpathncmp(path1, path2, static_cast<int32_t>(la));
}

KQ_EXPORT int osPathCompare(const unsigned char *path1, int32_t length1, const unsigned char *path2,
                            int32_t length2) {
  if (length1 != length2) return 1;
  for (int32_t i = 0; i < length1; ++i) {
    const unsigned char a = path1[i], b = path2[i];
    if (separator(a) && separator(b)) continue;
    if (upper(a) != upper(b)) return 1;
  }
  return 0;
}

KQ_EXPORT int getdirnam(const char *path, char *directory, char *rest) {
  const std::string p = path != nullptr ? path : "";
  auto give = [&](const std::string &dir, const std::string &tail, int result) {
    if (directory != nullptr) std::memcpy(directory, dir.c_str(), dir.size() + 1);
    if (rest != nullptr) std::memcpy(rest, tail.c_str(), tail.size() + 1);
    return result;
  };
  // Each prefix up to and including a component, the last one too.
  for (size_t end = 0; end <= p.size(); ++end) {
    if (end < p.size() && !separator(static_cast<unsigned char>(p[end]))) continue;
    const std::string prefix = p.substr(0, end);
    if (prefix.size() < 2) continue;
    if (!exists(prefix) && errno == ENOENT) return give({}, {}, GETDIR_MISSING);
    const std::string tail = end < p.size() ? p.substr(end + 1) : std::string();
    if (exists(prefix + "/.Type1")) return give(prefix, tail, GETDIR_TYPE1);
    if (exists(prefix + "/.Type30")) return give(prefix, tail, GETDIR_TYPE30);
  }
  size_t last = std::string::npos;
  for (size_t i = p.size(); i-- > 0;)
    if (separator(static_cast<unsigned char>(p[i]))) {
      last = i;
      break;
    }
  if (last == std::string::npos) return give({}, p, GETDIR_PLAIN);
  return give(p.substr(0, last), p.substr(last + 1), GETDIR_PLAIN);
}

KQ_EXPORT void NLSargs2utf(int argc, char **argv) {
  if (argv == nullptr) return;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const size_t n = std::strlen(argv[i]);
    char *out = nullptr;
    if (NLSos_ipmap != nullptr) {
      int err = 0;
      STR mapped =
          NLSSTRmap(static_cast<int>(n), reinterpret_cast<const unsigned char *>(argv[i]), NLSos_ipmap, &err, 0);
      out = static_cast<char *>(KQmalloc(static_cast<size_t>(mapped.length) + 1));
      if (mapped.length > 0) std::memcpy(out, mapped.data, static_cast<size_t>(mapped.length));
      out[mapped.length] = '\0';
      KQfree(mapped.data);
    } else {
      out = static_cast<char *>(KQmalloc(n + 1));
      std::memcpy(out, argv[i], n + 1);
    }
    argv[i] = out;
  }
}

} // extern "C"
