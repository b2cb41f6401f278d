// The server connection: SQLConnect (the data source read, the RPC
// connection opened, the logon, the server's marks), SQLDisconnect,
// SQLTransact, and the diagnostics of a server's failures.
//
// Every server request goes through the remote stubs of the server calls
// (velmora/sq_calls.h) over the RPC library; a stub's nonzero status is an
// RPC failure recorded with the connection's error prefix, a nonzero error
// output the server's own error number with the server's text for it.
#include <algorithm>
#include <cstring>
#include <string>

#include "config_file.h"
#include "qci_internal.h"
#include "velmora/kqrpc.h"
#include "velmora/sq_calls.h"

using namespace velmora::qci;

namespace {

// Recorded as the RPC status when no RPC connection could be opened; the status from kqrpc_connect
// itself goes into the record's native field.
constexpr int32_t kConnectFailure = -3103;
constexpr const char *kDefaultService = "sqlserver";
// Sent with every logon as the client's revision.
constexpr int16_t kClientRevision = 12;
// Servers above this version take option 1003 at connect.
constexpr int32_t kVersionSessionFlag = 9300;
// Size of the buffer handed to SQErrorMessage for a server's message text.
constexpr size_t kServerTextSize = 512;
// Information types of the marks: null, text, sub-value, value, field and
// segment.
constexpr int32_t kInfoNullMark = 1013, kInfoSegmentMark = 1018;
// The completion codes of an execute that mean success.
constexpr int32_t kCompletionFirst = 930991, kCompletionLast = 930993;
// Isolation levels of the begin types 4, 5, 7 and 11.
struct BeginType {
  uint16_t type;
  uint16_t isolation;
};
constexpr BeginType kBeginTypes[] = {{4, 1}, {5, 2}, {7, 3}, {11, 4}};
// Type 3 begins a transaction at the connection's own isolation option, while the types in
// kBeginTypes carry a level of their own.
constexpr uint16_t kCommit = 1, kRollback = 2, kBeginDefault = 3;

// Shared by all connections: set once kqrpc_init has succeeded, so later connects skip it. After a
// failure it stays false and the next SQLConnect tries again.
bool rpc_ready = false;

// The server version in the connection's decimal form: the logon's word of
// four-bit digits, 0x9320 giving 9320 and 0xA300 10300.
int32_t decimal_version(int32_t v) {
  // Only the low sixteen bits count; anything above them is masked away. Each digit may exceed 9,
  // which is how 0xA300 gives 10 * 1000 + 3 * 100 = 10300.
  return ((v >> 12) & 0xF) * 1000 + ((v >> 8) & 0xF) * 100 + ((v >> 4) & 0xF) * 10 + (v & 0xF);
}

// Copies a caller's text argument. A null pointer gives an empty string, QCI_NTS reads up to the
// terminator, and other negative lengths count as 0, since casting them to size_t would ask for an
// enormous string.
std::string counted_text(const unsigned char *text, int16_t length) {
  if (!text) return {};
  if (length == QCI_NTS) return reinterpret_cast<const char *>(text);
  return std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(std::max<int16_t>(length, 0)));
}

// The host the RPC library is given: a "LAN" data source reaches the local
// transport.
std::string rpc_host(const DsnSettings &s) {
  // With network "LAN", an empty host or "localhost" becomes ".:LAN" and a host "db1" becomes
  // "db1:LAN". On other networks the host passes through unchanged.
  if (s.network == "LAN") return s.host.empty() || s.host == "localhost" ? ".:LAN" : s.host + ":LAN";
  return s.host;
}

// Can be called with no link open. Setting rpc to 0 matters because set_server_error and
// qci_server_error_text take nonzero as leave to send a request.
void close_link(SqlConnHandle *conn) {
  if (conn->rpc != 0) kqrpc_close(conn->rpc);
  conn->rpc = 0;
}

// The server's marks replace the connection's defaults.
void read_marks(SqlConnHandle *conn) {
  // The order must follow the information types, because the slot is found as type - 1013: 1013 is
  // null, 1014 text, 1015 sub-value, 1016 value, 1017 field and 1018 segment.
  unsigned char *slots[] = {&conn->marks.null,  &conn->marks.text,  &conn->marks.subvalue,
                            &conn->marks.value, &conn->marks.field, &conn->marks.segment};
  for (int32_t type = kInfoNullMark; type <= kInfoSegmentMark; ++type) {
    char text[8] = {};
    int32_t length = 0, error = 0;
    // A mark the server fails to give, or gives as empty text, keeps its present value; the
    // connect goes on regardless.
    if (SQGetInfo(conn->rpc, type, text, sizeof text, &length, &error) == 0 && error == 0 && length >= 1)
      *slots[type - kInfoNullMark] = static_cast<unsigned char>(text[0]);
  }
}

// Logs on over the open RPC link and stores session, version and level in the connection. It takes
// the password by reference so that the caller's copy is wiped, and it leaves the link open on
// failure for SQLConnect to close.
int log_on(SqlConnHandle *conn, const std::string &account, const std::string &user, std::string &password) {
  SqLogonLink link{};
  link.flags_b = (conn->kind == ConnKind::Velmora ? SQ_CONN_VELMORA : 0u) |
                 (conn->options.send_identity ? SQ_CONN_SEND_IDENTITY : 0u);
  // The link record holds bare pointers into the connection's option strings, so those strings
  // must not change until SQLogon has returned.
  link.identity_hw = conn->options.identity_hw.c_str();
  link.identity_name = conn->options.identity_name.c_str();
  link.identity_address = conn->options.identity_address;
  link.client_text = conn->options.client_text.c_str();
  link.client_mode = conn->options.client_mode;
  link.secure_mode = conn->options.secure;
  link.null_byte = conn->marks.null;
  int32_t flags = 0, error = 0, pid = 0, version = 0, fixed = 0, level = 0;
  int16_t session = 0;
  const int status = SQLogon(conn->rpc, user.c_str(), password.c_str(), account.c_str(), &session, &flags,
                             &error, &pid, &version, &fixed, &level, kClientRevision, &link);
  // Wiped before the results are looked at, so success and both failure returns all leave the
  // password cleared.
  explicit_bzero(password.data(), password.size());
  if (status != 0) {
    set_rpc_error(conn->diags, *conn, status);
    return -1;
  }
  if (error != 0) {
    // The text is fetched over the same link, which is why the link may only be closed after this
    // function has returned.
    set_server_error(conn->diags, *conn, 0, error);
    return -1;
  }
  conn->session = session;
  conn->server_version = decimal_version(version);
  conn->server_level = level;
  // The null mark travels both ways in the link record: the connection's value goes in and
  // whatever the record holds after the logon is taken back. read_marks may replace it again.
  conn->marks.null = link.null_byte;
  return 0;
}

// The options a server must know after the logon: option 1003 for a
// "TARNIS" server or a "VELMORA" one above 9300, and on a "TARNIS" server
// the further settings the caller switched on.
int send_connect_options(SqlConnHandle *conn) {
  const bool tarnis = conn->kind == ConnKind::Tarnis;
  // The comparison is strict: a "VELMORA" server at 9300 is sent nothing, one at 9320 is. This
  // needs server_version, so log_on must have run first.
  if (!tarnis && !(conn->kind == ConnKind::Velmora && conn->server_version > kVersionSessionFlag)) return 0;
  struct Option {
    int32_t number, value;
    bool always;
  };
  const Option options[] = {{1003, conn->options.option_1003, true},
                            {1025, conn->options.option_1025, false},
                            {101, conn->options.access_mode, false}};
  for (const Option &o : options) {
    // Option 1003 goes out even when its value is 0. Options 1025 and 101 go only to a "TARNIS"
    // server and only when nonzero, so a "VELMORA" server gets at most one request here.
    if (!o.always && (!tarnis || o.value == 0)) continue;
    int32_t error = 0;
    const int status = SQConnectOpts(conn->rpc, o.number, o.value, "", &error);
    if (status != 0) {
      set_rpc_error(conn->diags, *conn, status);
      return -1;
    }
    if (error != 0) {
      set_server_error(conn->diags, *conn, 0, error);
      return -1;
    }
  }
  return 0;
}

// The begin, commit or roll back of one connection.
int transact_one(SqlConnHandle *conn, uint16_t type) {
  conn->diags.clear();
  if (conn->state != 3) {
    set_error(conn->diags, Odb::NotConnected);
    return -1;
  }
  // Committing or rolling back with nothing open succeeds without a request to the server.
  if ((type == kCommit || type == kRollback) && !conn->in_transaction) return 0;
  int16_t level = 0;
  int32_t error = 0;
  int status;
  if (type == kCommit) {
    status = SQCommit(conn->rpc, conn->session, &level, &error);
  } else if (type == kRollback) {
    status = SQRollback(conn->rpc, conn->session, &level, &error);
  } else {
    // The connection's option serves for type 3; a type from the table overrides it for this one
    // request, so type 7 begins at level 3 and leaves the option as it was.
    uint16_t isolation = static_cast<uint16_t>(conn->options.isolation);
    for (const BeginType &b : kBeginTypes)
      if (b.type == type) isolation = b.isolation;
    status = SQTXBegin(conn->rpc, conn->session, isolation, &level, &error);
  }
  if (status != 0) {
    set_rpc_error(conn->diags, *conn, status);
    return -1;
  }
  if (error != 0) {
    set_server_error(conn->diags, *conn, 0, error);
    return -1;
  }
  // The server's returned nesting level decides, not the request type: a commit that comes back
  // with level 1 leaves the connection in a transaction, and SQLDisconnect will still refuse.
  conn->in_transaction = level > 0;
  return 0;
}

// Accepts 1, 2, 3 and the table's 4, 5, 7 and 11; a type such as 6 is refused.
bool valid_transact_type(uint16_t type) {
  if (type == kCommit || type == kRollback || type == kBeginDefault) return true;
  return std::any_of(std::begin(kBeginTypes), std::end(kBeginTypes),
                     [&](const BeginType &b) { return b.type == type; });
}

} // namespace

namespace velmora::qci {

void set_rpc_error(DiagQueue &queue, const SqlConnHandle &conn, int32_t status) {
  KQSQLSetError(&queue, conn.rpc_sqlstate.c_str(), message_id(conn.rpc_message).c_str(), status, 0);
}

void set_server_error(DiagQueue &queue, SqlConnHandle &conn, int16_t cursor, int32_t number) {
  // These numbers report a successful execute, so no record is queued for them.
  if (number >= kCompletionFirst && number <= kCompletionLast) return;
  DiagRecord r;
  r.sqlstate = std::string(sqlstate_of(static_cast<int>(Odb::GeneralError)));
  r.message_id = message_id(static_cast<int>(Odb::GeneralError));
  r.native = number;
  std::string text(kServerTextSize, '\0');
  int32_t got = 0, next = 0;
  // The text is optional. Without a link, or when this request fails or returns nothing, the
  // record is still queued with the server's number alone.
  if (conn.rpc != 0 &&
      SQErrorMessage(conn.rpc, cursor, number, text.data(), static_cast<int32_t>(text.size()), &got, &next) ==
          0 &&
      text[0] != '\0') {
    // The buffer was zero-filled to 512 bytes, so it is cut to the real message before trailing
    // line ends are stripped; otherwise back() would see the padding.
    text.resize(std::strlen(text.c_str()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    r.text = text;
  }
  queue.push_back(std::move(r));
}

} // namespace velmora::qci

// The server's text for one of its error numbers (request 8).
bool qci_server_error_text(SqlConnHandle *conn, int32_t native, std::string &text) {
  if (!conn || conn->rpc == 0) return false;
  std::string buffer(kServerTextSize, '\0');
  int32_t got = 0, next = 0;
  if (SQErrorMessage(conn->rpc, 0, native, buffer.data(), static_cast<int32_t>(buffer.size()), &got, &next) !=
      0)
    return false;
  // Assigning from c_str() stops at the first zero byte and drops the buffer's padding. An empty
  // message counts as not found.
  text = buffer.c_str();
  return !text.empty();
}

extern "C" {

KQ_EXPORT QCI_RETURN SQLConnect(QCI_HDBC hdbc, const unsigned char *dsn, int16_t dsn_length,
                                const unsigned char *account, int16_t account_length,
                                const unsigned char *password, int16_t password_length) {
  SqlConnHandle *conn = as_conn(hdbc);
  if (!conn) return -2;
  if (tracing())
    trace_line("SQLConnect hdbc %s szDSN %s cbDSN %d szUID %s cbUID %d\n", trace_ptr(hdbc).c_str(),
               trace_ptr(dsn).c_str(), dsn_length, trace_ptr(account).c_str(), account_length);
  conn->diags.clear();
  if (conn->state == 3) {
    set_error(conn->diags, Odb::AlreadyConnected);
    return -1;
  }
  // The source name needs a positive length or QCI_NTS, whereas the account may have length 0, in
  // which case the data source's entry supplies it.
  const bool dsn_ok = dsn && (dsn_length > 0 || dsn_length == QCI_NTS);
  const bool account_ok = account_length >= 0 || account_length == QCI_NTS;
  if (!dsn_ok || !account_ok) {
    set_error(conn->diags, Odb::BadLength);
    return -1;
  }
  const std::string name = counted_text(dsn, dsn_length);
  std::string acct = counted_text(account, account_length);
  if (name.empty()) {
    set_error(conn->diags, Odb::BadLength);
    return -1;
  }
  if (load_dsn(*conn, name) != 0) return -1;
  // The password: connection option 995, else the one given here.
  std::string secret = conn->password;
  // The password argument is placed in the connection only while check_connect runs. `secret`
  // stays empty meanwhile, and that marks the value as borrowed.
  if (secret.empty() && password) conn->password = counted_text(password, password_length);
  const int checked = check_connect(*conn, acct);
  // A borrowed password is moved out and its copy in the connection wiped. One set through option
  // 995 skips this and stays for later connects.
  if (secret.empty()) {
    secret = conn->password;
    explicit_bzero(conn->password.data(), conn->password.size());
    conn->password.clear();
  }
  if (checked != 0) {
    explicit_bzero(secret.data(), secret.size());
    return -1;
  }
  // The account given by the caller wins over the entry's, while the user name comes from the
  // connection first and from the entry only when that is empty.
  if (acct.empty()) acct = conn->settings.account;
  const std::string user = !conn->user.empty() ? conn->user : conn->settings.username;
  if (!rpc_ready && kqrpc_init() == 0) rpc_ready = true;
  int status = 0;
  const std::string service = conn->settings.service.empty() ? kDefaultService : conn->settings.service;
  conn->rpc = kqrpc_connect(rpc_host(conn->settings).c_str(), service.c_str(), nullptr, &status);
  if (conn->rpc == 0) {
    explicit_bzero(secret.data(), secret.size());
    KQSQLSetError(&conn->diags, std::string(sqlstate_of(static_cast<int>(Odb::ConnectFailed))).c_str(),
                  message_id(static_cast<int>(Odb::ConnectFailed)).c_str(), kConnectFailure, status);
    return -1;
  }
  if (log_on(conn, acct, user, secret) != 0) {
    close_link(conn);
    return -1;
  }
  read_marks(conn);
  // The server session already exists here, so a failure must log off before the link closes. The
  // state is still 2, leaving the handle free for another SQLConnect.
  if (send_connect_options(conn) != 0) {
    int32_t error = 0;
    SQLogoff(conn->rpc, conn->session, &error);
    close_link(conn);
    return -1;
  }
  conn->state = 3;
  // Statements note the count their cursor was opened under, so a cursor from an earlier logon can
  // be told from a current one.
  ++conn->server_session_count;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLDisconnect(QCI_HDBC hdbc) {
  SqlConnHandle *conn = as_conn(hdbc);
  if (!conn) return -2;
  if (tracing()) trace_line("SQLDisconnect hdbc %s\n", trace_ptr(hdbc).c_str());
  conn->diags.clear();
  if (conn->state != 3) {
    set_error(conn->diags, Odb::NotConnected);
    return -1;
  }
  // An open transaction is neither committed nor rolled back on the caller's behalf; SQLTransact
  // has to end it first.
  if (conn->in_transaction) {
    set_error(conn->diags, Odb::TransactionOpen);
    return -1;
  }
  if (std::any_of(conn->statements.begin(), conn->statements.end(),
                  [](SqlStmtHandle *s) { return s->busy; })) {
    set_error(conn->diags, Odb::FunctionSequence);
    return -1;
  }
  // Runs while the link is open because dropping a statement closes its cursor on the server. The
  // loop relies on drop_statement removing the entry from this list.
  while (!conn->statements.empty())
    drop_statement(conn->statements.back());
  int32_t error = 0;
  // The outcome of the logoff is not examined: the link is closed and the handle returns to state
  // 2 either way, ready to connect again.
  SQLogoff(conn->rpc, conn->session, &error);
  close_link(conn);
  conn->state = 2;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLTransact(QCI_HENV henv, QCI_HDBC hdbc, uint16_t type) {
  // A null or QCI_NULL_HANDLE connection selects the environment form, which acts on all its
  // connections; otherwise the environment handle is not checked at all.
  const bool one = hdbc && hdbc != QCI_NULL_HANDLE;
  SqlConnHandle *conn = one ? as_conn(hdbc) : nullptr;
  SqlEnvHandle *env = one ? nullptr : as_env(henv);
  if (one ? !conn : !env) return -2;
  if (tracing())
    trace_line("SQLTransact henv %s hdbc %s fType %d\n", trace_ptr(henv).c_str(), trace_ptr(hdbc).c_str(),
               type);
  DiagQueue &queue = one ? conn->diags : env->diags;
  queue.clear();
  if (!valid_transact_type(type)) {
    set_error(queue, Odb::BadTransactType);
    return -1;
  }
  if (one) {
    if (std::any_of(conn->statements.begin(), conn->statements.end(),
                    [](SqlStmtHandle *s) { return s->busy; })) {
      set_error(conn->diags, Odb::FunctionSequence);
      return -1;
    }
    return static_cast<QCI_RETURN>(transact_one(conn, type));
  }
  // Stops at the first connection that fails, including one that is not connected. Those handled
  // earlier keep their result, and the diagnostic sits in the failing connection's queue.
  for (SqlConnHandle *c : env->connections)
    if (transact_one(c, type) != 0) return -1;
  return 0;
}

} // extern "C"
