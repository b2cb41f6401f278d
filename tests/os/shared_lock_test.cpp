// The shared lock between processes: taking and giving, many processes
// counting under it, a holder killed by SIGKILL, fork children, and a
// holder's id reused by a process started later.
#include "pipe.h"
#include "test_home.h"

#include "velmora/kqos.h"
#include "velmora/shared_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <vector>

using namespace velmora::test;
namespace os = velmora::os;

namespace {

// A lock and a counter in memory shared with forked children.
struct Shared {
  os::SharedLock lock;
  long counter;
};

class SharedPage {
public:
  SharedPage() {
    void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    s_ = static_cast<Shared *>(p);
    s_->lock.init();
    s_->counter = 0;
  }
  ~SharedPage() { munmap(s_, sizeof(Shared)); }
  SharedPage(const SharedPage &) = delete;
  SharedPage &operator=(const SharedPage &) = delete;
  Shared *operator->() const { return s_; }

private:
  Shared *s_ = nullptr;
};

using Pipe = PipeOf<char>;

} // namespace

TEST(SharedLock, TakesAreCountedAndOnlyTheHolderGivesBack) {
  SharedPage page;
  os::SharedLock &l = page->lock;
  EXPECT_EQ(l.holder(), 0);
  EXPECT_FALSE(l.give()) << "a free lock";
  ASSERT_TRUE(l.try_take());
  EXPECT_EQ(l.holder(), getpid());
  EXPECT_EQ(l.take(0), os::WaitResult::Signalled) << "again by its holder";
  EXPECT_EQ(l.take(os::kInfinite), os::WaitResult::Signalled);
  EXPECT_EQ(run_in_child([&] {
              if (l.try_take() || l.give()) return 1; // the parent's hold is not the child's
              if (l.take(0) != os::WaitResult::Timeout || l.take(60) != os::WaitResult::Timeout) return 2;
              return l.holder() == getppid() ? 0 : 3;
            }),
            0);
  EXPECT_TRUE(l.give());
  EXPECT_TRUE(l.give());
  EXPECT_EQ(l.holder(), getpid()) << "one hold left";
  EXPECT_TRUE(l.give());
  EXPECT_EQ(l.holder(), 0);
  EXPECT_FALSE(l.give());
}

TEST(SharedLock, ProcessesCountingUnderItLoseNoIncrement) {
  SharedPage page;
  constexpr int kProcesses = 6, kRounds = 20000;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(start_child([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Half the takes wait, half try first: both roads meet contention.
        if (i % 2 == 0 ? page->lock.take(os::kInfinite) != os::WaitResult::Signalled
                       : !page->lock.try_take() && page->lock.take(os::kInfinite) != os::WaitResult::Signalled)
          return 1;
        const long seen = page->counter;
        if (i % 64 == 0) sched_yield(); // a holder pushed off the processor
        page->counter = seen + 1;
        if (!page->lock.give()) return 2;
      }
      return 0;
    }));
  for (pid_t c : children)
    EXPECT_EQ(wait_exit(c), 0);
  EXPECT_EQ(page->counter, long{kProcesses} * kRounds);
  EXPECT_EQ(page->lock.holder(), 0);
}

TEST(SharedLock, AHolderKilledLeavesItAbandonedToAWaiterWithinTwoSeconds) {
  // Waits of each kind: without limit, a long limit, and short tries as the
  // signal-aware wait makes them.
  for (int timeout : {os::kInfinite, 5000, 20}) {
    SCOPED_TRACE(timeout);
    SharedPage page;
    Pipe ready;
    pid_t holder = start_child([&] {
      if (!page->lock.try_take() || !page->lock.try_take()) return 1; // held twice
      ready.send('y');
      pause();
      return 0;
    });
    ASSERT_EQ(ready.recv(), 'y');
    Pipe waiting;
    pid_t waiter = start_child([&] {
      waiting.send('y');
      const auto start = std::chrono::steady_clock::now();
      os::WaitResult r;
      while ((r = page->lock.take(timeout)) == os::WaitResult::Timeout) {
      }
      if (r != os::WaitResult::Abandoned) return 1;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2) + std::chrono::milliseconds(500))
        return 2; // the kill comes a moment after the wait began
      if (page->lock.holder() != getpid() || !page->lock.give()) return 3;
      return page->lock.give() || page->lock.holder() != 0 ? 4 : 0; // held once, now free
    });
    ASSERT_EQ(waiting.recv(), 'y');
    usleep(100000);
    kill(holder, SIGKILL);
    // The holder stays a zombie until it is waited for: a zombie holds nothing.
    EXPECT_EQ(wait_exit(waiter), 0);
    EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
  }
}

TEST(SharedLock, AHolderIdNowNamingAProcessStartedLaterIsGone) {
  SharedPage page;
  os::SharedLock &l = page->lock;
  const pid_t live = getppid();
  const uint64_t start = os::process_start_ticks(live);
  ASSERT_NE(start, 0u);
  struct Case {
    uint64_t stamp;
    os::WaitResult expected;
  } cases[] = {
      {(start << 32) | uint32_t(live), os::WaitResult::Timeout},          // the same process
      {(start << 32) | uint32_t(live + 1), os::WaitResult::Timeout},      // stamp not yet written
      {((start + 7) << 32) | uint32_t(live), os::WaitResult::Abandoned},  // another start time
  };
  for (const Case &c : cases) {
    l.init();
    l.word.store(uint32_t(live));
    l.depth = 1;
    l.stamp.store(c.stamp);
    EXPECT_EQ(l.take(0), c.expected) << std::hex << c.stamp;
  }
  EXPECT_TRUE(l.give()) << "taken over by the last case";
}

TEST(SharedLock, AForkChildHasAnIdOfItsOwn) {
  SharedPage page;
  ASSERT_EQ(os::self_tid(), getpid());
  EXPECT_EQ(run_in_child([&] {
              if (os::self_tid() != getpid()) return 1;
              if (!page->lock.try_take() || page->lock.holder() != getpid()) return 2;
              return page->lock.give() ? 0 : 3;
            }),
            0);
  // A child that ends while holding leaves the lock to the parent.
  EXPECT_EQ(run_in_child([&] { return page->lock.try_take() ? 0 : 1; }), 0);
  EXPECT_EQ(page->lock.take(os::kInfinite), os::WaitResult::Abandoned);
  EXPECT_TRUE(page->lock.give());
}
