// The local Logon call: for a serving process (connection word nonzero) the
// client is logged on and its account entered; for the session's own
// client core (connection word 0) only the session number is given out.
//
// A client proves who it is: by its password, or, on the local transport
// only, by the peer credentials of its socket. An account is named in the
// SQL schema register ("sql/catalog/KQ_SCHEMA", field 2) or the account
// register ("KQ.ACCOUNT", field 11) under the home; a path is taken only
// when one of them registers it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "local_frame.h"
#include "sq_internal.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/vdesc.h"
#include "velmora/dbread.h"
#include "velmora/fdesc.h"
#include "velmora/kqrpc.h"
#include "velmora/kqmsg.h"
#include "velmora/kqusers.h"
#include "velmora/message_numbers.h"
#include "velmora/query_driver.h"
#include "velmora/service.h"
#include "velmora/session.h"

namespace velmora::sqlclient {
namespace {

constexpr char kSchemaFile[] = "sql/catalog/KQ_SCHEMA";
constexpr int kSchemaPathField = 2;
constexpr char kAccountFile[] = "KQ.ACCOUNT";
constexpr int kAccountPathField = 11;
constexpr std::size_t kAccountPathMax = 255;
constexpr const char *kAccountFiles[] = {"VOC", "D_VOC", "VOCLIB", "D_VOCLIB"};

struct LogonState {
  std::string account_path;
  bool schema_account = false;
  int16_t client_revision = 0;
  bool session_flags = false;
};

LogonState &logon_state() {
  static LogonState s;
  return s;
}

// A file of the engine opened by path, closed when the holder goes.
class OpenedFile {
public:
  explicit OpenedFile(const std::string &path) {
    auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
    if (p == nullptr) return;
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    open_ = DBopen(&fd_, p, &status, 0) == 1;
    if (!open_) KQfree(p);
  }
  ~OpenedFile() {
    if (open_) DBclose(&fd_);
  }
  OpenedFile(const OpenedFile &) = delete;
  OpenedFile &operator=(const OpenedFile &) = delete;
  bool is_open() const { return open_; }
  // Field n of the record, "" when the record or the field is missing.
  std::string field(const std::string &id, int n) {
    int status = 0;
    STR rec = DBread(&fd_, STR{static_cast<int32_t>(id.size()),
                               reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))},
                     &status);
    std::string out;
    if (status == 0) {
      int f = 1;
      for (int32_t i = 0; i < rec.length && f <= n; ++i) {
        if (rec.data[i] == AM)
          ++f;
        else if (f == n)
          out += static_cast<char>(rec.data[i]);
      }
    }
    KQfree(rec.data);
    return out;
  }

private:
  fdesc fd_{};
  bool open_ = false;
};

std::string home_path(const char *relative) {
  const char *home = getkqhome(1);
  std::string p = home != nullptr ? home : "";
  if (!p.empty() && p.back() != '/') p += '/';
  return p + relative;
}

// The paths both registers give for a name (empty: not registered); 0, or
// 930131/930135 when a register cannot be opened.
int registered(const std::string &name, std::string *schema_path, std::string *account_path) {
  OpenedFile schema(home_path(kSchemaFile));
  if (!schema.is_open()) return KQMSG_SQ_NO_SCHEMA_FILE;
  *schema_path = schema.field(name, kSchemaPathField);
  OpenedFile accounts(home_path(kAccountFile));
  if (!accounts.is_open()) return KQMSG_SQ_NO_ACCOUNT_FILE;
  *account_path = accounts.field(name, kAccountPathField);
  return 0;
}

// 0 when a register gives this path to the account named by the path's
// last component (the account's name), else 930133 (or the error of a
// register that cannot be opened).
int registered_path(const std::string &path, bool *schema) {
  std::string name = path;
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\'))
    name.pop_back();
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  std::string s, a;
  if (const int e = registered(name, &s, &a); e != 0) return e;
  if (!s.empty() && s == path) {
    *schema = true;
    return 0;
  }
  if (!a.empty() && a == path) return 0;
  return KQMSG_SQ_NO_ACCOUNT_PATH;
}

// The served client's user name in @LOGNAME and its user number in
// @USERNO.
void set_logon_names(const std::string &name, int uid) {
  rel_var(&ATvar[AT_LOGNAME]);
  str_store(STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))},
            &ATvar[AT_LOGNAME], 0);
  rel_var(&ATvar[AT_USERNO]);
  num_store(uid, &ATvar[AT_USERNO]);
}

} // namespace

int logon_client(int connection, const char *user, const char *wire_password, int *uid) {
  std::string password = wire_password != nullptr ? wire_password : "";
  Kqnetcrypt(password.data()); // the wire form back to the text
  int rc;
  if (password.empty()) {
    // Without a password only the peer credentials of a local-transport
    // socket prove who the client is.
    rc = kqrpc_get_transport(connection) == KQRPC_LOCAL ? log_on_LAN_client(kqrpc_get_handle(connection), uid)
                                                        : KQMSG_IMPERSONATE_FAILED;
  } else {
    rc = log_on_user(user != nullptr ? user : "", password.c_str(), 0, 0, 0, uid);
  }
  explicit_bzero(password.data(), password.size());
  return rc;
}

int resolve_account(const char *account, std::string *path, bool *schema) {
  *schema = false;
  path->clear();
  const std::string a = account != nullptr ? account : "";
  if (a.find_first_of("/\\") != std::string::npos) {
    if (const int e = registered_path(a, schema); e != 0) return e;
    *path = a;
  } else if (!a.empty()) {
    std::string s, r;
    if (const int e = registered(a, &s, &r); e != 0) return e;
    if (!s.empty() && !r.empty() && s != r) return KQMSG_SQ_ACCOUNT_PATHS_DIFFER;
    *schema = !s.empty();
    *path = !s.empty() ? s : r;
  }
  if (path->empty() || path->size() > kAccountPathMax) return KQMSG_SQ_NO_ACCOUNT_PATH;
  return 0;
}

int enter_account(const std::string &path) {
  if (::chdir(path.c_str()) != 0) return KQMSG_SQ_ACCOUNT_NOT_ENTERED;
  for (const char *name : kAccountFiles) {
    OpenedFile f(path + "/" + name);
    if (!f.is_open()) return KQMSG_SQ_ACCOUNT_NO_VOC;
  }
  if (clattach(0) != 0) return KQMSG_SQ_ACCOUNT_NOT_ENTERED;
  return 0;
}

const std::string &session_account_path() { return logon_state().account_path; }

int16_t client_revision() { return logon_state().client_revision; }

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int LS_SQLogon(int connection, const char *user, const char *password, const char *account,
                         int16_t *session, int32_t *flags, int32_t *error, int32_t *pid, int32_t *version, int32_t *,
                         int32_t *, int16_t revision) {
  *pid = static_cast<int32_t>(getpid());
  *version = SQ_SERVER_VERSION;
  *error = 0;
  LogonState &st = logon_state();
  if (connection != 0) {
    int uid = 0;
    std::string path;
    bool schema = false;
    int e = logon_client(connection, user, password, &uid);
    if (e == 0) e = resolve_account(account, &path, &schema);
    if (e == 0) e = enter_account(path);
    if (e != 0) {
      *error = e;
      queue_server_message(nullptr, e, readmsg(e));
      return 0;
    }
    st.account_path = path;
    st.schema_account = schema;
    if (ISKQdaemon) {
      const std::string name = user != nullptr ? user : "";
      ::setenv("USER", name.c_str(), 1);
      set_logon_names(name, uid);
      kq_init_SQL_environment();
    }
  }
  int16_t s = 0;
  LS_SQConnect(0, &s);
  *session = s;
  if (*flags != 0) st.session_flags = true;
  StmtSetClientLogonValue(*flags);
  if (st.client_revision == 0) st.client_revision = revision;
  return 0;
}

} // extern "C"
