// The engine's signals: handlers, posting by process id or process group
// through the process table, the per-process signal event, pause, the
// alarm thread and the terminal's interrupt and hang-up.
//
// Posting to another process sets the bit in its process-table entry under
// the table's lock and sets its event "velMora.sigevent.<pid>"; the target
// runs the handler on its own session thread at its next delivery point.
// Posting to the own process runs the handler at once. Only processes of
// the same user (or any, for the administrator) may be signalled, and a
// non-engine process is terminated only under the kernel's own kill rule.
#include "process_table.h"
#include "signal_internal.h"

#include "velmora/errors.h"
#include "velmora/kqevent.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/kqutil.h"
#include "velmora/shown_line.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr const char *kSource = "ntsignal";

uint32_t g_local_pending = 0;
std::array<kq_sighandler, 33> g_handlers{};
bool g_initialised = false;
std::unique_ptr<velmora::os::NamedEvent> g_sigevent;
std::unique_ptr<velmora::os::NamedEvent> g_ctrlcevent;
// Descriptors the asynchronous terminal-signal handler writes to.
volatile int g_sig_fd = -1;
volatile int g_ctrlc_fd = -1;
bool g_console_installed = false;
// The session thread: the one that started the signal layer. Handlers run
// only on it; any other thread (the alarm thread, a host's helper) that
// meets a delivery point leaves the signals pending for it.
pthread_t g_session_thread{};
bool g_session_known = false;

struct AlarmState {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool cancel = false;
};
// Never destroyed: a running alarm thread must not end the process at exit.
AlarmState &alarm_state() {
  static AlarmState *s = new AlarmState;
  return *s;
}

std::string event_name(const char *what, int pid) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%d", what, pid);
  return buf;
}

bool may_signal(const unsigned char *entry) {
  uid_t euid = geteuid();
  if (euid == 0) return true;
  uid_t target = static_cast<uid_t>(pte_word(entry, PTE_UID));
  return target == getuid() || target == euid;
}

// Posts sig into another entry: false when it could not be posted. An
// entry whose process no longer exists is freed.
bool post_to_entry(unsigned char *entry, int sig) {
  int pid = static_cast<int>(pte_word(entry, PTE_PID));
  auto ev = velmora::os::NamedEvent::open(event_name("velMora.sigevent.", pid));
  if (!ev) {
    if (!velmora::os::process_alive(pid)) clear_process_entry(entry);
    return false;
  }
  velmora::sig::pending_set(pte_pending(entry), sig);
  if (!ev->set()) kqu_report_error(kSource, __LINE__, "Failed to set signal event");
  return true;
}

// The terminal's interrupt and hang-up: the kernel sends them to every
// process of the foreground group, so each process posts the engine signal
// to itself (2 for an interrupt, 1 for a hang-up). Asynchronous: only an
// atomic bit and a write.
extern "C" void console_signal(int s) {
  int saved = errno;
  int sig = s == SIGINT ? KQSIG_INTERRUPT : KQSIG_HANGUP;
  const char one = 1;
  if (s == SIGINT && g_ctrlc_fd >= 0) {
    ssize_t ignored = ::write(g_ctrlc_fd, &one, 1);
    (void)ignored;
  }
  if (uint32_t *w = ntiflags) velmora::sig::pending_set(w, sig);
  if (g_sig_fd >= 0) {
    ssize_t ignored = ::write(g_sig_fd, &one, 1);
    (void)ignored;
  }
  errno = saved;
}

// The session was continued after a stop (the terminal's suspend key, then
// the shell's fg): the terminal gets the session's character mode back at
// once, when the session has the terminal in the foreground, and the line
// it reads is drawn again at the next delivery point. Asynchronous: a
// terminal call, a flag and a write.
volatile sig_atomic_t g_continued = 0;
extern "C" void continued_signal(int) {
  int saved = errno;
  if (::tcgetpgrp(0) == ::getpgrp()) velmora::sig::restore_character_modes();
  g_continued = 1;
  if (g_sig_fd >= 0) {
    const char one = 1;
    ssize_t ignored = ::write(g_sig_fd, &one, 1);
    (void)ignored;
  }
  errno = saved;
}

void install_console_handler() {
  if (g_console_installed) return;
  struct sigaction sa {};
  sa.sa_handler = console_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = continued_signal;
  sigaction(SIGCONT, &sa, nullptr);
  g_console_installed = true;
}

// A child of this process ended: the engine's child signal (18) is posted
// to the own process and the session woken, so that its handler runs at
// the next delivery point (a wait for input included). Asynchronous: only
// an atomic bit and a write.
extern "C" void child_ended_signal(int) {
  int saved = errno;
  if (uint32_t *w = ntiflags) velmora::sig::pending_set(w, KQSIG_CHILD);
  if (g_sig_fd >= 0) {
    const char one = 1;
    ssize_t ignored = ::write(g_sig_fd, &one, 1);
    (void)ignored;
  }
  errno = saved;
}

// The operating system's child-end signal is passed on while the engine's
// child signal has a handler, and has its default action otherwise.
void forward_child_signal(bool on) {
  struct sigaction sa {};
  sa.sa_handler = on ? child_ended_signal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
}

bool pending_any() {
  return ntiflags && velmora::sig::pending_load(ntiflags) != 0;
}
bool pending_bit(int sig) {
  return ntiflags && (velmora::sig::pending_load(ntiflags) & (1u << (sig - 1)));
}

} // namespace

extern "C" {
KQ_EXPORT uint32_t *ntiflags = &g_local_pending;
KQ_EXPORT int Icritical = 0;
}

namespace velmora {

namespace sig {
bool initialised() {
  return g_initialised;
}
void (*handler_of(int sig))(int) {
  return sig >= 1 && sig <= 32 ? g_handlers[sig] : KQ_SIG_DFL;
}
bool on_session_thread() {
  return !g_session_known || pthread_equal(pthread_self(), g_session_thread);
}
int event_fd() {
  return g_sigevent ? g_sigevent->wait_fd() : -1;
}

bool deliver_after_wake(bool alarmed) {
  if (!on_session_thread()) return false;
  if (g_continued) {
    g_continued = 0;
    redraw_shown_line();
  }
  if (Icritical != 0) {
    if (pending_bit(KQSIG_MESSAGE)) velmora::kill(static_cast<int>(getpid()), KQSIG_MESSAGE);
    return false;
  }
  bool alarm_was_pending = alarmed && pending_bit(KQSIG_ALARM);
  if (pending_any()) Ikill();
  return alarm_was_pending;
}
} // namespace sig

SignalHandler signal(int sig, SignalHandler handler) {
  if (!g_initialised || sig < 1 || sig > 32) return KQ_SIG_DFL;
  SignalHandler old = g_handlers[sig];
  if (sig == 27 || sig == 28) return old;
  g_handlers[sig] = handler;
  if (sig == KQSIG_CHILD) forward_child_signal(handler != KQ_SIG_DFL && handler != KQ_SIG_IGN);
  return old;
}

void run_signal_now(int sig) {
  if (sig < 1 || sig > 32) return;
  if (!sig::on_session_thread()) {
    // Not the session thread: leave the signal pending and wake the session.
    if (ntiflags) sig::pending_set(ntiflags, sig);
    if (g_sigevent) g_sigevent->set();
    return;
  }
  if (g_sigevent && g_sigevent->wait(0) == os::WaitResult::Failed)
    kqu_report_error(kSource, __LINE__, "Wait for kickstart event failed");
  if (ntiflags) sig::pending_clear(ntiflags, sig);
  SignalHandler h = g_handlers[sig];
  if (h != KQ_SIG_DFL && h != KQ_SIG_IGN) h(sig);
}

int kill(int pid, int sig) {
  int r = kill_nocheck(pid, sig);
  if (r != 0 || !sig::on_session_thread()) return r;
  if (Icritical == 0) {
    if (pending_any()) Ikill();
  } else if (pending_bit(KQSIG_MESSAGE)) {
    kill_nocheck(static_cast<int>(getpid()), KQSIG_MESSAGE);
  }
  return r;
}

int raise(int sig) {
  if (!g_initialised || sig < 1 || sig > 32) return -1;
  lock_process_table();
  if (ntiflags) sig::pending_set(ntiflags, sig);
  release_process_table();
  if (g_sigevent) g_sigevent->set();
  return 0;
}

int pause() {
  if (!g_initialised) {
    errno = EINTR;
    return -1;
  }
  if (!pending_any()) {
    if (g_sigevent->wait(os::kInfinite) != os::WaitResult::Signalled) {
      kqu_report_error(kSource, __LINE__, "pause() failed to wait for a signal");
      errno = EINTR;
      return -1;
    }
  }
  Ikill();
  errno = EINTR;
  return -1;
}

unsigned alarm(unsigned seconds) {
  AlarmState &a = alarm_state();
  if (a.thread.joinable()) {
    {
      std::lock_guard<std::mutex> lk(a.m);
      a.cancel = true;
    }
    a.cv.notify_all();
    a.thread.join();
    std::lock_guard<std::mutex> lk(a.m);
    a.cancel = false;
  }
  if (seconds == 0) return 0;
  try {
    a.thread = std::thread([seconds, &a] {
      std::unique_lock<std::mutex> lk(a.m);
      if (!a.cv.wait_for(lk, std::chrono::seconds(seconds), [&a] { return a.cancel; })) {
        lk.unlock();
        velmora::raise(KQSIG_ALARM);
      }
    });
  } catch (const std::system_error &e) {
    fatal(KQMSG_INPUT_THREAD, e.code().value());
  }
  return 0;
}

} // namespace velmora

using namespace velmora;

extern "C" {

KQ_EXPORT int nt_signal_init(void) {
  kqu_security_attributes *sa = kqu_sa();
  if (!sa) {
    kqu_report_error(kSource, __LINE__, "Failed to create kickstart event");
    return 0;
  }
  const os::SecurityAttributes osa{static_cast<mode_t>(sa->mode), static_cast<gid_t>(sa->group)};
  kqu_free_sa(sa);
  const int pid = static_cast<int>(getpid());
  g_initialised = false;
  g_sig_fd = -1;
  g_ctrlc_fd = -1;
  g_sigevent.reset();
  g_ctrlcevent.reset();
  // The terminal's interrupt is taken before the events are made: a ^C
  // between the two would otherwise end the process and leave them behind.
  install_console_handler();
  auto ev = os::NamedEvent::create(event_name("velMora.sigevent.", pid), osa);
  if (!ev) {
    kqu_report_error(kSource, __LINE__, "Failed to create event for kickstart");
    return 0;
  }
  auto cc = os::NamedEvent::create(event_name("velMora.ctrlcevent.", pid), osa);
  if (!cc) {
    kqu_report_error(kSource, __LINE__, "Failed to create event for ctrl c");
    return 0;
  }
  g_sigevent = std::move(ev);
  g_ctrlcevent = std::move(cc);
  g_handlers.fill(KQ_SIG_DFL);
  g_session_thread = pthread_self();
  g_session_known = true;
  g_sig_fd = g_sigevent->set_fd();
  g_ctrlc_fd = g_ctrlcevent->set_fd();
  g_initialised = true;
  return 1;
}

KQ_EXPORT void kq_take_console_signals(void) {
  install_console_handler();
}

KQ_EXPORT void nt_signal_fin(void) {
  forward_child_signal(false);
  g_initialised = false;
  g_sig_fd = -1;
  g_sigevent.reset();
}

KQ_EXPORT kq_sighandler kq_signal(int sig, kq_sighandler handler) {
  return velmora::signal(sig, handler);
}

KQ_EXPORT void set_message_signal_handler(kq_sighandler handler) {
  if (g_initialised) g_handlers[KQSIG_MESSAGE] = handler;
}

KQ_EXPORT int kill_nocheck(int pid, int sig) {
  if (!g_initialised || sig < 0 || sig > 32) return -1;
  // 0 is no process (to the kernel it means the caller's whole group) and
  // the most negative number has no group to stand for.
  if (pid == 0 || pid == INT_MIN) {
    errno = ESRCH;
    return -1;
  }
  if (pid == static_cast<int>(getpid())) {
    if (sig > 0) run_signal_now(sig);
    return 0;
  }
  const bool group = pid < 0;
  const uint32_t target = static_cast<uint32_t>(group ? -pid : pid);
  bool found = false, refused = false;
  lock_process_table();
  for_each_process_entry([&](unsigned char *e) {
    if (pte_word(e, group ? PTE_PGRP : PTE_PID) != target) return;
    found = true;
    if (!may_signal(e)) {
      refused = true;
      return;
    }
    if (sig > 0 && !post_to_entry(e, sig)) refused = true;
  });
  release_process_table();
  if (group) return 0;
  if (found) {
    if (!refused) return 0;
    errno = EPERM;
    return -1;
  }
  // Not an engine process: the terminating signals end it, under the
  // kernel's permission rule (same user, or the administrator).
  // Only a single process (pid above 0) is ever terminated this way.
  if (pid > 0 && (sig == 1 || sig == 2 || sig == 3 || sig == 9 || sig == 15))
    return ::kill(pid, SIGKILL) == 0 ? 0 : -1;
  return -1;
}

KQ_EXPORT int kq_kill(int pid, int sig) {
  return velmora::kill(pid, sig);
}
KQ_EXPORT int kq_raise(int sig) {
  return velmora::raise(sig);
}
KQ_EXPORT int kq_pause(void) {
  return velmora::pause();
}

KQ_EXPORT int tsort_pause(void) {
  if (g_initialised && g_sigevent->wait(os::kInfinite) != os::WaitResult::Signalled)
    kqu_report_error(kSource, __LINE__, "tsort_pause() failed to wait for a signal");
  errno = EINTR;
  return -1;
}

KQ_EXPORT void nt_check_reset(int sig) {
  if (sig >= 1 && sig <= 32 && ntiflags) sig::pending_clear(ntiflags, sig);
}

KQ_EXPORT unsigned kq_alarm(unsigned seconds) {
  return velmora::alarm(seconds);
}

KQ_EXPORT int kq_sleep_wait(int ms) {
  if (!g_initialised || !g_sigevent || !sig::on_session_thread()) return -1;
  switch (g_sigevent->wait(ms)) {
  case os::WaitResult::Signalled:
    return 1;
  case os::WaitResult::Timeout:
    return 0;
  default:
    return -1;
  }
}

KQ_EXPORT void kq_critical_leave(void) {
  if (--Icritical == 0 && pending_any() && sig::on_session_thread()) Ikill();
}
}
