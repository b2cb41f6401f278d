// The settings every crash test shares: how many kill cycles it runs
// (VELMORA_CRASH_CYCLES, else its own default kept short for CI) and the
// seed of its random kill points (VELMORA_CRASH_SEED, else a fresh one),
// printed so a failing run can be repeated.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

namespace velmora::test {

struct CrashCycles {
  int cycles;
  unsigned seed;
  std::mt19937 gen;
};

// what names the test in its first line ("crash test", "clear crash
// test, type 18", ...).
inline CrashCycles crash_cycles(const std::string &what, int default_cycles) {
  const char *env_cycles = std::getenv("VELMORA_CRASH_CYCLES");
  const int cycles = env_cycles != nullptr && std::atoi(env_cycles) > 0 ? std::atoi(env_cycles) : default_cycles;
  const char *env_seed = std::getenv("VELMORA_CRASH_SEED");
  const unsigned seed = env_seed != nullptr ? static_cast<unsigned>(std::strtoul(env_seed, nullptr, 10))
                                            : std::random_device{}();
  std::printf("%s: %d cycles, seed %u\n", what.c_str(), cycles, seed);
  std::fflush(stdout);
  return {cycles, seed, std::mt19937(seed)};
}

// A forked session's word that its set-up is done (engine attached, files
// open), so that a crash test's random time before the kill counts from
// there: on a loaded machine, above all under the sanitizers, the set-up
// alone can outlast every kill point of a run, and no commit is ever
// reached. Made before the session is forked; the session calls ready(),
// the test wait() before it starts the clock.
class SessionReady {
public:
  SessionReady() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~SessionReady() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  SessionReady(const SessionReady &) = delete;
  SessionReady &operator=(const SessionReady &) = delete;

  void ready() const {
    const char byte = 1;
    if (::write(fds_[1], &byte, 1) != 1) std::perror("session ready");
  }
  // False when the session did not get ready within limit_ms, or ended
  // without getting ready: the test's own copy of the write end is closed
  // first, so a session that fails its set-up ends the wait at once.
  bool wait(int limit_ms = 60000) {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
    pollfd p{fds_[0], POLLIN, 0};
    return fds_[0] >= 0 && ::poll(&p, 1, limit_ms) == 1 && (p.revents & POLLIN) != 0;
  }

private:
  int fds_[2] = {-1, -1};
};

} // namespace velmora::test
