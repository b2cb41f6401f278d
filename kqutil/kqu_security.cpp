// Access rights of named objects (ordinals 17, 19) and the caller's
// identities (20, 21, 33, 39, 43).
#include "kqu_internal.h"

#include "velmora/kqutil.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::kqu {
namespace {

// Names are turned into numeric ids through the system's user and group databases. The access
// rights of created objects come from the registry's group name by way of lookup_group; membership
// tests resolve the group and the user, then search the user's group list. The helpers report
// failure as false, which the exported calls turn into null, 0 or -1.
bool lookup_group(const std::string &name, gid_t *gid) {
  if (name.empty()) return false;
  char *end = nullptr;
  unsigned long n = std::strtoul(name.c_str(), &end, 10);
  // A name that is a number to its end, such as "1001", is taken as the gid itself and not looked
  // up, so no group need exist for it.
  if (end && *end == '\0') {
    *gid = static_cast<gid_t>(n);
    return true;
  }
  std::vector<char> buf(16384);
  group g{}, *res = nullptr;
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &res) != 0 || !res) return false;
  *gid = g.gr_gid;
  return true;
}

bool user_groups(const std::string &user, gid_t primary, std::vector<gid_t> *groups) {
  int n = 64;
  for (int tries = 0; tries < 4; ++tries) {
    groups->resize(n);
    int count = n;
    // When the array is too small, getgrouplist fails and sets count to the number needed: with 90
    // groups the first try at 64 fails and the second asks for 90. If count did not grow, the size
    // is doubled instead.
    if (getgrouplist(user.c_str(), primary, groups->data(), &count) >= 0) {
      groups->resize(count);
      return true;
    }
    n = count > n ? count : n * 2;
  }
  return false;
}

// Looks up by name, or by uid when name is null. The name is copied out because pw points into
// buf, which ends with the call.
bool user_record(const char *name, uid_t uid, std::string *out_name, gid_t *gid) {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  int rc = name ? getpwnam_r(name, &pw, buf.data(), buf.size(), &res)
                : getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) return false;
  *out_name = pw.pw_name;
  *gid = pw.pw_gid;
  return true;
}

} // namespace

bool security_attributes(os::SecurityAttributes *sa) {
  sa->mode = 0660;
  // This value stays when KqGroup is missing or empty, and tells the creator of an object to leave
  // its group alone.
  sa->group = static_cast<gid_t>(-1);
  std::string group;
  if (os::registry_get(KQU_PRODUCT_KEY, "KqGroup", &group) && !group.empty()) {
    gid_t gid;
    // A group that cannot be found fails the whole call, so no object is made with a group other
    // than the configured one.
    if (!lookup_group(group, &gid)) return false;
    sa->group = gid;
  }
  return true;
}

} // namespace velmora::kqu

using namespace velmora;

extern "C" {

// The caller frees the result with kqu_free_sa. Null means an unknown group, which is also
// reported, or no memory, which is not.
KQ_EXPORT kqu_security_attributes *kqu_sa(void) {
  os::SecurityAttributes sa;
  if (!kqu::security_attributes(&sa)) {
    kqu::diagnostic("the engine group named by the registry value KqGroup does not exist");
    return nullptr;
  }
  auto *out = static_cast<kqu_security_attributes *>(std::malloc(sizeof(kqu_security_attributes)));
  if (!out) return nullptr;
  out->mode = sa.mode;
  out->group = static_cast<int32_t>(sa.group);
  return out;
}

KQ_EXPORT void kqu_free_sa(kqu_security_attributes *sa) { std::free(sa); }

KQ_EXPORT int kqu_sid_of_name(const char *name, kqu_sid *sid) {
  if (!name || !sid) return -1;
  std::string n;
  gid_t gid;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  // Users come before groups, so a name that is both gives kind 1. "1001" with no user of that
  // name gives kind 2 with id 1001.
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) == 0 && res) {
    *sid = kqu_sid{1, pw.pw_uid};
    return 0;
  }
  if (kqu::lookup_group(name, &gid)) {
    *sid = kqu_sid{2, gid};
    return 0;
  }
  return -1;
}

KQ_EXPORT kqu_sid kqu_sid_of_uid(int uid) {
  // A uid of -1 stands for the effective user of the process.
  return kqu_sid{1, uid == -1 ? static_cast<uint32_t>(geteuid()) : static_cast<uint32_t>(uid)};
}

// Identities are looked up afresh on every call, so there is no cache to
// drop when a thread takes on another identity.
KQ_EXPORT void kqu_identity_changed(void) {}

KQ_EXPORT int kqu_in_group(const char *group, const char *user, int) {
  if (!group || !user) return 0;
  gid_t want;
  std::string name;
  gid_t primary;
  // An unknown group or user gives 0, the same as not being a member. The uid argument of 0 is not
  // used, because a name is given.
  if (!kqu::lookup_group(group, &want) || !kqu::user_record(user, 0, &name, &primary)) return 0;
  std::vector<gid_t> groups;
  if (!kqu::user_groups(name, primary, &groups)) return 0;
  for (gid_t g : groups)
    if (g == want) return 1;
  return 0;
}

KQ_EXPORT int kqu_is_caller(const char *name) {
  if (!name || !*name) return 0;
  std::string me;
  gid_t primary;
  if (!kqu::user_record(nullptr, geteuid(), &me, &primary)) return 0;
  if (me == name) return 1;
  // The name may also be a group of the effective user; membership comes from the databases, not
  // from the groups the process runs with.
  return kqu_in_group(name, me.c_str(), 1);
}

KQ_EXPORT kqu_user *kqu_user_by_sid(const char *name, const kqu_sid *sid, int uid) {
  uid_t want = static_cast<uid_t>(uid);
  // A name wins over sid, and sid over uid; a sid of kind 2 is a group and so yields no user.
  if (!name && sid) {
    if (sid->kind != 1) return nullptr;
    want = sid->id;
  }
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  int rc = name ? getpwnam_r(name, &pw, buf.data(), buf.size(), &res)
                : getpwuid_r(want, &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) return nullptr;
  auto *u = static_cast<kqu_user *>(std::calloc(1, sizeof(kqu_user)));
  if (!u) return nullptr;
  u->name = strdup(pw.pw_name);
  u->home = strdup(pw.pw_dir ? pw.pw_dir : "");
  u->uid = pw.pw_uid;
  u->gid = pw.pw_gid;
  // One copy may have been made when the other failed; kqu_free_user frees either, as free accepts
  // null.
  if (!u->name || !u->home) {
    kqu_free_user(u);
    return nullptr;
  }
  return u;
}

KQ_EXPORT void kqu_free_user(kqu_user *user) {
  if (!user) return;
  std::free(user->name);
  std::free(user->home);
  std::free(user);
}

} // extern "C"

// Words are 4 bytes, so word 3 starts at byte 12; a change that moves either field stops the
// build.
static_assert(offsetof(kqu_user, uid) == 12, "user id is word 3");
static_assert(offsetof(kqu_user, gid) == 16, "group id is word 4");
