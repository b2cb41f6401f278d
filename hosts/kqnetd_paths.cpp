// The folders kqnetd serves and the local path of a path a client sent.
//
// A path is taken component by component: "." and empty components are
// skipped, ".." is refused. Its existing part is resolved with every
// symbolic link followed (a link that leads nowhere is refused, since a
// create would follow it), the part that does not exist yet is appended as
// sent, and the result must lie inside a folder served (itself resolved
// once). The connection's process runs as the identified user, so what a
// path may reach inside those folders is the user's file permissions'
// business.
#include "kqnetd_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "velmora/service.h"

namespace kqnetd {
namespace {

struct Served {
  bool below_root = false; // paths are taken below root
  std::string root;
  bool loaded = false;
  std::vector<std::string> folders; // resolved
};

Served g_served;

std::string resolved(const std::string &path) {
  char out[PATH_MAX];
  return ::realpath(path.c_str(), out) != nullptr ? std::string(out) : std::string();
}

bool inside(const std::string &path, const std::string &folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

void load_folders() {
  if (g_served.loaded) return;
  g_served.loaded = true;
  std::vector<std::string> wanted;
  if (g_served.below_root) {
    wanted.push_back(g_served.root);
  } else {
    const char *home = getkqhome(1);
    if (home != nullptr && *home != '\0') wanted.emplace_back(home);
    for (std::string &account : registered_account_folders())
      wanted.push_back(std::move(account));
  }
  for (const std::string &w : wanted)
    if (std::string r = resolved(w); !r.empty()) g_served.folders.push_back(std::move(r));
}

std::string refused() {
  errno = EACCES;
  return {};
}

} // namespace

void serve_paths_below(const std::string &root) {
  g_served = Served{};
  g_served.below_root = true;
  g_served.root = root;
}

void serve_home_and_accounts() {
  g_served = Served{};
}

std::string local_path(const std::string &sent) {
  std::vector<std::string> parts;
  {
    std::string p = sent;
    for (char &c : p)
      if (c == '\\') c = '/';
    size_t start = 0;
    while (start <= p.size()) {
      const size_t slash = p.find('/', start);
      const std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (part == "..") return refused();
      if (!part.empty() && part != ".") parts.push_back(part);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  std::string base = "/";
  if (g_served.below_root) {
    base = g_served.root;
    while (base.size() > 1 && base.back() == '/')
      base.pop_back();
  }
  // The longest part that exists, resolved; the rest appended as sent.
  std::string existing = base;
  size_t at = 0;
  for (; at < parts.size(); ++at) {
    const std::string next = (existing == "/" ? "" : existing) + "/" + parts[at];
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) break;
    existing = next;
  }
  std::string path = resolved(existing);
  if (path.empty()) return refused();
  for (; at < parts.size(); ++at)
    path += (path == "/" ? "" : "/") + parts[at];
  load_folders();
  for (const std::string &folder : g_served.folders)
    if (inside(path, folder)) return path;
  return refused();
}

} // namespace kqnetd
