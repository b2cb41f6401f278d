// Fault and termination signals: the handlers the engine installs for its
// numbered signals, holding a signal that arrives inside a critical section
// for later, the abnormal-termination report of a fault, and the fixed
// exits of a failed start-up.
//
// A fault ends the process. After the report and the clean-up the handler
// gives the signal its default action and sends it again: the engine's own
// default action does nothing, so the kernel's default action of the
// matching signal ends the process (the exit status shows the fault).
// Hardware faults of the process (segmentation, bus, illegal instruction,
// arithmetic) reach the engine's handlers through the fault bridge that
// init installs.
#include "velmora/atvar.h"
#include "velmora/errlayer.h"
#include "velmora/export.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
extern int _currentPid;
__attribute__((noreturn)) void fin(int code);
void fin_cleanup(void);
int DBclrlock(const char *path, int idlen, const unsigned char *id);
void sig_inspect(int sig) __attribute__((weak));
}

namespace velmora {
void release_held_locks();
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
  rel_var(&ATvar[AT_SYSTEM_RETURN_CODE]);
  num_store(-1, &ATvar[AT_SYSTEM_RETURN_CODE]);
}

// Installs a handler unless the signal is ignored: a signal that the
// process inherited as ignored stays ignored.
void install_unless_ignored(int sig, kq_sighandler h) {
  if (velmora::signal(sig, KQ_SIG_IGN) != KQ_SIG_IGN) velmora::signal(sig, h);
}

// ---- The fault bridge: kernel faults to engine signals -------------------

struct Bridge {
  int kernel;
  int engine;
};
constexpr Bridge kBridge[] = {{SIGILL, 4},   {SIGTRAP, 5}, {SIGBUS, 10},
                              {SIGSEGV, 11}, {SIGSYS, 12}, {SIGFPE, 8}};
bool g_bridge = false;
alignas(16) unsigned char g_altstack[64 * 1024];

extern "C" void bridge_handler(int k) {
  for (const Bridge &b : kBridge)
    if (b.kernel == k) velmora::run_signal_now(b.engine);
  // No engine handler ended the process: the kernel's default action does.
  ::signal(k, SIG_DFL);
}

} // namespace

namespace velmora {

void fault_bridge_install() {
  if (g_bridge) return;
  stack_t ss{};
  ss.ss_sp = g_altstack;
  ss.ss_size = sizeof g_altstack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = bridge_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (const Bridge &b : kBridge)
    sigaction(b.kernel, &sa, nullptr);
  g_bridge = true;
}

void fault_bridge_remove() {
  if (!g_bridge) return;
  for (const Bridge &b : kBridge)
    ::signal(b.kernel, SIG_DFL);
  g_bridge = false;
}

int fault_count() {
  return g_fault_count;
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
    fatal_error(50003);
  }
  reinstall(sig, sig_break_default);
}

KQ_EXPORT void sig_hangup(int sig) {
  if (foreign_process()) return reinstall(sig, sig_hangup);
  if (Icritical == 0) fatal_error(50003);
  mark_pending(sig);
  reinstall(sig, sig_hangup);
}

KQ_EXPORT void sig_alarm(int sig) {
  if (foreign_process()) return reinstall(sig, sig_alarm);
  if (g_fault_count >= kMaxFaults) fin(-1);
  if (Icritical == 0) {
    record_fault(sig);
    default_and_resend(sig);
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
  fatal_error(908);
}

KQ_EXPORT void abnormal_termination(int sig) {
  velmora::release_held_locks();
  if (g_fault_count < 2) {
    const layer *l = layer_head();
    const char *name = l && l->type >= 0 && l->type <= 10 ? layer_type_name(l->type) : "Unknown";
    std::fprintf(stderr, fatal_text(5), sig, name);
    // A BASIC layer's program and code position come with the run machine.
    if (NLSon && NLSHKflags != 0 && (KQstatusflags & KQ_IN_NLS_HOOK)) {
      std::fputs(fatal_text(7), stderr);
      KQstatusflags &= ~KQ_IN_NLS_HOOK;
    }
    std::fflush(stderr);
  }
  reset_signals();
  if (velmora::locks_released_once() && job_leader) DBclrlock(nullptr, 0, nullptr);
  fin_cleanup();
}

KQ_EXPORT void init_failure(int code) {
  const int e = errno;
  set_return_code_minus_one();
  std::fprintf(stderr, fatal_text(3), code, e);
  std::fflush(nullptr);
  std::exit(1);
}

KQ_EXPORT void init_error(int code) {
  const int e = errno;
  set_return_code_minus_one();
  std::fprintf(stderr, fatal_text(3), code, e);
  fin(-1);
}

KQ_EXPORT void fatal_exit_text(const char *text) {
  set_return_code_minus_one();
  std::fputs(fatal_text(1), stderr);
  std::fprintf(stderr, "%s\n", text);
  fin(-1);
}

KQ_EXPORT void reopen_failure(const char *path) {
  const int e = errno;
  set_return_code_minus_one();
  std::fputs(fatal_text(1), stderr);
  std::fprintf(stderr, fatal_text(4), path, e);
  fin(-1);
}
}
