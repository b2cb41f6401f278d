// Console input: standard input is read on the session's own thread and
// only as far as a reader takes it, so that a child process started from
// the session (SH, an operating-system verb) reads on from the first byte
// the session has not taken.
//
// A key is one read of one byte. A line (the line reader asks for one with
// kqnt_input_line) is taken in one piece up to and with its line end: from
// a pipe its bytes are first copied out without being taken (tee) and then
// exactly the line is read; from a file a block is read and the offset put
// back after the line end; a terminal or a socket gives a byte at a time.
// Bytes taken and not yet read wait in the taken buffer, which
// kqnt_input_ready and kqnt_input_flush see.
//
// A read that has to wait flushes standard output first and then waits
// with the alarm-interruptible wait: the alarm (or a handler that unwinds,
// the break key's abort) ends the wait before any byte is taken, so no
// byte is lost and the next read gets it.
//
// On a terminal the carriage-return switch turns CR into newline; on a
// pipe or file CR is dropped, so "a\r\n" reads as "a" and a newline.
//
// While the session is mirrored, a wait covers the watcher's input pipe as
// well as standard input and takes whichever bytes come first: what the
// watcher types is read as the session's own input. The mirror layer hands
// the pipe over (console_mirror_input) and sets the wake event, so a read
// already waiting starts watching the new pipe at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "signal_internal.h"
#include "velmora/errors.h"
#include "velmora/kqsignal.h"
#include "velmora/kqterm.h"

extern "C" int NETiskqnetd;

namespace {

// Where standard input comes from, which decides how a line is taken.
enum class Source : unsigned char {
  Terminal, // a byte at a time
  Pipe,     // a line at a time: copied out (tee), then exactly read
  File,     // a line at a time: a block read, the offset put back
  Stream,   // anything else (a socket): a byte at a time
};

// A line is taken in blocks of at most this many bytes.
constexpr size_t kBlock = 4096;

struct Console {
  bool started = false;
  Source source = Source::Stream;
  bool in_is_tty = false;
  int peek_read = -1, peek_write = -1; // the pipe a piped line is copied into
  // Bytes taken from standard input or the watcher's pipe, converted, and
  // not yet read.
  std::array<unsigned char, kBlock> taken{};
  size_t next = 0, end = 0;
  bool has_taken() const { return next < end; }
};

Console &console() {
  static Console c;
  return c;
}

int g_pushback = -1;
bool g_crlf = false;

// The watcher's input pipe (a descriptor of our own, a duplicate of the
// mirror layer's; -1 when the session is not mirrored) and the event that
// tells a waiting read it changed.
struct MirrorInput {
  int fd = -1;
  int wake = -1;
};
MirrorInput &mirror_input() {
  static MirrorInput m;
  return m;
}

// A descriptor closed when its holder goes (also when a handler run in a
// wait unwinds it).
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd &) = delete;
  OwnedFd &operator=(const OwnedFd &) = delete;
};

// The watcher closed its end: stop watching the pipe until the mirror
// layer hands one over again.
void drop_mirror_fd() {
  MirrorInput &m = mirror_input();
  if (m.fd >= 0) ::close(m.fd);
  m.fd = -1;
}

bool stdin_stream(FILE *stream) {
  return stream == stdin && NETiskqnetd == 0;
}

Source source_of_stdin() {
  struct stat st;
  if (kqnt_isatty(0)) return Source::Terminal;
  if (::fstat(0, &st) != 0) return Source::Stream;
  if (S_ISFIFO(st.st_mode)) return Source::Pipe;
  if (S_ISREG(st.st_mode)) return Source::File;
  return Source::Stream;
}

// Appends bytes read to the taken buffer (which the caller emptied), CR
// converted: dropped unless they came from a terminal, where the
// carriage-return switch makes it a newline.
void keep(Console &c, const unsigned char *bytes, size_t n, bool from_terminal) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = bytes[i];
    if (b == '\r') {
      if (!from_terminal) continue;
      if (g_crlf) b = '\n';
    }
    c.taken[c.end++] = b;
  }
}

void start_taking(Console &c) {
  c.next = c.end = 0;
}

enum class Waited { Input, Mirror, Interrupted, Failed };

// Waits until standard input or the watcher's pipe can be read. Output so
// far is flushed first, so that what asks for the input shows.
Waited wait_for_input() {
  std::fflush(stdout);
  MirrorInput &m = mirror_input();
  for (;;) {
    // A duplicate for this wait: a handler run in it may hand the pipe over.
    OwnedFd mirror(m.fd >= 0 ? ::fcntl(m.fd, F_DUPFD_CLOEXEC, 0) : -1);
    pollfd p[3] = {{0, POLLIN, 0}, {m.wake, POLLIN, 0}, {mirror.fd, POLLIN, 0}};
    const int n = mirror.fd >= 0 ? 3 : (m.wake >= 0 ? 2 : 1);
    const int rc = velmora::sig::wait_for_fds_alarmed(p, n);
    if (rc == 128) return Waited::Interrupted;
    if (rc != 0) return Waited::Failed;
    if (n >= 2 && (p[1].revents & POLLIN)) {
      uint64_t count = 0;
      (void)!::read(m.wake, &count, sizeof count);
    }
    if (n == 3 && p[2].revents != 0) {
      Console &c = console();
      unsigned char buf[kBlock];
      const ssize_t got = (p[2].revents & POLLIN) ? ::read(mirror.fd, buf, sizeof buf) : 0;
      if (got > 0) {
        start_taking(c);
        keep(c, buf, static_cast<size_t>(got), true);
        if (c.has_taken()) return Waited::Mirror;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        drop_mirror_fd();
      }
      continue;
    }
    if (p[0].revents != 0) return Waited::Input;
  }
}

// Whether a read of standard input may have to wait: a regular file never
// does, and while the session is mirrored every read looks at the
// watcher's pipe first.
bool must_wait(const Console &c) {
  return c.source != Source::File || mirror_input().fd >= 0;
}

// Waits for input as wait_for_input does; what the caller returns when
// the wait gives it no standard input to read: 1 when the watcher's bytes
// were taken, -1 (errno EINTR) when the alarm interrupted the wait, -1 on
// a failure; 0 when standard input can be read.
int wait_or_answer() {
  switch (wait_for_input()) {
  case Waited::Input:
    return 0;
  case Waited::Mirror:
    return 1;
  case Waited::Interrupted:
    errno = EINTR;
    return -1;
  case Waited::Failed:
    break;
  }
  return -1;
}

// One byte of standard input into the taken buffer: 1, 0 at the end of the
// input, -1 (errno EINTR) when the alarm interrupted the wait, -1 on a
// failure.
int take_byte(Console &c) {
  for (;;) {
    if (must_wait(c)) {
      if (const int r = wait_or_answer(); r != 0) return r;
    } else {
      std::fflush(stdout);
    }
    unsigned char b = 0;
    const ssize_t got = ::read(0, &b, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0 ? 0 : -1;
    start_taking(c);
    keep(c, &b, 1, c.in_is_tty);
    if (c.has_taken()) return 1;
  }
}

// The bytes up to and with the first newline of bytes, or all of them.
size_t through_line_end(const unsigned char *bytes, size_t n) {
  const void *nl = std::memchr(bytes, '\n', n);
  return nl != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nl) - bytes) + 1 : n;
}

// The rest of a line of a pipe: copied out first, then only its bytes
// taken. 1, 0 at the end, -1 as take_byte; 2 when the pipe cannot be
// copied (the caller reads a byte instead).
int take_piped_line(Console &c) {
  unsigned char buf[kBlock];
  for (;;) {
    if (mirror_input().fd >= 0) {
      if (const int r = wait_or_answer(); r != 0) return r;
    }
    const ssize_t copied = ::tee(0, c.peek_write, sizeof buf, SPLICE_F_NONBLOCK);
    if (copied == 0) return 0;
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return 2;
      if (mirror_input().fd >= 0) continue;
      if (const int r = wait_or_answer(); r != 0) return r;
      continue; // standard input is ready
    }
    std::fflush(stdout);
    ssize_t got;
    do
      got = ::read(c.peek_read, buf, static_cast<size_t>(copied));
    while (got < 0 && errno == EINTR);
    if (got != copied) return -1;
    const size_t line = through_line_end(buf, static_cast<size_t>(got));
    // Exactly the line's bytes leave the pipe (they are the bytes copied).
    do
      got = ::read(0, buf, line);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return got == 0 ? 0 : -1;
    start_taking(c);
    keep(c, buf, static_cast<size_t>(got), false);
    if (c.has_taken()) return 1;
  }
}

// The rest of a line of a regular file: a block read, the offset put back
// after the line end.
int take_file_line(Console &c) {
  if (mirror_input().fd >= 0) {
    if (const int r = wait_or_answer(); r != 0) return r;
  }
  std::fflush(stdout);
  unsigned char buf[kBlock];
  for (;;) {
    const ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0 ? 0 : -1;
    const size_t line = through_line_end(buf, static_cast<size_t>(got));
    if (line < static_cast<size_t>(got) && ::lseek(0, static_cast<off_t>(line) - got, SEEK_CUR) < 0) return -1;
    start_taking(c);
    keep(c, buf, line, false);
    if (c.has_taken()) return 1;
  }
}

} // namespace

extern "C" {

KQ_EXPORT void kqnt_input_init(void) {
  Console &c = console();
  if (c.started) return;
  MirrorInput &m = mirror_input();
  m.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake < 0) fatal(KQMSG_INPUT_EVENT, errno);
  int peek[2];
  if (::pipe2(peek, O_CLOEXEC | O_NONBLOCK) == 0) {
    c.peek_read = peek[0];
    c.peek_write = peek[1];
  }
  c.in_is_tty = kqnt_isatty(0) != 0;
  c.source = source_of_stdin();
  if (c.source == Source::Pipe && c.peek_write < 0) c.source = Source::Stream;
  c.started = true;
}

KQ_EXPORT void reset_input_thread(void) {
  Console &c = console();
  c.in_is_tty = kqnt_isatty(0) != 0;
  c.source = source_of_stdin();
  if (c.source == Source::Pipe && c.peek_write < 0) c.source = Source::Stream;
}

KQ_EXPORT int kqnt_getchar(void) {
  if (g_pushback >= 0) {
    int c = g_pushback;
    g_pushback = -1;
    return c;
  }
  Console &c = console();
  if (!c.started) return std::fgetc(stdin);
  if (!c.has_taken() && take_byte(c) <= 0) return -1;
  return c.taken[c.next++];
}

KQ_EXPORT int kqnt_input_line(void) {
  if (g_pushback >= 0) return 1;
  Console &c = console();
  if (!c.started || !stdin_stream(stdin)) return 1; // read through the standard stream
  if (c.has_taken()) return 1;
  int r = 2;
  if (c.source == Source::Pipe) r = take_piped_line(c);
  if (r == 2 && c.source == Source::Pipe) c.source = Source::Stream;
  if (c.source == Source::File) r = take_file_line(c);
  if (r == 2) r = take_byte(c);
  return r;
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
// signal and delivers no byte for it, and an interrupted read has taken
// nothing: a byte read afterwards was typed after the break prompt's
// answer and belongs to the next read, so nothing is dropped.
KQ_EXPORT int clearinputthread(void) {
  return 0;
}

KQ_EXPORT int kqnt_input_ready(void) {
  if (g_pushback >= 0 || console().has_taken()) return 1;
  uint32_t t = get_ttytype();
  if ((t & TTY_TELNET) && !(t & TTY_CONSOLE) && NETiskqnetd == 0) {
    int n = 0;
    if (::ioctl(0, FIONREAD, &n) == 0 && n > 0) return 1;
  }
  return 0;
}

KQ_EXPORT void kqnt_input_flush(void) {
  if (!(get_ttytype() & TTY_TELNET)) return;
  Console &c = console();
  c.next = c.end = 0;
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
  if (m.fd >= 0) ::close(m.fd);
  m.fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (m.wake >= 0) {
    uint64_t one = 1;
    (void)!::write(m.wake, &one, sizeof one);
  }
}

} // namespace velmora
