// Placeholders of the SQL catalog's authorisation name and SQL null value
// for session set-up: the name is the login name of the process's user;
// the null value is a value of type 12 with nothing else in it.
#include "velmora/kqstr.h"
#include "velmora/vdesc.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>

extern "C" {
KQ_EXPORT __attribute__((weak)) char *DBget_auth_name(void) {
  struct passwd *pw = getpwuid(geteuid());
  const char *name = pw ? pw->pw_name : "";
  const size_t n = std::strlen(name);
  char *out = static_cast<char *>(KQmalloc(n + 1));
  std::memcpy(out, name, n + 1);
  return out;
}
KQ_EXPORT __attribute__((weak)) void DBset_sqlnull(vdesc *v) {
  std::memset(v, 0, sizeof *v);
  v->type = 12;
}
}
