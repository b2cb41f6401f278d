// Console input: one reader thread per process reads standard input a byte
// at a time, only when a reader has asked, and hands the byte over through
// a ready event (an eventfd). A read waits for that event with the
// alarm-interruptible wait, so the alarm can interrupt it; the byte the
// reader thread is waiting for is then not lost but taken by the next read.
//
// On a terminal the carriage-return switch turns CR into newline; on a
// pipe or file CR is dropped, so "a\r\n" reads as "a" and a newline.
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "velmora/errors.h"
#include "velmora/kqterm.h"

extern "C" int NETiskqnetd;

#include "velmora/kqsignal.h"

namespace {

// Waits for the reader's ready eventfd with the alarm-interruptible wait and
// consumes its count: 0 when a byte is ready, 128 when an alarm came first.
int wait_ready(int fd) {
  int rc = kq_wait_for_fd_alarmed(fd);
  if (rc == 0) {
    uint64_t count = 0;
    if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return -1;
  }
  return rc;
}

struct Reader {
  std::mutex cs;
  std::condition_variable request_cv;
  bool request = false;
  int ready_fd = -1;
  int last = -1;
  std::atomic<int> waiting{0};
  std::atomic<bool> in_is_tty{false};
  bool started = false;
};

Reader &reader() {
  static Reader *r = new Reader; // lives as long as its thread: the process
  return *r;
}

int g_pushback = -1;
std::atomic<bool> g_crlf{false};

bool stdin_stream(FILE *stream) {
  return stream == stdin && NETiskqnetd == 0;
}

// Takes the ready event when it is set (it resets on being taken).
bool take_ready(Reader &r) {
  uint64_t count = 0;
  return ::read(r.ready_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

int read_one(Reader &r) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(0, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (b == '\r') {
      if (!r.in_is_tty) continue;
      if (g_crlf) b = '\n';
    }
    return b;
  }
}

void reader_loop(Reader *r) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r->cs);
      r->request_cv.wait(lock, [r] { return r->request; });
    }
    int c = read_one(*r);
    std::lock_guard<std::mutex> lock(r->cs);
    r->last = c;
    r->request = false;
    uint64_t one = 1;
    if (::write(r->ready_fd, &one, sizeof one) < 0) {
      // An eventfd write fails only on overflow, which one count cannot reach.
    }
  }
}

void ask(Reader &r) {
  r.request = true;
  r.request_cv.notify_one();
}

} // namespace

extern "C" {

KQ_EXPORT void kqnt_input_init(void) {
  Reader &r = reader();
  if (r.started) return;
  r.ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r.ready_fd < 0) fatal(KQMSG_INPUT_EVENT, errno);
  r.in_is_tty = kqnt_isatty(0) != 0;
  try {
    std::thread(reader_loop, &r).detach();
  } catch (const std::system_error &e) {
    fatal(KQMSG_INPUT_THREAD, e.code().value());
  }
  r.started = true;
}

KQ_EXPORT void reset_input_thread(void) {
  reader().in_is_tty = kqnt_isatty(0) != 0;
}

KQ_EXPORT int kqnt_getchar(void) {
  if (g_pushback >= 0) {
    int c = g_pushback;
    g_pushback = -1;
    return c;
  }
  Reader &r = reader();
  if (!r.started) return std::fgetc(stdin);
  r.waiting++;
  bool ready;
  {
    std::lock_guard<std::mutex> lock(r.cs);
    ready = take_ready(r);
    if (!ready) ask(r);
  }
  if (!ready && wait_ready(r.ready_fd) != 0) {
    r.waiting--;
    errno = EINTR;
    return -1;
  }
  int c;
  {
    std::lock_guard<std::mutex> lock(r.cs);
    c = r.last;
    if (--r.waiting > 0) ask(r);
  }
  return c;
}

KQ_EXPORT int kqnt_fgetc(FILE *stream) {
  return stdin_stream(stream) ? kqnt_getchar() : std::fgetc(stream);
}

KQ_EXPORT int kqnt_ungetc(int c, FILE *stream) {
  if (!stdin_stream(stream)) return std::ungetc(c, stream);
  g_pushback = c;
  return 0;
}

KQ_EXPORT char *kqnt_fgets(char *buffer, int count, FILE *stream) {
  if (!stdin_stream(stream)) return std::fgets(buffer, count, stream);
  if (!buffer || count <= 0) return nullptr;
  int n = 0;
  while (n < count - 1) {
    int c = kqnt_getchar();
    if (c < 0) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return n > 0 ? buffer : nullptr;
}

KQ_EXPORT int clearinputthread(void) {
  Reader &r = reader();
  if (!r.started) return 0;
  {
    std::lock_guard<std::mutex> lock(r.cs);
    if (take_ready(r) || !r.request) return 0;
  }
  return wait_ready(r.ready_fd);
}

KQ_EXPORT int kqnt_input_ready(void) {
  if (g_pushback >= 0) return 1;
  uint32_t t = get_ttytype();
  if ((t & TTY_TELNET) && !(t & TTY_CONSOLE) && NETiskqnetd == 0) {
    int n = 0;
    if (::ioctl(0, FIONREAD, &n) == 0 && n > 0) return 1;
  }
  return 0;
}

KQ_EXPORT void kqnt_input_flush(void) {
  if (!(get_ttytype() & TTY_TELNET)) return;
  int n = 0;
  if (::ioctl(0, FIONREAD, &n) != 0) return;
  char buf[512];
  while (n > 0) {
    ssize_t got = ::read(0, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf);
    if (got <= 0) break;
    n -= static_cast<int>(got);
  }
}

KQ_EXPORT void input_crlf_on(void) {
  g_crlf = true;
}
KQ_EXPORT void input_crlf_off(void) {
  g_crlf = false;
}
KQ_EXPORT int input_crlf_state(void) {
  return g_crlf ? 1 : 0;
}

} // extern "C"
