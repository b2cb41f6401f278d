// The messaging helpers' shared frame (helper_frame.h).
#include "helper_frame.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "velmora/pipe_wait.h"

namespace velmora::helper {

namespace {

constexpr const char *kDefaultLogName = "http.log";
constexpr int32_t kMaxLogNameRead = 65536; // a longer name is a broken request
constexpr size_t kReadAhead = 65536;        // bytes one read of the request channel may take

struct FrameState {
  const HelperKind *kind = nullptr;
  int request_fd = -1; // standard input
  int reply_fd = -1;   // standard output
  FILE *log = nullptr;
  std::string log_name;
  int log_level = 0;
  void *module = nullptr;
  // What one read took from the request channel beyond the bytes asked
  // for: the rest of the request, handed out by the next receives.
  std::unique_ptr<unsigned char[]> ahead;
  size_t ahead_at = 0;
  size_t ahead_end = 0;
  pipe_wait::SpinState spin; // the spins before blocking reads of the request channel
};

FrameState g_frame;

} // namespace

void start_up(const HelperKind &kind) {
  g_frame.kind = &kind;
  g_frame.reply_fd = STDOUT_FILENO;
  g_frame.request_fd = STDIN_FILENO;
  // Reads wait for the parent without limit: the request channel blocks.
  const int flags = fcntl(g_frame.request_fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(g_frame.request_fd, F_SETFL, flags & ~O_NONBLOCK);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_IGN);
  // A write to a parent that has gone fails (107) rather than ending the
  // process by signal.
  signal(SIGPIPE, SIG_IGN);
}

// A request arrives in one write; one read takes as much of it as the
// channel holds, and the handler's receives that follow are served from
// that copy rather than each by a system call of its own.
int recv_from_parent(void *buffer, size_t n) {
  auto *p = static_cast<unsigned char *>(buffer);
  size_t outstanding = n;
  const size_t held = std::min(outstanding, g_frame.ahead_end - g_frame.ahead_at);
  if (held > 0) {
    std::memcpy(p, g_frame.ahead.get() + g_frame.ahead_at, held);
    g_frame.ahead_at += held;
    p += held;
    outstanding -= held;
  }
  if (!g_frame.ahead) g_frame.ahead.reset(new (std::nothrow) unsigned char[kReadAhead]);
  while (outstanding > 0) {
    // A part as large as the read-ahead area goes straight to the caller.
    const bool direct = !g_frame.ahead || outstanding >= kReadAhead;
    unsigned char *into = direct ? p : g_frame.ahead.get();
    const size_t wanted = direct ? outstanding : kReadAhead;
    // The engine's next request usually comes within the spin's bound of
    // the last reply: it is taken without sleeping. Past the bound, and for
    // an idle helper, the read blocks.
    ssize_t got = pipe_wait::spin_read(g_frame.request_fd, into, wanted, g_frame.spin);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) got = ::read(g_frame.request_fd, into, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      helper_log(1, kLogLevel, "Error receiving data from Q7: Q7 process exited.");
      return kReadFailed;
    }
    if (static_cast<size_t>(got) < outstanding)
      helper_log(1, kLogLevel, g_frame.kind->partial, static_cast<int>(got), static_cast<int>(outstanding));
    size_t used = static_cast<size_t>(got);
    if (!direct) {
      used = std::min(used, outstanding);
      std::memcpy(p, into, used);
      g_frame.ahead_at = used;
      g_frame.ahead_end = static_cast<size_t>(got);
    }
    p += used;
    outstanding -= used;
  }
  return 0;
}

int send_to_parent(const void *buffer, size_t n) {
  const auto *p = static_cast<const unsigned char *>(buffer);
  size_t sent = 0;
  while (sent < n) {
    ssize_t put = ::write(g_frame.reply_fd, p + sent, n - sent);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      helper_log(1, kLogLevel, g_frame.kind->send_error, static_cast<int>(n), static_cast<int>(sent));
      return kWriteFailed;
    }
    sent += static_cast<size_t>(put);
  }
  return 0;
}

int send_status(int32_t status, const char *message) {
  const char *text = message != nullptr ? message : "";
  const int32_t block[2] = {status, static_cast<int32_t>(std::strlen(text) + 1)};
  int rc = send_to_parent(block, sizeof block);
  if (rc == 0 && status != 0) rc = send_to_parent(text, std::strlen(text) + 1);
  return rc;
}

int set_log_file(const char *name, int on, int level) {
  std::string wanted = (name == nullptr || *name == '\0') ? kDefaultLogName : name;
  if (wanted.size() > kLogNameSize - 1) wanted.resize(kLogNameSize - 1);
  if (!on) {
    if (g_frame.log) std::fclose(g_frame.log);
    g_frame.log = nullptr;
    g_frame.log_name.clear();
    g_frame.log_level = 0;
    return 0;
  }
  int rc = 0;
  if (g_frame.log && g_frame.log_name != wanted) {
    std::fclose(g_frame.log);
    g_frame.log = nullptr;
    g_frame.log_name.clear();
  }
  if (g_frame.log == nullptr) {
    g_frame.log = std::fopen(wanted.c_str(), "ae");
    if (g_frame.log)
      g_frame.log_name = wanted;
    else
      rc = 1;
  }
  g_frame.log_level = level;
  return rc;
}

void helper_log(int stamped, int level, const char *format, ...) {
  if (g_frame.log == nullptr || g_frame.log_level < level) return;
  if (stamped) {
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char when[80];
    std::snprintf(when, sizeof when, "%02d/%02d/%04d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::fprintf(g_frame.log, g_frame.kind->stamp, when, static_cast<int>(getpid()));
  } else {
    std::fputc('\n', g_frame.log);
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(g_frame.log, format, args);
  va_end(args);
  std::fflush(g_frame.log);
}

void helper_exit() {
  if (g_frame.request_fd >= 0) ::close(g_frame.request_fd);
  if (g_frame.reply_fd >= 0) ::close(g_frame.reply_fd);
  g_frame.request_fd = g_frame.reply_fd = -1;
  helper_log(1, kLogLevel, "Exiting %s\n", g_frame.kind->name);
}

void fail_exit() {
  helper_exit();
  std::exit(1);
}

// The library from this program's own folder first, then from the folders
// of its run path beside it (the stand-ins' build folder, an installation's
// lib), then by the system's search order. The folders are tried by full
// path: a dlopen reached through an interposed dlopen (as under the
// sanitizers) does not see this program's run path.
void *open_library(const char *library) {
  if (std::strchr(library, '/') == nullptr) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      std::string dir(exe, static_cast<size_t>(n));
      dir.resize(dir.rfind('/'));
      for (const char *beside : {"", "/../standins", "/../lib"}) {
        const std::string path = dir + beside + "/" + library;
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
      }
    }
  }
  return dlopen(library, RTLD_NOW | RTLD_LOCAL);
}

int bind(void **slot, const char *name) {
  const char *library = g_frame.kind->library;
  if (g_frame.module == nullptr) {
    g_frame.module = open_library(library);
    if (g_frame.module == nullptr) {
      helper_log(1, kLogLevel, g_frame.kind->load_error, library, dlerror());
      return kNoLibrary;
    }
  }
  dlerror();
  void *found = dlsym(g_frame.module, name);
  if (found == nullptr) {
    const char *why = dlerror();
    helper_log(1, kLogLevel, g_frame.kind->func_error, name, library, why ? why : "not found");
    return kNoFunction;
  }
  *slot = found;
  return 0;
}

int request_loop(std::span<int32_t> header, void (*preset)(std::span<int32_t>), int name_length_word,
                 bool trace_steps, Next (*dispatch)(std::span<const int32_t>), const char *unknown_line) {
  auto read_header = [&] {
    preset(header);
    if (recv_from_parent(header.data(), header.size_bytes()) != 0) {
      helper_log(1, kLogLevel, "Error reading input-params header from parent Q7 process; exiting");
      fail_exit();
    }
  };
  for (;;) {
    read_header();
    if (header[kWordLogFollows] != 0) {
      char name[kLogNameSize] = {};
      const int32_t length = header[name_length_word];
      if (length > kMaxLogNameRead) fail_exit();
      // The parent sends at most 255 characters and the NUL; a longer
      // name is read whole and cut, so that the pipe stays in step.
      std::string given(length > 0 ? static_cast<size_t>(length) : 0, '\0');
      if (recv_from_parent(given.data(), given.size()) != 0) fail_exit();
      std::memcpy(name, given.data(), std::min(given.size(), sizeof name - 1));
      if (send_status(0, "") != 0) fail_exit();
      set_log_file(name, header[kWordLogOn], header[kWordLogLevel]);
      if (trace_steps) helper_log(1, kLogLevel, "Reading input param header...");
      read_header();
      if (trace_steps) helper_log(1, kLogLevel, "Finished reading input param header.");
    }
    if (trace_steps) helper_log(1, kLogLevel, "Determining function...");
    const Next next = dispatch(header);
    if (next == Next::Unknown) helper_log(1, kLogLevel, "%s", unknown_line);
    if (next != Next::Continue) break;
  }
  helper_exit();
  return 0;
}

} // namespace velmora::helper
