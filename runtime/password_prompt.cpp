// The password prompt of console programs: keys are read without echo, a
// "*" shown for each, up to carriage return or line feed. Echo is switched
// off before the prompt appears, so that keys typed ahead of it are not
// shown either, and switched back on every way out.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "velmora/protolog.h"
#include "velmora/output_buffer.h"

namespace {

char g_password[GETPASS_BUFFER_SIZE];

// Turns echo and line editing off on a terminal for its lifetime.
class NoEcho {
public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (::isatty(fd) && ::tcgetattr(fd, &saved_) == 0) {
      termios t = saved_;
      t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON));
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
    }
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  NoEcho(const NoEcho &) = delete;
  NoEcho &operator=(const NoEcho &) = delete;

private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

} // namespace

extern "C" {

KQ_EXPORT char *my_getpass_util(const char *prompt) {
  NoEcho quiet(STDIN_FILENO);
  std::fprintf(velmora::error_output(), "%s", prompt != nullptr ? prompt : "");
  std::fflush(stderr);
  size_t n = 0;
  for (;;) {
    unsigned char c;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\r' || c == '\n') break;
    if (n < sizeof g_password - 1) g_password[n++] = static_cast<char>(c);
    std::fputc('*', velmora::error_output());
    std::fflush(stderr);
  }
  g_password[n] = '\0';
  std::fputs("\n", velmora::error_output());
  std::fflush(stderr);
  return g_password;
}

} // extern "C"
