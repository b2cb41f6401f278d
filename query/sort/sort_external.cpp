// The engine's side of the external sort program: starting it with its
// two pipes, the 512-byte blocks of the item stream, the start-up header,
// runs and batches, the acknowledgements and stopping it.
//
// The program is started from the home's "bin" folder with an argument
// vector (never a shell); its standard input is the item pipe, its standard
// output the acknowledgement pipe. Every wait for it is bounded by its
// life: an end of file, a broken pipe or its exit while the engine waits
// is fatal 39415, never a hang.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "select_internal.h"
#include "sort_internal.h"
#include "velmora/errors.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

extern char **environ;

namespace velmora::query {
namespace {

constexpr int kBlock = 512;
constexpr int kEmpty = 4; // the used offset of an empty block
constexpr int kReadRetries = 10;
constexpr int kPollMillis = 200;

struct Program {
  pid_t pid = 0;
  bool exited = false;
  int ack_fd = -1;
  int item_fd = -1;
  unsigned char block[kBlock] = {};
  int used = kEmpty;
  bool marker = false;
};

Program &prog() {
  static Program p;
  return p;
}

// Notes the program's exit when it has ended; true while it runs.
bool still_running(Program &p) {
  if (p.pid == 0 || p.exited) return false;
  int status = 0;
  pid_t r = ::waitpid(p.pid, &status, WNOHANG);
  if (r == p.pid || (r < 0 && errno == ECHILD)) p.exited = true;
  return !p.exited;
}

// Reads one acknowledgement byte; -1 when the pipe ends, fails or the
// program has gone.
int read_ack(Program &p) {
  int interrupted = 0;
  for (;;) {
    pollfd pfd{p.ack_fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, kPollMillis);
    if (r < 0) {
      if (errno == EINTR && ++interrupted <= kReadRetries) continue;
      return -1;
    }
    if (r == 0) {
      // Nothing yet: the program must still be there to answer.
      if (!still_running(p)) return -1;
      continue;
    }
    unsigned char c;
    ssize_t n = ::read(p.ack_fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR && ++interrupted <= kReadRetries) continue;
    return -1;
  }
}

// Writes a whole block to the item pipe; false when the pipe is broken.
// SIGPIPE is held meanwhile so that a program that has gone does not end
// the session; a SIGPIPE that the write raised is taken back.
bool write_block(Program &p) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  int off = 0;
  while (off < kBlock) {
    ssize_t n = ::write(p.item_fd, p.block + off, static_cast<std::size_t>(kBlock - off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<int>(n);
  }
  if (!ok && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

std::string home_text() {
  if (DBshmseg != nullptr) {
    const char *h = velmora::ms_home(DBshmseg);
    return std::string(h, strnlen(h, MS_HOME_END - MS_HOME));
  }
  const char *h = getkqhome(1);
  std::string s = h ? h : "";
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

void put_text(const std::string &s) {
  SortPutItem(reinterpret_cast<const unsigned char *>(s.data()), static_cast<std::int32_t>(s.size()));
}

} // namespace

void SortStart(const SortHeader &h) {
  Program &p = prog();
  std::string path = home_text() + "bin/tsort";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fatal(KQMSG_NO_SUCH_PATH, path.c_str());

  char notify[64];
  std::snprintf(notify, sizeof notify, "\\\\.\\pipe\\select%05dnotify", static_cast<int>(::getpid()));

  int ack[2], items[2];
  if (::pipe2(ack, O_CLOEXEC) != 0) fatal(KQMSG_PIPE_FAILED);
  if (::pipe2(items, O_CLOEXEC) != 0) {
    ::close(ack[0]);
    ::close(ack[1]);
    fatal(KQMSG_PIPE_FAILED);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, items[0], 0);
  posix_spawn_file_actions_adddup2(&fa, ack[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char *argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  std::fflush(stdout); // the session's output so far comes before the program's
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(items[0]);
  ::close(ack[1]);
  if (rc != 0) {
    ::close(items[1]);
    ::close(ack[0]);
    fatal(KQMSG_PROGRAM_START, path.c_str());
  }
  p.pid = pid;
  p.exited = false;
  p.ack_fd = ack[0];
  p.item_fd = items[1];
  p.used = kEmpty;
  std::memset(p.block, 0, sizeof p.block);
  p.marker = false;

  put_text(notify);
  put_text(std::to_string(h.runsz));
  put_text(std::to_string(h.brnch));
  put_text(std::to_string(h.maxkey));
  put_text(std::to_string(h.nkeys));
  put_text(std::to_string(h.tolerance));
  for (int k = 0; k < h.nkeys; ++k) {
    put_text(std::to_string(h.qdir[k]));
    put_text(std::to_string(h.qjust[k]));
    put_text(std::to_string(h.qcomptype[k]));
  }
  SortFlushBlock();
  if (read_ack(p) < 0) fatal(KQMSG_NO_ANSWER);
}

void SortPutItem(const unsigned char *data, std::int32_t length) {
  Program &p = prog();
  if (p.used + 8 > kBlock) SortFlushBlock();
  store_le32(p.block + p.used, static_cast<std::uint32_t>(length));
  p.used += 4;
  std::int32_t rest = length;
  while (p.used + rest + 4 > kBlock) {
    const int piece = kBlock - 4 - p.used;
    std::memcpy(p.block + p.used, data, static_cast<std::size_t>(piece));
    data += piece;
    rest -= piece;
    p.used = kBlock - 4;
    SortFlushBlock();
  }
  if (rest > 0) std::memcpy(p.block + p.used, data, static_cast<std::size_t>(rest));
  p.used += rest;
}

void SortFlushBlock() {
  Program &p = prog();
  store_le32(p.block, static_cast<std::uint32_t>(p.used));
  store_le32(p.block + p.used, static_cast<std::uint32_t>(p.used));
  const bool ok = write_block(p);
  std::memset(p.block, 0, sizeof p.block);
  p.used = kEmpty;
  if (!ok) fatal(KQMSG_SORT_WRITE_FAILED);
}

void SortSendRun(const std::string &destination, SortLevel &lv, std::vector<Item> &run) {
  Program &p = prog();
  const bool full = static_cast<int>(run.size()) >= lv.runsz;
  for (auto &it : run) {
    SortPutItem(it.data, it.len);
    release_item(lv, it);
  }
  run.clear();
  if (!full) {
    static const unsigned char marker[2] = {0, 0};
    SortPutItem(marker, 2);
    p.marker = true;
  }
  put_text(destination);
  SortFlushBlock();
}

void SortWaitAck() {
  if (read_ack(prog()) != 'C') fatal(KQMSG_SORT_WRITE_FAILED);
}

void SortStop() {
  Program &p = prog();
  if (p.ack_fd >= 0) ::close(p.ack_fd);
  if (p.item_fd >= 0) ::close(p.item_fd);
  p.ack_fd = p.item_fd = -1;
  if (p.pid != 0 && !p.exited) {
    ::kill(p.pid, SIGKILL);
    // It is checked once a second at most ten times, in short steps.
    for (int step = 0; step < 1000 && still_running(p); ++step)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  p.pid = 0;
  p.exited = false;
  p.marker = false;
  p.used = kEmpty;
}

bool sort_program_running() {
  return prog().pid != 0;
}
bool sort_program_alive() {
  return still_running(prog());
}
bool sort_program_marker_sent() {
  return prog().marker;
}
void sort_program_clear_marker() {
  prog().marker = false;
}
pid_t sort_program_pid() {
  Program &p = prog();
  return p.exited ? 0 : p.pid;
}

} // namespace velmora::query
