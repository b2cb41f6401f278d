// The helper-pipe transport: each messaging helper is started on demand
// with two pipes as its standard input and output (the session's own stay
// as they are), and driven one request and one exact reply at a time. The
// protocol log's settings travel to the helper with the next call after
// they change.
#include "helper_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "velmora/kqprocess.h"
#include "velmora/service.h"

namespace velmora::messaging {

namespace {

constexpr int kLogLevel = 1;
constexpr int kReapPolls = 50; // 20 ms each before a lingering helper is killed
constexpr size_t kReadAhead = 65536; // bytes one read of a reply may take

HelperPipe g_zqi{"q7zqi", "ZQI"};
HelperPipe g_ymx{"q7ymxproxy", "Ymx"};

void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The read limit of the environment setting, in milliseconds (-1: none).
int read_timeout_ms() {
  const char *text = std::getenv(HELPER_READ_TIMEOUT_ENV);
  if (text == nullptr || *text == '\0') return -1;
  char *end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds <= 0 || seconds > 86400) return -1;
  return static_cast<int>(seconds * 1000);
}

// Whether SIGPIPE is ignored in this process. The engine's own signal
// layer never changes the kernel's disposition of SIGPIPE (a host that
// ignores it does so before it starts any session, and the sockets' guard
// around a secure read or write gives the old disposition back before it
// returns), so it is read when a helper starts rather than at every write.
bool broken_pipe_ignored() {
  struct sigaction now {};
  return sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Takes back the SIGPIPE a failed write left pending, which only a caller
// that blocks the signal can have.
void take_back_sigpipe(const sigset_t &pipe_set) {
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

ssize_t write_retrying_eintr(int fd, const void *buffer, size_t length) {
  ssize_t n;
  do {
    n = ::write(fd, buffer, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes so that a helper that has ended makes the write fail (EPIPE)
// instead of ending the session: with SIGPIPE held back for the write,
// unless the process ignores it already.
ssize_t write_no_sigpipe(int fd, const void *buffer, size_t length, bool ignored) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (ignored) {
    const ssize_t n = write_retrying_eintr(fd, buffer, length);
    if (n < 0 && errno == EPIPE) {
      // An ignored signal that the caller blocks is still left pending;
      // it would be dropped on delivery, so one there from before is no
      // loss either.
      take_back_sigpipe(pipe_set);
      errno = EPIPE;
    }
    return n;
  }
  sigset_t old_set;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  // A SIGPIPE pending from before can only be one the caller holds blocked
  // (an unblocked one has been delivered); only then is it looked for.
  bool was_pending = false;
  if (sigismember(&old_set, SIGPIPE) == 1) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  const ssize_t n = write_retrying_eintr(fd, buffer, length);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) take_back_sigpipe(pipe_set);
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

} // namespace

HelperPipe &zqi_pipe() {
  return g_zqi;
}
HelperPipe &ymx_pipe() {
  return g_ymx;
}

int HelperPipe::start(U_log_hook hook) {
  U_setLogHook(hook);
  int on = 0, level = 0;
  U_getLogState(&on, &level);
  char name[PROTOLOG_NAME_MAX + 1] = "";
  U_getLogName(name);
  log_on = on != 0;
  log_level = level;
  log_name = name[0] ? name : PROTOLOG_DEFAULT_NAME;
  log_pending = log_on; // a new helper needs only the current settings
  sigpipe_ignored = broken_pipe_ignored();

  // Pipe A carries the helper's standard output, pipe B its standard input;
  // both made close-on-exec, so only the helper's standard descriptors
  // reach it.
  int a[2] = {-1, -1};
  int b[2] = {-1, -1};
  if (pipe2(a, O_CLOEXEC) != 0) {
    U_logmsg(1, kLogLevel, "Unable to create stdout pipes for windows %s process", word);
    return HELPER_NO_PIPES;
  }
  if (pipe2(b, O_CLOEXEC) != 0) {
    ::close(a[0]);
    ::close(a[1]);
    U_logmsg(1, kLogLevel, "Unable to create Windows pipes for %s process", word);
    return HELPER_NO_PIPES;
  }
  read_fd = a[0];
  write_fd = b[1];
  int child_out = a[1];
  int child_in = b[0];

  const char *home = getkqhome(0);
  if (home == reinterpret_cast<char *>(-1) || home == nullptr || *home == '\0') {
    ::close(child_out);
    ::close(child_in);
    U_logmsg(1, kLogLevel, "Could not get Velmora home directory.\n");
    return HELPER_NO_HOME;
  }
  std::string command = std::string(home) + "/bin/" + program;
  char *argv[] = {command.data(), nullptr};
  KQSTARTUPINFO startup{child_in, child_out, -1};
  KQPROCESSINFO info{};
  const int made = KQcreateprocess(nullptr, argv, 0, 0, nullptr, nullptr, &startup, &info);
  // The engine's copies of the helper's ends go, so that the helper's exit
  // shows as end of file on the read pipe.
  ::close(child_out);
  ::close(child_in);
  if (!made) {
    close_fd(read_fd);
    close_fd(write_fd);
    U_logmsg(1, kLogLevel, "Unable to create %s process", program);
    return HELPER_NO_PROCESS;
  }
  pid = info.pid;

  helper_status status{};
  int rc = recv(&status, sizeof status);
  if (rc != 0) {
    U_logmsg(1, kLogLevel, "Error reading initial status message from %s process", word);
    return rc;
  }
  if (status.status == 0) {
    started = true;
    return 0;
  }
  if (read_errmsg(status.text_length) == 0)
    U_logmsg(1, kLogLevel, "Error on startup reported from %s process: %s", word, last_error.c_str());
  else
    U_logmsg(1, kLogLevel, "Unknown error on startup reported from %s process", word);
  return status.status;
}

int HelperPipe::send(const void *buffer, int length) {
  const auto *p = static_cast<const unsigned char *>(buffer);
  int sent = 0;
  bool failed = write_fd < 0 || length < 0;
  while (!failed && sent < length) {
    ssize_t n = write_no_sigpipe(write_fd, p + sent, static_cast<size_t>(length - sent), sigpipe_ignored);
    if (n <= 0)
      failed = true;
    else
      sent += static_cast<int>(n);
  }
  if (!failed) return 0;
  last_error = std::string("Error occurred communicating with ") + word + " process";
  U_logmsg(1, kLogLevel, "Error sending data to %s process (data was %d bytes, sent %d bytes)", word, length,
           sent);
  return HELPER_SEND_FAILED;
}

int HelperPipe::recv(void *buffer, int length) {
  auto *p = static_cast<unsigned char *>(buffer);
  int remaining = length;
  bool failed = read_fd < 0;
  if (!failed && remaining > 0 && ahead_at < ahead_end) {
    const size_t held = std::min(static_cast<size_t>(remaining), ahead_end - ahead_at);
    std::memcpy(p, ahead.get() + ahead_at, held);
    ahead_at += held;
    p += held;
    remaining -= static_cast<int>(held);
  }
  if (remaining == 0) return 0;
  const int limit = read_timeout_ms();
  while (!failed && remaining > 0) {
    // A reply smaller than the read-ahead area is read with whatever
    // follows it in the pipe (a get's message behind its block).
    if (!ahead) ahead = std::make_unique_for_overwrite<unsigned char[]>(kReadAhead);
    const bool direct = static_cast<size_t>(remaining) >= kReadAhead;
    unsigned char *into = direct ? p : ahead.get();
    const size_t wanted = direct ? static_cast<size_t>(remaining) : kReadAhead;
    // A reply that comes within the spin's bound is taken without sleeping;
    // past it, the read blocks.
    ssize_t n = pipe_wait::spin_read(read_fd, into, wanted, spin);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (limit >= 0) {
        pollfd pfd{read_fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, limit);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          // A helper that neither answers nor ends within the limit is
          // ended; the call fails as for a helper that ended by itself.
          U_logmsg(1, kLogLevel, "No answer from %s process within %d seconds; ending it", program,
                   limit / 1000);
          if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
          }
          failed = true;
          break;
        }
      }
      n = ::read(read_fd, into, wanted);
    }
    if (!direct && n > 0) {
      const size_t used = std::min(static_cast<size_t>(n), static_cast<size_t>(remaining));
      std::memcpy(p, ahead.get(), used);
      ahead_at = used;
      ahead_end = static_cast<size_t>(n);
      n = static_cast<ssize_t>(used);
    }
    if (n == remaining) {
      remaining = 0;
    } else if (n == 0) {
      U_logmsg(1, kLogLevel, "Error receiving data from %s: %s process exited.", program, program);
      failed = true;
    } else if (n > 0) {
      U_logmsg(1, kLogLevel, "(Received %d bytes of total %d bytes from %s; continue receiving...)",
               static_cast<int>(n), remaining, program);
      p += n;
      remaining -= static_cast<int>(n);
    } else if (errno == EINTR || errno == EAGAIN) {
      if (errno == EINTR) U_logmsg(1, kLogLevel, "Read interrupted by signal, continuing with read...");
    } else {
      U_logmsg(1, kLogLevel, "Unknown error while receiving data from %s: %s", program, std::strerror(errno));
      failed = true;
    }
  }
  if (!failed) return 0;
  last_error = std::string("Error reading message from ") + word + " process";
  return HELPER_RECV_FAILED;
}

void HelperPipe::close() {
  close_fd(write_fd);
  close_fd(read_fd);
  ahead_at = ahead_end = 0;
  started = false;
  connected = false;
  if (pid <= 0) return;
  // The helper ends at the end of its input; one that lingers is ended so
  // that no process is left behind.
  for (int i = 0; i < kReapPolls; ++i) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      pid = -1;
      return;
    }
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

int HelperPipe::read_errmsg(int length) {
  if (length <= 0) {
    U_logmsg(1, kLogLevel, "Unknown error from %s process (errmsg length: %d)\n", word, length);
    last_error = std::string("Unknown error from ") + word + " process.\n";
    return 0;
  }
  std::vector<char> text(static_cast<size_t>(length) + 1);
  if (recv(text.data(), length + 1) != 0) {
    U_logmsg(1, kLogLevel, "Read error reading exception message from %s process.\n", word);
    last_error = std::string("Could not retrieve error message from ") + word + " process.\n";
    return -1;
  }
  text[static_cast<size_t>(length)] = '\0';
  last_error = text.data();
  return 0;
}

void HelperPipe::setlog(const char *name, int on, int level) {
  std::string given = (name == nullptr || *name == '\0') ? PROTOLOG_DEFAULT_NAME : name;
  if (given.size() > PROTOLOG_NAME_MAX) given.resize(PROTOLOG_NAME_MAX);
  log_name = given;
  log_on = on != 0;
  log_level = level;
  log_pending = true;
}

namespace {

// Sends a filled log header, the name and reads the status.
int hand_over(HelperPipe &h, const void *header, int header_size) {
  int rc = h.send(header, header_size);
  if (rc != 0) {
    U_logmsg(1, kLogLevel, "Error occurred sending input params comm header to %s process", h.word);
    return rc;
  }
  rc = h.send(h.log_name.c_str(), static_cast<int>(h.log_name.size() + 1));
  if (rc != 0) {
    if (&h == &g_ymx)
      U_logmsg(1, kLogLevel, "Error occurred sending input params comm header to %s process", h.word);
    else
      U_logmsg(1, kLogLevel, "Error occurred sending internal log info to %s process", h.word);
    return rc;
  }
  helper_status status{};
  rc = h.recv(&status, sizeof status);
  if (rc != 0) {
    U_logmsg(1, kLogLevel, "Error reading status message from %s process", h.word);
    return rc;
  }
  h.log_pending = false;
  return 0;
}

} // namespace

int zqi_hand_over_log(int selector, int32_t *on, int32_t *level) {
  HelperPipe &h = g_zqi;
  *on = 0;
  *level = 0;
  if (!h.log_pending) return 0;
  zqi_header header{};
  header.data_mode = 1;
  header.logging_on = h.log_on ? 1 : 0;
  header.log_level = h.log_level;
  header.log_header = 1;
  header.selector = selector;
  header.name_length = static_cast<int32_t>(h.log_name.size() + 1);
  int rc = hand_over(h, &header, sizeof header);
  if (rc == 0) {
    *on = header.logging_on;
    *level = header.log_level;
  }
  return rc;
}

int ymx_hand_over_log(int code, int32_t *on, int32_t *level) {
  HelperPipe &h = g_ymx;
  *on = 0;
  *level = 0;
  if (!h.log_pending) return 0;
  ymx_header header{};
  header.one = 1;
  header.logging_on = h.log_on ? 1 : 0;
  header.log_level = h.log_level;
  header.log_header = 1;
  header.call_code = code;
  header.data_length = static_cast<int32_t>(h.log_name.size() + 1);
  for (int32_t *slot : {&header.slot40, &header.application_name, &header.slot48, &header.policy_name,
                        &header.receiver_name, &header.selection_name, &header.slot64, &header.slot68,
                        &header.message_data, &header.received_name, &header.sender_name, &header.send_name,
                        &header.response_name})
    *slot = -1;
  int rc = hand_over(h, &header, sizeof header);
  if (rc == 0) {
    *on = header.logging_on;
    *level = header.log_level;
  }
  return rc;
}

} // namespace velmora::messaging

using velmora::messaging::g_ymx;
using velmora::messaging::g_zqi;

extern "C" {

KQ_EXPORT void zqi_setlog(const char *name, int on, int level) {
  g_zqi.setlog(name, on, level);
}
KQ_EXPORT void ymx_setlog(const char *name, int on, int level) {
  g_ymx.setlog(name, on, level);
}
KQ_EXPORT int zqi_start(void) {
  return g_zqi.start(zqi_setlog);
}
KQ_EXPORT int ymx_start(void) {
  return g_ymx.start(ymx_setlog);
}
KQ_EXPORT int zqi_send(const void *buffer, int length) {
  return g_zqi.send(buffer, length);
}
KQ_EXPORT int ymx_send(const void *buffer, int length) {
  return g_ymx.send(buffer, length);
}
KQ_EXPORT int zqi_recv(void *buffer, int length) {
  return g_zqi.recv(buffer, length);
}
KQ_EXPORT int ymx_recv(void *buffer, int length) {
  return g_ymx.recv(buffer, length);
}
KQ_EXPORT void zqi_close(void) {
  g_zqi.close();
}
KQ_EXPORT void ymx_close(void) {
  g_ymx.close();
}
KQ_EXPORT int zqi_read_errmsg(int length) {
  return g_zqi.read_errmsg(length);
}
KQ_EXPORT int ymx_read_errmsg(int length) {
  return g_ymx.read_errmsg(length);
}
KQ_EXPORT const char *zqi_last_error(void) {
  return g_zqi.last_error.c_str();
}
KQ_EXPORT const char *ymx_last_error(void) {
  return g_ymx.last_error.c_str();
}

} // extern "C"
