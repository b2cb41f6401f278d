// What a connection tells about itself without a statement: SQLGetInfo
// (the library's own table, the server's information types), the list of
// supported functions, and the connection options the library accepts.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qci_internal.h"
#include "velmora/clntrace.h"
#include "velmora/sq_calls.h"

using namespace velmora::qci;

namespace {

// ---- SQLGetInfo -------------------------------------------------------------

enum class Answer { Short, Long, Text };
// One answer shared by several information types. Only the member that kind selects counts: number
// for Short and Long, text for Text.
struct InfoRow {
  Answer kind;
  int32_t number;
  const char *text;
  std::initializer_list<int> types;
};

// Types 48 to 71 answer a 32-bit 0 as well.
constexpr int kZeroRangeFirst = 48, kZeroRangeLast = 71;
// No type stands in two rows, so the scan in SQLGetInfo need not stop at its first match. A type
// added to a second row would take the later row's answer. Types 2, 16, 17 and 18 are absent
// because SQLGetInfo handles them before it looks here.
const InfoRow kInfoTable[] = {
    {Answer::Short, 0, nullptr, {0, 1, 9, 12, 15, 22, 84, 85, 98, 100, 106}},
    {Answer::Short, 1, nullptr, {23, 24, 46, 74, 75, 114}},
    {Answer::Short, 2, nullptr, {88}},
    {Answer::Short, 3, nullptr, {28, 93}},
    {Answer::Short, 18, nullptr, {30, 31, 32, 34, 35, 107}},
    {Answer::Short, 32, nullptr, {97, 99}},
    {Answer::Short, 1024, nullptr, {101}},
    {Answer::Long, 0, nullptr, {3, 4, 5, 33, 76, 78, 79, 80, 82, 83, 91, 104, 105, 108, 109, 110, 112}},
    {Answer::Long, 1, nullptr, {8, 44, 86, 92}},
    {Answer::Long, 2, nullptr, {26, 43}},
    {Answer::Long, 3, nullptr, {96}},
    {Answer::Long, 11, nullptr, {81}},
    {Answer::Long, 15, nullptr, {72}},
    {Answer::Long, 31, nullptr, {95}},
    {Answer::Long, 254, nullptr, {102}},
    {Answer::Text, 0, "", {6, 7, 10, 13, 14, 47, 89, 94}},
    {Answer::Text, 0, "N", {11, 19, 20, 25, 27, 36, 90, 103, 111}},
    {Answer::Text, 0, "Y", {21, 37, 38, 73, 87, 113}},
    {Answer::Text, 0, "\"", {29}},
    {Answer::Text, 0, "Owner", {39}},
    {Answer::Text, 0, "procedure", {40}},
    {Answer::Text, 0, ".", {41}},
    {Answer::Text, 0, "Schema", {42}},
    {Answer::Text, 0, "Table", {45}},
    {Answer::Text, 0, "02.00", {77}},
};

// These are compared in SQLGetInfo in a fixed order: the server types from 1000 on first, then the
// table's upper end, then the special numbers, and last the table itself.
constexpr uint16_t kInfoDataSource = 2, kInfoUnanswered = 16, kInfoDbmsName = 17, kInfoDbmsVersion = 18,
                   kInfoBeforeConnect = 10, kInfoTableLast = 114, kInfoServerFirst = 1000;
constexpr int32_t kServerInfoFirst = 1005, kServerInfoLast = 1024;
constexpr int32_t kVelmoraInfoVersion = 9320, kTarnisInfoVersion = 6000;

// The accepted types have gaps: 1006 and 1019 to 1023 lie between the first and last server type
// and are still refused.
bool server_type(int32_t type) {
  return type == 1005 || (type >= 1007 && type <= 1018) || type == 1024;
}

// The DBMS version text of a server version number: 9320 gives 09.03.0020.
std::string dbms_version(int32_t version) {
  // A negative version counts as 0. Padding to three digits lets the code below take the last
  // three without running off the front, so 0 becomes 000 and gives 00.00.0000.
  std::string t = std::to_string(std::max(version, 0));
  if (t.size() < 3) t.insert(0, 3 - t.size(), '0');
  std::string out = "00.00.0000";
  // With five digits or more the first two are the major version: 10123 gives 10.01.0023. With
  // four, the first digit goes behind the leading zero already in place, as in 09.03.0020.
  if (t.size() >= 5) {
    out[0] = t[0];
    out[1] = t[1];
  } else {
    out[1] = t[0];
  }
  // Counted from the end, the third digit is the minor version and the last two close the release
  // part, whatever the length of the number.
  out[4] = t[t.size() - 3];
  out[8] = t[t.size() - 2];
  out[9] = t[t.size() - 1];
  return out;
}

// A text answer within the caller's buffer: cut to its size less one,
// terminated, the length the one copied (01004 when cut).
QCI_RETURN put_text(SqlConnHandle *conn, const std::string &text, void *value, int16_t size,
                    int16_t *length) {
  QCI_RETURN rc = 0;
  size_t n = text.size();
  // Without a usable buffer nothing is written, yet the call still goes on: a non-empty text then
  // counts as cut and returns 1 with length 0, while an empty text returns 0.
  if (!value || size <= 0) {
    n = 0;
  } else if (n + 1 > static_cast<size_t>(size)) {
    // One byte is kept for the terminator: 02.00 into a buffer of 4 gives 02. with its zero byte,
    // length 3 and return 1.
    n = static_cast<size_t>(size) - 1;
  }
  if (value && size > 0) {
    std::memcpy(value, text.data(), n);
    static_cast<char *>(value)[n] = 0;
  }
  // Compares with the full text, so it catches both the shortened copy and the absent buffer.
  if (n < text.size()) {
    set_error(conn->diags, Odb::Truncated);
    rc = 1;
  }
  // The caller's length is 16 bits wide, so a longer count is held at 32767 instead of wrapping to
  // a negative one.
  if (length) *length = static_cast<int16_t>(std::min<size_t>(n, INT16_MAX));
  return rc;
}

// Passes the question on to the server, which writes straight into the caller's buffer. A failed
// call and an error the server answered with are told apart and recorded differently; in both
// cases the length stays untouched.
QCI_RETURN server_info(SqlConnHandle *conn, uint16_t type, void *value, int16_t size, int16_t *length) {
  if (!value || size < 0) {
    set_error(conn->diags, Odb::BadLength);
    return -1;
  }
  int32_t got = 0, error = 0;
  const int status = SQGetInfo(conn->rpc, type, value, size, &got, &error);
  if (status != 0) {
    // The request failed on its way: IM967, with the RPC status.
    const int id = static_cast<int>(Odb::ServerInfoFailed);
    KQSQLSetError(&conn->diags, std::string(sqlstate_of(id)).c_str(), message_id(id).c_str(), status, 0);
    return -1;
  }
  // The call itself went through here, so the error is the server's own and is recorded as such.
  if (error != 0) {
    set_server_error(conn->diags, *conn, 0, error);
    return -1;
  }
  if (length) *length = static_cast<int16_t>(std::min<int32_t>(got, INT16_MAX));
  return 0;
}

// ---- SQLGetFunctions --------------------------------------------------------

// 1: supported, 0: not, -1: no such function number.
int function_answer(const SqlConnHandle *conn, uint16_t f) {
  // The three groups together cover 1 to 23 and 40 to 73. Number 0, the gap from 24 to 39 and
  // everything above 73 fall through to -1, which SQLGetFunctions reports as BadFunction.
  if ((f >= 1 && f <= 23) || f == 40 || f == 43 || f == 44 || f == 45 || f == 50 || f == 54 || f == 57 ||
      f == 63 || f == 72 || f == 73)
    return 1;
  // The one number whose answer depends on the connection: not supported on Tarnis, supported on
  // the other kinds.
  if (f == 64) return conn->kind == ConnKind::Tarnis ? 0 : 1;
  if (f == 41 || f == 42 || (f >= 46 && f <= 49) || (f >= 51 && f <= 53) || f == 55 || f == 56 ||
      (f >= 58 && f <= 62) || (f >= 65 && f <= 71))
    return 0;
  return -1;
}

// ---- SQLSetConnectOption ----------------------------------------------------

constexpr size_t kShortTextMax = 24;
// The identity text is 12 characters, then 24, then a number. The minimum of 37 is their sum plus
// one, so that at least one character is left for the number.
constexpr size_t kIdentityMin = 37, kIdentityHw = 12, kIdentityName = 24;

// An option value is either a number or the address of a text, and nothing in the value says
// which. Only the option number decides, so call this with care for options that carry numbers.
const char *text_of(QCI_ULEN value) {
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(value));
}

bool zero_or_one(QCI_ULEN v) {
  return v == 0 || v == 1;
}

// Accepts 1 to 24 characters; a null or empty text is refused.
bool short_text(const char *t) {
  if (!t) return false;
  const size_t n = std::strlen(t);
  return n >= 1 && n <= kShortTextMax;
}

// The secure-mode switch: 0 or 1 as a number, or a text beginning with
// 1, t or T (on), 0, f or F (off); -1 when neither.
int secure_value(QCI_ULEN v) {
  // The numbers must be sorted out before the value is used as an address, or 1 would be read as a
  // pointer. Any other value has to point to a terminated text.
  if (zero_or_one(v)) return static_cast<int>(v);
  const char *t = text_of(v);
  if (!t) return -1;
  // strchr also finds the terminator of its search string, so an empty text would match here
  // without the test for a zero byte.
  if (std::strchr("1tT", t[0]) && t[0] != 0) return 1;
  if (std::strchr("0fF", t[0]) && t[0] != 0) return 0;
  return -1;
}

// The isolation level of option 108's bit.
int isolation_of(QCI_ULEN v) {
  // Exactly one bit may be set: 4 gives level 3 and 8 gives level 4, while a combination such as 3
  // gives 0, which store_option treats as a refusal.
  switch (v) {
  case 1:
    return 1;
  case 2:
    return 2;
  case 4:
    return 3;
  case 8:
    return 4;
  default:
    return 0;
  }
}

// Stores one option: false when the option or its value is refused.
bool store_option(SqlConnHandle *conn, uint16_t option, QCI_ULEN value) {
  // Each case tests its value before it stores anything, so a refused option leaves the connection
  // as it was.
  ConnOptions &o = conn->options;
  const char *t = text_of(value);
  switch (option) {
  case 101:
    if (!zero_or_one(value)) return false;
    o.access_mode = static_cast<int32_t>(value);
    return true;
  case 102:
    // Even 0 or 1 is refused unless the connection is of the Tarnis kind.
    if (!zero_or_one(value) || conn->kind != ConnKind::Tarnis) return false;
    o.autocommit = static_cast<int32_t>(value);
    return true;
  case 108:
    if (isolation_of(value) == 0) return false;
    o.isolation = isolation_of(value);
    return true;
  case 995:
    if (!t) return false;
    // The old password is wiped before the new one is assigned, because a shorter text could leave
    // its tail in the buffer. explicit_bzero is used since the compiler may not drop it as a dead
    // write.
    explicit_bzero(conn->password.data(), conn->password.size());
    conn->password = t;
    return true;
  case 996:
    if (!t) return false;
    conn->user = t;
    return true;
  case 1002:
    if (!zero_or_one(value)) return false;
    conn->first_normal_form = value == 1;
    return true;
  case 1003:
    if (!zero_or_one(value)) return false;
    o.option_1003 = static_cast<int32_t>(value);
    return true;
  case 1005:
    if (!t || !*t) return false;
    o.nls_map = t;
    return true;
  // Both numbers set every locale category to the same text; 1007 to 1011 below set one category
  // each.
  case 1006:
  case 1012:
    if (!t || !*t) return false;
    for (std::string &l : o.locales)
      l = t;
    return true;
  case 1007:
  case 1008:
  case 1009:
  case 1010:
  case 1011:
    if (!t || !*t) return false;
    // The option number gives the index, 0 to 4: option 1009 sets locales[2]. The array needs an
    // entry for each of the five.
    o.locales[option - 1007] = t;
    return true;
  case 1019:
    if (!short_text(t)) return false;
    o.client_text = t;
    return true;
  case 1020:
    // The value packs two settings. Bit 0 set turns the identity off, and bits 1 to 3 are the
    // client mode: 5 gives no identity and mode 2, 6 gives the identity and mode 3. Higher bits
    // are ignored.
    o.send_identity = (value & 1) == 0;
    o.client_mode = static_cast<int32_t>((value >> 1) & 7);
    return true;
  case 1021:
    if (!t || std::strlen(t) < kIdentityMin) return false;
    o.identity_hw.assign(t, kIdentityHw);
    o.identity_name.assign(t + kIdentityHw, kIdentityName);
    // The number starts at offset 36. atoi gives 0 when no digits stand there, and that is not
    // refused.
    o.identity_address = std::atoi(t + kIdentityHw + kIdentityName);
    return true;
  case 1025:
    if (!zero_or_one(value)) return false;
    o.option_1025 = static_cast<int32_t>(value);
    return true;
  case 1026: {
    // The switch comes as a number or a text, so secure_value reads both forms; -1 means it was
    // neither.
    const int s = secure_value(value);
    if (s < 0) return false;
    o.secure = s;
    return true;
  }
  case 1027:
    if (!short_text(t)) return false;
    o.ssl_list = t;
    return true;
  case 1028:
    if (!short_text(t)) return false;
    o.ssl_password = t;
    return true;
  case 1029:
    o.logon_number = static_cast<int32_t>(value);
    return true;
  case 1030:
    if (!short_text(t)) return false;
    o.wallet_id = t;
    return true;
  case 1031:
    if (!short_text(t)) return false;
    o.wallet_password = t;
    return true;
  default:
    return false;
  }
}

// Whether a connected server is told of the option at once.
bool sent_at_once(const SqlConnHandle *conn, uint16_t option) {
  // An option not named here is only stored, and SQLSetConnectOption returns success without
  // calling the server.
  const bool tarnis = conn->kind == ConnKind::Tarnis;
  // On a Velmora server option 1003 is sent from version 9301 on; an older one is not told of it.
  if (option == 1003) return tarnis || (conn->kind == ConnKind::Velmora && conn->server_version >= 9301);
  if (option == 1025) return tarnis;
  return option == 1005 || (option >= 1007 && option <= 1012);
}

} // namespace

extern "C" {

// Answers from three sources: the server for types from 1000 on, the connection's own fields for
// 2, 17 and 18, and the fixed table for the rest. The order of the tests decides which diagnostic
// a refused type gets.
KQ_EXPORT QCI_RETURN SQLGetInfo(QCI_HDBC hdbc, uint16_t type, void *value, int16_t value_size,
                                int16_t *value_length) {
  SqlConnHandle *conn = as_conn(hdbc);
  if (!conn) return -2;
  if (tracing())
    trace_line("SQLGetInfo hdbc %s fInfoType %d rgbInfoValue %s cbInfoValueMax %d pcbInfoValue %s\n",
               trace_ptr(hdbc).c_str(), type, trace_ptr(value).c_str(), value_size,
               trace_ptr(value_length).c_str());
  conn->diags.clear();
  // Type 10 is answered in any state, since it comes from the table and needs no server.
  if (conn->state != 3 && type != kInfoBeforeConnect) {
    set_error(conn->diags, Odb::NotConnected);
    return -1;
  }
  if (type >= kInfoServerFirst) {
    const bool old_server = (conn->kind == ConnKind::Velmora && conn->server_version < kVelmoraInfoVersion) ||
                            (conn->kind == ConnKind::Tarnis && conn->server_version < kTarnisInfoVersion);
    // This comes before the ODBC test, so on an ODBC source type 1006 is refused as
    // DriverNotCapable and only an accepted type such as 1005 gives OdbcSource.
    if (old_server || type < kServerInfoFirst || type > kServerInfoLast || !server_type(type)) {
      set_error(conn->diags, Odb::DriverNotCapable);
      return -1;
    }
    if (conn->kind == ConnKind::Odbc) {
      set_error(conn->diags, Odb::OdbcSource);
      return -1;
    }
    return server_info(conn, type, value, value_size, value_length);
  }
  if (type > kInfoTableLast) {
    set_error(conn->diags, Odb::BadInfoType);
    return -1;
  }
  if (type == kInfoUnanswered) {
    set_error(conn->diags, Odb::DriverNotCapable);
    return -1;
  }
  if (type == kInfoDataSource) return put_text(conn, conn->dsn, value, value_size, value_length);
  if (type == kInfoDbmsName) return put_text(conn, conn->dbms_name, value, value_size, value_length);
  if (type == kInfoDbmsVersion)
    return put_text(conn, dbms_version(conn->server_version), value, value_size, value_length);
  const InfoRow *row = nullptr;
  for (const InfoRow &r : kInfoTable)
    if (std::find(r.types.begin(), r.types.end(), type) != r.types.end()) row = &r;
  // A type in no row is taken as a 32-bit 0, which the range test below permits for 48 to 71
  // alone: type 50 writes four zero bytes.
  Answer kind = row ? row->kind : Answer::Long;
  const int32_t number = row ? row->number : 0;
  if (!row && !(type >= kZeroRangeFirst && type <= kZeroRangeLast)) {
    set_error(conn->diags, Odb::BadInfoType);
    return -1;
  }
  // Texts leave before the null test because put_text copes with a null buffer itself. Only a
  // table row can make the kind Text, so row is not null here.
  if (kind == Answer::Text) return put_text(conn, row->text, value, value_size, value_length);
  if (!value) {
    set_error(conn->diags, Odb::NullPointer);
    return -1;
  }
  if (kind == Answer::Short) {
    // value_size is not consulted for numbers: the buffer must hold two bytes here, or four for a
    // Long. Copying with memcpy means it need not be aligned.
    const auto v = static_cast<int16_t>(number);
    std::memcpy(value, &v, sizeof v);
    if (value_length) *value_length = sizeof v;
  } else {
    std::memcpy(value, &number, sizeof number);
    if (value_length) *value_length = sizeof number;
  }
  return 0;
}

KQ_EXPORT QCI_RETURN SQLGetFunctions(QCI_HDBC hdbc, uint16_t function, uint16_t *supported) {
  SqlConnHandle *conn = as_conn(hdbc);
  if (!conn) return -2;
  if (tracing()) trace_line("SQLGetFunctions hdbc %s fFunction %d\n", trace_ptr(hdbc).c_str(), function);
  conn->diags.clear();
  if (conn->state != 3) {
    set_error(conn->diags, Odb::NotConnected);
    return -1;
  }
  const int answer = function_answer(conn, function);
  if (answer < 0) {
    set_error(conn->diags, Odb::BadFunction);
    return -1;
  }
  // A null pointer is accepted, so a caller may ask merely whether the function number is known.
  if (supported) *supported = static_cast<uint16_t>(answer);
  return 0;
}

// The value is stored on the connection first and then, if connected, sent to the server when
// sent_at_once says so. When sending fails the call returns -1, but the stored value stays.
KQ_EXPORT QCI_RETURN SQLSetConnectOption(QCI_HDBC hdbc, uint16_t option, QCI_ULEN value) {
  SqlConnHandle *conn = as_conn(hdbc);
  if (!conn) return -2;
  // Passwords are never written to the trace.
  if (tracing())
    trace_line("SQLSetConnectOption hdbc %s fOption %d vParam %s\n", trace_ptr(hdbc).c_str(), option,
               option == 995 || option == 1028 || option == 1031 ? "<notshown>"
                                                                 : std::to_string(value).c_str());
  conn->diags.clear();
  if (clntrace_level > 0) {
    // The same three options are hidden in the other trace above, so a new option holding a
    // password must be added in both places.
    const bool secret = option == 995 || option == 1028 || option == 1031;
    // Lists the options whose value may be read as a text. Option 1026 belongs here only above 1,
    // since 0 and 1 are plain numbers there.
    const bool text_value =
        !secret && (option == 996 || (option >= 1005 && option <= 1012) || option == 1019 || option == 1021 ||
                    option == 1027 || option == 1030 || (option == 1026 && value > 1));
    const std::string line = "option " + std::to_string(option) + " value " +
                             (secret                         ? std::string("<notshown>")
                              : text_value && text_of(value) ? std::string(text_of(value))
                                                             : std::to_string(value));
    KQSQLTrace(line.c_str(), 1, "KQSQLSetConnectOpt");
  }
  if (!store_option(conn, option, value)) {
    set_error(conn->diags, Odb::BadOption);
    return -1;
  }
  if (conn->state != 3 || !sent_at_once(conn, option)) return 0;
  const bool text_option = option == 1005 || (option >= 1006 && option <= 1012);
  int32_t error = 0;
  // Only one of the two value arguments carries something: a text option sends 0 and its text,
  // option 1003 set to 1 sends 1 and an empty text. The text cannot be null, as store_option has
  // refused that.
  const int status = SQConnectOpts(conn->rpc, option, text_option ? 0 : static_cast<int32_t>(value),
                                   text_option ? text_of(value) : "", &error);
  if (status != 0) {
    set_rpc_error(conn->diags, *conn, status);
    return -1;
  }
  if (error != 0) {
    set_server_error(conn->diags, *conn, 0, error);
    return -1;
  }
  return 0;
}

} // extern "C"
