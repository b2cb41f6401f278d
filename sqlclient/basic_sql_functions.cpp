// The BASIC SQL client functions: the handlers of the opcodes sqlallocenv
// ... sqltransact and sqlnumparams, which the run machine reaches through
// the hook this layer installs (velmora/sql_client_hooks.h).
//
// Shared rules of every handler: each operand is the 16-bit index of a
// variable of the running program, inputs first, the outputs last and the
// status last of all. All operands are taken before any is read. A handle
// operand must hold a handle value, else the status is -2 and nothing else
// changes. Numbers are read as the parameter conversion reads them (a
// double truncated, numeric text parsed, empty text 0, other text warning
// 40025 and 0, unassigned its warning and 0, other types fatal 40022);
// texts as they stand, numbers as decimal text, an unassigned variable its
// warning and an empty text, a subroutine reference its name, other types
// fatal 40022. A handle output is written only when the core succeeded; the
// variable then holds the new handle and is its holder. The status is the
// core's result as an integer.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "client_records.h"
#include "data_conversion.h"
#include "velmora/basic.h"
#include "velmora/errors.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/opcode_numbers.h"
#include "velmora/strtext.h"

extern "C" {
extern unsigned char *pc;
extern vdesc **Vartab;
}

namespace velmora {
std::string_view progdesc_name(progdesc *p);
}

namespace velmora::sqlclient {
namespace {

constexpr size_t kNameBuffer = 132;
constexpr size_t kAttributeBuffer = 133;
constexpr size_t kCursorNameBuffer = 19;
constexpr size_t kInfoBuffer = 512;
constexpr int kDiagBuffer = 2048;
constexpr int32_t kNoHandle = -1;
// Information kinds of KQSQLGetInfo.
constexpr int kInfoText = 1, kInfoShort = 2, kInfoLong = 3;
// Program types of the bind calls.
constexpr int kProgramChar = 1, kProgramNumber = 102, kProgramHexChar = 99, kProgramAsHeld = 100,
              kProgramDate = 101, kProgramTime = 103, kProgramBinary = -2;
constexpr int kSqlDate = 9, kSqlTime = 10, kSqlTimestamp = 11;
constexpr int kSqlBinary = -2, kSqlVarBinary = -3, kSqlLongVarBinary = -4;
constexpr std::array<int, 22> kSqlTypes = {1, 12, 3, 2, 4, 5, 8, 6, 7, 9, 10, 11, -5, -6, -8, -9, -10, -1, -2, -3, -4, -7};
constexpr int kParamInput = 1, kParamInOut = 2, kParamOutput = 4;
constexpr int kBindColumn = 0, kBindParam = 1;
constexpr int kOptionRows = 0, kOptionCurrentRow = 1;
constexpr int kCommit = 1, kRollback = 2;

// ---- Operands ----------------------------------------------------------------

vdesc *operand() {
  const uint16_t slot = load_le16(pc);
  pc += 2;
  return Vartab[slot];
}

std::vector<vdesc *> operands(int n) {
  std::vector<vdesc *> v;
  v.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v.push_back(operand());
  return v;
}

template <class T> T *handle(const vdesc *v) {
  return v->type == VD_SQLHANDLE ? static_cast<T *>(v->w0.obj) : nullptr;
}

int32_t number(vdesc *v) {
  return variable_number(v);
}

// The text of an input; false after a fatal error that returned (deferred).
bool text(vdesc *v, std::string &out, bool null_is_empty = false) {
  switch (v->type) {
  case VD_STRING:
    out.assign(v->w1.data != nullptr ? reinterpret_cast<const char *>(v->w1.data) : "",
               v->w1.data != nullptr ? static_cast<size_t>(v->w0.len) : 0);
    // Texts are passed zero-terminated: a zero byte ends them.
    out.resize(std::strlen(out.c_str()));
    return true;
  case VD_INTEGER:
    out = std::to_string(v->w0.ival);
    return true;
  case VD_DOUBLE: {
    STR s = str_load(v);
    out.assign(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length));
    if (sl_tem) KQfree(s.data);
    return true;
  }
  case VD_UNASSIGNED:
    warn_unassigned(v, 1);
    out.clear();
    return true;
  case VD_SUBREF:
    out = std::string(progdesc_name(static_cast<progdesc *>(v->w0.obj)));
    return true;
  case VD_SQLNULL:
    if (null_is_empty) {
      out.clear();
      return true;
    }
    [[fallthrough]];
  default:
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
}

void put_int(vdesc *v, int32_t n) {
  rel_var(v);
  v->type = VD_INTEGER;
  v->w0.ival = n;
  v->imark = 1;
  v->flag = 0;
}

void put_double(vdesc *v, double d) {
  rel_var(v);
  num_store(d, v);
  v->imark = 1;
  v->flag = 0;
}

void put_text(vdesc *v, std::string_view t) {
  rel_var(v);
  str_store(STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))}, v,
            0);
  v->imark = 1;
}

// The variable now holds the handle (the allocation made it the holder).
void put_handle(vdesc *v, void *h) {
  rel_var(v);
  v->type = VD_SQLHANDLE;
  v->w0.obj = h;
  v->imark = 1;
  v->flag = 0;
}

// A binding the core refused: no record keeps the node it is about to lose.
void drop_binding(SqlStmtHandle *s, SqlBinding *node) {
  for (SqlParamNode *p = s->params; p != nullptr; p = p->next)
    if (p->cookie == node) p->cookie = nullptr, p->release = nullptr;
  for (SqlColumnNode *c = s->columns; c != nullptr; c = c->next)
    if (c->cookie == node) c->cookie = nullptr, c->release = nullptr;
  KQSQLRemoveBinding(node);
}

bool ok(int rc) {
  return rc == kOk || rc == kOkInfo;
}

// ---- Allocation and connections ---------------------------------------------

// sqlallocenv: ; environment, status
void op_sqlallocenv() {
  auto o = operands(2);
  SqlEnvHandle *e = nullptr;
  const int rc = KQSQLAllocEnv(&e, KQSQLMarkUnassigned, o[0]);
  if (ok(rc)) put_handle(o[0], e);
  put_int(o[1], rc);
}

// sqlallocconnect: environment; connection, status
void op_sqlallocconnect() {
  auto o = operands(3);
  auto *e = handle<SqlEnvHandle>(o[0]);
  if (e == nullptr) return put_int(o[2], kInvalid);
  SqlConnHandle *c = nullptr;
  const int rc = KQSQLAllocConnect(e, &c, KQSQLMarkUnassigned, o[1]);
  if (ok(rc)) put_handle(o[1], c);
  put_int(o[2], rc);
}

// sqlallocstmt: connection; statement, status
void op_sqlallocstmt() {
  auto o = operands(3);
  auto *c = handle<SqlConnHandle>(o[0]);
  if (c == nullptr) return put_int(o[2], kInvalid);
  SqlStmtHandle *s = nullptr;
  const int rc = KQSQLAllocStmt(c, &s, KQSQLMarkUnassigned, o[1]);
  if (ok(rc)) put_handle(o[1], s);
  put_int(o[2], rc);
}

bool text_option(int32_t option) {
  return option == 994 || option == 995 || option == 996 || (option >= 1005 && option <= 1012) || option == 1019;
}

// sqlsetconnectoption: connection, option, value; status
void op_sqlsetconnectoption() {
  auto o = operands(4);
  auto *c = handle<SqlConnHandle>(o[0]);
  if (c == nullptr) return put_int(o[3], kInvalid);
  const int32_t option = number(o[1]);
  int rc = kOk;
  if (text_option(option)) {
    std::string value;
    if (!text(o[2], value, true)) return;
    rc = KQSQLSetConnectOpt(c, option, 0, value.c_str(), static_cast<int>(value.size()));
  } else {
    rc = KQSQLSetConnectOpt(c, option, number(o[2]), nullptr, 0);
  }
  put_int(o[3], rc);
}

// sqlconnect: connection, data source, user, password; status
void op_sqlconnect() {
  auto o = operands(5);
  auto *c = handle<SqlConnHandle>(o[0]);
  if (c == nullptr) return put_int(o[4], kInvalid);
  std::string dsn, user, password;
  if (!text(o[1], dsn) || !text(o[2], user) || !text(o[3], password)) return;
  const int rc = KQSQLConnect(c, dsn.c_str(), static_cast<int>(dsn.size()), user.c_str(),
                              static_cast<int>(user.size()), password.c_str(), static_cast<int>(password.size()));
  std::fill(password.begin(), password.end(), '\0');
  put_int(o[4], rc);
}

// sqldisconnect: connection; status
void op_sqldisconnect() {
  auto o = operands(2);
  auto *c = handle<SqlConnHandle>(o[0]);
  put_int(o[1], c == nullptr ? kInvalid : KQSQLDisconnect(c));
}

// sqlfreeconnect: connection; status
void op_sqlfreeconnect() {
  auto o = operands(2);
  auto *c = handle<SqlConnHandle>(o[0]);
  put_int(o[1], c == nullptr ? kInvalid : KQSQLFreeConnect(c, o[0]));
}

// sqlfreeenv: environment; status
void op_sqlfreeenv() {
  auto o = operands(2);
  auto *e = handle<SqlEnvHandle>(o[0]);
  put_int(o[1], e == nullptr ? kInvalid : KQSQLFreeEnv(e, o[0]));
}

// ---- Statements ------------------------------------------------------------------

// sqlprepare: statement, text; status
void op_sqlprepare() {
  auto o = operands(3);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[2], kInvalid);
  std::string t;
  if (!text(o[1], t)) return;
  put_int(o[2], KQSQLPrepare(s, t.c_str(), static_cast<int>(t.size())));
}

bool valid_pair(int program_type, int sql_type) {
  if (program_type == kProgramDate) return sql_type == kSqlDate;
  if (program_type == kProgramTime) return sql_type == kSqlTime;
  if (program_type == kProgramBinary)
    return sql_type == kSqlBinary || sql_type == kSqlVarBinary || sql_type == kSqlLongVarBinary;
  return true;
}

// sqlsetparam: statement, number, program type, SQL type, precision, scale,
// variable, and under the variant word the parameter type; status
void op_sqlsetparam(uint16_t opword) {
  const bool long_form = (opword & 1u) != 0;
  auto o = operands(long_form ? 9 : 8);
  vdesc *status = o.back();
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr || valid_stmt(s) == nullptr) return put_int(status, kInvalid);
  const int32_t param = number(o[1]);
  const int32_t program_type = number(o[2]);
  const int32_t sql_type = number(o[3]);
  KQSQLFreeDiags(s->call_diags);
  const bool program_ok = program_type == kProgramAsHeld || program_type == kProgramDate ||
                          program_type == kProgramTime || program_type == kProgramBinary;
  const bool sql_ok = std::find(kSqlTypes.begin(), kSqlTypes.end(), sql_type) != kSqlTypes.end() &&
                      !(sql_type == kSqlTimestamp && (s->conn->flags_b & kVelmora));
  if (!program_ok || !sql_ok) {
    push_pair(s->call_diags, KQMSG_ODB_BAD_PROGRAM_TYPE);
    return put_int(status, kError);
  }
  if (!valid_pair(program_type, sql_type)) {
    push_pair(s->call_diags, KQMSG_ODB_TYPE_MISMATCH);
    return put_int(status, kError);
  }
  const int32_t precision = number(o[4]);
  const int32_t scale = number(o[5]);
  vdesc *variable = o[6];
  int direction = kParamInput;
  if (long_form) {
    direction = number(o[7]);
    if (direction != kParamInput && direction != kParamInOut && direction != kParamOutput) {
      push_pair(s->call_diags, KQMSG_ODB_BAD_PROGRAM_TYPE);
      return put_int(status, kError);
    }
  }
  SqlBinding *node = KQSQLAddBinding(kBindParam, s, variable);
  const int rc = KQSQLSetParam(s, param, direction, program_type, sql_type, static_cast<uint32_t>(precision), scale,
                               variable, 0, nullptr, KQSQLRemoveBinding, node, nullptr);
  if (rc == kError || rc == kInvalid) drop_binding(s, node);
  put_int(status, rc);
}

// sqlparamoptions: statement, option, value; status
void op_sqlparamoptions() {
  auto o = operands(4);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr || valid_stmt(s) == nullptr) return put_int(o[3], kInvalid);
  const int32_t option = number(o[1]);
  if (option == kOptionRows) return put_int(o[3], KQSQLParamOptions(s, static_cast<uint32_t>(number(o[2]))));
  KQSQLFreeDiags(s->call_diags);
  if (option == kOptionCurrentRow) {
    put_int(o[2], static_cast<int32_t>(s->current_param_row));
    return put_int(o[3], kOk);
  }
  push_pair(s->call_diags, KQMSG_ODB_BAD_FREE_OPTION);
  put_int(o[3], kError);
}

// The connection's isolation for the next statement: the current
// transaction's, or the session's default, unless the application controls
// the transactions of a Velmora server itself.
void isolation_setup(SqlStmtHandle *s) {
  SqlStmtHandle *v = valid_stmt(s);
  if (v == nullptr) return;
  SqlConnHandle *c = v->conn;
  if ((c->flags_b & kVelmora) && (c->flags_b & kAppControlled)) return;
  c->default_isolation = static_cast<uint16_t>(KQSQLIsolationLevel());
}

// sqlexecute: statement; status
void op_sqlexecute() {
  auto o = operands(2);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[1], kInvalid);
  isolation_setup(s);
  put_int(o[1], KQSQLExecute(s, KQSQLParamToWire, KQSQLColumnToVar));
}

// sqlexecdirect: statement, text; status
void op_sqlexecdirect() {
  auto o = operands(3);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[2], kInvalid);
  std::string t;
  if (!text(o[1], t)) return;
  isolation_setup(s);
  put_int(o[2], KQSQLExecDirect(s, t.c_str(), static_cast<int>(t.size()), KQSQLParamToWire, KQSQLColumnToVar));
}

// sqlnumparams and sqlnumresultcols: statement; count, status
void op_count(int (*routine)(SqlStmtHandle *, int32_t *)) {
  auto o = operands(3);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[2], kInvalid);
  int32_t n = 0;
  const int rc = routine(s, &n);
  if (ok(rc)) put_int(o[1], n);
  put_int(o[2], rc);
}

// sqlrowcount: statement; rows, status
void op_sqlrowcount() {
  op_count(KQSQLRowCount);
}

// sqldescribecol: statement, column; name, SQL type, precision, scale, nullable, status
void op_sqldescribecol() {
  auto o = operands(8);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[7], kInvalid);
  std::array<char, kNameBuffer> name{};
  int length = 0;
  int32_t type = 0, precision = 0, scale = 0, nullable = 0;
  const int rc = KQSQLDescribeCol(s, number(o[1]), name.data(), static_cast<int>(name.size()), &length, &type,
                                  &precision, &scale, &nullable);
  if (ok(rc)) {
    put_text(o[2], std::string_view(name.data(), static_cast<size_t>(length)));
    put_int(o[3], type);
    put_int(o[4], precision);
    put_int(o[5], scale);
    put_int(o[6], nullable);
  }
  put_int(o[7], rc);
}

// sqlcolattributes: statement, column, attribute; text value, number value, status
void op_sqlcolattributes() {
  auto o = operands(6);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[5], kInvalid);
  std::array<char, kAttributeBuffer> value{};
  int length = 0;
  int32_t n = 0;
  const int rc =
      KQSQLColAttributes(s, number(o[1]), number(o[2]), value.data(), static_cast<int>(value.size()), &length, &n);
  if (ok(rc)) {
    put_text(o[3], std::string_view(value.data(), static_cast<size_t>(length)));
    put_int(o[4], n);
  }
  put_int(o[5], rc);
}

// sqlbindcol: statement, column, program type, variable; status
void op_sqlbindcol() {
  auto o = operands(5);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr || valid_stmt(s) == nullptr) return put_int(o[4], kInvalid);
  const int32_t column = number(o[1]);
  const int32_t program_type = number(o[2]);
  if (program_type != kProgramChar && program_type != kProgramNumber && program_type != kProgramHexChar &&
      program_type != kProgramDate && program_type != kProgramTime && program_type != kProgramBinary) {
    KQSQLFreeDiags(s->call_diags);
    push_pair(s->call_diags, KQMSG_ODB_BAD_PROGRAM_TYPE);
    return put_int(o[4], kError);
  }
  SqlBinding *node = KQSQLAddBinding(kBindColumn, s, o[3]);
  const int rc = KQSQLBindCol(s, column, program_type, o[3], 0, 0, KQSQLRemoveBinding, node, nullptr);
  if (rc == kError || rc == kInvalid) drop_binding(s, node);
  put_int(o[4], rc);
}

// sqlfetch: statement; status
void op_sqlfetch() {
  auto o = operands(2);
  auto *s = handle<SqlStmtHandle>(o[0]);
  put_int(o[1], s == nullptr ? kInvalid : KQSQLFetch(s, KQSQLColumnToVar));
}

// sqlgetcursorname: statement; name, status
void op_sqlgetcursorname() {
  auto o = operands(3);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[2], kInvalid);
  std::array<char, kCursorNameBuffer> name{};
  const int rc = KQSQLGetCursorName(s, name.data(), static_cast<int>(name.size()));
  if (ok(rc)) put_text(o[1], name.data());
  put_int(o[2], rc);
}

// sqlsetcursorname: statement, name; status
void op_sqlsetcursorname() {
  auto o = operands(3);
  std::string name;
  if (!text(o[1], name)) return;
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[2], kInvalid);
  put_int(o[2], KQSQLSetCursorName(s, name.c_str(), static_cast<int>(name.size())));
}

// sqlcancel: statement; status
void op_sqlcancel() {
  auto o = operands(2);
  auto *s = handle<SqlStmtHandle>(o[0]);
  put_int(o[1], s == nullptr ? kInvalid : KQSQLCancel(s));
}

// sqlfreestmt: statement, option; status
void op_sqlfreestmt() {
  auto o = operands(3);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[2], kInvalid);
  put_int(o[2], KQSQLFreeStmt(s, number(o[1]), o[0]));
}

// ---- Diagnostics, information, catalogue, transactions ----------------------

// A handle operand of sqlerror: the handle, the unused mark for -1, or
// false for any other value.
bool error_operand(vdesc *v, void *&out) {
  if (v->type == VD_SQLHANDLE) {
    out = v->w0.obj;
    return true;
  }
  if ((v->type == VD_INTEGER && v->w0.ival == kNoHandle) || (v->type == VD_DOUBLE && v->w0.dval == kNoHandle)) {
    out = reinterpret_cast<void *>(~uintptr_t{0});
    return true;
  }
  return false;
}

// sqlerror: environment, connection, statement; SQLSTATE, native error, message, status
void op_sqlerror() {
  auto o = operands(7);
  void *e = nullptr, *c = nullptr, *s = nullptr;
  if (!error_operand(o[0], e) || !error_operand(o[1], c) || !error_operand(o[2], s)) return put_int(o[6], kInvalid);
  char state[6] = {};
  int32_t native = 0;
  std::string message(kDiagBuffer, '\0');
  int length = 0;
  const int rc = KQSQLError(static_cast<SqlEnvHandle *>(e), static_cast<SqlConnHandle *>(c),
                            static_cast<SqlStmtHandle *>(s), state, &native, message.data(), kDiagBuffer, &length,
                            KQSQLMessageText, 0);
  if (rc != kInvalid) {
    put_text(o[3], state);
    put_int(o[4], native);
    put_text(o[5], std::string_view(message.data(), static_cast<size_t>(length)));
  }
  put_int(o[6], rc);
}

// sqlgetinfo: connection, information type; value, status
void op_sqlgetinfo() {
  auto o = operands(4);
  auto *c = handle<SqlConnHandle>(o[0]);
  if (c == nullptr) return put_int(o[3], kInvalid);
  std::array<char, kInfoBuffer> value{};
  int length = 0, kind = 0;
  int32_t n = 0, second = 0;
  const int rc = KQSQLGetInfo(c, number(o[1]), value.data(), static_cast<int>(value.size()), &length, &kind, &n, &second);
  if (!ok(rc)) {
    put_int(o[2], rc);
    return put_int(o[3], rc);
  }
  switch (kind) {
  case kInfoText:
    put_text(o[2], std::string_view(value.data(), static_cast<size_t>(std::max(length, 0))));
    break;
  case kInfoShort:
    put_int(o[2], static_cast<int16_t>(n));
    break;
  case kInfoLong:
    put_double(o[2], static_cast<double>(static_cast<uint32_t>(n)));
    break;
  default:
    put_int(o[2], kInvalid);
    return put_int(o[3], kInvalid);
  }
  put_int(o[3], rc);
}

// sqlgettypeinfo: statement, SQL type; status
void op_sqlgettypeinfo() {
  auto o = operands(3);
  auto *s = handle<SqlStmtHandle>(o[0]);
  put_int(o[2], s == nullptr ? kInvalid : KQSQLGetTypeInfo(s, number(o[1])));
}

// Four texts of a catalogue call; false after a deferred fatal error.
bool catalogue_texts(std::span<vdesc *const> in, std::array<std::string, 4> &out) {
  for (size_t i = 0; i < in.size(); ++i)
    if (!text(in[i], out[i])) return false;
  return true;
}

int len(const std::string &s) {
  return static_cast<int>(s.size());
}

// sqltables: statement, qualifier, owner, table, table type; status
void op_sqltables() {
  auto o = operands(6);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[5], kInvalid);
  std::array<std::string, 4> t;
  if (!catalogue_texts(std::span(o).subspan(1, 4), t)) return;
  put_int(o[5], KQSQLTables(s, t[0].c_str(), len(t[0]), t[1].c_str(), len(t[1]), t[2].c_str(), len(t[2]),
                            t[3].c_str(), len(t[3])));
}

// sqlcolumns: statement, qualifier, owner, table, column; status
void op_sqlcolumns() {
  auto o = operands(6);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[5], kInvalid);
  std::array<std::string, 4> t;
  if (!catalogue_texts(std::span(o).subspan(1, 4), t)) return;
  put_int(o[5], KQSQLColumns(s, t[0].c_str(), len(t[0]), t[1].c_str(), len(t[1]), t[2].c_str(), len(t[2]),
                             t[3].c_str(), len(t[3])));
}

// sqlspecialcolumns: statement, column type, qualifier, owner, table, scope, nullable; status
void op_sqlspecialcolumns() {
  auto o = operands(8);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[7], kInvalid);
  const int32_t column_type = number(o[1]);
  std::array<std::string, 4> t;
  if (!catalogue_texts(std::span(o).subspan(2, 3), t)) return;
  put_int(o[7], KQSQLSpecialColumns(s, column_type, t[0].c_str(), len(t[0]), t[1].c_str(), len(t[1]), t[2].c_str(),
                                    len(t[2]), number(o[5]), number(o[6])));
}

// sqlstatistics: statement, qualifier, owner, table, unique, accuracy; status
void op_sqlstatistics() {
  auto o = operands(7);
  auto *s = handle<SqlStmtHandle>(o[0]);
  if (s == nullptr) return put_int(o[6], kInvalid);
  std::array<std::string, 4> t;
  if (!catalogue_texts(std::span(o).subspan(1, 3), t)) return;
  put_int(o[6], KQSQLStatistics(s, t[0].c_str(), len(t[0]), t[1].c_str(), len(t[1]), t[2].c_str(), len(t[2]),
                                number(o[4]), number(o[5])));
}

// sqltransact: environment, connection, type; status
void op_sqltransact() {
  auto o = operands(4);
  auto *e = handle<SqlEnvHandle>(o[0]);
  auto *c = handle<SqlConnHandle>(o[1]);
  if (e == nullptr || c == nullptr) return put_int(o[3], kInvalid);
  const int32_t type = number(o[2]);
  if (type != kCommit && type != kRollback) {
    // An unknown operation is refused: it reaches no transaction.
    SqlConnHandle *v = valid_conn(c);
    if (v == nullptr) return put_int(o[3], kInvalid);
    KQSQLFreeDiags(v->call_diags);
    push_pair(v->call_diags, KQMSG_ODB_BAD_TX_OPERATION);
    return put_int(o[3], kError);
  }
  put_int(o[3], KQSQLTransact(e, c, type, 1));
}

} // namespace

// The run machine's entry: the handler of an SQL client opcode word.
void run_sql_opcode(uint16_t opword) {
  switch (opword >> 1) {
  case OP_SQLALLOCENV: return op_sqlallocenv();
  case OP_SQLALLOCCONNECT: return op_sqlallocconnect();
  case OP_SQLALLOCSTMT: return op_sqlallocstmt();
  case OP_SQLBINDCOL: return op_sqlbindcol();
  case OP_SQLCANCEL: return op_sqlcancel();
  case OP_SQLCOLATTRIBUTES: return op_sqlcolattributes();
  case OP_SQLCONNECT: return op_sqlconnect();
  case OP_SQLDESCRIBECOL: return op_sqldescribecol();
  case OP_SQLDISCONNECT: return op_sqldisconnect();
  case OP_SQLERROR: return op_sqlerror();
  case OP_SQLEXECDIRECT: return op_sqlexecdirect();
  case OP_SQLEXECUTE: return op_sqlexecute();
  case OP_SQLFETCH: return op_sqlfetch();
  case OP_SQLFREECONNECT: return op_sqlfreeconnect();
  case OP_SQLFREEENV: return op_sqlfreeenv();
  case OP_SQLFREESTMT: return op_sqlfreestmt();
  case OP_SQLGETCURSORNAME: return op_sqlgetcursorname();
  case OP_SQLNUMRESULTCOLS: return op_count(KQSQLNumResultCols);
  case OP_SQLPREPARE: return op_sqlprepare();
  case OP_SQLROWCOUNT: return op_sqlrowcount();
  case OP_SQLSETCONNECTOPTION: return op_sqlsetconnectoption();
  case OP_SQLSETCURSORNAME: return op_sqlsetcursorname();
  case OP_SQLSETPARAM: return op_sqlsetparam(opword);
  case OP_SQLCOLUMNS: return op_sqlcolumns();
  case OP_SQLGETINFO: return op_sqlgetinfo();
  case OP_SQLGETTYPEINFO: return op_sqlgettypeinfo();
  case OP_SQLSPECIALCOLUMNS: return op_sqlspecialcolumns();
  case OP_SQLSTATISTICS: return op_sqlstatistics();
  case OP_SQLTABLES: return op_sqltables();
  case OP_SQLPARAMOPTIONS: return op_sqlparamoptions();
  case OP_SQLTRANSACT: return op_sqltransact();
  case OP_SQLNUMPARAMS: return op_count(KQSQLNumParams);
  default:
    fatal(KQMSG_OPCODE_REFUSED, static_cast<int>(opword));
  }
}

} // namespace velmora::sqlclient
