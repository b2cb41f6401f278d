// Privileges and users: the effective privileges of the current user on a
// table (DBeffective_privs), and the user catalog "sql/catalog/KQ_USERS"
// under the home directory, whose record for a user name says in field 1
// whether the user is a database administrator and in field 2 whether the
// user has the second flag (DBis_dba, check_user).
#include <cstring>
#include <string>

#include "catalog_file.h"
#include "sica_layout.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"
#include "velmora/kqusers.h"
#include "velmora/sqlinfo.h"

namespace velmora::sqlcatalog {
namespace {

constexpr char kUsersTable[] = "sql/catalog/KQ_USERS";
constexpr char kYes[] = "YES";
constexpr std::int32_t kPublic = -1;

// Appends to p's list every number of u's list that p's does not hold yet,
// in u's order; p's list grows one element at a time.
void merge_list(std::int16_t *&p, std::int16_t *&u) {
  if (p == nullptr) {
    p = u;
    u = nullptr;
    return;
  }
  if (u == nullptr || u[0] <= 0) return;
  for (int i = 1; i <= u[0]; ++i) {
    bool held = false;
    for (int j = 1; j <= p[0] && !held; ++j)
      held = p[j] == u[i];
    if (held) continue;
    const int n = p[0];
    p = static_cast<std::int16_t *>(KQrealloc(p, static_cast<std::size_t>(n + 2) * sizeof(std::int16_t)));
    p[0] = static_cast<std::int16_t>(n + 1);
    p[n + 1] = u[i];
  }
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" {

KQ_EXPORT sicaperm *DBeffective_privs(const SICA *rec) {
  if (rec == nullptr) return nullptr;
  if (!checksum_ok(rec, -1)) return SICA_FAIL(sicaperm, -1);
  sicaperm *p = DBget_sica_permission(rec, kPublic);
  if (SICA_RC(p) < 1) {
    p = static_cast<sicaperm *>(KQmalloc(sizeof(sicaperm)));
    std::memset(p, 0, sizeof *p);
  }
  const std::int32_t me = DBget_auth_id();
  p->owner = get32(rec, kV4Map.owner) == me ? 1 : 0;
  sicaperm *u = DBget_sica_permission(rec, me);
  if (SICA_RC(u) < 1) return p;
  p->privs |= u->privs & SQLP_ALL;
  for (int i = 0; i < 4; ++i)
    merge_list(p->lists[i], u->lists[i]);
  DBfree_kqsica(u);
  return p;
}

KQ_EXPORT int DBis_dba(fdesc *users, int32_t user) {
  const kq_passwd *pw = velmora::getpwuid(user);
  if (pw == nullptr || pw->pw_name == nullptr || users == nullptr) return 0;
  const std::string name = pw->pw_name;
  int status = 0;
  STR id{static_cast<std::int32_t>(name.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))};
  STR rec = DBread(users, id, &status);
  const bool yes = status == 0 && rec.length >= 3 && std::memcmp(rec.data, kYes, 3) == 0;
  KQfree(rec.data);
  return yes ? 1 : 0;
}

KQ_EXPORT int check_user(const char *name) {
  if (name == nullptr || *name == '\0') return 0;
  CatalogFile users(home_path(kUsersTable), DBO_KEEP_MANAGED);
  std::string rec;
  if (!users.read(name, &rec)) return 0;
  if (field_of(rec, 1, 0) == kYes) return 3;
  return field_of(rec, 2, 0) == kYes ? 2 : 1;
}

} // extern "C"
