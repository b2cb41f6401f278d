// The remote-file server kqnetd started for a whole session: serving paths
// under a root folder, its port read from the line it prints first, and
// its process group ended with it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace velmora::test {

class KqnetdSession {
public:
  explicit KqnetdSession(const std::string &root) {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string program = std::string(VELMORA_BUILD_DIR) + "/hosts/kqnetd";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program.c_str(), program.c_str(), "-root", root.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    char line[64] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && ::read(out[0], line + n, 1) == 1 && line[n] != '\n')
      ++n;
    ::close(out[0]);
    if (std::sscanf(line, "port %d", &port_) != 1) port_ = 0;
  }
  ~KqnetdSession() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  KqnetdSession(const KqnetdSession &) = delete;
  KqnetdSession &operator=(const KqnetdSession &) = delete;
  int port() const { return port_; }

private:
  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace velmora::test
