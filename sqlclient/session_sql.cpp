// The session exports of the SQL client a host calls after it attached the
// account (include/velmora/session.h): the SQL environment with the
// session's schema and cascade mark, and the in-process SQL connection
// whose handles become @HENV, @HDBC and @HSTMT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/account.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/session.h"
#include "velmora/sqlclient.h"
#include "velmora/vdesc.h"

namespace {

vdesc &at(int i) {
  return ATvar[i];
}

void set_text(int i, const std::string &text) {
  rel_var(&at(i));
  str_store(STR{static_cast<int32_t>(text.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))},
            &at(i), 0);
}

} // namespace

extern "C" {

KQ_EXPORT void kq_init_SQL_environment(void) {
  KQSQLInitEnvironment();
  char *schema = voc_schema_name();
  set_text(AT_SCHEMA, schema ? schema : "");
  KQfree(schema);
  set_text(AT_CASCADE, " ");
}

KQ_EXPORT int kq_init_local_connect(void) {
  if (KQSQLLocalConnect(&at(AT_HENV), &at(AT_HDBC), &at(AT_HSTMT)) != 0) return -1;
  if (!ISKQdaemon) {
    char text[48];
    std::snprintf(text, sizeof text, "%s=%i", "KQ_USERNO", static_cast<int>(at(AT_USERNO).w0.dval));
    const char *eq = std::strchr(text, '=');
    setenv("KQ_USERNO", eq + 1, 1);
  }
  for (int i : {AT_HENV, AT_HDBC, AT_HSTMT})
    at(i).type = VD_SQLHANDLE;
  for (int i : {AT_SQLPROC_TX_LEVEL, AT_SQL_DATE, AT_SQL_TIME})
    at(i).type = VD_INTEGER;
  set_text(AT_SQLPROC_NAME, "");
  return 0;
}
}
