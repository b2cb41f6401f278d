// Console input: one reader thread per process reads standard input a byte
// at a time, only when a reader has asked, and hands the byte over through
// a ready event (an eventfd). A read waits for that event with the
// alarm-interruptible wait, so the alarm can interrupt it; the byte the
// reader thread is waiting for is then not lost but taken by the next read.
//
// On a terminal the carriage-return switch turns CR into newline; on a
// pipe or file CR is dropped, so "a\r\n" reads as "a" and a newline.
//
// While the session is mirrored, the reader waits on the watcher's input
// pipe as well as on standard input and takes whichever byte comes first:
// what the watcher types is read as the session's own input. The mirror
// layer hands the pipe over (console_mirror_input) and wakes the reader, so
// a read already waiting starts watching the new pipe at once.
#include <fcntl.h>
#include <poll.h>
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

// The watcher's input pipe: a descriptor of our own (a duplicate of the
// mirror layer's), -1 when the session is not mirrored; and the event that
// tells a waiting reader it changed.
struct MirrorInput {
  std::mutex mu;
  int fd = -1;
  int wake = -1;
};
MirrorInput &mirror_input() {
  static MirrorInput *m = new MirrorInput; // used by the reader thread until the process ends
  return *m;
}

// A duplicate of the watcher's pipe for one wait, -1 when none.
int take_mirror_fd() {
  MirrorInput &m = mirror_input();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.fd >= 0 ? ::fcntl(m.fd, F_DUPFD_CLOEXEC, 0) : -1;
}

// The watcher closed its end: stop waiting on the pipe until the mirror
// layer hands one over again.
void drop_mirror_fd() {
  MirrorInput &m = mirror_input();
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.fd >= 0) ::close(m.fd);
  m.fd = -1;
}

bool stdin_stream(FILE *stream) {
  return stream == stdin && NETiskqnetd == 0;
}

// Takes the ready event when it is set (it resets on being taken).
bool take_ready(Reader &r) {
  uint64_t count = 0;
  return ::read(r.ready_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

int convert(unsigned char b, bool from_terminal, bool *drop) {
  *drop = false;
  if (b == '\r') {
    if (!from_terminal) {
      *drop = true;
      return -1;
    }
    if (g_crlf) b = '\n';
  }
  return b;
}

int read_one(Reader &r) {
  MirrorInput &m = mirror_input();
  for (;;) {
    const int mfd = take_mirror_fd();
    pollfd p[3] = {{0, POLLIN, 0}, {m.wake, POLLIN, 0}, {mfd, POLLIN, 0}};
    const nfds_t n_fds = mfd >= 0 ? 3 : (m.wake >= 0 ? 2 : 1);
    int rc = ::poll(p, n_fds, -1);
    if (rc < 0) {
      if (mfd >= 0) ::close(mfd);
      if (errno == EINTR) continue;
      return -1;
    }
    if (n_fds >= 2 && (p[1].revents & POLLIN)) {
      uint64_t count = 0;
      (void)!::read(m.wake, &count, sizeof count);
    }
    if (mfd >= 0 && p[2].revents != 0) {
      unsigned char b = 0;
      const ssize_t got = (p[2].revents & POLLIN) ? ::read(mfd, &b, 1) : 0;
      ::close(mfd);
      if (got == 1) {
        bool drop = false;
        const int c = convert(b, true, &drop);
        if (!drop) return c;
      } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        drop_mirror_fd();
      }
      continue;
    }
    if (mfd >= 0) ::close(mfd);
    if (p[0].revents == 0) continue;
    unsigned char b = 0;
    ssize_t got = ::read(0, &b, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    bool drop = false;
    const int c = convert(b, r.in_is_tty, &drop);
    if (!drop) return c;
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
  mirror_input().wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mirror_input().wake < 0) fatal(KQMSG_INPUT_EVENT, errno);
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
  // Counted as waiting until the byte is taken or the wait ends, also when
  // a handler run in the wait unwinds it (the break key's abort): the byte
  // asked for then stays for the next read.
  struct Waiting {
    Reader &r;
    bool counted = true;
    explicit Waiting(Reader &reader) : r(reader) { r.waiting++; }
    ~Waiting() {
      if (counted) r.waiting--;
    }
  } waiting(r);
  bool ready;
  {
    std::lock_guard<std::mutex> lock(r.cs);
    ready = take_ready(r);
    if (!ready) ask(r);
  }
  if (!ready && wait_ready(r.ready_fd) != 0) {
    errno = EINTR;
    return -1;
  }
  int c;
  {
    std::lock_guard<std::mutex> lock(r.cs);
    c = r.last;
    waiting.counted = false;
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

// The break key's abort and log-off call this to drop what the interrupted
// read left outstanding. Here the terminal turns the break key into a
// signal and delivers no byte for it: a read still outstanding ends only
// with the next key the user types, and a byte already read was typed
// after the break prompt's answer. Both belong to the next read, so
// nothing is dropped and nothing is waited for.
KQ_EXPORT int clearinputthread(void) {
  return 0;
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

namespace velmora {

void console_mirror_input(int fd) {
  MirrorInput &m = mirror_input();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.fd >= 0) ::close(m.fd);
    m.fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  }
  if (m.wake >= 0) {
    uint64_t one = 1;
    (void)!::write(m.wake, &one, sizeof one);
  }
}

} // namespace velmora
