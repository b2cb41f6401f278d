// Fault and termination signals: the handlers the engine installs for its
// numbered signals, holding a signal that arrives inside a critical section
// for later, the abnormal-termination report of a fault, and the fixed
// exits of a failed start-up.
//
// A fault ends the process. After the report and the clean-up the handler
// gives the signal its default action and sends it again: the engine's own
// default action does nothing, so the kernel's default action of the
// matching signal ends the process (the exit status shows the fault).
//
// Hardware faults of the process (segmentation, bus, illegal instruction,
// arithmetic) arrive in the kernel's signal handler, where almost nothing is
// safe: the faulting code may hold the allocator's lock, a stdio stream or
// the process table. That handler therefore only writes the report with
// write(2) and hands the clean-up (held locks, the group's locks, the
// process's files and its process-table entry) to the process's clean-up
// thread, which does it while the faulting thread waits, for a bounded
// time; then the process ends by the fault's signal. A clean-up that cannot
// finish (it needs what the faulting code held) is abandoned at the time
// limit: whoever meets the dead process later frees its entry and locks.
// No C++ exception ever leaves the kernel's handler; the engine's own
// divisions check their divisors, so a division by zero becomes the
// engine's floating-point exception (fatal error 908) on the session
// thread instead of a processor trap.
#include "velmora/crash_report.h"
#include "velmora/errlayer.h"
#include "velmora/export.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/layer_hooks.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/output_buffer.h"

#include "signal_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

extern "C" {
extern int _currentPid;
__attribute__((noreturn)) void fin(int code);
void fin_cleanup(void);
void sig_inspect(int sig) __attribute__((weak));
}

namespace velmora {
bool locks_released_once(); // true the first time: the process's locks are released now
} // namespace velmora

namespace {

constexpr int kMaxFaults = 5;
int g_faults[kMaxFaults];
int g_fault_count = 0;
int g_nested = 0;

bool foreign_process() {
  return _currentPid != -1 && _currentPid != static_cast<int>(getpid());
}
void mark_pending(int sig) {
  if (ntiflags) __atomic_fetch_or(ntiflags, 1u << (sig - 1), __ATOMIC_SEQ_CST);
}
void reinstall(int sig, kq_sighandler h) {
  velmora::signal(sig, h);
}
void record_fault(int sig) {
  if (g_fault_count < kMaxFaults) g_faults[g_fault_count] = sig;
  ++g_fault_count;
}

// The kernel signal that stands for an engine fault signal.
int kernel_signal(int sig) {
  switch (sig) {
  case 4:
    return SIGILL;
  case 5:
    return SIGTRAP;
  case 6:
    return SIGABRT;
  case 7:
    return SIGBUS; // the emulator trap
  case 8:
    return SIGFPE;
  case 10:
    return SIGBUS;
  case 11:
    return SIGSEGV;
  case 12:
    return SIGSYS;
  case 13:
    return SIGPIPE;
  case 14:
    return SIGALRM;
  default:
    return SIGTERM;
  }
}

// Gives the signal its default action and sends it again. The engine's
// default action does nothing, so the process then ends by the kernel's
// default action of the matching signal.
[[noreturn]] void default_and_resend(int sig) {
  velmora::signal(sig, KQ_SIG_DFL);
  velmora::kill(static_cast<int>(getpid()), sig);
  std::fflush(nullptr);
  const int k = kernel_signal(sig);
  ::signal(k, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, k);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(k);
  _exit(128 + k);
}

void set_return_code_minus_one() {
  velmora::hooks::run(velmora::hooks::Step::ReturnCodeFailed);
}

// Installs a handler unless the signal is ignored: a signal that the
// process inherited as ignored stays ignored.
void install_unless_ignored(int sig, kq_sighandler h) {
  if (velmora::signal(sig, KQ_SIG_IGN) != KQ_SIG_IGN) velmora::signal(sig, h);
}

// ---- Kernel faults -----------------------------------------------------

struct Bridge {
  int kernel;
  int engine;
};
constexpr Bridge kBridge[] = {{SIGILL, 4},   {SIGTRAP, 5}, {SIGBUS, 10},
                              {SIGSEGV, 11}, {SIGSYS, 12}, {SIGFPE, 8}};
// How long the faulting thread waits for the clean-up before it ends the
// process without it.
constexpr int kCleanupLimitMs = 5000;

pid_t g_bridge_pid = 0;             // the process the handlers and the thread belong to
int g_report_fd = -1;               // handler -> clean-up thread: the engine signal
int g_done_fd = -1;                 // clean-up thread -> handler: finished
std::atomic<int> g_fault_active{0}; // a kernel fault is being reported
velmora::FaultInfo g_fault_info;    // handler -> clean-up thread: the fault reported
alignas(16) unsigned char g_altstack[64 * 1024];
static_assert(std::atomic<int>::is_always_lock_free, "the fault flag is set inside a signal handler");

// Output inside the kernel's handler: write(2) only, no stdio, no memory.
void put(int fd, const char *text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes a fatal text whose %d (with an optional width), %x and %s take the
// given number and string, into a fixed buffer.
void put_formatted(int fd, const char *format, int number, const char *string) {
  char out[512];
  size_t o = 0;
  auto add = [&](char c) {
    if (o < sizeof out - 1) out[o++] = c;
  };
  for (const char *p = format; *p; ++p) {
    if (*p != '%') {
      add(*p);
      continue;
    }
    ++p;
    while (*p >= '0' && *p <= '9')
      ++p;
    if (*p == 's') {
      for (const char *q = string ? string : ""; *q; ++q)
        add(*q);
    } else if (*p == 'd' || *p == 'x') {
      const unsigned base = *p == 'd' ? 10 : 16;
      unsigned long long v = number < 0 && base == 10 ? 0ULL - static_cast<unsigned long long>(number)
                                                      : static_cast<unsigned>(number);
      if (number < 0 && base == 10) add('-');
      char digits[24];
      int n = 0;
      do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
      } while (v != 0);
      while (n > 0)
        add(digits[--n]);
    } else if (*p == '%') {
      add('%');
    } else if (*p == '\0') {
      break;
    }
  }
  out[o] = '\0';
  put(fd, out);
}

// The fault report of fatal texts 5 and 7, written without stdio.
void put_report(int sig) {
  const layer *l = layer_head();
  const char *name = l && l->type >= 0 && l->type <= 10 ? layer_type_name(l->type) : "Unknown";
  put_formatted(2, fatal_text(5), sig, name);
  if (NLSon && NLSHKflags != 0 && (KQstatusflags & KQ_IN_NLS_HOOK)) {
    put(2, fatal_text(7));
    KQstatusflags &= ~KQ_IN_NLS_HOOK;
  }
}

// Waits at most limit_ms for the clean-up thread's word.
bool wait_cleanup(int limit_ms) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (spent >= limit_ms) return false;
    pollfd p{g_done_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(limit_ms - spent));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Ends the process by the kernel signal's default action.
[[noreturn]] void die_by(int k) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(k, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, k);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(k);
  _exit(128 + k);
}

// The kernel's handler for the hardware faults. Only async-signal-safe
// work: record, report with write(2), hand the clean-up over and wait for
// it, end the process.
extern "C" void kernel_fault(int k, siginfo_t *info, void *ucontext) {
  int sig = 0;
  for (const Bridge &b : kBridge)
    if (b.kernel == k) sig = b.engine;
  const kq_sighandler h = velmora::sig::handler_of(sig);
  // Before the engine's handlers exist, in a forked copy of the session, or
  // for a fault met while another is reported: the kernel's default action.
  if (sig == 0 || g_bridge_pid != getpid() || foreign_process() || h == KQ_SIG_DFL || h == KQ_SIG_IGN ||
      g_fault_active.exchange(1) != 0)
    die_by(k);
  record_fault(sig);
  if (sig == 8) put(1, fatal_text(2));
  if (Icritical != 0) {
    // Inside a critical section the fault cannot wait for its end.
    ++g_nested;
    put(1, fatal_text(0));
  }
  put_report(sig);
  // The unhandled-fault report: the terminal text here, the event log and
  // the dump file from the clean-up thread.
  g_fault_info = velmora::fault_info(k, info, ucontext);
  velmora::crash_terminal_report(g_fault_info, 2, false);
  // The clean-up runs for the session thread only: another thread's fault
  // leaves the session's state to whoever meets the dead process.
  if (velmora::sig::on_session_thread() && g_report_fd >= 0 &&
      ::write(g_report_fd, &sig, sizeof sig) == static_cast<ssize_t>(sizeof sig))
    wait_cleanup(kCleanupLimitMs);
  die_by(k);
}

void cleanup_after_fault();
void print_report(int sig);

// The clean-up thread: waits for a fault's word, runs the clean-up and
// answers. It ends when the write side closes (fin).
void cleanup_thread(int report_fd, int done_fd) {
  for (;;) {
    int sig = 0;
    const ssize_t r = ::read(report_fd, &sig, sizeof sig);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof sig)) break;
    try {
      velmora::crash_report(g_fault_info);
      // With KQ_CRASH_DUMP the system's own crash handling (a core dump)
      // gets the process as the fault left it.
      if (!velmora::crash_dump_requested()) {
        velmora::hooks::run(velmora::hooks::Step::HeldLocks);
        cleanup_after_fault();
      }
    } catch (...) {
      // A fatal error of the clean-up ends it; the process ends anyway.
    }
    std::fflush(nullptr);
    const char one = 1;
    ssize_t ignored = ::write(done_fd, &one, 1);
    (void)ignored;
  }
  ::close(report_fd);
  ::close(done_fd);
}

} // namespace

namespace velmora {

void fault_bridge_install() {
  if (g_bridge_pid == getpid()) return;
  // A new process (the first init, or a forked child starting its own
  // session): its own clean-up thread and pipes. Those inherited belong to
  // the parent's thread, which the fork did not copy: closed here, so that
  // the parent's thread still sees its end when the parent closes them.
  if (g_bridge_pid != 0) {
    if (g_report_fd >= 0) ::close(g_report_fd);
    if (g_done_fd >= 0) ::close(g_done_fd);
  }
  g_report_fd = g_done_fd = -1;
  int report[2], done[2];
  if (pipe2(report, O_CLOEXEC) == 0) {
    if (pipe2(done, O_CLOEXEC) == 0) {
      // The thread takes no process signals: they are the session's.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      try {
        std::thread(cleanup_thread, report[0], done[1]).detach();
        g_report_fd = report[1];
        g_done_fd = done[0];
      } catch (const std::system_error &) {
        ::close(done[0]);
        ::close(done[1]);
        ::close(report[0]);
        ::close(report[1]);
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    } else {
      ::close(report[0]);
      ::close(report[1]);
    }
  }
  stack_t ss{};
  ss.ss_sp = g_altstack;
  ss.ss_size = sizeof g_altstack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = kernel_fault;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (const Bridge &b : kBridge)
    sigaction(b.kernel, &sa, nullptr);
  velmora::crash_dump_setting_refresh();
  g_fault_active = 0;
  g_bridge_pid = getpid();
}

void fault_bridge_remove() {
  if (g_bridge_pid != getpid()) return;
  for (const Bridge &b : kBridge)
    ::signal(b.kernel, SIG_DFL);
  // Closing the write side ends the clean-up thread.
  if (g_report_fd >= 0) ::close(g_report_fd);
  if (g_done_fd >= 0) ::close(g_done_fd);
  g_report_fd = g_done_fd = -1;
  g_bridge_pid = 0;
}

int fault_count() {
  return g_fault_count;
}

int64_t checked_quotient(int64_t a, int64_t b) {
  if (b == 0) {
    velmora::kill(static_cast<int>(getpid()), 8);
    return 0;
  }
  if (b == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
  return a / b;
}

int64_t checked_remainder(int64_t a, int64_t b) {
  if (b == 0) {
    velmora::kill(static_cast<int>(getpid()), 8);
    return 0;
  }
  if (b == -1) return 0;
  return a % b;
}

} // namespace velmora

extern "C" {

KQ_EXPORT void sig_break_default(int sig);
KQ_EXPORT void sig_hangup(int sig);
KQ_EXPORT void sig_alarm(int sig);
KQ_EXPORT void sig_user1(int sig);
KQ_EXPORT void sig_fault(int sig);
KQ_EXPORT void sig_fpe(int sig);
KQ_EXPORT void abnormal_termination(int sig);

KQ_EXPORT void reset_signals(void) {
  for (int s = 2; s <= 32; ++s)
    velmora::signal(s, KQ_SIG_DFL);
  for (int s : {2, 3, 15, 16, 17})
    velmora::signal(s, sig_break_default);
}

// The handlers errinit installs, in this order.
KQ_EXPORT void install_signal_handlers(void (*break_handler)(int)) {
  kq_sighandler brk = break_handler ? break_handler : sig_break_default;
  for (int s : {2, 3}) {
    velmora::signal(s, KQ_SIG_DFL);
    install_unless_ignored(s, brk);
  }
  velmora::signal(17, KQ_SIG_DFL);
  if (sig_inspect) install_unless_ignored(17, sig_inspect);
  velmora::signal(15, KQ_SIG_DFL);
  for (int s : {1, 15, 19})
    install_unless_ignored(s, sig_hangup);
  for (int s : {4, 5, 6, 7, 8, 10, 11, 12, 13})
    install_unless_ignored(s, sig_fault);
  velmora::signal(16, KQ_SIG_DFL);
  install_unless_ignored(16, sig_alarm);
  install_unless_ignored(14, sig_alarm);
  install_unless_ignored(8, sig_fpe);
  velmora::signal(16, KQ_SIG_DFL);
  install_unless_ignored(16, sig_user1);
}

KQ_EXPORT void sig_break_default(int sig) {
  if (foreign_process()) return reinstall(sig, sig_break_default);
  if (Icritical != 0) {
    mark_pending(sig);
  } else if (job_leader) {
    reinstall(sig, sig_break_default);
    fatal_error(KQMSG_END_SESSION);
  }
  reinstall(sig, sig_break_default);
}

KQ_EXPORT void sig_hangup(int sig) {
  if (foreign_process()) return reinstall(sig, sig_hangup);
  if (Icritical == 0) fatal_error(KQMSG_END_SESSION);
  mark_pending(sig);
  reinstall(sig, sig_hangup);
}

KQ_EXPORT void sig_alarm(int sig) {
  if (foreign_process()) return reinstall(sig, sig_alarm);
  if (g_fault_count >= kMaxFaults) fin(-1);
  if (Icritical == 0) {
    // Recorded, then sent again with the engine's default action, which
    // does nothing: the session goes on, and later alarms are no-ops until
    // the handlers are installed again.
    record_fault(sig);
    velmora::signal(sig, KQ_SIG_DFL);
    velmora::kill(static_cast<int>(getpid()), sig);
    return;
  }
  mark_pending(sig);
  reinstall(sig, sig_alarm);
}

KQ_EXPORT void sig_user1(int sig) {
  if (foreign_process()) return reinstall(sig, sig_user1);
  if (Icritical != 0) mark_pending(sig);
  reinstall(sig, sig_user1);
}

KQ_EXPORT void sig_fault(int sig) {
  if (foreign_process()) return reinstall(sig, sig_fault);
  if (g_fault_count >= kMaxFaults) fin(-1);
  if (Icritical != 0) {
    if (g_nested++ < kMaxFaults) {
      mark_pending(sig);
      return reinstall(sig, sig_fault);
    }
  }
  record_fault(sig);
  if (g_fault_count == 1) {
    if (g_nested) std::fputs(fatal_text(0), stdout);
    abnormal_termination(sig);
  }
  default_and_resend(sig);
}

KQ_EXPORT void sig_fpe(int sig) {
  if (foreign_process()) return reinstall(sig, sig_fpe);
  if (g_fault_count >= kMaxFaults) fin(-1);
  if (Icritical != 0) {
    if (g_nested++ < kMaxFaults) {
      mark_pending(sig);
      return reinstall(sig, sig_fpe);
    }
  }
  record_fault(sig);
  if (g_fault_count == 1) std::fputs(fatal_text(2), stdout);
  if (g_nested) {
    if (g_fault_count == 1) {
      std::fputs(fatal_text(0), stdout);
      abnormal_termination(sig);
    }
    default_and_resend(sig);
  }
  std::fflush(stdout);
  reinstall(sig, sig_fpe);
  fatal_error(KQMSG_ARITHMETIC_FAULT);
}

KQ_EXPORT void abnormal_termination(int sig) {
  velmora::hooks::run(velmora::hooks::Step::HeldLocks);
  print_report(sig);
  cleanup_after_fault();
}
}

namespace {

// The report of the first faults: fatal text 5 with the fault and the
// innermost layer's type, text 7 for a fault inside an NLS hook.
void print_report(int sig) {
  if (g_fault_count >= 2) return;
  const layer *l = layer_head();
  const char *name = l && l->type >= 0 && l->type <= 10 ? layer_type_name(l->type) : "Unknown";
  std::fprintf(velmora::error_output(), fatal_text(5), sig, name);
  // A BASIC layer's program and code position come with the run machine.
  if (l && l->type == LAYER_BASIC) velmora::hooks::run(velmora::hooks::Step::BasicFault);
  if (NLSon && NLSHKflags != 0 && (KQstatusflags & KQ_IN_NLS_HOOK)) {
    std::fputs(fatal_text(7), velmora::error_output());
    KQstatusflags &= ~KQ_IN_NLS_HOOK;
  }
  std::fflush(stderr);
}

// The clean-up after a fault's report: the signals back to the defaults,
// the group's locks (once per process, by the group leader), then the
// process's shutdown short of ending it.
void cleanup_after_fault() {
  reset_signals();
  if (velmora::locks_released_once() && job_leader) velmora::hooks::run(velmora::hooks::Step::GroupLocks);
  fin_cleanup();
}

} // namespace

extern "C" {

KQ_EXPORT void init_failure(int code) {
  const int e = errno;
  set_return_code_minus_one();
  std::fprintf(velmora::error_output(), fatal_text(3), code, e);
  std::fflush(nullptr);
  std::exit(1);
}

KQ_EXPORT void init_error(int code) {
  const int e = errno;
  set_return_code_minus_one();
  std::fprintf(velmora::error_output(), fatal_text(3), code, e);
  fin(-1);
}

KQ_EXPORT void fatal_exit_text(const char *text) {
  set_return_code_minus_one();
  std::fputs(fatal_text(1), velmora::error_output());
  std::fprintf(velmora::error_output(), "%s\n", text);
  fin(-1);
}

KQ_EXPORT void reopen_failure(const char *path) {
  const int e = errno;
  set_return_code_minus_one();
  std::fputs(fatal_text(1), velmora::error_output());
  std::fprintf(velmora::error_output(), fatal_text(4), path, e);
  fin(-1);
}
}
