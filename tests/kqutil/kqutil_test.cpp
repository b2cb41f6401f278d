// kqutil through its C interface: registry values, the event log, users,
// access rights and the published regions.
#include "test_home.h"

#include "velmora/kqos.h"
#include "velmora/kqutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

using namespace velmora::test;

// The access argument decides what a handle may do: 1 opens for reading, so a write through it
// fails, and 2 opens for writing. The test writes through one handle, closes it and checks the
// results through later handles and in the store's text.
TEST(Registry, ValuesRoundTripAndKeysIgnoreCase) {
  TestHome home;
  kqu_regkey key = nullptr;
  ASSERT_EQ(kqu_reg_open_product(0, 1, 0, &key), 0);
  char *value = nullptr;
  ASSERT_EQ(kqu_reg_get_string(key, 1, "kqhome", &value), 0);
  EXPECT_EQ(std::string(value), home.home());
  // A string that the registry hands out belongs to the caller and is released with
  // kqu_free_string.
  kqu_free_string(value);
  EXPECT_NE(kqu_reg_set_string(key, 1, "X", "y"), 0) << "opened for reading";
  kqu_reg_close(key);

  ASSERT_EQ(kqu_reg_open_product(0, 2, 0, &key), 0);
  EXPECT_EQ(kqu_reg_set_dword(key, 1, "Count", 42), 0);
  EXPECT_EQ(kqu_reg_set_string(key, 1, "KqHome", "/elsewhere"), 0);
  uint32_t n = 0;
  EXPECT_EQ(kqu_reg_get_dword(key, 1, "COUNT", &n), 0);
  EXPECT_EQ(n, 42u);
  EXPECT_NE(kqu_reg_get_dword(key, 1, "missing", &n), 0);
  // The store holds one name=value entry per line, so a value with a line feed in it would break
  // into two lines and is refused.
  EXPECT_NE(kqu_reg_set_string(key, 1, "Bad", "two\nlines"), 0);
  kqu_reg_close(key);

  kqu_regkey shared = nullptr;
  // Opening for reading does not create a missing key, while opening for writing does; this check
  // therefore has to come before the next open.
  EXPECT_NE(kqu_reg_open("Software\\Orvik\\velshared", 1, 0, &shared), 0);
  ASSERT_EQ(kqu_reg_open("Software\\Orvik\\velshared", 2, 0, &shared), 0);
  EXPECT_EQ(kqu_reg_set_string(shared, 1, "path", "/opt/shared"), 0);
  kqu_reg_close(shared);
  ASSERT_EQ(kqu_reg_open("SOFTWARE\\ORVIK\\VELSHARED", 1, 0, &shared), 0);
  ASSERT_EQ(kqu_reg_get_string(shared, 1, "path", &value), 0);
  EXPECT_EQ(std::string(value), "/opt/shared");
  kqu_free_string(value);
  kqu_reg_close(shared);

  std::string store = TempDir::read(home.registry());
  EXPECT_NE(store.find("KqHome=/elsewhere\n"), std::string::npos) << store;
  // A number is stored as eight hex digits: 42 is 0x2a, written 0000002a.
  EXPECT_NE(store.find("Count=dword:0000002a\n"), std::string::npos) << store;
  EXPECT_EQ(store.find(home.home()), std::string::npos) << "the value was replaced, not repeated";
}

TEST(EventLog, EventsAndReportsReachTheLogFile) {
  TestHome home;
  kqu_event_log("kqsetup", 12, KQU_EVENT_ERROR, 0, nullptr, "failed with %d", 7);
  kqu_event_log("kqsetup", 13, KQU_EVENT_WARNING, 0, nullptr, "%s", "careful");
  kqu_event_log("kqsetup", 14, KQU_EVENT_INFORMATION, 0, nullptr, "fine\n");
  // Static, because the logger is a lambda without captures and could not reach a local variable.
  static std::string logged;
  kqu_set_logger([](const char *text) { logged = text; });
  kqu_report_error("kqsem", 99, "Unable to create mutex");
  kqu_set_logger(nullptr);
  std::string ev = home.events();
  EXPECT_NE(ev.find(" ERROR kqsetup(12) [" + std::to_string(getpid()) + "] failed with 7\n"),
            std::string::npos)
      << ev;
  EXPECT_NE(ev.find(" WARNING kqsetup(13) "), std::string::npos);
  EXPECT_NE(ev.find(" INFO kqsetup(14) "), std::string::npos);
  EXPECT_NE(ev.find(" ERROR kqsem(99) "), std::string::npos);
  // The logger gets the source, number and text without the level and process id that the event
  // log adds.
  EXPECT_EQ(logged, "kqsem(99): Unable to create mutex");
  struct stat st {};
  ASSERT_EQ(stat((home.root() + "/events.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Users, RecordsBySidNameAndUid) {
  kqu_user *me = kqu_user_by_sid(nullptr, nullptr, static_cast<int>(getuid()));
  ASSERT_NE(me, nullptr);
  // Pins the record's layout for code that reads it as 32-bit words: the uid is word 3, at byte
  // 12, and the gid word 4, at byte 16.
  const uint32_t *words = reinterpret_cast<const uint32_t *>(me);
  EXPECT_EQ(words[3], getuid());
  EXPECT_EQ(words[4], me->gid);
  kqu_sid sid = kqu_sid_of_uid(-1);
  kqu_user *again = kqu_user_by_sid(nullptr, &sid, -1);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->name, me->name);
  kqu_user *by_name = kqu_user_by_sid(me->name, nullptr, 0);
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(by_name->uid, me->uid);
  EXPECT_TRUE(kqu_is_caller(me->name));
  EXPECT_FALSE(kqu_is_caller("no-such-user-xyz"));
  // The uid 0 passed here is not a fallback: an unknown name gives null, not the record of user 0.
  EXPECT_EQ(kqu_user_by_sid("no-such-user-xyz", nullptr, 0), nullptr);
  kqu_free_user(me);
  kqu_free_user(again);
  kqu_free_user(by_name);
}

TEST(AccessRights, ObjectsAre0660ForTheEngineGroup) {
  TestHome home;
  home.set_registry({"KqGroup=" + std::to_string(getgid())});
  kqu_security_attributes *sa = kqu_sa();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->mode, 0660u);
  EXPECT_EQ(sa->group, static_cast<int32_t>(getgid()));
  kqu_free_sa(sa);
  // The child reports through its exit status, where 1 to 4 name the step that failed and 0 means
  // all passed.
  EXPECT_EQ(run_in_child([] {
              int created = 0;
              int id = kqu_shm_get(0x5150, 4096, 2, &created);
              if (id < 0 || !created) return 1;
              std::string name = "/dev/shm/velmora." + velmora::os::ipc_namespace() + ".k00005150";
              struct stat st {};
              // The mode must be exact: under a umask of 022, a plain create with 0660 would leave
              // 0640 and shut the group out of writing.
              if (stat(name.c_str(), &st) != 0 || (st.st_mode & 0777) != 0660 || st.st_gid != getgid())
                return 2;
              if (kqu_set_region(2, 0x10000000) != 0 || kqu_region(2) != 0x10000000) return 3;
              char report[4096];
              if (kqu_report_a(report, sizeof report, 0) <= 0 || !std::strstr(report, "key 0x00005150"))
                return 4;
              // Leaving removes the segment made above, which the check for leftover objects at
              // the end relies on.
              velmora::os::ipc_leave();
              return 0;
            }),
            0);
  // A group that cannot be resolved yields no attributes at all, rather than ones with some
  // default group.
  home.set_registry({"KqGroup=no-such-group-xyz"});
  EXPECT_EQ(kqu_sa(), nullptr);
  EXPECT_TRUE(home.shm_objects().empty());
}
