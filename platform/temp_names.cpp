// Unique temporary file names: mktnam completes a template ending in at
// least seven "X" with the process id and a pair of letters. The name is
// reserved by creating the file exclusively (empty, mode 0600), so no
// other process can take or plant the same name between the choice and
// the caller's use of it.
#include "velmora/breakkey.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxX = 12;
constexpr int kMinX = 7;
constexpr mode_t kTempMode = 0600;

char *failed() {
  return reinterpret_cast<char *>(-1);
}

} // namespace

extern "C" KQ_EXPORT char *mktnam(char *name_template) {
  if (!name_template) return failed();
  const std::size_t len = std::strlen(name_template);
  int k = 0;
  while (k < kMaxX && static_cast<std::size_t>(k) < len && name_template[len - 1 - k] == 'X')
    ++k;
  if (k < kMinX) return failed();
  char *tail = name_template + len - k;

  // The first k-2 places: the last k-2 digits of the process id in ten.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010d", static_cast<int>(getpid()));
  std::memcpy(tail, digits + 10 - (k - 2), static_cast<std::size_t>(k - 2));

  // The last two: the first free pair of letters, the last turning fastest.
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      tail[k - 2] = a;
      tail[k - 1] = b;
      const int fd = ::open(name_template, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kTempMode);
      if (fd >= 0) {
        ::close(fd);
        return name_template;
      }
      if (errno != EEXIST) return failed();
    }
  }
  return failed();
}
