// kqnetd in a process group of its own for the remote database-file
// tests: it serves a root folder (none: the home and its accounts), records
// every request and may be given canned replies (-reply CODE=VALUES) and a
// revision. Its PAM stack knows the running user with PamStack::password()
// for clients that identify with a remote user id.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pam_stack.h"
#include "velmora/kqrpc.h"
#include "velmora/kqstr.h"
#include "velmora/netconn.h"

namespace velmora::test {

class KqnetdServer {
public:
  // port 0: a free port, announced on the server's first output line;
  // run_as: the user id the server runs as (the test's own by default).
  KqnetdServer(const std::string &root, const std::string &record, const std::vector<std::string> &extra = {},
               int port = 0, uid_t run_as = static_cast<uid_t>(-1)) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> words = {std::string(VELMORA_BUILD_DIR) + "/hosts/kqnetd", "-port", std::to_string(port),
                                      "-record", record};
    if (!root.empty()) words.insert(words.end(), {"-root", root});
    words.insert(words.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // A server of another user checks no password: the stack, readable
      // by the test's user only, is not preloaded then.
      if (run_as == static_cast<uid_t>(-1)) pam_.use();
      if (run_as != static_cast<uid_t>(-1)) {
        const passwd *pw = ::getpwuid(run_as);
        if (pw == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(run_as) != 0)
          ::_exit(126);
      }
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char *> argv;
      for (std::string &w : words)
        argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    char line[64] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && ::read(out[0], line + n, 1) == 1 && line[n] != '\n')
      ++n;
    ::close(out[0]);
    if (std::sscanf(line, "port %d", &port_) != 1) throw std::runtime_error("kqnetd did not start");
  }
  ~KqnetdServer() {
    if (pid_ > 0) ::kill(-pid_, SIGTERM);
    reap();
  }
  // Kills the server at once, as a crash would.
  void stop() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    reap();
  }
  KqnetdServer(const KqnetdServer &) = delete;
  KqnetdServer &operator=(const KqnetdServer &) = delete;
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

private:
  PamStack pam_;
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// Every connection entry back to free, with its connection closed.
inline void reset_connections() {
  for (int i = 1; i < NETCONN_COUNT; ++i) {
    netconn &e = netconns[i];
    if (e.handle > 0) kqrpc_close(e.handle);
    for (char **p : {&e.host, &e.user, &e.second, &e.password}) {
      KQfree(*p);
      *p = nullptr;
    }
    e = netconn{};
    e.handle = -1;
  }
}

// The recorded requests of a code, each its words after the code.
inline std::vector<std::vector<std::string>> recorded(const std::string &record, int code) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;)
      w.push_back(s);
    if (!w.empty() && w[0] == std::to_string(code)) out.emplace_back(w.begin() + 1, w.end());
  }
  return out;
}

} // namespace velmora::test
