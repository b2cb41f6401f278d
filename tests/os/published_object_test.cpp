// A process's own published object: what it writes is seen by another
// process under its name, also after it grew; a child made by fork
// publishes in an object of its own; the object goes when its process
// exits, and stays after a kill until the releaser takes it away.
#include "pipe.h"
#include "test_home.h"

#include "velmora/kqos.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace velmora::test;
namespace os = velmora::os;

namespace {

constexpr const char *kPrefix = "pubtest";
constexpr std::size_t kInitial = 4096;
os::OwnObject g_object{kPrefix, kInitial};

os::SecurityAttributes owner_only() {
  return os::SecurityAttributes{0600, static_cast<gid_t>(-1)};
}

bool published(pid_t pid) {
  return os::PublishedObject(kPrefix, pid, 1).base() != nullptr;
}

// Publishes "first" at the start and "last" at the end of an object grown
// to three times its first size: 0, or the step that failed.
int publish_and_grow() {
  bool made = false;
  unsigned char *p = g_object.mapping(&owner_only, &made);
  if (p == nullptr || !made) return 1;
  std::memcpy(p, "first", 5);
  if (g_object.mapping(&owner_only, &made) != p || made) return 2;
  if (!g_object.reserve(3 * kInitial)) return 3;
  unsigned char *q = g_object.current();
  if (q == nullptr || std::memcmp(q, "first", 5) != 0) return 4;
  std::memcpy(q + 3 * kInitial - 4, "last", 4);
  return 0;
}

} // namespace

TEST(PublishedObject, AnotherProcessMapsWhatAProcessPublished) {
  TestHome home;
  PipeOf<char> ready, go;
  const pid_t owner = start_child([&] {
    if (const int step = publish_and_grow(); step != 0) return step;
    // A child made by fork has no object until it makes one of its own,
    // and its exit takes only that one away.
    const pid_t child = start_child([&] {
      if (g_object.current() != nullptr) return 10;
      bool made = false;
      if (g_object.mapping(&owner_only, &made) == nullptr || !made) return 11;
      if (!published(getpid())) return 12;
      std::exit(0);
    });
    if (wait_exit(child) != 0 || published(child)) return 13;
    if (g_object.current() == nullptr || std::memcmp(g_object.current(), "first", 5) != 0) return 14;
    ready.send('y');
    go.recv();
    std::exit(0);
  });
  ASSERT_EQ(ready.recv(), 'y');
  {
    const os::PublishedObject seen(kPrefix, owner, 16);
    ASSERT_NE(seen.base(), nullptr);
    ASSERT_GE(seen.size(), 3 * kInitial);
    EXPECT_EQ(std::memcmp(seen.base(), "first", 5), 0);
    EXPECT_EQ(std::memcmp(seen.base() + 3 * kInitial - 4, "last", 4), 0);
    EXPECT_EQ(os::PublishedObject(kPrefix, owner, seen.size() + 1).base(), nullptr) << "shorter than asked";
  }
  go.send('g');
  EXPECT_EQ(wait_exit(owner), 0);
  EXPECT_FALSE(published(owner)) << "the object goes with its process";
}

TEST(PublishedObject, AKilledProcessLeavesItsObjectForTheReleaser) {
  TestHome home;
  PipeOf<char> ready;
  const pid_t owner = start_child([&] {
    if (const int step = publish_and_grow(); step != 0) return step;
    ready.send('y');
    pause();
    return 0;
  });
  ASSERT_EQ(ready.recv(), 'y');
  kill(owner, SIGKILL);
  EXPECT_EQ(wait_exit(owner), 128 + SIGKILL);
  {
    const os::PublishedObject left(kPrefix, owner, 16);
    ASSERT_NE(left.base(), nullptr);
    EXPECT_EQ(std::memcmp(left.base(), "first", 5), 0);
    left.remove();
    EXPECT_EQ(std::memcmp(left.base(), "first", 5), 0) << "still mapped after its name went";
  }
  EXPECT_FALSE(published(owner));
}
