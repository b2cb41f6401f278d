// Routines of later parts of the file layer that the open and the record
// read call (docs/placeholders.md):
// - DBread_dir: a directory file's record is the file named by the record
//   ID's escaped name (eftoif), read whole and returned as it stands;
//   status 1 when there is none. No latch, line ends and byte-order marks
//   are left as they are.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "velmora/dbread.h"
#include "velmora/kqpaths.h"

extern "C" {

KQ_EXPORT STR DBread_dir(fdesc *fd, STR id, int *status) {
  STR out{0, nullptr};
  DBcurop = 0;
  char *name = eftoif(id.length, id.data);
  if (name == nullptr || fd->fd_mf.mf_path == nullptr) {
    KQfree(name);
    *status = 7;
    return out;
  }
  const std::string path = std::string(fd->fd_mf.mf_path) + "/" + name;
  KQfree(name);
  const int h = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (h < 0) {
    *status = errno == ENOENT ? 1 : 7;
    return out;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(h, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(h);
      *status = 7;
      return out;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(h);
  out.length = static_cast<int32_t>(data.size());
  out.data = static_cast<unsigned char *>(KQmalloc(data.size()));
  if (!data.empty()) std::memcpy(out.data, data.data(), data.size());
  *status = 0;
  return out;
}

}
