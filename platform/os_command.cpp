// The command runner `few`: runs an operating-system command for the
// session with the DATA stack as its standard input, its output copied to
// the output copy file (DIVERT.OUT) and the mirror or dropped under HUSH,
// the engine's signals held while it runs, and the return words of an
// engine child passed back.
//
// The DATA stack goes to the command through a hand-over file created
// exclusively with mode 0600 from the stack's template. The command reads
// it through a descriptor whose file offset this process shares, so that
// afterwards the offset tells how much it consumed; an engine child that
// reports (the reported word) gives the remainder in the hand-over word
// instead. What the command did not read stays on the stack.
#include "print_internal.h"
#include "velmora/atvar.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqjobs.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsignal.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Flags of few.
constexpr int kFlagData = 2, kFlagCapture = 4, kFlagNoReturnCode = 8, kFlagKeepInput = 16,
              kFlagTerminalString = 64;
// The terminal string written after the command with flag 64.
constexpr int kAfterCommandString = 104;
constexpr size_t kCaptureBlock = 1024;
// Capture thread modes.
constexpr int kCaptureMirror = 1, kCaptureHush = 2;

pid_t g_child = 0;

// A descriptor closed when the owner goes.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

// The DATA stack handed to a command: the saved stack and the file.
struct DataHandover {
  data_stack saved{0, 0, 0, nullptr};
  int32_t handed = 0;
  std::string path;
};

// Writes the bytes from the stack's read index to its write index into a
// new hand-over file, saves the stack and clears it. Fatal 15002 when the
// file cannot be written.
DataHandover data_stack_to_file() {
  DataHandover h;
  const data_stack &d = Data_stack;
  std::string bytes;
  if (d.buf != nullptr)
    for (int32_t at = d.rd; at != d.wr; at = (at + 1) % d.size)
      bytes.push_back(static_cast<char>(d.buf[at]));
  std::string name = data_handover_template();
  if (name.empty()) name = "/tmp/DATAXXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = ::mkostemp(path.data(), O_CLOEXEC); // mode 0600
  if (fd < 0) fatal(KQMSG_COMMAND_DATA_FILE, errno);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) {
    ::unlink(path.data());
    fatal(KQMSG_COMMAND_DATA_FILE, errno);
  }
  h.path = path.data();
  h.saved = d;
  h.handed = static_cast<int32_t>(bytes.size());
  Data_stack = data_stack{0, 0, 0, nullptr};
  pp_set(PPS_DATA_PENDING, 0);
  pp_set(PPS_DATA_HANDED, static_cast<uint32_t>(h.handed));
  return h;
}

// Puts back on the stack what the command did not read.
void restore_data(DataHandover &h, int32_t consumed) {
  if (consumed < 0) consumed = 0;
  if (consumed > h.handed) consumed = h.handed;
  if (h.handed > 0 && consumed < h.handed && h.saved.buf != nullptr) {
    KQfree(Data_stack.buf); // anything stacked meanwhile belongs to the child's run
    Data_stack = h.saved;
    Data_stack.rd = (Data_stack.rd + consumed) % Data_stack.size;
    pp_set(PPS_DATA_PENDING, 1);
  } else {
    KQfree(h.saved.buf);
    if (Data_stack.buf == nullptr || Data_stack.rd == Data_stack.wr) DATAclear();
  }
  h.saved = data_stack{0, 0, 0, nullptr};
  pp_set(PPS_DATA_HANDED, 0);
}

// Copies the command's output from the pipe in blocks: to standard output,
// to the output copy file and to the mirror; under HUSH it only drains it.
void capture(int fd, int mode) {
  unsigned char buf[kCaptureBlock];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (mode & kCaptureHush) continue;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(1, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += w;
    }
    if (pp_int(PPS_COPY_ON)) crt_write(static_cast<int>(n), buf, 0);
    if ((mode & kCaptureMirror) && print::st().mirror) {
      std::fwrite(buf, 1, static_cast<size_t>(n), print::st().mirror);
      std::fflush(print::st().mirror);
    }
  }
  if (print::st().copy_file) std::fflush(print::st().copy_file);
}

// An inheritable duplicate of a descriptor for the child (fatal 15001).
int child_copy(int fd) {
  const int c = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (c < 0) fatal(KQMSG_DUPLICATE_HANDLE, errno);
  return c;
}

} // namespace

pid_t command_child_pid() {
  return g_child;
}
void command_child_forget() {
  g_child = 0;
}

} // namespace velmora

using namespace velmora;

extern "C" KQ_EXPORT int few(const char *program, char *const argv[], int flags) {
  // Set up: the print channels, the return words, the output so far.
  bool data_pending = pp_int(PPS_DATA_PENDING) != 0;
  Pfork();
  pp_set(PPS_CHILD_REPORTED, 0);
  pp_set(PPS_CHILD_RETURN, static_cast<uint32_t>(::getpid()));
  pp_set(PPS_CHILD_FATAL, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const bool mirroring = pp_int(PPS_MIRRORING) != 0 && print::st().mirror != nullptr;
  if (mirroring) std::fflush(print::st().mirror);
  const bool hush = pp_int(PPS_HUSH) != 0;

  // The flags as they apply now.
  if (!data_pending || Data_stack.buf == nullptr || Data_stack.rd == Data_stack.wr) flags &= ~kFlagData;
  if (!(pp_int(PPS_COPY_ON) || pp_int(PPS_DIVERT_ON) || hush || mirroring)) flags &= ~kFlagCapture;
  if (!(flags & kFlagData)) flags &= ~kFlagKeepInput;
  const bool copying = flags & kFlagCapture;

  CriticalSection held(false);
  kq_wait_status st{-1, 0};
  DataHandover data;
  int32_t consumed = 0;
  {
    Fd pipe_read, pipe_write, input;
    if (copying) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) fatal(KQMSG_COMMAND_PIPE, errno);
      pipe_read.reset(fds[0]);
      pipe_write.reset(fds[1]);
    }
    if (flags & kFlagData) {
      data = data_stack_to_file();
      if (flags & kFlagKeepInput) {
        // The DATA goes to an engine child as queued input by its name.
        std::snprintf(reinterpret_cast<char *>(ppseg_base() + PPS_QUEUED_PATH),
                      PPS_QUEUED_PATH_END - PPS_QUEUED_PATH, "%s", data.path.c_str());
        pp_set(PPS_QUEUED_INPUT, 1);
        pp_set(PPS_DATA_PENDING, 1);
      } else {
        const int fd = ::open(data.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fatal(KQMSG_COMMAND_DATA_FILE, errno);
        input.reset(fd);
      }
    }
    if (input.get() < 0) input.reset(child_copy(0));

    KQSTARTUPINFO si{input.get(), copying ? pipe_write.get() : -1, copying ? pipe_write.get() : -1};
    KQPROCESSINFO info{};
    held.enter();
    const int err = (program && argv) ? nt_run_command(program, argv, &si, &info) : EINVAL;
    if (err != 0) {
      // A program that cannot start is the caller's failure to handle (its
      // result is -1): the helpers' callers go on from a failed run, and a
      // recovery process has no error layer for a fatal error to end at.
      held.leave();
      warning(KQMSG_CANNOT_RUN);
      if (!data.path.empty()) ::unlink(data.path.c_str());
      restore_data(data, 0);
      if (flags & kFlagKeepInput) pp_set(PPS_QUEUED_INPUT, 0);
      if (!(flags & kFlagData)) pp_set(PPS_DATA_PENDING, data_pending ? 1 : 0);
      Punfork();
      errno = err;
      return -1;
    }
    g_child = info.pid;
    if (copying) {
      pipe_write.reset();
      const int mode = (mirroring ? kCaptureMirror : 0) | (hush ? kCaptureHush : 0);
      try {
        std::thread reader(capture, pipe_read.get(), mode);
        reader.join();
      } catch (const std::system_error &e) {
        held.leave();
        fatal(KQMSG_INPUT_THREAD, e.code().value());
      }
    }
    st = job_wait(g_child);
    g_child = 0;
    if ((flags & kFlagData) && !(flags & kFlagKeepInput))
      consumed = static_cast<int32_t>(::lseek(input.get(), 0, SEEK_CUR));
  }

  // Afterwards: the terminal string, the print channels, the DATA left.
  if ((flags & kFlagTerminalString) && pp_int(PPS_ENGINE_MODE) && Terminfo != nullptr &&
      Terminfo->strings[kAfterCommandString] != nullptr) {
    std::fputs(Terminfo->strings[kAfterCommandString], stdout);
    std::fflush(stdout);
  }
  Punfork();
  const bool reported = pp_int(PPS_CHILD_REPORTED) != 0;
  if (flags & kFlagData) {
    ::unlink(data.path.c_str());
    if (flags & kFlagKeepInput) {
      // An engine child that took the queued input has read it all.
      consumed = pp_int(PPS_QUEUED_INPUT) ? 0 : data.handed;
      pp_set(PPS_QUEUED_INPUT, 0);
    } else if (reported) {
      consumed = data.handed - pp_int(PPS_DATA_HANDED);
    }
    restore_data(data, consumed);
  } else {
    pp_set(PPS_DATA_PENDING, data_pending ? 1 : 0);
  }
  if (reported && !(flags & kFlagNoReturnCode)) {
    rel_var(&ATvar[AT_SYSTEM_RETURN_CODE]);
    num_store(pp_int(PPS_CHILD_RETURN), &ATvar[AT_SYSTEM_RETURN_CODE]);
  }

  // The result; the Ctrl-C the command had is dropped, other signals come.
  int rc = -1;
  if (static_cast<uint16_t>(st.flag) < 65535)
    rc = static_cast<int>(st.exit_code);
  else
    warning(KQMSG_EXIT_UNKNOWN);
  sched_yield();
  nt_check_reset(KQSIG_INTERRUPT);
  held.leave();
  const int child_fatal = reported ? pp_int(PPS_CHILD_FATAL) : 0;
  if (child_fatal != 0) fatal_error(child_fatal);
  return rc;
}
