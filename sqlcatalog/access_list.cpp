// Files opened under an access-control list of "KQ.ACCESS", the hashed
// file in the home directory whose record, named by the list, holds in
// field 1 the users it admits (one name per value) and in field 2 the
// rights it grants them ("READ", "WRITE"). The administrator (user id 0)
// is admitted without a list. A value admits only the user of exactly that
// name: a longer name that begins with the user's does not.
#include <cstring>
#include <string>

#include "catalog_file.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/kqusers.h"
#include "velmora/sqlinfo.h"

namespace velmora::sqlcatalog {
namespace {

constexpr char kAccessFile[] = "KQ.ACCESS";
constexpr int kUsersField = 1, kRightsField = 2;
constexpr char kRead[] = "READ", kWrite[] = "WRITE";

bool begins(const std::string &value, const char *word) {
  return value.compare(0, std::strlen(word), word) == 0;
}

// Whether the list admits the user; the rights it grants go into the
// descriptor's access mask when the file has SQL information.
bool admitted(fdesc *fd, const char *list, const std::string &user) {
  CatalogFile access(home_path(kAccessFile), DBO_KEEP_MANAGED);
  std::string rec;
  if (!access.read(list != nullptr ? list : "", &rec)) return false;
  bool found = false;
  for (int v = 1; !found; ++v) {
    const std::string name = field_of(rec, kUsersField, v);
    if (name.empty()) break;
    found = name == user;
  }
  if (!found) return false;
  for (int v = 1;; ++v) {
    const std::string right = field_of(rec, kRightsField, v);
    if (right.empty()) break;
    if (fd->fd_sqlinfo == nullptr) continue;
    if (begins(right, kRead)) fd->fd_sqlinfo->si_access |= SQLA_READ;
    if (begins(right, kWrite)) fd->fd_sqlinfo->si_access |= SQLA_WRITE | SQLA_DELETE;
  }
  return true;
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" {

KQ_EXPORT int DBopen_acl(fdesc *fd, char *path, int *status, int flags, const char *access) {
  int scratch = 0;
  if (status == nullptr) status = &scratch;
  if (DBopen(fd, path, status, flags | DBO_SQL_ANYWAY) != 1) {
    KQfree(path);
    return 0;
  }
  const int32_t me = DBget_auth_id();
  const kq_passwd *pw = velmora::getpwuid(me);
  if (pw != nullptr && pw->pw_name != nullptr) {
    if (me == SQL_ADMIN_ID) return 1;
    if (admitted(fd, access, pw->pw_name)) return 1;
  }
  const char *shown = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  warning(KQMSG_ACL_REFUSED, access != nullptr ? access : "", shown);
  DBclose(fd);
  return 0;
}

} // extern "C"
