// Login names, user ids and password records of the process's user, from
// kqutil's account look-ups. The user id is cached after the first look-up
// and dropped whenever the process takes on or gives up an identity.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "velmora/kqusers.h"
#include "velmora/kqutil.h"

namespace {

// Answers who the process runs as and looks up accounts by id or name. Each look-up yields a
// kqutil user record, whose fields are copied into the static storage here before the record is
// freed. The pointers handed out therefore refer to shared buffers: a later call of the same
// function overwrites them, and callers must neither free them nor keep them across calls.
char g_login[256];
char g_fulllogin[256];
char g_pwuid_name[256];
char g_pwnam_name[256];
kq_passwd g_pwuid{g_pwuid_name, nullptr, -2, -2, nullptr, nullptr, nullptr, nullptr, nullptr};
kq_passwd g_pwnam{g_pwnam_name, nullptr, -2, -2, nullptr, nullptr, nullptr, nullptr, nullptr};
int g_uid = -1;

// The account name of the process's current (effective) user.
bool current_name(char *out) {
  kqu_sid sid = kqu_sid_of_uid(-1);
  kqu_user *u = kqu_user_by_sid(nullptr, &sid, -1);
  if (!u) return false;
  std::snprintf(out, 256, "%s", u->name ? u->name : "");
  kqu_free_user(u);
  return true;
}

// Takes over u and frees it on every path, so a look-up result, null included, can be passed
// straight in. The name is copied first because it belongs to u; pw_name must point at 256
// writable bytes, and a longer name is cut to 255.
kq_passwd *fill(kq_passwd *rec, kqu_user *u) {
  if (!u) return nullptr;
  if (!u->name || !*u->name) {
    kqu_free_user(u);
    return nullptr;
  }
  std::snprintf(rec->pw_name, 256, "%s", u->name);
  rec->pw_uid = static_cast<int32_t>(u->uid);
  rec->pw_gid = -2;
  kqu_free_user(u);
  return rec;
}

} // namespace

namespace velmora {

char *getlogin() {
  if (!current_name(g_login)) return nullptr;
  kqu_regkey key = nullptr;
  if (kqu_reg_open_product(0, 1, 0, &key) != 0) {
    kqu_event_log("users", __LINE__, KQU_EVENT_ERROR, 0, nullptr,
                  "initComputerInfo failed to open registry. (%d)", 2);
    return nullptr;
  }
  uint32_t shortnames = 0;
  if (kqu_reg_get_dword(key, 1, "UseShortUserNames", &shortnames) != 0) shortnames = 0;
  kqu_reg_close(key);
  if (shortnames) {
    // Keeps what follows the last backslash: "DOM\ann" becomes "ann", 4 bytes moved with the NUL.
    // Source and target may overlap, hence memmove.
    if (char *bs = std::strrchr(g_login, '\\')) std::memmove(g_login, bs + 1, std::strlen(bs + 1) + 1);
  }
  return g_login;
}

char *getfulllogin() {
  return current_name(g_fulllogin) ? g_fulllogin : nullptr;
}

int getuid() {
  // A failed look-up leaves -1 in place, so the next call tries again.
  if (g_uid == -1) {
    kqu_sid sid = kqu_sid_of_uid(-1);
    if (kqu_user *u = kqu_user_by_sid(nullptr, &sid, -1)) {
      g_uid = static_cast<int>(u->uid);
      kqu_free_user(u);
    }
  }
  return g_uid;
}

int geteuid() {
  return getuid();
}
int getgid() {
  return 0;
}
int getegid() {
  return 0;
}
int getgroups() {
  return 0;
}
void *getgrgid(int) {
  return nullptr;
}
void *getgrnam(const char *) {
  return nullptr;
}

void forget_user_id() {
  g_uid = -1;
}

kq_passwd *getpwuid(int uid) {
  // Id 0 is resolved through the current user's full name, which also overwrites the buffer
  // getfulllogin returns.
  if (uid == 0) {
    char *name = getfulllogin();
    return name ? fill(&g_pwuid, kqu_user_by_sid(name, nullptr, 0)) : nullptr;
  }
  return fill(&g_pwuid, kqu_user_by_sid(nullptr, nullptr, uid));
}

kq_passwd *getpwnam(const char *name) {
  if (!name || !*name) return nullptr;
  if (std::strcmp(name, "NT AUTHORITY\\system") == 0)
    return fill(&g_pwnam, kqu_user_by_sid(name, nullptr, 0));
  kqu_sid sid{};
  if (kqu_sid_of_name(name, &sid) != 0) return nullptr;
  return fill(&g_pwnam, kqu_user_by_sid(nullptr, &sid, -1));
}

} // namespace velmora

extern "C" int kq_get_file_owner(const char *path) {
  struct stat s;
  // stat follows symbolic links, so a link reports its target's owner.
  if (!path || ::stat(path, &s) != 0) return -2;
  kqu_user *u = kqu_user_by_sid(nullptr, nullptr, static_cast<int>(s.st_uid));
  if (!u) return -2;
  int uid = static_cast<int>(u->uid);
  kqu_free_user(u);
  return uid;
}
