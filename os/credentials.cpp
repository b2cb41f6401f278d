// Taking on a user's credentials and giving them back.
//
// Order matters: groups and group ids change while the process is still
// privileged, the user ids last; going back, the effective user id is
// recovered from the saved one first, then groups, then every id exactly
// as captured. A step that fails undoes the steps before it.
#include <grp.h>
#include <unistd.h>

#include "velmora/kqos.h"

namespace velmora::os {
namespace {

bool user_groups(const std::string &user, gid_t gid, std::vector<gid_t> *groups) {
  int n = 32;
  for (int tries = 0; tries < 5; ++tries) {
    groups->resize(static_cast<size_t>(n));
    int count = n;
    if (getgrouplist(user.c_str(), gid, groups->data(), &count) >= 0) {
      groups->resize(static_cast<size_t>(count));
      return true;
    }
    n = count > n ? count : n * 2;
  }
  return false;
}

} // namespace

Credentials current_credentials() {
  Credentials c;
  getresuid(&c.ruid, &c.euid, &c.suid);
  getresgid(&c.rgid, &c.egid, &c.sgid);
  int n = getgroups(0, nullptr);
  if (n > 0) {
    c.groups.resize(static_cast<size_t>(n));
    n = getgroups(n, c.groups.data());
    c.groups.resize(static_cast<size_t>(n > 0 ? n : 0));
  }
  return c;
}

bool restore_credentials(const Credentials &o) {
  bool ok = true;
  uid_t r, e, s;
  getresuid(&r, &e, &s);
  if (e != o.euid && setresuid(static_cast<uid_t>(-1), o.euid, static_cast<uid_t>(-1)) != 0) ok = false;
  if (setgroups(o.groups.size(), o.groups.data()) != 0) ok = false;
  if (setresgid(o.rgid, o.egid, o.sgid) != 0) ok = false;
  if (setresuid(o.ruid, o.euid, o.suid) != 0) ok = false;
  return ok;
}

bool take_on_user(uid_t uid, gid_t gid, const std::string &user_name, const Credentials &original) {
  std::vector<gid_t> groups;
  if (!user_groups(user_name, gid, &groups)) return false;
  if (setgroups(groups.size(), groups.data()) != 0) {
    restore_credentials(original);
    return false;
  }
  if (setresgid(gid, gid, original.egid) != 0 || setresuid(uid, uid, original.euid) != 0) {
    restore_credentials(original);
    return false;
  }
  return true;
}

} // namespace velmora::os
