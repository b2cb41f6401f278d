// The output relay: a thread beside an operating-system command whose
// output comes back through a pipe. It copies what the pipe delivers to
// the engine process's standard output, to the diversion file while
// output diversion is on, and (flags bit 1) to the session mirror's output
// pipe; with flags bit 2 it only drains the pipe. It ends when the writer
// closes the pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "nt_functions.h"
#include "velmora/divert_out.h"
#include "velmora/mirror.h"
#include "velmora/output_buffer.h"

namespace velmora::admin {
namespace {

constexpr int kMirrorFlag = 1;
constexpr int kDiscardFlag = 2;
constexpr size_t kBlock = 1024;

// The files the relay opened (never standard output), closed at its end.
struct Outputs {
  std::vector<int> fds{STDOUT_FILENO};
  ~Outputs() {
    for (size_t i = 1; i < fds.size(); ++i)
      ::close(fds[i]);
  }
  bool open(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::fprintf(velmora::error_output(), "Unable to open output file: %s (%d)\n", path.c_str(), errno);
      return false;
    }
    fds.push_back(fd);
    return true;
  }
};

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

} // namespace

int nt_output_relay(int flags, int input) {
  Outputs out;
  const bool discard = (flags & kDiscardFlag) != 0;
  if (!discard) {
    const DivertOut diversion = divert_out_state();
    if (diversion.active && !diversion.path.empty() && !out.open(diversion.path)) return -1;
    if ((flags & kMirrorFlag) && !tandem_pipe_name().empty() && !out.open(tandem_pipe_name())) return -1;
  }
  char buf[kBlock];
  for (;;) {
    const ssize_t n = ::read(input, buf, sizeof buf);
    if (n == 0) return 0; // the writer closed the pipe
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(velmora::error_output(), "Unable to read from input file (%d)\n", errno);
      return -1;
    }
    if (discard) continue;
    for (int fd : out.fds)
      if (!write_all(fd, buf, static_cast<size_t>(n))) {
        std::fprintf(velmora::error_output(), "Unable to write output file (%d)\n", errno);
        return -1;
      }
  }
}

} // namespace velmora::admin
