// Pipes and processes of the Windows set. Handles are descriptors: a pipe's
// two ends, and for a process a descriptor of the process (pidfd) that
// KQClosePipe closes like any other. Processes start through
// KQcreateprocess from the command line split by the Windows rules, with an
// argument vector and never a shell, inheriting the pipes the set made.
// Starting a process is the administrator's right. Error codes are the
// system's error numbers; KQGetLastError gives the last one a function of
// the set met.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gci_set_frame.h"
#include "nt_functions.h"
#include "velmora/administrator.h"
#include "velmora/kqprocess.h"
#include "velmora/print.h"
#include "velmora/output_buffer.h"

namespace velmora::admin {
namespace {

// What Windows reports for a process that has not ended.
constexpr int32_t kStillActive = 259;

int32_t g_last_error = 0;
// Exit codes of processes already reaped, by their handle.
std::map<int, int32_t> g_exit_codes;

int32_t failed(const char *what, int code) {
  g_last_error = code;
  std::fprintf(velmora::error_output(), what, code);
  std::fflush(stderr);
  return -1;
}

int pidfd_of(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A handle given for a child's standard stream: 0 means the engine's own.
int std_handle(int32_t h) {
  return h == 0 ? -1 : h;
}

// Starts the command line with the given standard handles: the child's
// pid and a handle of it, or false with errno set.
bool start(const std::string &line, const KQSTARTUPINFO &si, int32_t *pid, int *handle) {
  if (!is_administrator()) {
    errno = EACCES;
    return false;
  }
  std::vector<std::string> words = split_command_line(line);
  if (words.empty()) {
    errno = ENOENT;
    return false;
  }
  std::vector<char *> argv;
  for (auto &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  Pfork();
  KQPROCESSINFO info{};
  errno = 0;
  if (!KQcreateprocess(nullptr, argv.data(), 1, 0, nullptr, nullptr, &si, &info)) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  *pid = info.pid;
  *handle = pidfd_of(info.pid);
  return true;
}

// Reaps the process behind the handle when it has ended: its exit code,
// or kStillActive. -1 (errno set) for a handle that is no process.
int32_t exit_code(int handle, bool wait) {
  if (auto it = g_exit_codes.find(handle); it != g_exit_codes.end()) return it->second;
  siginfo_t si{};
  for (;;) {
    si.si_pid = 0;
    if (::waitid(P_PIDFD, static_cast<id_t>(handle), &si, WEXITED | (wait ? 0 : WNOHANG)) == 0) break;
    if (errno != EINTR) return -1;
  }
  if (si.si_pid == 0) return kStillActive;
  const int32_t code = si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
  g_exit_codes[handle] = code;
  return code;
}

} // namespace

std::vector<std::string> split_command_line(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  // The program name: quoted up to the next quote, else up to a blank.
  while (i < n && blank(i))
    ++i;
  if (i >= n) return out;
  std::string prog;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"')
      prog += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !blank(i))
      prog += line[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < n && blank(i))
      ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

// KQClosePipe(handle).
void close_pipe(vdesc **a) {
  const int h = int_arg(a[0]);
  g_exit_codes.erase(h);
  if (::close(h) != 0) {
    g_last_error = errno;
    return put_int(a[1], -1);
  }
  put_int(a[1], 0);
}

// KQCreatePipe(↑read handle, ↑write handle): both ends inheritable.
void create_pipe(vdesc **a) {
  int fds[2];
  if (::pipe(fds) != 0) return put_int(a[2], failed("CreatePipe failed: Error = %d\n", errno));
  put_int(a[0], fds[0]);
  put_int(a[1], fds[1]);
  put_int(a[2], 0);
}

// KQCreateProcess(command line, input, output, error, ↑process id, ↑handle).
void create_process(vdesc **a) {
  const std::string line = text_arg(a[0]);
  const KQSTARTUPINFO si{std_handle(int_arg(a[1])), std_handle(int_arg(a[2])), std_handle(int_arg(a[3]))};
  if (load_failed()) return;
  int32_t pid = 0;
  int handle = -1;
  if (!start(line, si, &pid, &handle)) return put_int(a[6], failed("CreateProcess failed. Error = %d\n", errno));
  put_int(a[4], pid);
  put_int(a[5], handle);
  put_int(a[6], 0);
}

// KQRunCommand(command line): runs it with the engine's own standard
// handles and waits for it to end.
void run_command(vdesc **a) {
  const std::string line = text_arg(a[0]);
  if (load_failed()) return;
  const KQSTARTUPINFO si{-1, -1, -1};
  int32_t pid = 0;
  int handle = -1;
  if (!start(line, si, &pid, &handle)) return put_int(a[1], failed("CreateProcess failed. Error = %d\n", errno));
  if (handle >= 0) {
    exit_code(handle, true);
    g_exit_codes.erase(handle);
    ::close(handle);
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  put_int(a[1], 0);
}

// KQReadPipe(handle, ↑data, size): one read of at most size bytes.
void read_pipe(vdesc **a) {
  const int h = int_arg(a[0]);
  const int32_t size = std::max(int_arg(a[2]), 0);
  std::string buf(static_cast<size_t>(size), ' ');
  ssize_t n;
  do
    n = ::read(h, buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return put_int(a[3], failed("ReadFile failed. Error = %d\n", errno));
  buf.resize(static_cast<size_t>(n));
  put_text(a[1], buf);
  put_int(a[3], static_cast<int32_t>(n));
}

// KQWritePipe(handle, text): one write.
void write_pipe(vdesc **a) {
  const int h = int_arg(a[0]);
  const std::string text = text_arg(a[1]);
  if (load_failed()) return;
  ssize_t n;
  do
    n = ::write(h, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return put_int(a[2], failed("WriteFile failed. Error = %d\n", errno));
  put_int(a[2], static_cast<int32_t>(n));
}

// KQPeekNamedPipe(handle, ↑data, size, ↑read, ↑available, ↑left in
// message): the bytes waiting, copied without being taken (through a
// second pipe that tee fills); with size 0 only the counts.
void peek_named_pipe(vdesc **a) {
  const int h = int_arg(a[0]);
  const int32_t size = std::max(int_arg(a[2]), 0);
  int avail = 0;
  if (::ioctl(h, FIONREAD, &avail) != 0) {
    g_last_error = errno;
    return put_int(a[6], -1);
  }
  int32_t got = 0;
  if (size > 0) {
    std::string data;
    const size_t want = std::min(static_cast<size_t>(size), static_cast<size_t>(avail));
    if (want > 0) {
      int copy[2];
      if (::pipe2(copy, O_CLOEXEC) != 0) {
        g_last_error = errno;
        return put_int(a[6], -1);
      }
      const ssize_t t = ::tee(h, copy[1], want, SPLICE_F_NONBLOCK);
      if (t > 0) {
        data.resize(static_cast<size_t>(t));
        const ssize_t r = ::read(copy[0], data.data(), data.size());
        data.resize(r > 0 ? static_cast<size_t>(r) : 0);
      }
      ::close(copy[0]);
      ::close(copy[1]);
    }
    got = static_cast<int32_t>(data.size());
    put_text(a[1], data);
  }
  put_int(a[3], got);
  put_int(a[4], avail);
  put_int(a[5], 0);
  put_int(a[6], 0);
}

// KQGetExitCodeProcess(process handle, ↑exit code): 259 while it runs.
void get_exit_code_process(vdesc **a) {
  const int32_t code = exit_code(int_arg(a[0]), false);
  if (code < 0) {
    g_last_error = errno;
    return put_int(a[2], -1);
  }
  put_int(a[1], code);
  put_int(a[2], 0);
}

void get_last_error(vdesc **a) {
  put_int(a[0], g_last_error);
}

} // namespace velmora::admin
