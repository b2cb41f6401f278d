/*
 * The engine's signals: thirty-two numbered signals per process.
 *
 * A signal is a bit in the target's pending-signal word (in its process-
 * table entry, designated by ntiflags for the own process) plus a wake-up
 * of the target's named event "velMora.sigevent.<pid>". Handlers run only
 * on the session thread: when the process posts to itself, when it waits
 * in one of the signal-aware waits, in pause, or when the critical-section
 * counter Icritical drops back to zero. The alarm thread and the console
 * (terminal) signals only post bits and set the event.
 *
 * A process may signal another engine process only when both run as the
 * same user or the sender is the administrator (uid 0).
 *
 * The names that libc also defines (signal, kill, raise, pause, alarm) are
 * exported with the prefix kq_ and live in namespace velmora for C++.
 */
#ifndef VELMORA_KQSIGNAL_H
#define VELMORA_KQSIGNAL_H

#include <stdint.h>

#include "velmora/export.h"

typedef void (*kq_sighandler)(int);
#define KQ_SIG_DFL ((kq_sighandler)0)
#define KQ_SIG_IGN ((kq_sighandler)1)

#define KQSIG_HANGUP 1
#define KQSIG_INTERRUPT 2
#define KQSIG_QUIT 3
#define KQSIG_ALARM 14
#define KQSIG_TERMINATE 15
#define KQSIG_CHILD 18
#define KQSIG_MESSAGE 27

KQ_EXTERN_C_BEGIN

KQ_EXPORT extern int Icritical;
KQ_EXPORT extern uint32_t *ntiflags;

KQ_EXPORT int nt_signal_init(void);
/* Takes the terminal's interrupt and hang-up for the engine's signals now,
 * before the session exists: a host at a terminal calls it before it makes
 * its first shared object, so that a ^C typed while it starts is kept
 * pending (or dropped before the session has its signals), never the end
 * of the process. nt_signal_init takes them as well. */
KQ_EXPORT void kq_take_console_signals(void);
KQ_EXPORT void nt_signal_fin(void);
KQ_EXPORT kq_sighandler kq_signal(int sig, kq_sighandler handler);
KQ_EXPORT void set_message_signal_handler(kq_sighandler handler);
KQ_EXPORT int kill_nocheck(int pid, int sig);
KQ_EXPORT int kq_kill(int pid, int sig);
KQ_EXPORT int kq_raise(int sig);
KQ_EXPORT int kq_pause(void);
KQ_EXPORT int tsort_pause(void);
KQ_EXPORT void nt_check_reset(int sig);
KQ_EXPORT unsigned kq_alarm(unsigned seconds);
/* Waits until the descriptor is readable, delivering signals meanwhile. */
KQ_EXPORT int kq_wait_for_fd(int fd);
/* The same; 128 when the alarm (signal 14) interrupted the wait. */
KQ_EXPORT int kq_wait_for_fd_alarmed(int fd);
/* Lowers Icritical and delivers pending signals when it reaches 0. */
KQ_EXPORT void kq_critical_leave(void);
/* The wait of a sleeping session: up to ms milliseconds on the own signal
 * event; 1 when the event fired, 0 when the time ran out, -1 when there is
 * no event to wait on (the signal layer not started, or not the session's
 * thread). Runs no handler: the sleeper delivers what is pending. */
KQ_EXPORT int kq_sleep_wait(int ms);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <exception>

namespace velmora {
namespace os {
class NamedMutex;
}

using SignalHandler = kq_sighandler;
SignalHandler signal(int sig, SignalHandler handler);
int kill(int pid, int sig);
int raise(int sig);
int pause();
unsigned alarm(unsigned seconds);
void run_signal_now(int sig);
// Faults (alarms included) recorded by this process's fault handlers.
int fault_count();
// Integer division and remainder as the engine does them: a zero divisor
// posts the engine's floating-point exception (signal 8) to the own process
// instead of letting the processor trap, so that its handler ends the
// operation with fatal error 908 at the innermost error layer; the result
// is then 0. The smallest number divided by -1 wraps instead of trapping.
int64_t checked_quotient(int64_t a, int64_t b);
int64_t checked_remainder(int64_t a, int64_t b);
// Signal-aware wait for a named mutex, alarmed form: 128 also when the
// alarm interrupted the wait (the mutex is then not held).
int kq_wait_for_object_alarmed(os::NamedMutex *handle);

namespace signal_detail {
// Whether a signal waits in this process's pending word.
inline bool signals_pending() {
  const uint32_t *w = ntiflags;
  return w != nullptr && __atomic_load_n(w, __ATOMIC_SEQ_CST) != 0;
}
} // namespace signal_detail

// Holds signals for its lifetime (Icritical raised); on leaving normally
// delivers what arrived meanwhile. While a fatal error unwinds it only
// lowers the counter: the held signals wait for the next delivery point.
//
// Entering and leaving cost a counter change and no call: only the last
// section left while a signal is pending (its bit set in the pending word)
// asks whether an exception is unwinding and goes on to the delivery. A
// section entered and left inside a destructor that runs while a fatal
// error unwinds therefore delivers nothing either.
class CriticalSection {
public:
  CriticalSection() { ++Icritical; }
  // With enter_now false the section starts outside; enter() enters it.
  explicit CriticalSection(bool enter_now) : active_(enter_now) {
    if (enter_now) ++Icritical;
  }
  ~CriticalSection() noexcept(false) {
    if (!active_) return;
    if (Icritical > 1 || !signals_pending()) {
      --Icritical;
      return;
    }
    if (std::uncaught_exceptions() > 0)
      --Icritical;
    else
      kq_critical_leave();
  }
  // Leaves early (a routine that must run code outside the section); held
  // signals are delivered when the counter drops to zero.
  void leave() {
    if (!active_) return;
    active_ = false;
    if (Icritical > 1 || !signals_pending())
      --Icritical;
    else
      kq_critical_leave();
  }
  // Enters again after leave().
  void enter() {
    if (active_) return;
    active_ = true;
    ++Icritical;
  }
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

private:
  static bool signals_pending() { return signal_detail::signals_pending(); }
  bool active_ = true;
};

// Holds signals for its lifetime as CriticalSection does, for a section
// that is never left early: it keeps no state, and leaving is one decrement
// unless it is the last section left while a signal is pending.
class SignalsHeld {
public:
  SignalsHeld() { ++Icritical; }
  ~SignalsHeld() noexcept(false) {
    const int level = Icritical;
    if (level > 1 || !signal_detail::signals_pending()) {
      Icritical = level - 1;
      return;
    }
    if (std::uncaught_exceptions() > 0)
      --Icritical;
    else
      kq_critical_leave();
  }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;
};

} // namespace velmora
#endif

#endif
