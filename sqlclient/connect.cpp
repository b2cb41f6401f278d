// Connecting and disconnecting: the data source loaded from the
// configuration file, then the link its kind asks for. A server connection
// goes through the engine's local server routines or the RPC library (plain
// or secure), logs on, tells the server the options it must know and, when
// configured, activates an encryption wallet on the server; an ODBC data
// source is connected through the driver manager. Disconnecting frees the
// statements and closes the link. The small server-call wrappers of the
// connection side (GetInfo, ConnectOpts, Logoff) live here too.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "client_records.h"
#include "connect_internal.h"
#include "driver_manager.h"
#include "server_calls.h"
#include "velmora/clntrace.h"
#include "velmora/kqrpc.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/session.h"

namespace velmora::sqlclient {
namespace {

// KQSQLConnect accepts a connection only in the allocated state and KQSQLDisconnect only in the
// connected one, putting it back to allocated.
constexpr int kConnAllocated = 2;
constexpr int kConnected = 3;
constexpr std::size_t kConnectTextMax = 127;
constexpr std::size_t kUserNameMax = 256;
constexpr int kNetLan = 1004;
// A failed RPC connect with a status above this reports that status as its own code; other
// statuses travel as the second code beside kRpcConnectFailure.
constexpr int32_t kRpcFirstStatus = 81000;
constexpr int32_t kRpcConnectFailure = -3103;
// Logon statuses below this are reported with the state and message held in the network record,
// the rest as a plain 08001 connect failure.
constexpr int32_t kLastRpcStatus = 930001;
constexpr int16_t kClientRevision = 10;

// Server versions that gate the options sent at connect.
constexpr int32_t kVersionSessionFlag = 9300;
constexpr int32_t kVersionLocales = 9320;

// Options sent at connect.
constexpr int32_t kOptAccessMode = 101;
constexpr int32_t kOptSessionFlag = 1002;
constexpr int32_t kOptOption1003 = 1003;
constexpr int32_t kOptNlsMap = 1005;
constexpr int32_t kOptLocaleTime = 1007;
constexpr int32_t kOptVcharEmpty = 1023;
constexpr int32_t kOptOption1025 = 1025;
constexpr uint32_t kConnSessionFlagBit = bit(28);
// Locale i has flag bit 9 + i and option 1007 + i, so the third locale (i = 2) uses bit 11 and
// option 1009.
constexpr int kLocaleFlagFirst = 9;

// GetInfo types of the marks, in the order of the connection's marks
// (segment, field, value, subvalue, text), and of the null mark.
constexpr int32_t kMarkTypes[] = {1018, 1017, 1016, 1015, 1014};
constexpr int32_t kNullMarkType = 1013;

// Server statuses ConnectOpts leaves for its caller to report.
constexpr int32_t kQuietStatuses[] = {930187, 930079, 930078, 930077, 930089};

// The wallet procedure and the native codes of its refusal.
constexpr const char *kWalletCallTarnis = "CALL ACTIVATE_WALLET(?,?,?,?)";
constexpr const char *kWalletCallVelmora = "CALL *ACTIVATE_WALLET(?,?,?,?)";
constexpr int32_t kWalletNativeTarnis = 47075904;
constexpr int32_t kWalletNativeVelmora = 101210;
constexpr uint32_t kWalletTextWidth = 255;
constexpr const char *kNoServerText = "Unable to retrieve server error text";
constexpr const char *kNoDriverManagerText = "Data source name not found, or ODBC is not installed on the system";

// Shared by all connections of the process. It is set only after kqrpc_init succeeds, so a failed
// start is tried again at the next remote connect.
bool process_rpc_ready = false;

bool server_kind(const SqlConnHandle *c) {
  return (c->flags_b & kServer) != 0;
}

// The server version in the connection's decimal form: 0x9321 is 9321.
int32_t decimal_version(int32_t v) {
  return ((v >> 12) & 0xF) * 1000 + ((v >> 8) & 0xF) * 100 + ((v >> 4) & 0xF) * 10 + (v & 0xF);
}

// The secure part is released while server_connection still names the link; the number is reset to
// 0 only after the close.
void close_link(SqlConnHandle *c) {
  if (c->remote == 0)
    LS_SQDisconnect(c->server_connection);
  else {
    release_secure_link(c->server_connection);
    kqrpc_close(c->server_connection);
  }
  c->server_connection = 0;
}

// Only the code comes from the caller; the state and message number are those the network record
// holds at this moment.
void queue_server_pair(SqlConnHandle *c, int32_t code) {
  KQSQLPushDiag(c->call_diags, c->network->error_state, c->network->error_id, code, 0);
}

// The server's text of a refusal (the ErrorMessage call, cursor 0).
std::string refusal_text(SqlConnHandle *c, int32_t code) {
  std::string buffer(kServerTextSize, '\0');
  int32_t number = 0, next = 0;
  const int32_t st = calls_of(c).error_message(connection_word(c), 0, code, buffer.data(),
                                               static_cast<int32_t>(kServerTextSize), &number, &next);
  if (st != 0) return kNoServerText;
  // The terminator is forced before the buffer is read as a C string, so the text ends inside the
  // buffer whatever the server filled in.
  buffer[kServerTextSize - 1] = '\0';
  return buffer.c_str();
}

// A null pointer or a length of 0 or less gives an empty string, and longer text is cut to 127
// characters: a length of 200 keeps the first 127.
std::string cut(const char *text, int length) {
  if (text == nullptr || length <= 0) return {};
  return std::string(text, std::min(static_cast<std::size_t>(length), kConnectTextMax));
}

// Opens the session on a link srv_connect has already made. Each failure here closes that link and
// queues a diagnostic, so the caller only has to return. The session fields of the connection are
// written only on success.
int logon(SqlConnHandle *c, const std::string &account) {
  const bool local_host = (c->flags & kConnLocalHost) != 0;
  // A user given on the connection wins over the one from the data source options.
  std::string user = !c->user.empty() ? c->user : c->options->user;
  std::string password = c->password;
  // The engine's own routines, and a client on the local host, log on as
  // the session's own user without a password.
  if (c->remote == 0 || (local_host && (c->user.empty() || !(c->flags & kConnQci)))) {
    // On a remote link to the local host, a user set on the connection is kept together with its
    // password only when kConnQci is also set.
    user = KQSQLOsUserName();
    password.clear();
  }
  int16_t session = 0;
  int32_t flags = (c->flags_b & kConnSessionFlagBit) ? 1 : 0;
  int32_t error = 0, pid = 0, version = 0, fixed = 0, level = 0;
  int32_t status = 0;
  if (c->remote == 0) {
    status = LS_SQLogon(0, user.c_str(), password.c_str(), account.c_str(), &session, &flags, &error, &pid,
                        &version, &fixed, &level, kClientRevision);
    // The local routine's level is discarded, so server_level is 0 on every connection made
    // without the RPC library.
    level = 0;
  } else {
    SqLogonLink link{};
    link.connect_timeout = c->connect_timeout;
    link.flags_b = c->flags_b;
    link.identity_hw = c->client_id_short.c_str();
    link.identity_name = c->client_id_long.c_str();
    link.identity_address = c->client_id_number;
    link.client_text = c->client_text.c_str();
    link.client_mode = static_cast<int32_t>(c->client_mode);
    link.secure_mode = c->secure_mode;
    // Goes in with the current null mark and may come back changed; it is copied back only when
    // the call succeeds.
    link.null_byte = c->null_mark;
    status = SQLogon(c->server_connection, user.c_str(), password.c_str(), account.c_str(), &session, &flags,
                     &error, &pid, &version, &fixed, &level, kClientRevision, &link);
    if (status == 0) {
      c->null_mark = link.null_byte;
      c->capabilities = {link.capabilities[0], link.capabilities[1]};
    }
  }
  // The password is not kept in this routine's copy longer than the call.
  std::fill(password.begin(), password.end(), '\0');
  // Two results are told apart: status says the logon call itself failed, while error, tested
  // further down, is the server's refusal in a call that worked.
  if (status != 0) {
    if (status < kLastRpcStatus)
      queue_server_pair(c, status);
    else
      KQSQLPushDiag(c->call_diags, "08001", identifier_of(KQMSG_ODB_CONNECT_FAILED), status, 0);
    close_link(c);
    return kError;
  }
  if (error != 0) {
    // The refusal text is fetched by another call over this link, so it has to be read before
    // close_link.
    KQSQLPushDiagText(c->call_diags, "S1000", identifier_of(KQMSG_ODB_GENERAL_ERROR), 0, error,
                      refusal_text(c, error));
    close_link(c);
    return kError;
  }
  c->server_session = session;
  c->server_pid = pid;
  c->server_version = decimal_version(version);
  c->logon_value = fixed;
  c->server_level = level;
  return kOk;
}

// Steps after the logon: the options the server must know.
int send_connect_options(SqlConnHandle *c) {
  const bool tarnis = (c->flags_b & kTarnis) != 0;
  const bool velmora = (c->flags_b & kVelmora) != 0;
  const int32_t v = c->server_version;
  // The comparison is strict: a Velmora server at 9300 is sent nothing, one at 9301 gets the
  // session flag. A version of 0 counts as able to take the options.
  if (v == 0 || tarnis || (velmora && v > kVersionSessionFlag)) {
    // KQSQLSrvConnectOpt refuses any other state, so the connection is marked connected before the
    // first option and set back if an option fails.
    c->state = kConnected;
    int32_t status = 0;
    if (KQSQLSrvConnectOpt(c, kOptOption1003, (c->flags_b & kSessionFlag) ? 1 : 0, "", &status) != 0) {
      if (status != 0) queue_server_pair(c, status);
      c->state = kConnAllocated;
      return kError;
    }
    if (tarnis) {
      struct Extra {
        int32_t option;
        int32_t value;
      };
      const Extra extras[] = {{kOptVcharEmpty, c->vchar_empty},
                              {kOptOption1025, c->option_1025},
                              {kOptSessionFlag, (c->flags_b & kConnSessionFlagBit) ? 1 : 0},
                              {kOptAccessMode, c->access_mode}};
      for (const Extra &e : extras) {
        // Zero values are not sent. With only access_mode set to 2, the loop makes a single call,
        // option 101 with value 2.
        if (e.value == 0) continue;
        status = 0;
        if (KQSQLSrvConnectOpt(c, e.option, e.value, "", &status) != 0) {
          KQSQLPushDiag(c->call_diags, "S1000", identifier_of(KQMSG_ODB_GENERAL_ERROR), status, status);
          c->state = kConnAllocated;
          return kError;
        }
      }
    }
  }
  // Whatever passes this test also passed the one above, since 9320 is higher than 9300, so the
  // state is already connected here. A Velmora server at 9310 gets the session flag but no
  // locales.
  if (v == 0 || tarnis || (velmora && v > kVersionLocales)) {
    int32_t status = 0;
    // The result is not tested, so a refused map does not stop the connect.
    if (NLSon && !ISKQapislave) KQSQLSrvConnectOpt(c, kOptNlsMap, 0, "NONE", &status);
    if (c->capabilities[1] != 0) {
      for (int i = 0; i < static_cast<int>(c->locales.size()); ++i) {
        if (c->locales[i].empty()) continue;
        // The local link sends a locale only if its flag bit is set; a remote link sends each one
        // that is not empty.
        if (!(c->flags_b & bit(kLocaleFlagFirst + i)) && c->remote == 0) continue;
        status = 0;
        const int rc = KQSQLSrvConnectOpt(c, kOptLocaleTime + i, 0, c->locales[i].c_str(), &status);
        // The first refused locale ends the loop, and the connect still succeeds with the refusal
        // left as a diagnostic.
        if (rc != 0) {
          nls_option_error(c, rc, status);
          return kOk;
        }
      }
    }
  }
  return kOk;
}

// Runs the wallet procedure on the server: 0, or -1 with the refusal or the
// statement's diagnostics queued on the connection. The connection stays
// logged on either way.
int activate_wallet(SqlConnHandle *c) {
  SqlStmtHandle *s = nullptr;
  if (KQSQLAllocStmt(c, &s, nullptr, nullptr) != 0) return kError;
  // The values live in BASIC variables the conversion reads and writes.
  vdesc id{}, password{}, status{}, message{};
  auto text_var = [](vdesc &v, const std::string &t) {
    str_store(STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))},
              &v, 0);
  };
  // The wallet id and password are copied into BASIC strings here, which is why the password copy
  // has to be wiped separately at the end.
  text_var(id, c->wallet_id);
  text_var(password, c->wallet_password);
  // Starts as integer 0, the value that later counts as an activated wallet.
  status.type = VD_INTEGER;
  status.w0.ival = 0;
  text_var(message, "");
  const bool tarnis = (c->flags_b & kTarnis) != 0;
  const char *call = tarnis ? kWalletCallTarnis : kWalletCallVelmora;
  // The id and password go to the procedure, and status and message are read back after the call.
  // The binds take the addresses of these local variables, so they must stay in place until the
  // execution is over. A failing bind skips the remaining ones and the call.
  int rc = KQSQLSetParam(s, 1, 1, 100, 1, kWalletTextWidth, 0, &id, 0, nullptr, nullptr, nullptr, nullptr);
  if (rc == 0) rc = KQSQLSetParam(s, 2, 1, 100, 1, kWalletTextWidth, 0, &password, 0, nullptr, nullptr, nullptr, nullptr);
  if (rc == 0) rc = KQSQLSetParam(s, 3, 2, 100, 4, 0, 0, &status, 0, nullptr, nullptr, nullptr, nullptr);
  if (rc == 0) rc = KQSQLSetParam(s, 4, 2, 100, 1, kWalletTextWidth, 0, &message, 0, nullptr, nullptr, nullptr, nullptr);
  if (rc == 0)
    rc = KQSQLExecDirect(s, call, static_cast<int>(std::strlen(call)), KQSQLParamToWire,
                         [](SqlStmtHandle *st, void *record) { return KQSQLColumnToVar(st, record); });
  int result = kOk;
  // A result of 1 is accepted like 0, the ODBC convention for success with information.
  if (rc != 0 && rc != 1) {
    // The statement's diagnostics go to the connection before it is freed.
    while (auto d = KQSQLPopDiag(s->call_diags))
      c->call_diags.records.push_back(std::move(*d));
    result = kError;
  } else {
    // The status variable may come back in another type than it went in with. Integer 12, string
    // "12" and double 12.0 all give code 12.
    int32_t code = 0;
    if (status.type == VD_INTEGER)
      code = status.w0.ival;
    else if (status.type == VD_STRING && status.w0.len > 0)
      code = std::atoi(std::string(reinterpret_cast<const char *>(status.w1.data), status.w0.len).c_str());
    else if (status.type == VD_DOUBLE)
      code = static_cast<int32_t>(status.w0.dval);
    if (code != 0) {
      // The text is copied out before rel_var releases the message variable. If no string came
      // back, the diagnostic carries empty text.
      const std::string text = message.type == VD_STRING && message.w0.len > 0
                                   ? std::string(reinterpret_cast<const char *>(message.w1.data), message.w0.len)
                                   : std::string();
      if (tarnis || (c->flags_b & kVelmora))
        KQSQLPushDiagText(c->call_diags, "S1000", identifier_of(KQMSG_ODB_GENERAL_ERROR), 0,
                          tarnis ? kWalletNativeTarnis : kWalletNativeVelmora, text);
      result = kError;
    }
  }
  // The wallet password is wiped from the variable before it is released.
  if (password.type == VD_STRING && password.w1.data != nullptr)
    std::memset(password.w1.data, 0, static_cast<std::size_t>(password.w0.len));
  rel_var(&id);
  rel_var(&password);
  rel_var(&status);
  rel_var(&message);
  KQSQLFreeStmt(s, SQLCLIENT_DROP, nullptr);
  return result;
}

// Opens the link, logs on, sends the options, then reads the marks and activates the wallet. Each
// step uses the link or session the one before it set up, so the order is fixed.
int srv_connect(SqlConnHandle *c, const std::string &account) {
  if (c->remote == 0) {
    int16_t index = 0;
    if (LS_SQConnect(0, &index) != 0) {
      push_pair(c->call_diags, KQMSG_ODB_ALREADY_CONNECTED);
      return kError;
    }
    // The local link uses number 0. On the remote path 0 means that no connection was made, so
    // close_link and logon choose the routines by the remote field and not by this number.
    c->server_connection = 0;
  } else {
    std::string host = c->network->host;
    // On a LAN, "localhost" becomes ".:LAN" and a host db1 becomes "db1:LAN".
    if (c->network->type == kNetLan) host = host == "localhost" ? ".:LAN" : host + ":LAN";
    if (!process_rpc_ready && kqrpc_init() == 0) process_rpc_ready = true;
    int status = 0;
    int index = 0;
    if (c->secure_mode == 1) {
      KQSQLTrace("secure connect to begin", 1, "KQSRVConnect");
      // The RPC library receives the client trace's own level and path before the secure connect,
      // so its debug settings match the client's.
      kqrpc_set_debug(clntrace_level);
      kqrpc_set_debug_file(clntrace_path);
      index = kqrpc_connect_secure(host.c_str(), c->network->service.c_str(), nullptr, &status, 0, 0);
      // If the secure layer cannot be attached, the raw connection is closed and the index set to
      // 0, which leads into the same failure report as a refused connect.
      if (index != 0 && attach_secure_link(c, index, status) != 0) {
        kqrpc_close(index);
        index = 0;
      }
    } else {
      // The wait record is passed only for a timeout above 0; otherwise the library gets a null
      // pointer.
      kqrpc_wait wait{c->connect_timeout, 0};
      index = kqrpc_connect(host.c_str(), c->network->service.c_str(), c->connect_timeout > 0 ? &wait : nullptr,
                            &status);
    }
    if (index == 0) {
      // Status 81005 is reported as code 81005 with 0 beside it; status 12 is reported as -3103
      // with 12 beside it.
      if (status > kRpcFirstStatus)
        KQSQLPushDiag(c->call_diags, "08001", identifier_of(KQMSG_ODB_CONNECT_FAILED), status, 0);
      else
        KQSQLPushDiag(c->call_diags, "08001", identifier_of(KQMSG_ODB_CONNECT_FAILED), kRpcConnectFailure, status);
      return kError;
    }
    c->server_connection = static_cast<int16_t>(index);
  }
  if (logon(c, account) != 0) return kError;
  if (send_connect_options(c) != 0) return kError;
  // The marks and the wallet are asked over the logged-on connection; a
  // failing wallet leaves the state the options left.
  const int options_state = c->state;
  // KQSQLGetMarks and the wallet's statement work over a connected handle, and KQSQLSrvGetInfo
  // refuses any other state. For a Velmora server at 9200 the options step sent nothing and left
  // the state at allocated.
  c->state = kConnected;
  KQSQLGetMarks(c);
  // The wallet is tried only when both its id and its password are set.
  if (!c->wallet_id.empty() && !c->wallet_password.empty() && activate_wallet(c) != 0) {
    c->state = options_state;
    return kError;
  }
  return kOk;
}

int odbc_connect(SqlConnHandle *c, const std::string &user, const std::string &password) {
  // Without a driver manager handle the result is set to kNoDriverManager, so both kinds of
  // failure share the test below.
  const int rc = c->dm_conn != nullptr ? dm::connect(c->dm_conn, c->dsn, user, password) : dm::kNoDriverManager;
  if (rc != 0 && rc != 1) {
    if (c->dm_conn != nullptr) {
      push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
    } else {
      KQSQLPushDiagText(c->call_diags, "IM976", identifier_of(KQMSG_ODB_NO_DRIVER_MANAGER), 0, 0,
                        kNoDriverManagerText);
      // Drops the ODBC kind, so the handle no longer counts as an ODBC connection once no driver
      // manager was found.
      c->flags_b &= ~kOdbc;
    }
    return kError;
  }
  uint32_t value = 0;
  // Both questions are optional: if the driver does not answer, the field keeps its earlier value
  // and the connect still succeeds.
  if (dm::get_info(c->dm_conn, 72, &value, sizeof value, nullptr) == 0) c->isolation_options = static_cast<int32_t>(value);
  value = 0;
  if (dm::get_info(c->dm_conn, 26, &value, sizeof value, nullptr) == 0) c->driver_isolation = static_cast<int32_t>(value);
  // A 1 from the driver manager is passed on, so the caller of KQSQLConnect learns that there is
  // information to read.
  return rc;
}

} // namespace

// Turns a refused language option into a diagnostic. It returns kOk in every case, so a locale
// problem does not fail the connect.
int nls_option_error(SqlConnHandle *c, int result, int32_t status) {
  switch (status) {
  case 0:
    if (result != 0) queue_server_pair(c, result);
    break;
  // This status and the next two are among kQuietStatuses, so KQSQLSrvConnectOpt queued nothing
  // for them and the specific message is chosen here.
  case 930077:
    push_pair(c->call_diags, KQMSG_ODB_NLS_MAP_FAILED);
    break;
  case 930078:
    push_pair(c->call_diags, KQMSG_ODB_NLS_MAP_REFUSED);
    break;
  case 930079:
    push_pair(c->call_diags, KQMSG_ODB_NLS_LOCALE_REFUSED);
    break;
  default:
    push_pair(c->call_diags, KQMSG_ODB_NLS_OTHER);
    break;
  }
  return kOk;
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

// Set by a program whose process serves client-interface sessions.
KQ_EXPORT int32_t ISKQapislave = 0;

// The name belongs to the effective user and is empty if the system knows no such user. Every call
// overwrites the same static buffer, so callers copy the result at once, as logon does.
KQ_EXPORT const char *KQSQLOsUserName(void) {
  static char name[kUserNameMax + 1];
  const passwd *pw = getpwuid(geteuid());
  std::snprintf(name, sizeof name, "%s", pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "");
  return name;
}

// Checks the handle, state, arguments and open transaction before loading the data source, since
// the account rules depend on what was loaded. An invalid handle returns kInvalid without being
// touched.
KQ_EXPORT int KQSQLConnect(SqlConnHandle *conn, const char *dsn, int dsn_length, const char *user,
                           int user_length, const char *password, int password_length) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  // Cleared at the start, so the diagnostics found afterwards belong to this call.
  KQSQLFreeDiags(c->call_diags);
  if (c->state != kConnAllocated) {
    push_pair(c->call_diags, KQMSG_ODB_ALREADY_CONNECTED);
    return kError;
  }
  if (dsn == nullptr || dsn_length <= 0 || user_length < 0) {
    push_pair(c->call_diags, KQMSG_ODB_BAD_BUFFER);
    return kError;
  }
  if (KQSQLInTransaction()) {
    push_pair(c->call_diags, KQMSG_ODB_IN_TRANSACTION);
    return kError;
  }
  // Must come before the branches below: they read the kind bits, and KQSQLDisconnect cleared
  // those at the end of the last session.
  if (int rc = KQSQLLoadDsn(c, dsn, dsn_length); rc != 0) return rc;
  std::string account = cut(user, user_length);
  if (!server_kind(c)) {
    if (c->remote != 0 && account.empty()) {
      if (c->options->account.empty()) {
        push_pair(c->call_diags, KQMSG_ODB_BAD_BUFFER);
        return kError;
      }
      account = c->options->account;
    }
  } else if (!(c->flags & kConnLocalHost) && c->network->type != kNetLan) {
    // A server that is neither on the local host nor on a LAN needs an account, a user and a
    // password. The account argument wins, then the data source options.
    if (account.empty()) account = c->options->account;
    if (account.empty()) {
      push_pair(c->call_diags, KQMSG_ODB_BAD_BUFFER);
      return kError;
    }
    // Tests the same two places logon takes the user from, so a missing name is reported before a
    // link is opened.
    if (c->user.empty() && c->options->user.empty()) {
      push_pair(c->call_diags, KQMSG_ODB_NO_USER);
      return kError;
    }
    // Only the password set on the connection counts for a server; the password argument of this
    // call is used for ODBC alone.
    if (c->password.empty()) {
      push_pair(c->call_diags, KQMSG_ODB_NO_PASSWORD);
      return kError;
    }
  }
  try {
    // Stored before the link is opened because odbc_connect reads the name from the connection.
    c->dsn.assign(dsn, static_cast<std::size_t>(dsn_length));
  } catch (const std::bad_alloc &) {
    push_pair(c->call_diags, KQMSG_ODB_NO_MEMORY);
    return kError;
  }
  int rc = kOk;
  if (server_kind(c)) {
    rc = srv_connect(c, account);
    // A failure after the logon leaves the connection logged on: state 3
    // when the options had set it.
    if (rc != 0) return kError;
  } else if (c->flags_b & kOdbc) {
    std::string pw = cut(password, password_length);
    rc = odbc_connect(c, account, pw);
    // Wipes this copy whether or not the driver manager accepted the connect.
    std::fill(pw.begin(), pw.end(), '\0');
    if (rc != 0 && rc != 1) return kError;
  } else {
    push_pair(c->call_diags, KQMSG_ODB_NOT_CAPABLE);
    return kError;
  }
  // Needed for ODBC, where nothing earlier raised the state. Clearing kDisconnecting ends the mark
  // the previous disconnect left.
  c->state = kConnected;
  c->flags_b &= ~kDisconnecting;
  return rc;
}

// Sends one option to the server. The server's own answer goes to *status even when kError is
// returned, so a caller can tell a refusal from a call that failed.
KQ_EXPORT int KQSQLSrvConnectOpt(SqlConnHandle *conn, int option, int number, const char *text, int32_t *status) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  if (status != nullptr) *status = 0;
  if (c->state != kConnected) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_CONNECTED);
    return kError;
  }
  if (!server_kind(c)) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_SUPPORTED);
    return kError;
  }
  int32_t error = 0;
  const int32_t rc = calls_of(c).connect_opts(connection_word(c), option, number, text != nullptr ? text : "", &error);
  if (status != nullptr) *status = error;
  if (rc != 0) {
    queue_server_pair(c, rc);
    return kError;
  }
  if (error != 0) {
    // Returns kError without a diagnostic; the caller recognises the case by *status and words the
    // message itself, as nls_option_error does.
    for (int32_t quiet : kQuietStatuses)
      if (error == quiet) return kError;
    queue_server_pair(c, error);
    return kError;
  }
  return kOk;
}

KQ_EXPORT int KQSQLSrvGetInfo(SqlConnHandle *conn, int type, int, char *value, int size, int *length,
                              int32_t *status) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  if (status != nullptr) *status = 0;
  if (c->state != kConnected) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_CONNECTED);
    return kError;
  }
  if (!server_kind(c)) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_SUPPORTED);
    return kError;
  }
  int32_t got = 0, error = 0;
  const int32_t rc = calls_of(c).get_info(connection_word(c), type, value, size, &got, &error);
  if (rc != 0) {
    queue_server_pair(c, rc);
    return kError;
  }
  // Unlike KQSQLSrvConnectOpt, a refusal by the server is not queued, only handed back in status.
  // If the call itself fails, a diagnostic is queued and status stays 0.
  if (status != nullptr) *status = error;
  if (length != nullptr) *length = got;
  return error != 0 ? kError : kOk;
}

// Asks the server for each mark and keeps the first byte of the answer. A mark that is refused or
// comes back empty keeps its earlier value, and its diagnostics are dropped so that the connect
// does not report them.
KQ_EXPORT void KQSQLGetMarks(SqlConnHandle *conn) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return;
  char text[8];
  for (std::size_t i = 0; i < std::size(kMarkTypes); ++i) {
    int length = 0;
    int32_t status = 0;
    std::memset(text, 0, sizeof text);
    if (KQSQLSrvGetInfo(c, kMarkTypes[i], 0, text, sizeof text, &length, &status) == 0 && length >= 1)
      c->marks[i] = static_cast<uint8_t>(text[0]);
    else
      KQSQLFreeDiags(c->call_diags);
  }
  int length = 0;
  int32_t status = 0;
  std::memset(text, 0, sizeof text);
  // An answer here replaces the null mark that logon took over from the link.
  if (KQSQLSrvGetInfo(c, kNullMarkType, 0, text, sizeof text, &length, &status) == 0 && length >= 1)
    c->null_mark = static_cast<uint8_t>(text[0]);
  else
    KQSQLFreeDiags(c->call_diags);
}

KQ_EXPORT int KQSQLDisconnect(SqlConnHandle *conn) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  KQSQLFreeDiags(c->call_diags);
  if (c->state != kConnected) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_CONNECTED);
    return kError;
  }
  if (c->flags_b & kTxOpen) {
    push_pair(c->call_diags, KQMSG_ODB_IN_TRANSACTION);
    return kError;
  }
  // A busy connection is refused unless kDisconnecting is already set.
  if ((c->flags_b & kBusy) && !(c->flags_b & kDisconnecting)) {
    push_pair(c->call_diags, KQMSG_ODB_SEQUENCE);
    return kError;
  }
  // Takes the head of the list each time and relies on the drop to unlink it. If the drop fails or
  // the head is unchanged, the loop stops, as it would otherwise meet the same statement forever.
  while (SqlStmtHandle *s = c->statements) {
    s->stmt_flags |= kReleasing;
    s->stmt_flags &= ~kLocalStmt;
    // Walks a copy of the list, so detach_holder may change the statement's own list during the
    // loop.
    for (vdesc *holder : std::vector<vdesc *>(s->holders))
      detach_holder(*s, holder);
    s->holders.clear();
    if (KQSQLFreeStmt(s, SQLCLIENT_DROP, nullptr) != 0 || c->statements == s) break;
  }
  c->flags_b |= kDisconnecting;
  // Lowered only after the statements were dropped, so they are still freed on a connected handle.
  c->state = kConnAllocated;
  int rc = kOk;
  if (server_kind(c)) {
    int32_t error = 0;
    // The logoff travels over the link, so it comes before close_link. Its result is not tested:
    // the link is closed in either case.
    calls_of(c).logoff(connection_word(c), c->server_session, &error);
    close_link(c);
  } else if (c->flags_b & kOdbc) {
    const int r = dm::disconnect(c->dm_conn);
    // A failing driver disconnect is reported, but the handle still ends up allocated and without
    // a kind.
    if (r != 0 && r != 1) {
      push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
      rc = kError;
    }
  } else {
    push_pair(c->call_diags, KQMSG_ODB_NOT_CAPABLE);
    rc = kError;
  }
  // Cleared last, because the branches above choose the way to close by these bits. The next
  // KQSQLConnect starts without a kind or capabilities from this session.
  c->flags_b &= ~(kVelmora | kTarnis | kServer | kOdbc);
  c->capabilities = {0, 0};
  return rc;
}
}
