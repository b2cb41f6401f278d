// Messages between users through the sessions' spool folders: what a
// sender leaves, what the receiver shows (the text as it stands, never as
// a format; the header names the file's owner), and the files the reader
// refuses. Each case runs in an engine process of its own.
#include "velmora/user_messages.h"

#include "../../platform/process_table.h"

#include "../storage/open_read_support.h"
#include "engine_child.h"
#include "velmora/kqusers.h"
#include "velmora/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace velmora::test;

namespace {

std::string own_login() {
  struct passwd *pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string own_folder() {
  return velmora::spool_root() + "/" + std::to_string(getpid());
}

} // namespace

TEST(UserMessages, TextArrivesVerbatimWithTheSendersName) {
  in_engine([] {
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          std::string(getkqhome(1)) + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    ASSERT_EQ(create_user_mailslot(getpid()), 1);
    EXPECT_EQ(mode_of(velmora::spool_root()), 01733u);
    EXPECT_EQ(mode_of(own_folder()), 01733u);
    struct Case {
      std::string text;
      int plain;
      std::string shown;
    };
    const std::string header = "Message from " + own_login() + ": ";
    const Case cases[] = {
        {"100% done %s %n %d", 0, header + "100% done %s %n %d\n"},
        {"plain %x", 1, "plain %x"},
        {std::string("cut\0here", 8), 0, header + "cut\n"},
        {"", 0, header + "\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.shown);
      ASSERT_EQ(msg_send_msg(0, getpid(), 0, static_cast<int>(c.text.size()), c.text.data(), c.plain), 0);
      for (const auto &e : std::filesystem::directory_iterator(own_folder()))
        EXPECT_EQ(mode_of(e.path()), 0600u);
      const auto shown = velmora::take_messages();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0], c.shown);
      EXPECT_TRUE(std::filesystem::is_empty(own_folder()));
    }
    // Several wait: they come in the order sent.
    for (const char *t : {"one", "two", "three"})
      msg_send_msg(0, getpid(), 0, 3 + (t[1] == 'h' ? 2 : 0), t, 1);
    const auto three = velmora::take_messages();
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0] + three[1] + three[2], "onetwothree");
    close_user_mailslot();
    EXPECT_FALSE(std::filesystem::exists(own_folder()));
    // A receiver without a spool folder cannot be sent to.
    EXPECT_EQ(msg_send_msg(0, getpid(), 0, 2, "hi", 0), -1);
  });
}

// The header names the file's owner, whatever the text claims; the reader
// refuses a file others can read, a link, and a file that does not start
// as a message does. Every file is removed.
TEST(UserMessages, SenderIsTheOwnerAndUnsafeFilesAreRefused) {
  in_engine([] {
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          std::string(getkqhome(1)) + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    ASSERT_EQ(create_user_mailslot(getpid()), 1);
    const std::string dir = own_folder();
    auto make = [&](const std::string &name, const std::string &body, mode_t mode) {
      const std::string p = dir + "/" + name;
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
      close(fd);
      chmod(p.c_str(), mode);
      return p;
    };
    const std::string foreign = make("a", "Mfrom root, says I", 0600);
    std::string sender = own_login();
    if (geteuid() == 0) {
      struct passwd *nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      ASSERT_EQ(chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      sender = "nobody";
    }
    make("b", "Mreadable by all", 0644);
    make("c", "Xno kind byte", 0600);
    const std::string target = make("target", "Mlinked", 0600);
    ASSERT_EQ(std::rename(target.c_str(), (std::string(getkqhome(1)) + "/outside").c_str()), 0);
    ASSERT_EQ(symlink((std::string(getkqhome(1)) + "/outside").c_str(), (dir + "/d").c_str()), 0);
    const auto shown = velmora::take_messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Message from " + sender + ": from root, says I\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_TRUE(std::filesystem::exists(std::string(getkqhome(1)) + "/outside"));
    close_user_mailslot();
  });
}

TEST(UserMessages, GlobalNamesAndOperatorState) {
  EXPECT_EQ(in_child([] {
              setenv("KQTSON", "1", 1);
              setenv("KQTSOFF", "1", 1);
              char name[64] = "KQ_MUTEX_00001";
              GetGlobalName(name);
              EXPECT_STREQ(name, "KQ_MUTEX_00001");
            }),
            0);
  EXPECT_EQ(in_child([] {
              setenv("KQTSON", "1", 1);
              char name[64] = "KQ_SEMAPHORE";
              GetGlobalName(name);
              EXPECT_STREQ(name, "Global\\KQ_SEMAPHORE");
            }),
            0);
  EXPECT_EQ(msg_operator_accept_state(), 0);
}

// Which name of a list matches a session: its login name (any case), the
// user or the domain part of a "domain\user" login, or its process group;
// name 0 is never looked at.
TEST(UserMessages, UserListMatching) {
  unsigned char entry[PTE_SIZE] = {};
  std::strcpy(reinterpret_cast<char *>(entry + PTE_LOGIN), "OFFICE\\Fred");
  pte_set_word(entry, PTE_PGRP, 4242);
  struct Case {
    std::vector<const char *> names;
    int match;
  };
  const Case cases[] = {
      {{"x", "fred"}, 1},  {{"x", "office"}, 1}, {{"x", "OFFICE\\FRED"}, 1}, {{"x", "nobody", "4242"}, 2},
      {{"fred"}, 0},       {{"x", "0"}, 0},      {{"x", "42"}, 0},           {{"x", "fre"}, 0},
      {{"x", "4242x"}, 0},
  };
  for (const Case &c : cases) {
    std::vector<char *> names;
    for (const char *n : c.names)
      names.push_back(const_cast<char *>(n));
    EXPECT_EQ(userlist_match(entry, names.data(), static_cast<int>(names.size())), c.match) << c.names.back();
  }
}

// A session without a spool folder keeps message state 0 whatever it asks;
// a leader with one switches between accepting and refusing.
TEST(UserMessages, StateWithoutASpoolStaysNone) {
  in_engine([] {
    msg_change_state(1); // not in the process table: nothing to change
    EXPECT_EQ(msg_accept_state(), 0);
    ASSERT_EQ(attach_process_table(), 1);
    unsigned char *own = find_process_entry(getpid());
    ASSERT_NE(own, nullptr);
    pte_set_word(own, PTE_MSGSTATE, 0); // as for a leader whose spool could not be made
    msg_change_state(1);
    EXPECT_EQ(pte_word(own, PTE_MSGSTATE), 0u);
    EXPECT_EQ(msg_accept_state(), 0);
    // A leader with a spool accepts and refuses.
    pte_set_word(own, PTE_MSGSTATE, 1);
    EXPECT_EQ(msg_accept_state(), 1);
    msg_change_state(0);
    EXPECT_EQ(pte_word(own, PTE_MSGSTATE), 2u);
    EXPECT_EQ(msg_accept_state(), 0);
    msg_change_state(1);
    EXPECT_EQ(msg_accept_state(), 1);
    detach_process_table();
  });
}
