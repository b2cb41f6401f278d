// Placeholder of the file layer's open and record read, enough for files
// kept as a folder of records (one operating-system file per record, named
// by the record id). DBopen checks that the path is such a folder and
// remembers it for the descriptor (taking over the caller's allocated
// path); DBread returns a record as a new counted string with status 0, or
// status 1 when it does not exist. Hashed files, headers, latches, NLS
// mapping and every other descriptor field come with the file layer. Both
// are weak so that the file layer's own definitions take their place.
#include "velmora/kqstr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

struct fdesc;

namespace {
std::map<const fdesc *, std::string> &open_folders() {
  static std::map<const fdesc *, std::string> m;
  return m;
}

bool safe_record_name(const STR &id) {
  if (id.length <= 0 || id.length > 255) return false;
  if (id.length <= 2 && id.data[0] == '.' && (id.length == 1 || id.data[1] == '.')) return false;
  for (int32_t i = 0; i < id.length; ++i)
    if (id.data[i] == '/' || id.data[i] == 0) return false;
  return true;
}
} // namespace

extern "C" {

KQ_EXPORT __attribute__((weak)) int DBopen(fdesc *fd, char *path, int *status, int flags) {
  (void)flags;
  struct stat st {};
  if (!fd || !path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (status) *status = -1;
    return 0;
  }
  open_folders()[fd] = path;
  KQfree(path);
  if (status) *status = 0;
  return 1;
}

KQ_EXPORT __attribute__((weak)) STR DBread(fdesc *fd, STR id, int *status) {
  STR out{0, static_cast<unsigned char *>(KQmalloc(0))};
  auto it = open_folders().find(fd);
  if (it == open_folders().end()) {
    *status = 2;
    return out;
  }
  if (!safe_record_name(id)) {
    *status = 1;
    return out;
  }
  std::string file = it->second + "/" + std::string(reinterpret_cast<const char *>(id.data), id.length);
  int h = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (h < 0) {
    *status = errno == ENOENT ? 1 : 2;
    return out;
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(h, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(h);
  KQfree(out.data);
  out.length = static_cast<int32_t>(data.size());
  out.data = static_cast<unsigned char *>(KQmalloc(data.size()));
  if (!data.empty()) std::memcpy(out.data, data.data(), data.size());
  *status = 0;
  return out;
}
}
