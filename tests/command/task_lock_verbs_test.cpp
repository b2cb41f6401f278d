// LOCK, CLEAR.LOCKS, LIST.LOCKS and RELEASE run as a user runs them, in an
// account of their own: the numbers refused, a lock taken, listed and
// given back, the lock helper started and waited for, and record locks
// released.
#include "../../command/command_internal.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/kqjobs.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::test;
using namespace velmora::test::verbs;

namespace {

// The constructor only writes files to disk; enter() makes the folder current and opens its VOC,
// so it must run inside in_engine before the first sentence.
struct Account {
  TempDir dir{"velmora-locks"};
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    for (const char *v : {"LOCK", "CLEAR.LOCKS", "LIST.LOCKS", "RELEASE"})
      voc.add(v, rec({"V", v, "I"}));
    voc.add("NOWAIT", rec({"K", "69"}));
    voc.add("HELPER", rec({"K", "71"}));
    voc.add("DICT", rec({"K", "20"}));
    // Field 2 names the data file and field 3 the dictionary; both are created below, the
    // dictionary without records.
    voc.add("ORDERS", rec({"F", "ORDERS", "D_ORDERS"}));
    voc.write();
    RecordFileWriter orders(dir.str() + "/ORDERS", HashedFileSpec{});
    orders.add("1", "first");
    orders.write();
    RecordFileWriter dict(dir.str() + "/D_ORDERS", HashedFileSpec{});
    dict.write();
  }
  // Returns void because the gtest ASSERT macros need it; a failed one leaves enter() only, and
  // the calling test runs on. The chdir comes first, as DBopenvoc is given no path to the account.
  void enter() const {
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    DBinit(); // the file layer's pointers into the main segment, as a session's start-up sets them
    // This overload throws on failure, and without an overwrite option a message file already in
    // the home counts as one, so enter() can run once per home.
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          std::string(getkqhome(1)) + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
  }
};

// The LIST.LOCKS line of the configured eight task locks with lock 5 held
// by this process, or all free.
std::string listing(bool five_held) {
  // Builds nine-character entries, " 0:------" to " 7:------", parted by single spaces; %-6d pads
  // the owner's number to the width of the dashes. The second newline leaves an empty line at the
  // end.
  std::string line;
  char entry[32];
  for (int n = 0; n < 8; ++n) {
    // The owner comes from getpid() at the time of the call, so listing(true) must run in the
    // process that holds lock 5.
    if (n == 5 && five_held)
      std::snprintf(entry, sizeof entry, "%2d:%-6d", n,
                    get_kq_signature(pid_to_signature(static_cast<int>(getpid()))));
    else
      std::snprintf(entry, sizeof entry, "%2d:------", n);
    line += entry;
    line += n == 7 ? "\n" : " ";
  }
  return line + "\n";
}

} // namespace

TEST(TaskLockVerbs, TakeListAndGiveBack) {
  Account acc;
  in_engine([&] {
    acc.enter();
    // listing() writes out locks 0 to 7 and "LOCK 8" must be refused, so any other number would
    // upset the expectations below.
    ASSERT_EQ(_PSEMNUM, 8) << "the test home keeps the default number of task locks";
    struct Case {
      const char *sentence;
      int warning; // the warning recorded, 0 none
      double rc;
      const char *shown;
    };
    // The expected output is empty in each row, so a refusal shows only in the message number and
    // the return code -1.
    const Case refused[] = {
        {"LOCK", 20062, -1, ""},           {"LOCK 64", 20064, -1, ""},
        {"LOCK 8", 20064, -1, ""}, // beyond the configured task locks
        {"LOCK X", 20064, -1, ""},         {"LOCK 5 SOON", 20065, -1, ""},
        {"CLEAR.LOCKS 64", 20351, -1, ""}, {"CLEAR.LOCKS -1", 20351, -1, ""},
    };
    for (const Case &c : refused) {
      SCOPED_TRACE(c.sentence);
      const int before = last_msgno();
      EXPECT_EQ(shown_by(c.sentence), c.shown);
      EXPECT_EQ(last_msgno(), c.warning);
      EXPECT_NE(before, -12345);
      EXPECT_EQ(return_code(), c.rc);
    }
    // Also proves that none of the refused sentences took a lock.
    EXPECT_EQ(shown_by("LIST.LOCKS"), listing(false));

    EXPECT_EQ(shown_by("LOCK 5"), "Task lock 5 obtained.\n");
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(shown_by("LOCK 5 NOWAIT"), "Task lock 5 obtained.\n") << "the holder takes it again";
    EXPECT_EQ(shown_by("LIST.LOCKS"), listing(true));
    // Lock 5 was taken twice, yet one release must free it: takings are not counted.
    EXPECT_EQ(shown_by("CLEAR.LOCKS 5"), "Task lock 5 released.\n");
    EXPECT_EQ(shown_by("LIST.LOCKS"), listing(false));
    EXPECT_EQ(shown_by("CLEAR.LOCKS 5"), "Task lock 5 released.\n") << "a free lock is given back silently";

    // Two locks are held, so that the form without a number has more than one to give back.
    shown_by("LOCK 2");
    shown_by("LOCK 6");
    EXPECT_EQ(shown_by("CLEAR.LOCKS"), "All task locks of this session have been released.\n");
    EXPECT_EQ(shown_by("LIST.LOCKS"), listing(false));
  });
}

// The helper road: LOCK starts "bin/plock_set LOCK n" of the home, records
// it as a job and waits until it has ended; it prints nothing.
TEST(TaskLockVerbs, LockHelper) {
  Account acc;
  in_engine([&] {
    acc.enter();
    const std::string home = getkqhome(1);
    mkdir((home + "/bin").c_str(), 0755);
    const std::string calls = acc.dir.str() + "/helper.calls";
    // The script sleeps before it writes, so the calls file can be read below only if LOCK waited
    // for the script to end.
    std::ofstream(home + "/bin/plock_set") << "#!/bin/sh\nsleep 1\necho \"$@\" > " << calls << "\n";
    chmod((home + "/bin/plock_set").c_str(), 0755);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shown_by("LOCK 3 HELPER"), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "waited for the helper";
    EXPECT_EQ(TempDir::read(calls), "LOCK 3\n");
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(velmora::pp_word(PPS_LOCK_HELPER), 0u);
    // Stops here on an empty list, since front() would then be undefined. The ended helper must
    // still be listed.
    ASSERT_FALSE(velmora::job_list().empty());
    EXPECT_EQ(velmora::job_list().front().command, "lock helper for task lock 3");
  });
}

TEST(TaskLockVerbs, Release) {
  Account acc;
  in_engine([&] {
    acc.enter();
    fdesc fd{};
    ASSERT_EQ(DBopenfile(&fd, 0, "", 6, "ORDERS"), 0);
    const STR one{1, reinterpret_cast<unsigned char *>(const_cast<char *>("1"))};
    // Only the lock is wanted; the record text that comes with it is freed.
    auto lock_one = [&] {
      int status = 0;
      STR r = DBReadLock(&fd, one, &status, LK_READU | LK_READ, 0);
      if (r.data && r.length > 0) KQfree(r.data);
    };
    // Tests the LK_READU bit alone, so other bits in the answer do not count.
    auto locked = [&] {
      int owner = 0, other = 0;
      return (DBrecordlocked(&fd, one, &owner, &other) & LK_READU) != 0 ? 1 : 0;
    };
    // The rows release by record, by file and without a name; the last names a file that the VOC
    // lacks.
    const struct {
      const char *sentence;
      double rc;
      int warning;
    } cases[] = {{"RELEASE ORDERS 1", 0, 0},
                 {"RELEASE ORDERS", 0, 0},
                 {"RELEASE", 0, 0},
                 {"RELEASE NOSUCH", -1, 20142}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.sentence);
      lock_one();
      // Shows that the lock was really there, without which the final check would prove nothing.
      EXPECT_EQ(locked(), 1);
      shown_by(c.sentence);
      EXPECT_EQ(return_code(), c.rc);
      if (c.warning) {
        EXPECT_EQ(last_msgno(), c.warning);
        EXPECT_EQ(locked(), 1) << "nothing released";
        // The refused sentence leaves the lock in place, so it is cleared directly for the shared
        // check that follows.
        DBclrlock(nullptr, 0, nullptr);
      }
      EXPECT_EQ(locked(), 0);
    }
    DBclose(&fd);
  });
}
