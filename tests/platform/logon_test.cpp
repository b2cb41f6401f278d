// Logons through a real PAM stack (pam_wrapper with pam_matrix and a
// service file of the test's own) and impersonation with exact undo. The
// PAM cases run in probe processes that preload the wrapper; taking on
// another user needs root and uses the existing account "nobody".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "engine_child.h"
#include "probe.h"
#include "test_home.h"
#include "velmora/kqos.h"
#include "velmora/kqprocess.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/message_numbers.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"

// Checks password verification, impersonation, session logons, password changes and user lookups,
// largely by comparing full credential snapshots taken before and after. The PAM probes defined
// here are started by run_probe with the environment from PamSetup, and a non-zero result tells
// which check failed. The tests prepare the files a probe needs and, after a password change, read
// the passdb file back. The socket test does without PAM: a forked client takes on the other user
// and the server side impersonates it.
extern "C" int attach_process_table(void);

using velmora::test::run_probe;
using velmora::test::TempDir;

namespace {

// Serves as both the user id and the group id of the account.
constexpr uid_t kNobody = 65534;

// Compares the saved ids and the group list too, because a process that only got its effective ids
// back would not be fully restored.
bool same(const velmora::os::Credentials &a, const velmora::os::Credentials &b) {
  return a.ruid == b.ruid && a.euid == b.euid && a.suid == b.suid && a.rgid == b.rgid && a.egid == b.egid &&
         a.sgid == b.sgid && a.groups == b.groups;
}

// A PAM service "velmora" that checks passwords against a passdb file.
struct PamSetup {
  TempDir dir;
  PamSetup() {
    std::string module =
        "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" + dir.str() + "/passdb";
    // One module backs all three steps: auth checks the password, account admits the user, and
    // password lets a change be written to passdb.
    std::string stack =
        "auth required " + module + "\naccount required " + module + "\npassword required " + module + "\n";
    dir.write("services/velmora", stack);
    // PAM falls back to the service named "other" when a service has no file of its own.
    dir.write("services/other", stack);
    // Each line is user, password and service, so an entry counts only for the service "velmora".
    dir.write("passdb", "nobody:secret:velmora\nzazer:adminpw:velmora\nghost:boo:velmora\n");
  }
  std::vector<std::string> env() const {
    return {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1",
            "PAM_WRAPPER_SERVICE_DIR=" + dir.str() + "/services"};
  }
};

// Runs a child through the creation routine and returns what `id -u -G`
// printed: the user it runs as and its groups.
std::string child_identity() {
  int p[2];
  if (pipe(p) != 0) return "";
  // With -u, id prints the effective user id alone, which callers compare as a decimal string.
  char *argv[] = {const_cast<char *>("id"), const_cast<char *>("-u"), nullptr};
  KQSTARTUPINFO si{-1, p[1], -1};
  KQPROCESSINFO pi{};
  // A plain environment: the PAM wrapper preloaded here stays out of it.
  char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
  int ok = KQcreateprocess(nullptr, argv, 0, 0, env, nullptr, &si, &pi);
  // The parent's copy of the write end must be closed first, or the loop below would never see the
  // end of the output.
  close(p[1]);
  std::string out;
  char buf[128];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  // Reaps the child, but only if one was created; otherwise pi holds no valid process id.
  if (ok) waitpid(pi.pid, nullptr, 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

} // namespace

VELMORA_PROBE(password_checks) {
  // The start values differ from the expected 65534 and 0, so the next check proves that both were
  // really written.
  int uid = 0, gid = 7;
  if (Verify_Password("nobody", "wrong", &uid, &gid, 1) != KQMSG_LOGON_REFUSED) return 2;
  // The ids are filled in even though the password was refused.
  if (uid != static_cast<int>(kNobody) || gid != 0) return 3;
  if (Verify_Password("nobody", "secret", &uid, &gid, 1) != 0) return 4;
  if (Verify_Password("nobody", "", &uid, &gid, 1) != KQMSG_LOGON_REFUSED) return 5;
  // "ghost" is in the PAM database but has no account: refused before any logon.
  if (Verify_Password("ghost", "boo", &uid, &gid, 1) != KQMSG_LOGON_REFUSED) return 6;
  // With the last argument 0 the password is not checked, so even a wrong one gives 0.
  if (Verify_Password("nobody", "wrong", &uid, &gid, 0) != 0) return 7;
  if (impersonate_user("", "x") != KQMSG_LOGON_REFUSED) return 8;
  auto before = velmora::os::current_credentials();
  if (impersonate_user("nobody", "wrong") != KQMSG_LOGON_REFUSED) return 9;
  // A refused logon must leave neither changed ids nor a token behind.
  if (!same(before, velmora::os::current_credentials()) || KQlogontoken != 0) return 10;
  // The administrator is checked but keeps the server's identity.
  if (impersonate_user("zazer", "nope") != KQMSG_LOGON_REFUSED) return 11;
  if (impersonate_user("zazer", "adminpw") != 0) return 12;
  if (!same(before, velmora::os::current_credentials()) || KQlogontoken != 0) return 13;
  return 0;
}

VELMORA_PROBE(impersonation) {
  auto before = velmora::os::current_credentials();
  int uid_before = velmora::getuid(); // fills the cache
  if (impersonate_user("nobody", "secret") != 0) return 2;
  auto now = velmora::os::current_credentials();
  if (now.ruid != kNobody || now.euid != kNobody || now.rgid != kNobody || now.egid != kNobody) return 3;
  for (gid_t g : now.groups)
    if (g == 0) return 4;                                       // the server's groups are gone
  if (velmora::getuid() != static_cast<int>(kNobody)) return 5; // the cache was dropped
  // During impersonation the token is positive and KQ_TOKEN is present in the environment; both
  // must be gone after the revert.
  if (KQlogontoken <= 0 || !std::getenv("KQ_TOKEN")) return 6;
  // A process made through KQcreateprocess must run as the impersonated user, and as the original
  // one again after the revert.
  if (child_identity() != std::to_string(kNobody)) return 7;
  if (kq_revert_to_self() != 0) return 8;
  if (!same(before, velmora::os::current_credentials())) return 9;
  if (velmora::getuid() != uid_before || KQlogontoken != 0 || std::getenv("KQ_TOKEN")) return 10;
  if (child_identity() != std::to_string(before.euid)) return 11;
  return 0;
}

VELMORA_PROBE(session_logon) {
  // A session logon refreshes the process's own process-table entry.
  if (!velmora_attach() || !attach_process_table()) return 20;
  auto before = velmora::os::current_credentials();
  // Without a per-process segment the logon fails half-way: the process
  // must not stay the user.
  int uid = -5;
  // Makes the step that hands the segment to the user fail, which comes after the password has
  // been accepted.
  Pmemkey = -1;
  if (log_on_user("nobody", "secret", 0, 0, 0, &uid) != KQMSG_SEGMENT_OWNER_FAILED) return 2;
  if (!same(before, velmora::os::current_credentials()) || KQlogontoken != 0) return 3;
  if (uid != -5) return 4;
  int created = 0;
  Pmemkey = kqu_shm_get(0xBBDC7478u, 4096, 2, &created);
  if (Pmemkey < 0) return 5;
  if (log_on_user("nobody", "secret", 0, 0, 0, &uid) != 0) return 6;
  if (uid != static_cast<int>(kNobody)) return 7;
  // The logon must have passed the segment to the new user, which is read here from w[7].
  kqu_shm_info_rec info{};
  if (kqu_shm_info(Pmemkey, &info) != 0 || info.w[7] != kNobody) return 8;
  // The process is still logged on as nobody here. The refused attempt must also end that earlier
  // logon, since the next check expects the starting ids.
  if (log_on_user("nobody", "wrong", 0, 0, 0, &uid) != KQMSG_LOGON_REFUSED) return 9;
  if (!same(before, velmora::os::current_credentials()) || KQlogontoken != 0) return 10;
  if (Reinit("nobody", "secret") != 0 || velmora::getuid() != static_cast<int>(kNobody)) return 11;
  kq_revert_to_self();
  if (!same(before, velmora::os::current_credentials())) return 12;
  kqu_shm_remove(Pmemkey);
  return 0;
}

VELMORA_PROBE(password_change) {
  const char *user = std::getenv("PROBE_USER");
  // The wrong old password is tried first. If it were accepted the probe returns 2; if the right
  // one then fails, it returns 3.
  if (!velmora::os::pam_change_password(user, "wrong", "next1")) {
    if (velmora::os::pam_change_password(user, "secret", "next1")) return 0;
    return 3;
  }
  return 2;
}

TEST(Logon, PasswordsAreCheckedThroughPam) {
  velmora::test::TestHome home; // the administrator's logon joins the engine
  PamSetup pam;
  EXPECT_EQ(run_probe("password_checks", pam.env()), 0);
}

TEST(Logon, ImpersonationAndItsEndRestoreTheIdsExactly) {
  // Skips before any file is set up, since only root may switch to another user id.
  if (geteuid() != 0) GTEST_SKIP() << "taking on another user needs root";
  PamSetup pam;
  EXPECT_EQ(run_probe("impersonation", pam.env()), 0);
}

TEST(Logon, AFailedSessionLogonLeavesNoImpersonation) {
  if (geteuid() != 0) GTEST_SKIP() << "taking on another user needs root";
  velmora::test::TestHome home;
  PamSetup pam;
  EXPECT_EQ(run_probe("session_logon", pam.env()), 0);
}

TEST(Logon, PasswordChangeProvesTheOldPassword) {
  PamSetup pam;
  auto env = pam.env();
  env.push_back("PROBE_USER=nobody");
  EXPECT_EQ(run_probe("password_change", env), 0);
  // Reads the file back to see that only the password field of the entry was replaced.
  EXPECT_NE(TempDir::read(pam.dir.path() / "passdb").find("nobody:next1:velmora"), std::string::npos);
}

TEST(Logon, ThePeerOfALocalSocketIsImpersonated) {
  if (geteuid() != 0) GTEST_SKIP() << "taking on another user needs root";
  velmora::test::TestHome home;
  // The registry store is readable by every user, as an installed one is.
  chmod(home.root().c_str(), 0755);
  chmod(home.registry().c_str(), 0644);
  TempDir dir;
  // Lets the client, running as nobody, reach the socket path inside this directory.
  chmod(dir.str().c_str(), 0777);
  std::string path = dir.str() + "/sock";
  int rc = velmora::test::run_in_child([&] {
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Listening starts before the fork, so the client's connect finds a ready socket even before
    // accept is called.
    if (bind(srv, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(srv, 1) != 0) return 2;
    // On Linux, connecting to a local socket needs write permission on its file.
    chmod(path.c_str(), 0777);
    pid_t client = fork();
    if (client == 0) {
      // Group ids go first, because after giving up root's user id the process may no longer
      // change them.
      if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(1);
      int c = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(2);
      // Blocks until the server closes the connection, which keeps the peer alive while its
      // identity is being taken on.
      char b;
      (void)!read(c, &b, 1);
      // Leaves with _exit so that the forked copy runs none of the test program's exit handlers.
      _exit(0);
    }
    int conn = accept(srv, nullptr, nullptr);
    if (!velmora_attach() || !attach_process_table()) return 20;
    auto before = velmora::os::current_credentials();
    if (impersonate_LAN_client(conn) != 0) return 3;
    // Noted now and judged after the revert, so that the process is itself again even when the
    // check fails.
    bool was_nobody = velmora::os::current_credentials().euid == kNobody;
    if (kq_revert_to_self() != 0 || !was_nobody || !same(before, velmora::os::current_credentials()))
      return 4;
    // No per-process segment here: the session logon fails half-way and
    // undoes itself.
    int uid = -1;
    if (log_on_LAN_client(conn, &uid) != KQMSG_SEGMENT_OWNER_FAILED) return 6;
    if (!same(before, velmora::os::current_credentials())) return 7;
    // Ends the client's blocking read; without it the wait below would not finish.
    close(conn);
    waitpid(client, nullptr, 0);
    if (impersonate_LAN_client(-1) != KQMSG_IMPERSONATE_FAILED) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Users, NamesIdsAndPasswordRecords) {
  char *full = velmora::getfulllogin();
  ASSERT_NE(full, nullptr);
  // A copy of the name, so that the later comparison does not depend on the returned buffer.
  std::string name = full;
  EXPECT_EQ(velmora::getuid(), static_cast<int>(geteuid()));
  // Passing 0 is expected to give the caller's own record, whoever runs the test.
  kq_passwd *me = velmora::getpwuid(0);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(std::string(me->pw_name), name);
  // The group is the fixed value -2 and the password is null, not the values of the system's
  // account entry.
  EXPECT_EQ(me->pw_gid, -2);
  EXPECT_EQ(me->pw_passwd, nullptr);
  kq_passwd *nob = velmora::getpwnam("nobody");
  ASSERT_NE(nob, nullptr);
  EXPECT_EQ(nob->pw_uid, static_cast<int>(kNobody));
  EXPECT_EQ(velmora::getpwnam("no-such-user-xyz"), nullptr);
  EXPECT_EQ(velmora::getgid(), 0);
  EXPECT_EQ(velmora::getgroups(), 0);

  TempDir dir;
  auto f = dir.write("f", "x");
  EXPECT_EQ(kq_get_file_owner(f.c_str()), static_cast<int>(geteuid()));
  // A path that does not exist gives -2, which cannot be mistaken for the owner id of a real file.
  EXPECT_EQ(kq_get_file_owner("/no/such"), -2);
}

TEST(Users, ShortNamesFollowTheRegistry) {
  velmora::test::TestHome home;
  // Set before the first getlogin, so that the short form is already in force when the name is
  // fetched.
  home.set_registry({"UseShortUserNames=dword:1"});
  char *login = velmora::getlogin();
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(std::string(login), std::string(velmora::getfulllogin()));
  // A short name carries no part in front of a backslash.
  EXPECT_EQ(std::strchr(login, '\\'), nullptr);
}

TEST(Users, NetworkPasswordScrambling) {
  char one[] = "A";
  Kqnetcrypt(one);
  // "A" is 0x41, and 0x41 with all bits flipped is 0xBE. Applying the routine a second time gives
  // the text back, so one routine both scrambles and restores. It works in place and therefore
  // needs a writable array.
  EXPECT_EQ(static_cast<unsigned char>(one[0]), 0xBE);
  Kqnetcrypt(one);
  EXPECT_STREQ(one, "A");
  char empty[] = "";
  Kqnetcrypt(empty);
  EXPECT_STREQ(empty, "");
  char text[] = "s3cret!";
  Kqnetcrypt(text);
  EXPECT_STRNE(text, "s3cret!");
  Kqnetcrypt(text);
  EXPECT_STREQ(text, "s3cret!");
}

VELMORA_PROBE(passwd_verb) {
  change_password("nobody");
  return 0;
}

TEST(Logon, ThePasswdVerbAsksTwiceAndChangesThePassword) {
  PamSetup pam;
  // The verb's prompts and reports are messages of the shipped catalogue.
  velmora::test::TestHome home;
  velmora::test::install_messages(home);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The old password comes first, then a pair that differs, then a pair that matches. The old
  // password is not typed again for the second round.
  std::string typed = "sewetw\ngka8\nrpq9\ndbp5\nggt6\n";
  // All input is written before the probe starts; it is small enough for the pipe's buffer, so the
  // write does not block.
  ASSERT_EQ(write(p[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // With the write end closed, the probe sees the end of input after the last line instead of
  // waiting for more.
  close(p[1]);
  std::string out;
  // The read end of the pipe becomes the probe's input, in place of a terminal.
  EXPECT_EQ(run_probe("passwd_verb", pam.env(), &out, p[0]), 0);
  close(p[0]);
  EXPECT_NE(out.find("Changing the password of nobody."), std::string::npos) << out;
  EXPECT_NE(out.find("Old password: "), std::string::npos) << out;
  EXPECT_NE(out.find("The two new passwords differ"), std::string::npos) << out; // asked again
  EXPECT_NE(out.find("Password changed."), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos); // passwords are never shown
  EXPECT_EQ(out.find("new1"), std::string::npos);
  EXPECT_NE(TempDir::read(pam.dir.path() / "passdb").find("nobody:new1:velmora"), std::string::npos);

  // A wrong old password changes nothing.
  ASSERT_EQ(pipe(p), 0);
  typed = "wrong\nnew3\nnew3\n";
  ASSERT_EQ(write(p[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(p[1]);
  // The probe returns 0 whether or not the change succeeded, so the printed report and the passdb
  // file decide.
  EXPECT_EQ(run_probe("passwd_verb", pam.env(), &out, p[0]), 0);
  close(p[0]);
  EXPECT_NE(out.find("Password not changed."), std::string::npos) << out;
  // The entry must still hold new1 from the first half of the test, and not new3.
  EXPECT_NE(TempDir::read(pam.dir.path() / "passdb").find("nobody:new1:velmora"), std::string::npos);
}
