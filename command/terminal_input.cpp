// Terminal input, as far as the page-end pause needs it: reads at most
// maxlen bytes from standard input. On a terminal the read takes single
// keys without echo (the terminal's modes are put back afterwards). The
// DATA stack, time-outs, type-ahead and the line editor come with the
// command processor's input routine.
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "velmora/print_context.h"

namespace velmora {

STR input(int flags, int maxlen, int third) {
  (void)flags;
  (void)third;
  STR r{0, nullptr};
  if (maxlen <= 0) return r;
  auto *buf = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(maxlen)));
  if (buf == nullptr) return r;
  termios saved{};
  bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
  if (tty) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
  }
  ssize_t n;
  do {
    n = read(0, buf, static_cast<size_t>(tty ? 1 : maxlen));
  } while (n < 0 && errno == EINTR);
  if (tty) tcsetattr(0, TCSANOW, &saved);
  if (n <= 0) {
    KQfree(buf);
    return r;
  }
  r.length = static_cast<int32_t>(n);
  r.data = buf;
  return r;
}

} // namespace velmora
