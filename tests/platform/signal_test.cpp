// The engine's signals within one process: handlers, delivery when a
// critical section ends, the alarm, signal-aware waits, the terminal's
// interrupt, a sleeping session woken by a signal, and the rules for
// signalling other processes.
#include "engine_child.h"

#include "../../platform/process_table.h"
#include "velmora/conv.h" // kqsleep
#include "velmora/kqos.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <thread>

using namespace velmora::test;

namespace {

std::atomic<int> g_count[33];
std::thread::id g_thread;

void on_signal(int sig) {
  ++g_count[sig];
  g_thread = std::this_thread::get_id();
}

bool pending(int sig) {
  return (*ntiflags & (1u << (sig - 1))) != 0;
}

// Each case runs in a child with the signal layer started and the process
// entered in the process table.
int with_signals(const std::function<void()> &body) {
  TestHome home;
  return in_child([&] {
    ASSERT_EQ(nt_signal_init(), 1);
    ASSERT_EQ(attach_process_table(), 1);
    body();
    nt_signal_fin();
  });
}

} // namespace

TEST(Signals, RaisedInsideACriticalSectionRunsOnceWhenItEnds) {
  EXPECT_EQ(with_signals([] {
              velmora::signal(5, on_signal);
              {
                velmora::CriticalSection outer;
                {
                  velmora::CriticalSection inner;
                  EXPECT_EQ(velmora::raise(5), 0);
                }
                EXPECT_EQ(g_count[5], 0); // still inside the outer section
                EXPECT_TRUE(pending(5));
              }
              EXPECT_EQ(g_count[5], 1);
              EXPECT_FALSE(pending(5));
              EXPECT_EQ(Icritical, 0);
              // Posting to the own process outside a section runs the handler at once.
              EXPECT_EQ(velmora::kill(getpid(), 5), 0);
              EXPECT_EQ(g_count[5], 2);
            }),
            0);
}

// A signal held by a section that is left while an exception unwinds waits
// for the next section to end normally; one that leaves early delivers.
TEST(Signals, NoDeliveryWhileAnExceptionUnwinds) {
  EXPECT_EQ(with_signals([] {
              velmora::signal(5, on_signal);
              try {
                velmora::CriticalSection cs;
                EXPECT_EQ(velmora::raise(5), 0);
                throw 1;
              } catch (int) {
              }
              EXPECT_EQ(Icritical, 0);
              EXPECT_EQ(g_count[5], 0);
              EXPECT_TRUE(pending(5));
              { velmora::CriticalSection next; }
              EXPECT_EQ(g_count[5], 1);
              {
                velmora::CriticalSection cs;
                EXPECT_EQ(velmora::raise(5), 0);
                cs.leave();
                EXPECT_EQ(g_count[5], 2);
                cs.enter();
                EXPECT_EQ(Icritical, 1);
              }
              EXPECT_EQ(Icritical, 0);
            }),
            0);
}

TEST(Signals, HandlerTableRules) {
  EXPECT_EQ(in_child([] {
              // Not started: nothing works.
              EXPECT_EQ(velmora::signal(5, on_signal), KQ_SIG_DFL);
              EXPECT_EQ(velmora::kill(getpid(), 5), -1);
              EXPECT_EQ(velmora::raise(5), -1);
            }),
            0);
  EXPECT_EQ(with_signals([] {
              set_message_signal_handler(on_signal);
              EXPECT_EQ(velmora::signal(27, KQ_SIG_IGN), on_signal); // reserved: unchanged
              EXPECT_EQ(velmora::signal(28, on_signal), KQ_SIG_DFL);
              EXPECT_EQ(velmora::signal(28, on_signal), KQ_SIG_DFL);
              EXPECT_EQ(velmora::signal(33, on_signal), KQ_SIG_DFL);
              EXPECT_EQ(velmora::signal(0, on_signal), KQ_SIG_DFL);
              // Default and ignore: delivery only clears the bit.
              velmora::signal(6, KQ_SIG_IGN);
              velmora::raise(6);
              velmora::raise(7);
              EXPECT_TRUE(pending(6) && pending(7));
              Ikill();
              EXPECT_EQ(*ntiflags, 0u);
              // Signal 27 is delivered inside a critical section by kill.
              velmora::CriticalSection held;
              velmora::raise(27);
              velmora::raise(9);
              EXPECT_EQ(velmora::kill(getpid(), 0), 0);
              EXPECT_EQ(g_count[27], 1);
              EXPECT_TRUE(pending(9));
              nt_check_reset(9);
              EXPECT_FALSE(pending(9));
            }),
            0);
}

TEST(Signals, AlarmRaisesSignal14OnceAndCanBeCancelled) {
  EXPECT_EQ(with_signals([] {
              velmora::signal(14, on_signal);
              int p[2];
              ASSERT_EQ(pipe(p), 0);
              auto start = std::chrono::steady_clock::now();
              EXPECT_EQ(velmora::alarm(1), 0u);
              EXPECT_EQ(kq_wait_for_fd_alarmed(p[0]), 128);
              auto waited = std::chrono::steady_clock::now() - start;
              EXPECT_GE(waited, std::chrono::milliseconds(950));
              EXPECT_LT(waited, std::chrono::milliseconds(3000));
              EXPECT_EQ(g_count[14], 1);
              std::this_thread::sleep_for(std::chrono::milliseconds(1300));
              EXPECT_FALSE(pending(14)); // once only
              // A second call replaces the first; 0 cancels.
              velmora::alarm(1);
              velmora::alarm(0);
              std::this_thread::sleep_for(std::chrono::milliseconds(1300));
              EXPECT_FALSE(pending(14));
              EXPECT_EQ(g_count[14], 1);
            }),
            0);
}

TEST(Signals, SignalAwareWaitsRunHandlersOnTheWaitingThreadAndWaitOn) {
  EXPECT_EQ(with_signals([] {
              velmora::signal(10, on_signal);
              int p[2];
              ASSERT_EQ(pipe(p), 0);
              std::thread poster([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                velmora::raise(10);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ASSERT_EQ(write(p[1], "x", 1), 1);
              });
              EXPECT_EQ(kq_wait_for_fd(p[0]), 0);
              poster.join();
              EXPECT_EQ(g_count[10], 1);
              EXPECT_EQ(g_thread, std::this_thread::get_id());

              // The same for an engine semaphore held by another thread.
              ASSERT_TRUE(velmora::os::ipc_join({}));
              bool existed = false;
              auto m = velmora::os::NamedMutex::create("KQ_MUTEX_TEST", false, &existed, {});
              ASSERT_TRUE(m);
              std::atomic<bool> held{false};
              std::thread holder([&] {
                m->wait(velmora::os::kInfinite);
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                velmora::raise(10);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                m->release();
              });
              while (!held)
                std::this_thread::yield();
              EXPECT_EQ(velmora::kq_wait_for_object(m.get()), 0);
              EXPECT_EQ(g_count[10], 2);
              EXPECT_EQ(g_thread, std::this_thread::get_id());
              m->release();
              holder.join();
              velmora::os::ipc_leave();
            }),
            0);
}

namespace {
std::atomic<std::chrono::steady_clock::time_point> g_woke{};
void on_sleep_signal(int sig) {
  on_signal(sig);
  g_woke = std::chrono::steady_clock::now();
}
} // namespace

// A sleeping session wakes for a signal another thread posts, runs its
// handler on the sleeping thread at once, and sleeps out the rest; inside a
// critical section the signal waits for the section's end.
TEST(Signals, SleepRunsHandlersWhenWokenAndSleepsOn) {
  EXPECT_EQ(with_signals([] {
              velmora::signal(10, on_sleep_signal);
              using clock = std::chrono::steady_clock;
              for (const bool held : {false, true}) {
                SCOPED_TRACE(held ? "inside a critical section" : "outside");
                g_count[10] = 0;
                const auto start = clock::now();
                std::thread poster([] {
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  velmora::raise(10);
                });
                {
                  velmora::CriticalSection cs(held);
                  EXPECT_EQ(kqsleep(2), 0);
                  EXPECT_GE(clock::now() - start, std::chrono::milliseconds(1990)) << "the rest was slept";
                  EXPECT_EQ(g_count[10], held ? 0 : 1);
                  EXPECT_EQ(pending(10), held);
                  if (!held) {
                    EXPECT_EQ(g_thread, std::this_thread::get_id());
                    EXPECT_LT(g_woke.load() - start, std::chrono::milliseconds(1000)) << "run when the signal came";
                  }
                }
                poster.join();
                EXPECT_EQ(g_count[10], 1) << "delivered by the section's end";
              }
            }),
            0);
}

namespace {
std::atomic<int> g_elsewhere{0};
std::thread::id g_session_id;
void on_signal_here(int sig) {
  ++g_count[sig];
  if (std::this_thread::get_id() != g_session_id) ++g_elsewhere;
}
} // namespace

// The alarm thread posts through the process table, whose lock it may have
// to wait for; that wait must not run the session's handlers on the alarm
// thread, nor take the session's wake-up.
TEST(Signals, HandlersNeverRunOnTheAlarmThread) {
  EXPECT_EQ(with_signals([] {
              g_session_id = std::this_thread::get_id();
              velmora::signal(5, on_signal_here);
              velmora::signal(14, on_signal_here);
              lock_process_table();
              velmora::raise(5); // pending, with the event set
              velmora::alarm(1);
              // The alarm thread waits for the table's lock meanwhile.
              std::this_thread::sleep_for(std::chrono::milliseconds(1500));
              release_process_table();
              for (int i = 0; i < 300 && !pending(14); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              EXPECT_TRUE(pending(5));
              EXPECT_TRUE(pending(14));
              velmora::pause();
              EXPECT_EQ(g_count[5], 1);
              EXPECT_EQ(g_count[14], 1);
              EXPECT_EQ(g_elsewhere, 0);
              // A post to the own process from another thread stays pending
              // for the session thread.
              std::thread([] { velmora::kill(static_cast<int>(getpid()), 5); }).join();
              EXPECT_EQ(g_count[5], 1);
              EXPECT_TRUE(pending(5));
              velmora::pause();
              EXPECT_EQ(g_count[5], 2);
              EXPECT_EQ(g_elsewhere, 0);
            }),
            0);
}

TEST(Signals, TerminalInterruptAndHangUpBecomeSignals2And1) {
  EXPECT_EQ(with_signals([] {
              velmora::signal(1, on_signal);
              velmora::signal(2, on_signal);
              std::raise(SIGINT);
              std::raise(SIGHUP);
              EXPECT_TRUE(pending(1) && pending(2));
              EXPECT_EQ(g_count[2], 0); // handlers wait for a delivery point
              EXPECT_EQ(velmora::pause(), -1);
              EXPECT_EQ(errno, EINTR);
              EXPECT_EQ(g_count[1], 1);
              EXPECT_EQ(g_count[2], 1);
            }),
            0);
}

TEST(Signals, OtherProcessesFollowTheKillRules) {
  EXPECT_EQ(with_signals([] {
              // A process that is not an engine process: 9 ends it, 4 does not.
              pid_t child = fork();
              if (child == 0) {
                pause();
                _exit(0);
              }
              EXPECT_EQ(velmora::kill(child, 0), -1);
              EXPECT_EQ(velmora::kill(child, 4), -1);
              EXPECT_TRUE(velmora::os::process_alive(child));
              EXPECT_EQ(velmora::kill(child, 9), 0);
              EXPECT_EQ(wait_exit(child), 128 + SIGKILL);
              EXPECT_EQ(velmora::kill(-999999, 5), 0); // a group: always 0

              // Pid 0 (to the kernel, the caller's whole group) and the most
              // negative pid are no single process: refused, nothing ends.
              setpgid(0, 0);
              pid_t member = fork();
              if (member == 0) {
                pause();
                _exit(0);
              }
              for (int sig : {15, 9, 1, 0}) {
                EXPECT_EQ(kill_nocheck(0, sig), -1) << sig;
                EXPECT_EQ(kill_nocheck(INT_MIN, sig), -1) << sig;
              }
              EXPECT_TRUE(velmora::os::process_alive(member));
              ::kill(member, SIGKILL);
              wait_exit(member);

              // Entries of the table (filled by hand, as other processes would).
              pid_t live = fork();
              if (live == 0) {
                pause();
                _exit(0);
              }
              unsigned char *seg = attach_segment(0, 0);
              auto entry = [&](int i, pid_t pid, uid_t uid) {
                unsigned char *e = seg + (PT_ENTRIES - 1 - i) * PTE_SIZE;
                pte_set_word(e, PTE_INUSE, 1);
                pte_set_word(e, PTE_PID, static_cast<uint32_t>(pid));
                pte_set_word(e, PTE_PGRP, static_cast<uint32_t>(pid));
                pte_set_word(e, PTE_UID, static_cast<uint32_t>(uid));
                return e;
              };
              // Live, but without a signal event: not posted, and not freed.
              unsigned char *e = entry(0, live, getuid());
              EXPECT_EQ(velmora::kill(live, 0), 0);
              EXPECT_EQ(velmora::kill(live, 5), -1);
              EXPECT_EQ(pte_word(e, PTE_INUSE), 1u);
              EXPECT_EQ(*pte_pending(e), 0u);
              // Another user's process: refused unless the sender is the administrator.
              if (geteuid() != 0) {
                pte_set_word(e, PTE_UID, getuid() + 1);
                EXPECT_EQ(velmora::kill(live, 5), -1);
                EXPECT_EQ(errno, EPERM);
              }
              ::kill(live, SIGKILL);
              wait_exit(live);
              // Its process is gone: the stale entry is freed.
              pte_set_word(e, PTE_UID, getuid());
              EXPECT_EQ(velmora::kill(live, 5), -1);
              EXPECT_EQ(pte_word(e, PTE_INUSE), 0u);
            }),
            0);
}
