// Connection options: one option of a connection handle set before or
// after it is connected. An option changes fields of the connection, is
// forwarded to a connected server with the ConnectOpts call, or, for an
// option number the client core does not know, is handed to the ODBC
// driver manager. Every failure leaves the options already stored; a
// forwarded option whose server call failed keeps its new local value.
#include <algorithm>
#include <cstring>
#include <string>

#include "client_records.h"
#include "connect_internal.h"
#include "driver_manager.h"
#include "velmora/clntrace.h"
#include "velmora/message_numbers.h"

namespace velmora::sqlclient {
namespace {

// Applies one option per call to a connection handle: KQSQLSetConnectOpt checks the handle, clears
// its old diagnostics, copies the text and picks a handler by option number. Handlers share the
// bits of flags_b, which say what kind of source is connected, who controls transactions and which
// settings were overridden. Settings are stored on the handle, and some also go through forward
// when a suitable server is connected. Transaction options require a connection and change their
// flags only after the begin, commit or driver call succeeded. A failure queues its diagnostic
// before kError is returned.
constexpr int kConnAllocated = 2;
constexpr int kConnected = 3;
constexpr int kTraceLevel = 5;
constexpr int kLocaleCategories = 5;
// Bits 9 to 13 of flags_b mark the locale categories that were set by option, in the order of the
// locales array.
constexpr int kLocaleFlagFirst = 9;
// The identity text is cut at fixed places: characters 0 to 11 are the short part, 12 to 35 the
// long part, and a number starts at 36.
constexpr std::size_t kIdentityShort = 12;
constexpr std::size_t kIdentityEnd = 36;
// Keeps bits 1 to 3 of option 1020; bit 0 is handled apart. A value of 5 therefore stores mode 4
// and clears kSendIdentity.
constexpr uint32_t kClientModeMask = 14;
constexpr int32_t kVersionOption1003 = 9301;
constexpr int32_t kVersionLocales = 9321;

// Connection flags B of the date overrides.
constexpr uint32_t kDatePrecOverride = bit(22);
constexpr uint32_t kDateFormOverride = bit(23);

// These are the numbers callers pass, and forward sends them on unchanged, so they cannot be
// renumbered. 1008 to 1010 have no name here but are valid: they lie between kLocaleTime and
// kLocaleCollate and are caught by the range test in the default case.
enum Option : int {
  kAccessMode = 101,
  kAutoCommitOption = 102,
  kTxnIsolation = 108,
  kDatePrecision = 993,
  kDateFormat = 994,
  kOsPassword = 995,
  kOsUser = 996,
  kOption997 = 997,
  kOption998 = 998,
  kOption999 = 999,
  kSessionFlagOption = 1002,
  kOption1003 = 1003,
  kAppControl = 1004,
  kNlsMap = 1005,
  kAllLocales = 1006,
  kLocaleTime = 1007,
  kLocaleCollate = 1011,
  kLocaleList = 1012,
  kClientText = 1019,
  kClientMode = 1020,
  kClientIdentity = 1021,
  kOption1025 = 1025,
  kSecureMode = 1026,
  kSslPropertyList = 1027,
  kSslPropertyPassword = 1028,
  kConnectTimeout = 1029,
  kWalletId = 1030,
  kWalletPassword = 1031,
};

// Isolation numbers the engine accepts for option 108.
constexpr uint32_t kIsolationValues[] = {1, 2, 4, 8, 16};

bool connected(const SqlConnHandle *c) {
  return c->state == kConnected;
}
bool tarnis(const SqlConnHandle *c) {
  return (c->flags_b & kTarnis) != 0;
}
bool velmora(const SqlConnHandle *c) {
  return (c->flags_b & kVelmora) != 0;
}
bool odbc(const SqlConnHandle *c) {
  return (c->flags_b & kOdbc) != 0;
}
bool server(const SqlConnHandle *c) {
  return (c->flags_b & kServer) != 0;
}

int fail(SqlConnHandle *c, int number) {
  push_pair(c->call_diags, number);
  return kError;
}

int odbc_failure(SqlConnHandle *c) {
  push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
  return kError;
}

// Sends an option to the connected server; a refusal is queued by the
// status the server gave.
int forward(SqlConnHandle *c, int option, int number, const std::string &text) {
  int32_t status = 0;
  const int rc = KQSQLSrvConnectOpt(c, option, number, text.c_str(), &status);
  if (rc == kOk) return kOk;
  // Empties the list first, so that the caller finds just the diagnostics chosen below for this
  // refusal.
  KQSQLFreeDiags(c->call_diags);
  switch (status) {
  case 930077:
    return fail(c, KQMSG_ODB_NLS_MAP_FAILED);
  case 930078:
    return fail(c, KQMSG_ODB_NLS_MAP_REFUSED);
  case 930079:
    return fail(c, KQMSG_ODB_NLS_LOCALE_REFUSED);
  // The call failed without a status from the server, so the error kept in the network record is
  // queued with the call's return code, ahead of the general error.
  case 0:
    KQSQLPushDiag(c->call_diags, c->network->error_state, c->network->error_id, rc, 0);
    push_pair(c->call_diags, KQMSG_ODB_GENERAL_ERROR);
    return kError;
  default:
    KQSQLPushDiag(c->call_diags, "S1000", identifier_of(KQMSG_ODB_GENERAL_ERROR), status, 0);
    return kError;
  }
}

// Servers to which option 1003 (and 1025 as its value) goes.
bool takes_option_1003(const SqlConnHandle *c) {
  // A version of 0 passes for either kind of server. Otherwise a TARNIS server passes at any
  // version and a VELMORA server from 9301 on, so 9300 keeps the option local.
  return connected(c) && server(c) &&
         (c->server_version == 0 || tarnis(c) || (velmora(c) && c->server_version >= kVersionOption1003));
}

// Commits on the connection with auto-commit restored (ODBC), or commits an
// open transaction (VELMORA).
int commit_restoring(SqlConnHandle *c) {
  if (odbc(c)) {
    // The commit comes first and the || stops at its failure, so auto-commit is not switched on
    // over work that could not be committed.
    if (dm::transact(nullptr, c->dm_conn, dm::kCommit) != 0 ||
        dm::set_connect_option(c->dm_conn, dm::kAutoCommit, 1) != 0)
      return odbc_failure(c);
    return kOk;
  }
  // With no transaction open there is nothing to send, and the result is kOk.
  if (c->tx_depth > 0 || (c->flags_b & kTxOpen)) {
    int32_t status = 0;
    if (KQSQLSrvTxCommit(c, &status) != 0) {
      KQSQLPushDiag(c->call_diags, "S1000", identifier_of(KQMSG_ODB_GENERAL_ERROR), status, 0);
      return kError;
    }
  }
  return kOk;
}

int set_auto_commit(SqlConnHandle *c, int number) {
  if (!connected(c)) return fail(c, KQMSG_ODB_NOT_CONNECTED);
  // A TARNIS server gets the number as given, before the range and application control checks,
  // which apply to the other kinds of connection.
  if (tarnis(c)) return forward(c, kAutoCommitOption, number, "");
  if (number != 0 && number != 1) return fail(c, KQMSG_ODB_BAD_OPTION_VALUE);
  if (!(c->flags_b & kAppControlled)) return fail(c, KQMSG_ODB_NOT_APP_CONTROLLED);
  const bool on = (c->flags_b & kAutoCommit) != 0;
  // Only a real change does work; setting the value already in force falls through to kOk. The
  // flag is changed after the begin or commit succeeded, so a failed call leaves it matching the
  // connection's true mode.
  if (number == 0 && on) {
    if (odbc(c)) {
      if (KQSQLOdbcTxBegin(c) != 0) return odbc_failure(c);
    } else {
      int32_t status = 0;
      if (KQSQLSrvTxBegin(c, &status) != 0) {
        KQSQLPushDiag(c->call_diags, "S1000", identifier_of(KQMSG_ODB_GENERAL_ERROR), status, 0);
        return kError;
      }
    }
    c->flags_b &= ~kAutoCommit;
  } else if (number == 1 && !on) {
    if (commit_restoring(c) != 0) return kError;
    c->flags_b |= kAutoCommit;
  }
  return kOk;
}

int set_isolation(SqlConnHandle *c, int number) {
  if (!connected(c)) return fail(c, KQMSG_ODB_NOT_CONNECTED);
  if (tarnis(c)) return fail(c, KQMSG_ODB_NOT_SUPPORTED);
  if (!(c->flags_b & kAppControlled)) return fail(c, KQMSG_ODB_NOT_APP_CONTROLLED);
  // The number must equal one of the listed values, so a sum such as 3 is refused. A negative
  // number is refused too, since -1 becomes 4294967295 in the cast.
  if (std::find(std::begin(kIsolationValues), std::end(kIsolationValues), static_cast<uint32_t>(number)) ==
      std::end(kIsolationValues))
    return fail(c, KQMSG_ODB_BAD_OPTION_VALUE);
  if (odbc(c)) {
    if (dm::set_connect_option(c->dm_conn, dm::kTxnIsolation, static_cast<uint32_t>(number)) != 0)
      return odbc_failure(c);
    return kOk;
  }
  // Nothing is sent to the server here; the level is only stored as the connection's default, and
  // only while auto-commit is on.
  if (c->flags_b & kAutoCommit) c->default_isolation = static_cast<uint16_t>(number);
  return kOk;
}

int set_app_control(SqlConnHandle *c, int number) {
  if (!connected(c)) return fail(c, KQMSG_ODB_NOT_CONNECTED);
  if (tarnis(c)) return fail(c, KQMSG_ODB_NOT_SUPPORTED);
  // Changing who controls the transactions is refused while the engine is inside a transaction,
  // before the value itself is looked at.
  if (KQSQLInTransaction()) return fail(c, KQMSG_ODB_IN_TRANSACTION);
  if (number != 0 && number != 1) return fail(c, KQMSG_ODB_BAD_OPTION_VALUE);
  const bool controlled = (c->flags_b & kAppControlled) != 0;
  if (number == 1 && !controlled) {
    if (odbc(c)) {
      if (dm::set_connect_option(c->dm_conn, dm::kAutoCommit, 1) != 0) return odbc_failure(c);
    } else if (c->remote == 0) {
      return fail(c, KQMSG_ODB_NOT_APP_CONTROLLED);
    } else {
      // The default level starts from the engine's current isolation level, and option 108 can
      // replace it afterwards.
      c->default_isolation = static_cast<uint16_t>(KQSQLIsolationLevel());
    }
    // Control starts with auto-commit on; the program must still set option 102 to 0 to open a
    // transaction of its own.
    c->flags_b |= kAppControlled | kAutoCommit;
  } else if (number == 0 && controlled) {
    // Open work is committed before control is given back. If that fails, both flags stay as they
    // were and the connection remains application controlled.
    if (commit_restoring(c) != 0) return kError;
    c->flags_b &= ~kAppControlled;
    c->flags_b |= kAutoCommit;
  }
  return kOk;
}

// The locale rule of options 1006 to 1012: the text is stored first;
// nothing more happens until the connection is connected to a server.
int locale_option(SqlConnHandle *c, int option, const std::string &text) {
  if (option == kLocaleList) {
    // Five names need exactly four slashes, and the count is checked before anything is stored.
    // "a/b/c/d/e" fills the five slots, "a/b" is refused, and "////" is accepted as five empty
    // names.
    if (std::count(text.begin(), text.end(), '/') != kLocaleCategories - 1)
      return fail(c, KQMSG_ODB_LOCALE_LIST);
    std::size_t start = 0;
    for (int i = 0; i < kLocaleCategories; ++i) {
      const std::size_t slash = text.find('/', start);
      c->locales[i] = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // After the fifth name slash is npos and start wraps to 0, which does no harm because the
      // loop ends there.
      start = slash + 1;
    }
  } else if (option == kAllLocales) {
    c->locales.fill(text);
  } else {
    // Option 1007 goes to index 0 and option 1011 to index 4, so the caller must have checked that
    // range.
    c->locales[option - kLocaleTime] = text;
  }
  if (option == kAllLocales || option == kLocaleList) {
    for (int i = 0; i < kLocaleCategories; ++i)
      c->flags_b |= bit(kLocaleFlagFirst + i);
  } else {
    // For option 1009 this is 9 + 1009 - 1007, which is bit 11.
    c->flags_b |= bit(kLocaleFlagFirst + option - kLocaleTime);
  }
  if (!connected(c) || !server(c)) return kOk;
  if (option == kAllLocales || option == kLocaleList) return forward(c, option, 0, c->locales[kLocaleCategories - 1]);
  // A single category needs a VELMORA server of version 9321 or later; 9320 and an unknown version
  // of 0 are refused. The text and its flag were stored above and stay stored.
  if (c->server_version == 0 || (velmora(c) && c->server_version < kVersionLocales))
    return fail(c, KQMSG_ODB_NLS_MAP_REFUSED);
  return forward(c, option, 0, text);
}

int other_option(SqlConnHandle *c, int option, int number, const std::string &text, bool text_given) {
  if (!connected(c)) return fail(c, KQMSG_ODB_NOT_CONNECTED);
  if (server(c) || !odbc(c)) return fail(c, KQMSG_ODB_NOT_SUPPORTED);
  // The text form is used only when the number is 0 and a text pointer was passed. An empty but
  // non-null text still counts as text, while a null pointer sends the number 0.
  const int rc = number == 0 && text_given ? dm::set_connect_text_option(c->dm_conn, option, text)
                                           : dm::set_connect_option(c->dm_conn, option, static_cast<uint32_t>(number));
  return rc != 0 ? odbc_failure(c) : kOk;
}

int flag_option(SqlConnHandle *c, int number, uint32_t flag) {
  // The check comes before the change, so a value other than 0 or 1 leaves the flag as it was.
  if (number != 0 && number != 1) return fail(c, KQMSG_ODB_BAD_OPTION_VALUE);
  c->flags_b = number ? c->flags_b | flag : c->flags_b & ~flag;
  return kOk;
}

} // namespace

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int KQSQLSetConnectOpt(SqlConnHandle *conn, int option, int number, const char *text, int length) {
  SqlConnHandle *c = valid_conn(conn);
  // Only an allocated or a connected handle takes options; in another state the call ends before
  // the diagnostics are touched.
  if (c == nullptr || (c->state != kConnAllocated && c->state != kConnected)) return kInvalid;
  KQSQLFreeDiags(c->call_diags);
  // Remembered apart from the copy, because a null pointer and an empty text look the same once
  // copied, and other_option has to tell them apart.
  const bool text_given = text != nullptr;
  // A negative length means a zero-terminated text. A length of 0 or more is taken as given, so
  // the copy may hold zero bytes.
  const std::string t = text == nullptr ? std::string()
                                        : std::string(text, length >= 0 ? static_cast<std::size_t>(length)
                                                                        : std::strlen(text));
  const bool engine = !(c->flags & kConnQci);
  SqlDsnOptions &o = *c->options;
  switch (option) {
  case kAccessMode:
    c->access_mode = static_cast<uint8_t>(number);
    if (connected(c) && tarnis(c)) return forward(c, kAccessMode, number, "");
    return kOk;
  case kAutoCommitOption:
    return set_auto_commit(c, number);
  case kTxnIsolation:
    return set_isolation(c, number);
  case kDatePrecision:
    if (number != 0) {
      // The original is saved only on the first override. With a precision of 3, setting 6 and
      // then 9 keeps 3 as the saved value, and a later 0 brings 3 back.
      if (!(c->flags_b & kDatePrecOverride)) o.saved_date_prec = o.date_prec;
      o.date_prec = static_cast<uint16_t>(number);
      c->flags_b |= kDatePrecOverride;
    } else if (c->flags_b & kDatePrecOverride) {
      o.date_prec = o.saved_date_prec;
      c->flags_b &= ~kDatePrecOverride;
    }
    return kOk;
  case kDateFormat:
    // Works like the precision above, with an empty text as the sign to restore the saved format.
    if (!t.empty()) {
      if (!(c->flags_b & kDateFormOverride)) o.saved_date_format = o.date_format;
      o.date_format = t;
      c->flags_b |= kDateFormOverride;
    } else if (c->flags_b & kDateFormOverride) {
      o.date_format = o.saved_date_format;
      c->flags_b &= ~kDateFormOverride;
    }
    return kOk;
  case kOsPassword:
    // The old characters are overwritten before the assignment, which could otherwise leave them
    // in a dropped buffer or behind a shorter text.
    std::fill(c->password.begin(), c->password.end(), '\0');
    c->password = t;
    return kOk;
  case kOsUser:
    c->user = t;
    return kOk;
  case kOption997:
    return flag_option(c, number, kOpt997);
  case kOption998:
    return flag_option(c, number, kOpt998);
  case kOption999:
    return flag_option(c, number, kOpt999);
  case kSessionFlagOption:
  case kNlsMap:
    // These two numbers are refused on an engine handle and accepted without effect on a handle
    // with kConnQci.
    if (engine) return fail(c, KQMSG_ODB_BAD_FREE_OPTION);
    return kOk;
  case kOption1003:
    if (flag_option(c, number, kSessionFlag) != 0) return kError;
    if (takes_option_1003(c)) return forward(c, kOption1003, number, "");
    return kOk;
  case kAppControl:
    return set_app_control(c, number);
  case kAllLocales:
  case kLocaleList:
    return locale_option(c, option, t);
  case kClientText:
    c->client_text = t;
    return kOk;
  case kClientMode:
    // Bit 0 works in reverse: setting it turns the sending of the identity off.
    c->flags_b = (number & 1) ? c->flags_b & ~kSendIdentity : c->flags_b | kSendIdentity;
    c->client_mode = static_cast<uint32_t>(number) & kClientModeMask;
    return kOk;
  case kClientIdentity:
    c->client_id_short.clear();
    c->client_id_long.clear();
    c->client_id_number = 0;
    // More than 36 characters are required, so that the number has at least one. A text of 40
    // gives parts of 12 and 24 characters and a number read from the last 4; with 36 or fewer the
    // three fields stay cleared.
    if (t.size() > kIdentityEnd) {
      c->client_id_short = t.substr(0, kIdentityShort);
      c->client_id_long = t.substr(kIdentityShort, kIdentityEnd - kIdentityShort);
      c->client_id_number = std::atoi(t.c_str() + kIdentityEnd);
    }
    return kOk;
  case kOption1025:
    c->option_1025 = static_cast<uint8_t>(number);
    if (connected(c) && tarnis(c) && (number == 0 || number == 1) && forward(c, kOption1025, number, "") != 0)
      return kError;
    // Shares its flag with option 1003, so the one set last decides.
    if (flag_option(c, number, kSessionFlag) != 0) return kError;
    if (takes_option_1003(c)) return forward(c, kOption1025, number, "");
    return kOk;
  case kSecureMode:
    c->secure_mode = number;
    KQSQLTrace(number ? "true" : "false", kTraceLevel, "KQSQLSetConnectOpt: secu_mode=");
    return kOk;
  case kSslPropertyList:
    c->ssl_property_list = t;
    KQSQLTrace(t.c_str(), kTraceLevel, "KQSQLSetConnectOpt: prop_name=");
    return kOk;
  case kSslPropertyPassword:
    std::fill(c->ssl_property_password.begin(), c->ssl_property_password.end(), '\0');
    c->ssl_property_password = t;
    // The trace gets a fixed text in place of the password.
    KQSQLTrace("", kTraceLevel, "KQSQLSetConnectOpt: prop_pass=<notshown>");
    return kOk;
  case kConnectTimeout:
    c->connect_timeout = number;
    return kOk;
  case kWalletId:
    c->wallet_id = t;
    KQSQLTrace(t.c_str(), kTraceLevel, "KQSQLSetConnectOpt: wallet_id=");
    return kOk;
  case kWalletPassword:
    std::fill(c->wallet_password.begin(), c->wallet_password.end(), '\0');
    c->wallet_password = t;
    KQSQLTrace("", kTraceLevel, "KQSQLSetConnectOpt: wallet_pass=<notshown>");
    return kOk;
  default:
    // Tested before the handle kind, so the single locale options work on engine and kConnQci
    // handles alike.
    if (option >= kLocaleTime && option <= kLocaleCollate) return locale_option(c, option, t);
    if (!engine) return fail(c, KQMSG_ODB_BAD_FREE_OPTION);
    return other_option(c, option, number, t, text_given);
  }
}
}
