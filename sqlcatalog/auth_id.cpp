// The session's SQL authorization id and the SQL null value.
//
// The id is the per-process segment's user word, which every error layer
// saves at its set-up and puts back at its end. A session may take on only
// its own login name (the name of the operating-system user it runs as);
// only the administrator may make another user the authorization id, so
// that no program can give itself a table owner's or an SQL
// administrator's rights by naming them.
#include <cstring>

#include "velmora/kqstr.h"
#include "velmora/kqusers.h"
#include "velmora/ppseg.h"
#include "velmora/sqlinfo.h"

extern "C" {

KQ_EXPORT int32_t DBget_auth_id(void) {
  return velmora::pp_int(PPS_EUID);
}

KQ_EXPORT char *DBget_auth_name(void) {
  const kq_passwd *pw = velmora::getpwuid(DBget_auth_id());
  if (pw == nullptr || pw->pw_name == nullptr) return nullptr;
  const std::size_t n = std::strlen(pw->pw_name);
  char *out = static_cast<char *>(KQmalloc(n + 1));
  std::memcpy(out, pw->pw_name, n + 1);
  return out;
}

KQ_EXPORT int DBset_auth_id(const char *name) {
  if (name == nullptr || *name == '\0') return 0;
  const kq_passwd *pw = velmora::getpwnam(name);
  if (pw == nullptr) return 0;
  const int32_t wanted = pw->pw_uid;
  const int self = velmora::getuid();
  if (self != SQL_ADMIN_ID && wanted != self) return 0;
  velmora::pp_set(PPS_EUID, static_cast<uint32_t>(wanted));
  return 1;
}

KQ_EXPORT void DBset_sqlnull(vdesc *v) {
  v->type = VD_SQLNULL;
}

} // extern "C"
