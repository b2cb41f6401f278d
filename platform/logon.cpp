// Logons and impersonation.
//
// A password is checked through PAM. A logon then takes on the user's
// credentials for the whole process (one session per process), so every
// file it opens and every child it starts acts as that user; the original
// credentials are kept so that kq_revert_to_self, or a logon that fails
// after it took on the user, returns to them exactly. The administrator
// account "zazer" is checked but keeps the server's identity.
//
// Passwords are never logged, shown or kept: they pass straight to PAM.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/kqos.h"
#include "velmora/kqprocess.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/layer_hooks.h"
#include "velmora/message_numbers.h"
#include "velmora/ppseg.h"

extern "C" {
int admin_attach(void);
int update_user_pte_info(void);
KQ_EXPORT int KQlogontoken = 0;
}

namespace {

constexpr const char *kAdministrator = "zazer";

int g_token_serial = 0;
bool g_impersonating = false;
velmora::os::Credentials g_original;

void set_token_env(int token) {
  if (std::getenv("KQ_REVERTGDI")) return;
  char text[32];
  std::snprintf(text, sizeof text, "%d", token);
  setenv("KQ_TOKEN", text, 1);
}

int end_impersonation() {
  int rc = 0;
  if (g_impersonating) {
    if (!velmora::os::restore_credentials(g_original)) rc = -1;
    g_impersonating = false;
  }
  KQlogontoken = 0;
  unsetenv("KQ_TOKEN");
  velmora::forget_user_id();
  kqu_identity_changed();
  return rc;
}

// Takes on an account's credentials, remembering the process's own.
int take_on(uid_t uid, gid_t gid, const std::string &user) {
  end_impersonation();
  velmora::os::Credentials original = velmora::os::current_credentials();
  if (!velmora::os::take_on_user(uid, gid, user, original)) return KQMSG_IMPERSONATE_FAILED;
  g_original = original;
  g_impersonating = true;
  KQlogontoken = ++g_token_serial;
  set_token_env(KQlogontoken);
  velmora::forget_user_id();
  return 0;
}

std::string user_part(const std::string &name) {
  size_t bs = name.find('\\');
  return bs == std::string::npos ? name : name.substr(bs + 1);
}

int check_password(const std::string &user, const char *password) {
  switch (velmora::os::pam_logon(user, password)) {
  case velmora::os::LogonResult::Ok:
    return 0;
  case velmora::os::LogonResult::Expired:
    return KQMSG_LOGON_EXPIRED;
  case velmora::os::LogonResult::Disabled:
    return KQMSG_LOGON_DISABLED;
  default:
    return KQMSG_LOGON_REFUSED;
  }
}

// The refresh that follows a logon: identity, process-table entry, SQL
// authorization id and the owner of the per-process segment.
int refresh_identity(const std::string &name) {
  kqu_identity_changed();
  velmora::forget_user_id();
  if (!update_user_pte_info()) return KQMSG_PTE_REFRESH_FAILED;
  if (!velmora::hooks::set_authorization_id(user_part(name).c_str())) return KQMSG_AUTH_ID_REFUSED;
  kqu_shm_info_rec info{};
  if (Pmemkey < 0 || kqu_shm_info(Pmemkey, &info) != 0) return KQMSG_SEGMENT_OWNER_FAILED;
  info.w[3] = static_cast<uint32_t>(velmora::getuid());
  if (kqu_shm_set_owner(Pmemkey, &info) != 0) return KQMSG_SEGMENT_OWNER_FAILED;
  return 0;
}

} // namespace

extern "C" {

KQ_EXPORT void Kqnetcrypt(char *text) {
  if (!text) return;
  for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p)
    *p = static_cast<unsigned char>(~*p);
}

int Verify_Password(const char *name, const char *password, int *uid, int *gid, int check) {
  kq_passwd *pw = velmora::getpwnam(name);
  if (!pw) return KQMSG_LOGON_REFUSED;
  if (uid) *uid = pw->pw_uid;
  if (gid) *gid = 0;
  if (!check) return 0;
  return check_password(user_part(name), password);
}

int impersonate_user(const char *name, const char *password) {
  if (!name || !*name) return KQMSG_LOGON_REFUSED;
  // PAM runs with the server's own identity, not a former logon's.
  end_impersonation();
  std::string user = user_part(name);
  if (int rc = check_password(user, password)) return rc;
  if (std::strcmp(name, kAdministrator) == 0) return admin_attach() == 0 ? 0 : KQMSG_LOGON_REFUSED;
  kqu_user *account = kqu_user_by_sid(user.c_str(), nullptr, 0);
  if (!account) return KQMSG_IMPERSONATE_FAILED;
  int rc = take_on(account->uid, account->gid, account->name);
  kqu_free_user(account);
  return rc;
}

int log_on_user(const char *name, const char *password, int, int, int, int *uid) {
  if (int rc = impersonate_user(name, password)) return rc;
  if (int rc = refresh_identity(name)) {
    // Nothing of a half-done logon stays: the process returns to its own
    // identity, not only its token.
    end_impersonation();
    return rc;
  }
  if (uid) *uid = velmora::getuid();
  return 0;
}

KQ_EXPORT int Reinit(const char *name, const char *password) {
  int uid = 0;
  return log_on_user(name, password, 0, 0, 0, &uid);
}

KQ_EXPORT int kq_server_logon(const char *name, const char *password, int proven_uid) {
  if (!name || !*name) return KQMSG_LOGON_REFUSED;
  end_impersonation();
  const std::string user = user_part(name);
  if (password) {
    if (int rc = check_password(user, password)) return rc;
  }
  kqu_user *account = kqu_user_by_sid(user.c_str(), nullptr, 0);
  if (!account) return password ? KQMSG_IMPERSONATE_FAILED : KQMSG_LOGON_REFUSED;
  int rc = 0;
  if (!password && static_cast<int>(account->uid) != proven_uid)
    rc = KQMSG_LOGON_REFUSED; // the socket belongs to another user
  else if (::geteuid() != 0 && account->uid == ::geteuid())
    rc = 0; // an ordinary user's server serving that user: nothing to take on
  else
    rc = take_on(account->uid, account->gid, account->name);
  kqu_free_user(account);
  return rc;
}

int impersonate_LAN_client(int socket_fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return KQMSG_IMPERSONATE_FAILED;
  end_impersonation();
  kqu_user *account = kqu_user_by_sid(nullptr, nullptr, static_cast<int>(peer.uid));
  if (!account) return KQMSG_IMPERSONATE_FAILED;
  int rc = take_on(account->uid, account->gid, account->name);
  kqu_free_user(account);
  return rc;
}

int log_on_LAN_client(int socket_fd, int *uid) {
  if (int rc = impersonate_LAN_client(socket_fd)) return rc;
  const char *login = velmora::getlogin();
  if (int rc = refresh_identity(login ? login : "")) {
    end_impersonation();
    return rc;
  }
  if (uid) *uid = velmora::getuid();
  return 0;
}

int kq_revert_to_self(void) {
  return end_impersonation();
}

char *prompt_input(const char *prompt) {
  static char line[129];
  std::fputs(prompt ? prompt : "", stdout);
  std::fflush(stdout);
  line[0] = '\0';
  if (kqnt_fgets(line, sizeof line, stdin)) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
  }
  std::fputs("\n", stdout);
  return line;
}

} // extern "C"
