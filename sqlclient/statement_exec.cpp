// Statement preparation and execution: the text kept and scanned for
// markers, associated with a server cursor (or prepared on an ODBC data
// source), parameters bound and defined, run once or for many parameter
// rows (in batches on VELMORA servers), output parameters collected and the
// result described. Every step dispatches on the connection's kind: the
// server calls (local routines or remote stubs), the driver manager, or
// IM984 for a kind that can do neither.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client_records.h"
#include "data_conversion.h"
#include "driver_manager.h"
#include "server_calls.h"
#include "statement_exec.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/kqsignal.h"
#include "velmora/nlstext.h"

namespace velmora::sqlclient {
namespace {

// A handle climbs these values: KQSQLPrepare sets 2, KQSQLExecute and KQSQLExecDirect set 3, and
// reset_statement drops it back to 1. The value 4 is tested here, not set, and keeps a statement
// from being prepared or run again while it is being fetched from.
constexpr int kStmtAllocated = 1;
constexpr int kStmtPrepared = 2;
constexpr int kStmtExecuted = 3;
constexpr int kStmtFetched = 4;

// Parameter kinds.
constexpr int kInput = 1;
// A parameter of this kind is counted in input_params and in output_params as well, so the two
// counts can add up to more than the number of bound parameters.
constexpr int kInputOutput = 2;
constexpr int kOutput = 4;

// Statement kinds of the Associate call.
constexpr int kKindProcedure = 1;
// associate_statement turns these into the flags kProcCall, kQueryKind and kThirdKind. A kind of 0
// sets none of them, which is what ODBC statements get.
constexpr int kKindQuery = 2;
constexpr int kKindThird = 3;

// The isolation sent while a transaction is open and the application does
// not control its transactions.
constexpr int32_t kIsolationInTransaction = 42;
// Server codes after which a batch goes on.
constexpr int32_t kRowRefused = 930991;
// Both codes ask for a fresh association: the batch loop associates at once and goes on, while a
// single run counts as done and leaves the association to the next KQSQLExecute.
constexpr int32_t kAssociateAgainCode1 = 930992;
constexpr int32_t kAssociateAgainCode2 = 930993;

// The batch data buffer starts at this size and grows by it until the next value fits.
constexpr std::size_t kBatchDataStep = 8192;
// Sent as the type of a binary parameter (-2, -3 or -4) whose program type is 1 or 100.
constexpr int kBinaryAsText = -66;
constexpr int kBlockBytes = 4050;
constexpr int kColumnNameMax = 128;
// The column buffer has one byte more than its capped width, so with this cap it is at most 65535
// bytes.
constexpr int64_t kOdbcColumnCap = 65534;
constexpr int64_t kLongBinaryWidth = 65535;
constexpr int kMinBufferWidth = 23;
constexpr int kTimestampWidth = 26;
constexpr int kServerTimeWidth = 8;
constexpr int kNoRuleWidth = 511;
// The kFixed widths replace the data source's own settings when kOpt999 is set on a connection
// that is not ODBC and the caller gave no precision.
constexpr int kFixedCharWidth = 254;
constexpr int kFixedIntWidth = 10;
constexpr int kFixedSmallWidth = 5;
constexpr int kFixedFloatWidth = 15;
constexpr int kFixedRealWidth = 7;
constexpr int kFixedDateWidth = 10;
constexpr int kProgramAsHeld = 100;
constexpr int kProgramBinary = -2;

// The brace is part of the compared word: "{call p(?)}" has the first word "{CALL" and matches.
const char *const kProcedurePrefixes[] = {"CALL", "{CALL", "EXEC", "{EXEC", "EXECUTE", "{EXECUTE"};

// The process-wide work buffers, kept between calls.
struct BatchBuffers {
  // Holds pairs of integers: first, when types are sent, one (type, direction) pair per parameter,
  // then one (length, offset) pair per value, row after row. The offsets point into data, of which
  // the first data_used bytes are in use.
  std::vector<int32_t> descriptors;
  std::vector<unsigned char> data;
  std::size_t data_used = 0;
};
// One set of buffers serves all statements of the process, so its content belongs to one statement
// from batch_start until the matching batch_send returns and must not be relied on afterwards.
BatchBuffers &batch_buffers() {
  static BatchBuffers b;
  return b;
}
// Scratch space for scan_markers, which clears it first and copies the result into sent_text;
// nothing else should keep a reference to its content.
std::string &marker_buffer() {
  static std::string b;
  return b;
}

bool server_kind(const SqlConnHandle *c) {
  return (c->flags_b & kServer) != 0;
}
bool odbc_kind(const SqlConnHandle *c) {
  return (c->flags_b & kOdbc) != 0;
}
// Refines server_kind rather than replacing it: describe_result tests it inside the server branch,
// and run_statement uses it to choose batches over row-by-row runs.
bool velmora_kind(const SqlConnHandle *c) {
  return (c->flags_b & kVelmora) != 0;
}

// The state and id are read from the connection's network record, so this belongs directly after
// the call that failed, before another call on that connection can change them.
void queue_server_failure(SqlStmtHandle *s, int32_t status) {
  const SqlConnHandle *c = s->conn;
  KQSQLPushDiag(s->call_diags, c->network->error_state, c->network->error_id, status, 0);
}

// The call-in-progress marks held while a server or driver call runs. The
// statement's time-out is the server-call layer's wait for this call only;
// the connection's own calls wait without it.
class CallInProgress {
public:
  // Marks both the connection and the statement, since begin_statement_call refuses a new call
  // when either mark is up. The objects do not nest: the destructor of an inner one would clear
  // the marks the outer one still needs, which is why callers close a scope before making a
  // further call.
  explicit CallInProgress(SqlStmtHandle *s) : s_(s) {
    s_->conn->flags_b |= kBusy;
    s_->call_flags |= kCallInProgress;
    SQsetStatementWait(s_->timeout, 0);
  }
  // Runs on early returns too, so neither the marks nor the statement's time-out outlive the call.
  // Without the reset of the wait, the connection's own calls would inherit this statement's
  // time-out.
  ~CallInProgress() {
    SQsetStatementWait(0, 0);
    s_->conn->flags_b &= ~kBusy;
    s_->call_flags &= ~kCallInProgress;
  }
  CallInProgress(const CallInProgress &) = delete;
  CallInProgress &operator=(const CallInProgress &) = delete;

private:
  SqlStmtHandle *s_;
};

// Blanks and tabs end the word. "  exec p 1" gives "EXEC", and a text of blanks alone gives an
// empty string, which matches no prefix.
std::string first_word_upper(const std::string &text) {
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return {};
  const std::size_t end = text.find_first_of(" \t", i);
  std::string w = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
  for (char &ch : w)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return w;
}

bool procedure_prefix(const std::string &text) {
  const std::string w = first_word_upper(text);
  for (const char *p : kProcedurePrefixes)
    if (w == p) return true;
  return false;
}

// Null when no node has the number. A node found here need not be bound, because association makes
// nodes for the markers before the application binds them; callers that need a binding test
// bound() as well.
SqlParamNode *find_param(SqlStmtHandle *s, uint32_t number) {
  for (SqlParamNode *p = s->params; p != nullptr; p = p->next)
    if (p->number == number) return p;
  return nullptr;
}

// Lets association and KQSQLSetParam meet on one node per number, whichever comes first.
SqlParamNode *find_or_make_param(SqlStmtHandle *s, uint32_t number) {
  if (SqlParamNode *p = find_param(s, number)) return p;
  SqlParamNode *p = new_record<SqlParamNode>();
  p->number = number;
  KQSQLListAppend(s->params, p);
  return p;
}

// made tells describe_result whether the node is new, so that a refused column can be taken out
// again without removing one that was there before.
SqlColumnNode *find_or_make_column(SqlStmtHandle *s, uint32_t number, bool &made) {
  made = false;
  for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next)
    if (col->number == number) return col;
  SqlColumnNode *col = new_record<SqlColumnNode>();
  col->number = number;
  KQSQLListAppend(s->columns, col);
  made = true;
  return col;
}

bool bound(const SqlParamNode *p) {
  return (p->flags & kParamBound) != 0;
}

// The server's answer to a call: a failing status queues the connection's
// server pair, an error code S1000 with the code. -1 on either.
int judge(SqlStmtHandle *s, int32_t status, int32_t error) {
  if (status != 0) {
    queue_server_failure(s, status);
    return kError;
  }
  // Looked at after status, because the error code is the server's answer and has a meaning just
  // when the call itself went through.
  if (error != 0) {
    push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, error);
    return kError;
  }
  return kOk;
}

// The driver's own code is not passed on: the native code queued is -1 whatever went wrong.
int odbc_failure(SqlStmtHandle *s) {
  push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
  return kError;
}

// The two ODBC success codes, plain success and success with information. "No data" is not among
// them, so run_statement tests for it separately after an execute.
bool dm_ok(int rc) {
  return rc == 0 || rc == 1;
}

// Worked out anew for each run or batch, as the depth can change between them. With tx_depth 1 and
// no kAppControlled the result is 42; with tx_depth 0 it is the connection's default_isolation.
int32_t send_isolation(const SqlConnHandle *c) {
  if (c->tx_depth > 0 && !(c->flags_b & kAppControlled)) return kIsolationInTransaction;
  return c->default_isolation;
}

// ---- Marker scan ----------------------------------------------------------

void scan_markers(SqlStmtHandle *s) {
  SqlConnHandle *c = s->conn;
  std::string &out = marker_buffer();
  out.clear();
  // Server and ODBC text goes out as given, and its markers are counted later by associate_text
  // from what the server or driver reports. s->markers is therefore not yet valid for these kinds
  // when the scan returns.
  if (server_kind(c) || odbc_kind(c)) {
    out = s->text;
  } else {
    s->markers = 0;
    const bool names = (c->options->flags_a & kOptMarkerName) != 0;
    for (char ch : s->text) {
      if (ch != '?') {
        out += ch;
        continue;
      }
      ++s->markers;
      find_or_make_param(s, s->markers);
      // The counter lives on the connection, so names differ between its statements. With the
      // counter at 7, "a=? and b=?" becomes "a=:marker8 and b=:marker9".
      if (names)
        out += ":marker" + std::to_string(++c->marker_counter);
      else
        out += ch;
    }
  }
  // Added when the last character is something else: "SELECT 1" becomes "SELECT 1;" and "SELECT
  // 1;" stays as it is. s->text keeps the application's wording; the change goes to sent_text.
  if (server_kind(c) && (out.empty() || out.back() != ';')) out += ';';
  s->sent_text = out;
}

// ---- Association ----------------------------------------------------------

int open_cursor(SqlStmtHandle *s) {
  SqlConnHandle *c = s->conn;
  // An ODBC statement works through its driver statement handle and has no server cursor to open,
  // so this counts as success and associate_text does the work.
  if (odbc_kind(c)) return kOk;
  if (!server_kind(c)) {
    push_pair(s->call_diags, KQMSG_ODB_NOT_CAPABLE);
    return kError;
  }
  const ServerCalls &calls = calls_of(c);
  int16_t cursor = 0;
  int32_t error = 0;
  // An unnamed cursor is passed as a null name rather than as an empty string.
  const char *name = s->cursor_name.empty() ? nullptr : s->cursor_name.c_str();
  CallInProgress busy(s);
  const int32_t status = calls.open(connection_word(c), c->server_session, name, &cursor, &error);
  // server_cursor is written after this test, so a failed open leaves the earlier number in place.
  if (judge(s, status, error) != 0) return kError;
  s->server_cursor = cursor;
  return kOk;
}

// Hands the text to the server or the driver and learns the number of markers. kind is filled by
// the server call; it stays 0 on the ODBC path.
int associate_text(SqlStmtHandle *s, int32_t &kind) {
  SqlConnHandle *c = s->conn;
  kind = 0;
  if (server_kind(c)) {
    int16_t nparams = 0;
    int32_t error = 0;
    CallInProgress busy(s);
    const int32_t status =
        calls_of(c).associate(connection_word(c), s->server_cursor, s->sent_text.c_str(), &nparams, &error, &kind);
    if (judge(s, status, error) != 0) return kError;
    // A negative count becomes 0. Cast directly, -1 would turn into 65535 markers and as many
    // parameter nodes.
    s->markers = static_cast<uint16_t>(std::max<int16_t>(nparams, 0));
    return kOk;
  }
  if (odbc_kind(c)) {
    if (!dm_ok(dm::prepare(s->dm_stmt, s->sent_text))) return odbc_failure(s);
    int16_t n = 0;
    if (!dm_ok(dm::num_params(s->dm_stmt, &n))) {
      // Some drivers cannot count parameters. The mark is kept on the connection, and
      // run_statement then takes its count from the bound parameters: two inputs and one output
      // give 3 although markers is 0.
      c->dm_cannot_count_params = true;
      n = 0;
    } else if (n == 0) {
      // The new text takes no parameters, so bindings the driver still holds from an earlier text
      // are dropped before it can use them.
      dm::free_stmt(s->dm_stmt, dm::kResetParams);
    }
    s->markers = static_cast<uint16_t>(std::max<int16_t>(n, 0));
    return kOk;
  }
  push_pair(s->call_diags, KQMSG_ODB_NOT_CAPABLE);
  return kError;
}

} // namespace

// Takes a statement back to the allocated state after a failed association, so that KQSQLExecute
// refuses it until a new prepare succeeds. On server and ODBC connections the cursor stays marked
// as associated, and the next associate_statement closes it.
void reset_statement(SqlStmtHandle *s) {
  if (s->stmt_flags & kUnknownColumnType) return;
  s->stmt_flags &= ~(kDescribed | kResultSet);
  s->current_row = -1;
  SqlConnHandle *c = s->conn;
  if (!server_kind(c) && !odbc_kind(c) && (s->call_flags & kCursorAssociated)) {
    close_cursor(s);
    s->call_flags &= ~kCursorAssociated;
  }
  s->state = kStmtAllocated;
}

// Works in two steps: the answers are first collected in a local list, then copied to the column
// nodes. A server or driver failure during the first step therefore leaves the existing nodes
// untouched.
int describe_result(SqlStmtHandle *s) {
  SqlConnHandle *c = s->conn;
  struct Described {
    std::string name, label;
    int32_t type = 0, precision = 0, scale = 0, display = 0, length = 0, nullable = 0;
  };
  std::vector<Described> described;
  if (server_kind(c)) {
    // These statements return no rows, so the server is not asked. The empty list then passes
    // through the code below and ends as "described, no result set".
    const bool no_result = (s->stmt_flags & kThirdKind) ||
                           (velmora_kind(c) && !(s->stmt_flags & (kQueryKind | kProcCall)));
    if (!no_result) {
      SqColumnDesc *cols = nullptr;
      int16_t count = 0;
      int32_t error = 0;
      int32_t status = 0;
      {
        CallInProgress busy(s);
        // The connection's flags go along with the call, and the column array that comes back is
        // released through SQfreeColumns below.
        status = calls_of(c).describe(connection_word(c), s->server_cursor, &cols, &count, &error, c->flags_b);
      }
      if (status != 0) {
        queue_server_failure(s, status);
        return kError;
      }
      for (int i = 0; i < count; ++i) {
        // The statement layer's numeric attributes: SQL type, precision,
        // scale, display size and nullability; text A is the name, text B
        // the label (the column's heading).
        Described d;
        d.type = cols[i].attr[0];
        d.precision = cols[i].attr[1];
        d.scale = cols[i].attr[2];
        d.display = cols[i].attr[3];
        d.nullable = cols[i].attr[4];
        if (cols[i].a.text != nullptr) d.name.assign(cols[i].a.text, static_cast<std::size_t>(cols[i].a.length));
        if (cols[i].b.text != nullptr) d.label.assign(cols[i].b.text, static_cast<std::size_t>(cols[i].b.length));
        described.push_back(std::move(d));
      }
      // Released before the error code is judged, so both outcomes free the array. The names and
      // labels were copied into described by then.
      SQfreeColumns(cols, count);
      if (error != 0) {
        push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, error);
        return kError;
      }
    }
  } else if (odbc_kind(c)) {
    int16_t count = 0;
    if (!dm_ok(dm::num_result_cols(s->dm_stmt, &count))) return odbc_failure(s);
    // ODBC numbers result columns from 1. The first attribute that cannot be read ends the whole
    // description, and the label is left empty because it is not asked for on this path.
    for (int i = 1; i <= count; ++i) {
      Described d;
      int64_t n = 0;
      // One byte more than the longest name, and filled with zeros, so that the name reads as an
      // empty string if the driver writes nothing.
      char name[kColumnNameMax + 1] = {};
      if (!dm_ok(dm::col_attributes(s->dm_stmt, i, dm::kAttrDisplaySize, nullptr, 0, &n))) return odbc_failure(s);
      d.display = static_cast<int32_t>(n);
      if (!dm_ok(dm::col_attributes(s->dm_stmt, i, dm::kAttrPrecision, nullptr, 0, &n))) return odbc_failure(s);
      d.precision = static_cast<int32_t>(n);
      if (!dm_ok(dm::col_attributes(s->dm_stmt, i, dm::kAttrScale, nullptr, 0, &n))) return odbc_failure(s);
      d.scale = static_cast<int32_t>(n);
      if (!dm_ok(dm::col_attributes(s->dm_stmt, i, dm::kAttrType, nullptr, 0, &n))) return odbc_failure(s);
      d.type = static_cast<int32_t>(n);
      if (!dm_ok(dm::col_attributes(s->dm_stmt, i, dm::kAttrName, name, sizeof name, &n))) return odbc_failure(s);
      d.name = name;
      if (!dm_ok(dm::col_attributes(s->dm_stmt, i, dm::kAttrLength, nullptr, 0, &n))) return odbc_failure(s);
      d.length = static_cast<int32_t>(n);
      if (!dm_ok(dm::col_attributes(s->dm_stmt, i, dm::kAttrNullable, nullptr, 0, &n))) return odbc_failure(s);
      d.nullable = static_cast<int32_t>(n);
      described.push_back(std::move(d));
    }
  } else {
    push_pair(s->call_diags, KQMSG_ODB_NOT_CAPABLE);
    return kError;
  }
  // Set as soon as an answer is there, before the columns are checked. run_statement describes
  // after the run just when this flag is still clear.
  s->call_flags |= kResultDescribed;
  s->stmt_flags &= ~(kUnknownColumnType | kResultSet);
  s->result_columns = static_cast<int32_t>(described.size());
  s->current_row = -1;
  s->row_width = 0;
  for (std::size_t i = 0; i < described.size(); ++i) {
    const Described &d = described[i];
    bool made = false;
    SqlColumnNode *col = find_or_make_column(s, static_cast<uint32_t>(i + 1), made);
    // A column of type 0 cannot be converted. A node made for it in this pass is removed and
    // freed, so no half-filled column stays in the list; nodes of the columns before it stay.
    if (d.type == 0) {
      if (made) {
        KQSQLListRemove(s->columns, col);
        free_record(col);
      }
      push_pair(s->call_diags, KQMSG_ODB_NOT_CONVERTIBLE);
      return kError;
    }
    col->name = d.name;
    col->label = d.label;
    col->sql_type = static_cast<int16_t>(d.type);
    col->precision = d.precision;
    col->scale = static_cast<int16_t>(d.scale);
    col->nullable = static_cast<int16_t>(d.nullable);
    if (!server_kind(c) && !odbc_kind(c)) {
      bool known = false;
      for (const SqlTypeMap &m : c->options->type_maps)
        if (m.code == d.type) known = true;
      if (!known) {
        col->sql_type = -2;
        s->stmt_flags |= kUnknownColumnType;
      }
    }
    if (odbc_kind(c)) {
      int64_t width = 0;
      // The buffer width by SQL type. The first group takes the display size as it is; type -4
      // falls back to 65535 when the size lies outside 1 to 65535; the others get one more than
      // the display size and at least 23. Type 12 with display size 40 gives 41, type 4 with 11
      // gives 23. The sum is done in 64 bits so that the largest display size cannot overflow.
      switch (d.type) {
      case -8: case -2: case 1: case 9: case 10: case 11:
        width = d.display;
        break;
      case -4:
        width = d.display >= 1 && d.display <= kLongBinaryWidth ? d.display : kLongBinaryWidth;
        break;
      default:
        width = std::max<int64_t>(static_cast<int64_t>(d.display) + 1, kMinBufferWidth);
        break;
      }
      col->display_width = static_cast<int32_t>(width);
      // Width 41 gives 42 bytes. A width of 65535 is capped to 65534 and gives 65535 bytes, while
      // display_width keeps the uncapped figure.
      col->dm_buffer.assign(static_cast<std::size_t>(std::min(width, kOdbcColumnCap) + 1), 0);
    } else {
      col->display_width = d.display;
    }
    s->row_width += col->display_width;
  }
  s->rows_per_block = 0;
  if (!server_kind(c) && !odbc_kind(c) && s->row_width > 0) {
    s->rows_per_block = kBlockBytes / s->row_width;
    if (s->rows_per_block == 0) {
      push_pair(s->call_diags, KQMSG_ODB_ROW_TOO_WIDE);
      return kError;
    }
  }
  if (s->stmt_flags & kUnknownColumnType) {
    push_pair(s->call_diags, KQMSG_ODB_NOT_CONVERTIBLE);
    return kError;
  }
  // kDescribed without kResultSet means the statement is known to return no columns. That
  // combination lets auto-commit end the transaction at once and lets the statement be executed
  // again without closing a result.
  s->stmt_flags |= kDescribed | kResultSet;
  if (s->result_columns == 0) s->stmt_flags &= ~kResultSet;
  return kOk;
}

// Gives the text in sent_text a fresh cursor and learns its kind and markers, so scan_markers has
// to run first. A cursor left from an earlier association is closed before the new one is opened.
// When this fails, callers use reset_statement to put the handle back.
int associate_statement(SqlStmtHandle *s) {
  if (s->call_flags & kCursorAssociated) {
    close_cursor(s);
    s->call_flags &= ~kCursorAssociated;
  }
  if (open_cursor(s) != 0) return kError;
  s->stmt_flags &= ~(kDescribed | kResultSet);
  s->call_flags &= ~(kColumnsOnDm | kResultDescribed | kRebound | kEndOfData);
  s->call_flags |= kCursorAssociated;
  int32_t kind = 0;
  if (associate_text(s, kind) != 0) return kError;
  // Each marker gets a node even if the application has not bound it yet, so later loops over 1 to
  // markers find one. validate_params is what reports the unbound ones on server connections.
  for (uint32_t n = 1; n <= s->markers; ++n)
    find_or_make_param(s, n);
  s->call_flags |= kAssociated;
  // The kind flags are replaced, not added to, because a new text on the same handle may be of
  // another kind.
  s->stmt_flags &= ~(kProcCall | kQueryKind | kThirdKind);
  if (kind == kKindProcedure) s->stmt_flags |= kProcCall;
  if (kind == kKindQuery) s->stmt_flags |= kQueryKind;
  if (kind == kKindThird) s->stmt_flags |= kThirdKind;
  SqlConnHandle *c = s->conn;
  // The result is described before execution when the data source asks for it. For a procedure it
  // has to wait, as do statements without the option; run_statement then describes them after the
  // run.
  if (!(c->options->flags_a & kOptDescB4Exec) || kind == kKindProcedure) return kOk;
  // ODBC reports no kind, so the first word of the text stands in for it: "{call p(?)}" is treated
  // as a procedure.
  if (!server_kind(c) && procedure_prefix(s->sent_text)) return kOk;
  // The same text is being associated again, so the column nodes of the earlier description still
  // fit and the statement is marked as described without asking. Callers must clear
  // kAssociateAgain after this call, not before it, or the result is described anew.
  if (s->call_flags & kAssociateAgain) {
    s->stmt_flags |= kDescribed | kResultSet;
    s->call_flags |= kResultDescribed;
    return kOk;
  }
  return describe_result(s);
}

namespace {

// ---- Parameter widths ------------------------------------------------------

// The width of a parameter: 0 and S1003 queued when its type has no rule.
bool param_width(SqlStmtHandle *s, SqlParamNode *p, uint32_t precision) {
  const SqlConnHandle *c = s->conn;
  const SqlDsnOptions &o = *c->options;
  const bool odbc = odbc_kind(c);
  // A nonzero precision from the caller is used unchanged. Otherwise the width comes from the
  // constants when fixed is set, or from the data source's options: type 12 with precision 0 gets
  // 254 in the first case and max_varchar in the second.
  const bool fixed = !odbc && (c->flags_b & kOpt999);
  uint32_t w = precision;
  if (w == 0) {
    switch (p->sql_type) {
    case 1: case -8: case -2:
      w = fixed ? kFixedCharWidth : o.max_char;
      break;
    case 12: case -9: case -3:
      w = fixed ? kFixedCharWidth : o.max_varchar;
      break;
    case -1: case -10: case -4:
      w = fixed ? kFixedCharWidth : static_cast<uint32_t>(o.max_long_varchar);
      break;
    case 4:
      w = fixed ? kFixedIntWidth : o.int_prec;
      break;
    case 5:
      w = fixed ? kFixedSmallWidth : o.smallint_prec;
      break;
    case 7:
      w = fixed ? kFixedRealWidth : o.float_prec;
      break;
    case 8:
      w = fixed ? kFixedFloatWidth : o.double_prec;
      break;
    case 6:
      w = fixed ? kFixedFloatWidth : (odbc ? o.float_prec : o.double_prec);
      break;
    case 9:
      w = fixed ? kFixedDateWidth : o.date_prec;
      break;
    case 10:
      w = odbc ? kNoRuleWidth : kServerTimeWidth;
      break;
    case 11:
      w = odbc ? kTimestampWidth : kServerTimeWidth;
      break;
    case 2: case 3:
      // The precision is 0 at this point, so the width stays 0; the type is known and is not
      // refused like those in the default case.
      w = precision;
      break;
    default:
      // A server connection refuses a type without a rule. An ODBC connection takes 511 instead
      // and leaves the judgement to the driver.
      if (!odbc) {
        push_pair(s->call_diags, KQMSG_ODB_BAD_PROGRAM_TYPE);
        return false;
      }
      w = kNoRuleWidth;
      break;
    }
  }
  p->width = w;
  p->precision = w;
  if (odbc) {
    const bool doubled = p->sql_type == 2 || p->sql_type == 3 || p->sql_type == 6 || p->sql_type == 7 ||
                         p->sql_type == 8 || p->sql_type == -8 || p->sql_type == -9 || p->sql_type == -10 ||
                         ((p->sql_type == -2 || p->sql_type == -3 || p->sql_type == -4) &&
                          p->program_type == kProgramAsHeld);
    // One slot per parameter row, each with a byte to spare. A width of 20 gives slots of 21
    // bytes, or 41 when doubled; with 10 parameter rows the doubled buffer has 410 bytes and row
    // 3, counted from 0, starts at byte 123. assign also wipes the values of an earlier binding.
    p->slot = static_cast<std::size_t>(doubled ? 2 * w : w) + 1;
    p->row_buffer.assign(p->slot * s->param_rows, 0);
    p->dm_lengths.assign(s->param_rows, 0);
  }
  return true;
}

// ---- Checks before execution ----------------------------------------------

int validate_params(SqlStmtHandle *s) {
  // ODBC parameters are checked in define_all, or by the driver itself.
  if (odbc_kind(s->conn)) return kOk;
  if (s->stmt_flags & kProcCall) {
    // In a procedure call, outputs may fill markers too: three markers with two inputs and one
    // output pass. Elsewhere the inputs alone must cover the markers.
    if (s->markers > s->input_params + s->output_params) {
      push_pair(s->call_diags, KQMSG_ODB_UNBOUND_PARAMS);
      return kError;
    }
    for (SqlParamNode *p = s->params; p != nullptr; p = p->next) {
      // A call runs once and takes one value per parameter, so a bound array has no place in it.
      if (bound(p) && ((p->flags & kParamValueArray) || (p->option & kParamSubvalueArray))) {
        push_pair(s->call_diags, KQMSG_ODB_ARRAY_IN_CALL);
        return kError;
      }
    }
    return kOk;
  }
  for (SqlParamNode *p = s->params; p != nullptr; p = p->next) {
    // Only a procedure can fill an output, so an output-only parameter is refused in other
    // statements. One whose number is above the marker count is not used by this text and is
    // passed over.
    if (bound(p) && p->direction == kOutput && p->number <= s->markers) {
      push_pair(s->call_diags, KQMSG_ODB_OUTPUT_ONLY_PARAM);
      return kError;
    }
  }
  if (s->markers > s->input_params) {
    push_pair(s->call_diags, KQMSG_ODB_UNBOUND_PARAMS);
    return kError;
  }
  return kOk;
}

// ---- Defining and binding ---------------------------------------------------

int define_all(SqlStmtHandle *s, uint32_t count) {
  SqlConnHandle *c = s->conn;
  if (server_kind(c)) {
    for (SqlParamNode *p = s->params; p != nullptr; p = p->next) {
      if (p->number > count) break;
      int32_t error = 0;
      CallInProgress busy(s);
      const int32_t status =
          calls_of(c).define(connection_word(c), s->server_cursor, static_cast<int32_t>(p->number),
                             static_cast<int16_t>(p->direction), p->program_type, p->sql_type,
                             static_cast<int32_t>(p->precision), p->scale, &error);
      if (judge(s, status, error) != 0) return kError;
    }
    return kOk;
  }
  for (uint32_t n = 1; n <= count; ++n) {
    SqlParamNode *p = find_param(s, n);
    if (p == nullptr || !bound(p)) {
      push_pair(s->call_diags, KQMSG_ODB_UNBOUND_PARAMS);
      return kError;
    }
    // Raw bytes are passed when the application's buffer length equals the parameter's width;
    // otherwise binary values travel as characters. With width 20, a buffer length of 20 selects
    // binary and 41 selects characters.
    const bool binary = (p->sql_type == -2 || p->sql_type == -3 || p->sql_type == -4) &&
                        p->buffer_length == static_cast<int32_t>(p->width);
    const bool wide = p->sql_type == -8 || p->sql_type == -9 || p->sql_type == -10;
    const int c_type = binary ? dm::kCBinary : wide ? dm::kCWChar : dm::kCChar;
    // ODBC keeps the two pointers and reads the memory when the statement is executed. row_buffer
    // and dm_lengths must therefore stay where they are until then, or be bound again after they
    // move.
    if (!dm_ok(dm::bind_parameter(s->dm_stmt, static_cast<int>(n), p->direction, c_type, p->sql_type, p->precision,
                                  p->scale, p->row_buffer.data(), static_cast<int64_t>(p->slot),
                                  p->dm_lengths.data())))
      return odbc_failure(s);
  }
  return kOk;
}

int bind_all(SqlStmtHandle *s, uint32_t count) {
  SqlConnHandle *c = s->conn;
  // ODBC values are read from the row buffers bound by define_all, so there is nothing to send
  // here.
  if (!server_kind(c)) return kOk;
  for (uint32_t n = 1; n <= count; ++n) {
    SqlParamNode *p = find_param(s, n);
    if (p == nullptr) {
      push_pair(s->call_diags, KQMSG_ODB_UNBOUND_PARAMS);
      return kError;
    }
    const std::string empty;
    // An output-only parameter still needs its place in the sequence and is sent as an empty
    // value.
    const std::string &v = p->direction == kOutput ? empty : p->value;
    // Points into the node's string without copying it, so the string must not change until the
    // bind call returns.
    STR value{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
    int32_t error = 0;
    CallInProgress busy(s);
    const int32_t status = calls_of(c).bind(connection_word(c), s->server_cursor, static_cast<int32_t>(n), &value,
                                            &error);
    if (judge(s, status, error) != 0) return kError;
  }
  // After the values, one more bind with the negated count and no value closes the set: three
  // parameters are sent as 1, 2, 3 and then -3. A parameter that fails on the way returns before
  // this call is made.
  STR none{0, nullptr};
  int32_t error = 0;
  CallInProgress busy(s);
  const int32_t status =
      calls_of(c).bind(connection_word(c), s->server_cursor, -static_cast<int32_t>(count), &none, &error);
  return judge(s, status, error);
}

// ---- Batches ------------------------------------------------------------

bool batch_statement(const std::string &text) {
  const std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return false;
  const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  const char b = i + 1 < text.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1]))) : 0;
  return a == 'I' || a == 'U' || (a == 'D' && b == 'E');
}

// Empties the buffers but keeps their memory for the next batch. with_types is set for the first
// batch after the parameters need defining; two input parameters of types 4 and 12 then put 4, 1,
// 12, 1 at the front of the descriptors.
void batch_start(SqlStmtHandle *s, uint32_t count, bool with_types) {
  BatchBuffers &b = batch_buffers();
  b.descriptors.clear();
  b.data_used = 0;
  if (b.data.size() < kBatchDataStep) b.data.resize(kBatchDataStep);
  if (!with_types) return;
  for (uint32_t n = 1; n <= count; ++n) {
    const SqlParamNode *p = find_param(s, n);
    // A number without a node still takes its pair, as an input of type 1, so that the pairs stay
    // in step with the parameter numbers.
    int32_t type = p != nullptr ? p->sql_type : 1;
    if (p != nullptr && (type == -2 || type == -3 || type == -4) &&
        (p->program_type == 1 || p->program_type == kProgramAsHeld))
      type = kBinaryAsText;
    b.descriptors.push_back(type);
    b.descriptors.push_back(p != nullptr ? p->direction : kInput);
  }
}

// Appends the current values of one row. In a fresh batch, "7" and "abc" make the data "7abc" and
// the descriptors 1, 0, 3, 1; the next row's values start at offset 4. A missing or output-only
// parameter adds a length of 0, which keeps count pairs in each row.
void batch_add_row(SqlStmtHandle *s, uint32_t count) {
  BatchBuffers &b = batch_buffers();
  for (uint32_t n = 1; n <= count; ++n) {
    const SqlParamNode *p = find_param(s, n);
    const std::string empty;
    const std::string &v = p == nullptr || p->direction == kOutput ? empty : p->value;
    // Growing may move the buffer, which is why the descriptors hold offsets and not pointers.
    while (b.data_used + v.size() > b.data.size())
      b.data.resize(b.data.size() + kBatchDataStep);
    std::memcpy(b.data.data() + b.data_used, v.data(), v.size());
    b.descriptors.push_back(static_cast<int32_t>(v.size()));
    b.descriptors.push_back(static_cast<int32_t>(b.data_used));
    b.data_used += v.size();
  }
}

// Sends the batch: the server's code (0 none) into code, the rows it took
// into taken; -1 when the call failed.
int batch_send(SqlStmtHandle *s, uint32_t rows, uint32_t count, bool with_types, int32_t &code,
               uint32_t &taken) {
  SqlConnHandle *c = s->conn;
  BatchBuffers &b = batch_buffers();
  // The length is in bytes: two parameters and three rows with types make 4 + 12 integers, or 64
  // bytes. The block points straight into the shared buffer, so nothing may be added before the
  // call returns.
  SqBlock header{static_cast<int32_t>(b.descriptors.size() * sizeof(int32_t)),
                 reinterpret_cast<unsigned char *>(b.descriptors.data())};
  SqBlock data{static_cast<int32_t>(b.data_used), b.data.data()};
  int16_t param = 0, row = 0;
  int32_t affected = 0, level = 0, error = 0;
  int32_t status = 0;
  {
    CallInProgress busy(s);
    status = calls_of(c).def_bind_exec(connection_word(c), s->server_cursor, send_isolation(c),
                                       static_cast<int32_t>(rows), static_cast<int32_t>(rows * count),
                                       with_types ? 1 : 0, &header, &data, &param, &row, &affected, &level, &error);
  }
  // A failed call says nothing reliable about the rows, so code and taken are left alone and the
  // statement has to be associated again before it next runs.
  if (status != 0) {
    queue_server_failure(s, status);
    s->call_flags |= kAssociateAgain;
    return kError;
  }
  // The code is handed back unjudged, since some codes let the batch loop go on; queuing an error
  // is up to the caller.
  code = error;
  s->isolation = static_cast<uint16_t>(level);
  s->row_count += affected;
  // row is the number, counted from 1, of the row the server stopped at, so the rows before it
  // were taken: stopping at row 3 of 5 gives 2. The clamp keeps a row of 0 from becoming -1.
  taken = error == 0 ? rows : static_cast<uint32_t>(std::clamp<int>(row - 1, 0, static_cast<int>(rows)));
  return kOk;
}

// ---- Output parameters -------------------------------------------------------

int fetch_out_params(SqlStmtHandle *s, uint32_t count, OutputCallback output) {
  SqlConnHandle *c = s->conn;
  if (server_kind(c)) {
    SqBlock *values = nullptr;
    // Goes in as the number of output parameters and comes back as the number of values delivered,
    // which then bounds the loop and the release.
    int32_t n = static_cast<int32_t>(s->output_params);
    int32_t status = 0;
    {
      CallInProgress busy(s);
      status = calls_of(c).out_params(connection_word(c), s->server_cursor, &n, &values);
    }
    if (status != 0) {
      queue_server_failure(s, status);
      return kError;
    }
    int next = 0;
    int rc = kOk;
    // The values come packed, without gaps for inputs, so next moves on just for parameters that
    // have an output. With parameters 1 input, 2 output and 3 input-output, number 2 takes
    // values[0] and number 3 takes values[1].
    for (uint32_t number = 1; number <= count; ++number) {
      SqlParamNode *p = find_param(s, number);
      if (p == nullptr || (p->direction != kOutput && p->direction != kInputOutput)) continue;
      if (next >= n) break;
      const SqBlock &v = values[next++];
      const unsigned char *data = v.data;
      std::size_t len = static_cast<std::size_t>(std::max(v.length, 0));
      if (data != nullptr) {
        // The value ends at its first zero byte: four bytes "ab" followed by two zeros give a
        // length of 2.
        const void *zero = std::memchr(data, 0, len);
        if (zero != nullptr) len = static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - data);
        p->value.assign(reinterpret_cast<const char *>(data), len);
      } else {
        p->value.clear();
      }
      if (bound(p) && output != nullptr) {
        const int r = output(s, p);
        // Results 0 and 1 from the callback count as success. Another result ends the loop and
        // becomes the return value, by way of break so that the values are still freed.
        if (r != 0 && r != 1) {
          rc = r;
          break;
        }
      }
    }
    SQfreeValues(values, n);
    return rc;
  }
  for (uint32_t number = 1; number <= count; ++number) {
    SqlParamNode *p = find_param(s, number);
    if (p == nullptr || (p->direction != kOutput && p->direction != kInputOutput)) continue;
    // Uses the length and slot of the first parameter row. A negative length, which ODBC uses for
    // null, is turned into the connection's null mark.
    const int64_t len = p->dm_lengths.empty() ? 0 : p->dm_lengths[0];
    if (len < 0) {
      p->value.assign(1, static_cast<char>(c->null_mark));
    } else if (p->slot > 0) {
      p->value.assign(reinterpret_cast<const char *>(p->row_buffer.data()),
                      std::min<std::size_t>(static_cast<std::size_t>(len), p->slot - 1));
    }
    if (bound(p) && output != nullptr) {
      const int r = output(s, p);
      if (r != 0 && r != 1) return r;
    }
  }
  return kOk;
}

// The driver keeps these addresses and writes each fetched row and its indicator there, so the
// column buffers must not move while the result is open. Columns without a buffer are left
// unbound.
int bind_odbc_columns(SqlStmtHandle *s) {
  for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next) {
    if (col->dm_buffer.empty()) continue;
    const bool binary = col->program_type == kProgramBinary;
    int64_t width = std::min<int64_t>(col->display_width, kOdbcColumnCap);
    // The display size of a binary column counts two characters per byte, so a width of 100 stands
    // for 50 bytes.
    if (binary) width /= 2;
    if (!dm_ok(dm::bind_col(s->dm_stmt, static_cast<int>(col->number), binary ? dm::kCBinary : dm::kCChar,
                            col->dm_buffer.data(), std::min<int64_t>(width + 1, static_cast<int64_t>(col->dm_buffer.size())),
                            &col->dm_indicator)))
      return odbc_failure(s);
  }
  return kOk;
}

// ---- Running a statement ---------------------------------------------------

int run_statement(SqlStmtHandle *s, ParamCallback param_cb, OutputCallback output) {
  SqlConnHandle *c = s->conn;
  const bool odbc = odbc_kind(c);
  const bool server = server_kind(c);
  const uint32_t count =
      c->dm_cannot_count_params ? static_cast<uint32_t>(s->input_params + s->output_params) : s->markers;
  s->row_count = 0;
  const bool proc = (s->stmt_flags & kProcCall) != 0;
  // A batch needs parameters, a statement that is no procedure call, and a VELMORA server whose
  // level is outside 1 to 4. Servers at those levels take the row-by-row path.
  const bool batching = count > 0 && velmora_kind(c) && !proc && !(c->server_level >= 1 && c->server_level <= 4);
  bool send_types = false;
  if (count > 0 && !(s->call_flags & kParamsDefined)) {
    if (batching) {
      // With batches there is no separate define call; the types travel at the front of the first
      // batch instead.
      send_types = true;
    } else if (define_all(s, count) != 0) {
      return kError;
    }
    s->call_flags |= kParamsDefined;
  }
  const uint32_t rows = (s->stmt_flags & kParamRows) ? s->param_rows : 1;
  if (rows > 1 && proc) {
    push_pair(s->call_diags, KQMSG_ODB_BATCH_REFUSED);
    return kError;
  }
  if (rows > 1 && velmora_kind(c) && s->output_params > 0) {
    push_pair(s->call_diags, KQMSG_ODB_BATCH_OUTPUT_PARAMS);
    return kError;
  }
  int conversion = kOk;
  bool stopped_early = false;
  // The number of rows in a batch shrinks as the parameters grow: with fetch_columns 50 and 4
  // parameters it is 2 * 50 / 4 = 25. The outer maximum keeps it at one row or more when count is
  // larger than the product.
  const uint32_t cap =
      std::max<uint32_t>(1, count > 0 ? static_cast<uint32_t>(2 * std::max(c->options->fetch_columns, 1)) / count : rows);
  uint32_t batch_rows = 0, batch_size = 0;
  // The row reported: the row being sent (counted from 1), the last row
  // once all were sent.
  auto report_row = [&] {
    if (s->row_report != nullptr) *s->row_report = std::min(s->current_param_row + 1, rows);
  };
  for (; s->current_param_row < rows; ++s->current_param_row) {
    int row_rc = kOk;
    // The callback prepares the value of each bound parameter for the row in current_param_row.
    // Parameters numbered above count are not part of this text and are passed over.
    if (param_cb != nullptr) {
      for (SqlParamNode *p = s->params; p != nullptr; p = p->next) {
        if (!bound(p) || p->number > count) continue;
        const int r = param_cb(s, p);
        if (r == kError) {
          row_rc = kError;
          break;
        }
        // Remembered and returned at the end, so that a conversion with a warning does not stop
        // the run.
        if (r == kOkInfo) row_rc = kOkInfo;
      }
    }
    if (row_rc == kError) {
      conversion = kError;
      if (s->current_param_row == 0 && !(batching && batch_rows > 0)) {
        s->current_param_row = 1;
        s->current_row = 1;
        report_row();
        return kError;
      }
      // A later row could not be converted. The rows before it are still run, and the error is
      // returned after that.
      stopped_early = true;
      break;
    }
    if (row_rc == kOkInfo) conversion = kOkInfo;
    // Without parameters there is nothing to repeat per row; the statement is run once below,
    // whatever the number of rows.
    if (!count) break;
    if (batching) {
      if (batch_rows == 0) {
        if (rows > 1 && !batch_statement(s->sent_text)) {
          push_pair(s->call_diags, KQMSG_ODB_BATCH_REFUSED);
          return kError;
        }
        // The last batch takes what is left: 60 rows with a cap of 25 go out as 25, 25 and 10.
        batch_size = std::min(rows - s->current_param_row, cap);
        batch_start(s, count, send_types);
      }
      batch_add_row(s, count);
      ++batch_rows;
      if (batch_rows < batch_size && s->current_param_row + 1 < rows) continue;
      int32_t code = 0;
      uint32_t taken = 0;
      // The index of the batch's first row. When row 24 completes a batch of 25 this is 24 + 1 -
      // 25 = 0.
      const uint32_t first = s->current_param_row + 1 - batch_rows;
      if (batch_send(s, batch_rows, count, send_types, code, taken) != 0) return kError;
      send_types = false;
      // Set one short of the next row because the loop adds one. If all 25 rows were taken this
      // gives 24 and the loop goes on with row 25. If none of the first batch was taken, the
      // unsigned value wraps and the increment brings it back to 0.
      s->current_param_row = first + taken - 1;
      batch_rows = 0;
      const bool goes_on = code == 0 || code == kRowRefused || code == kAssociateAgainCode1 ||
                           code == kAssociateAgainCode2;
      if (!goes_on) {
        s->call_flags |= kAssociateAgain;
        push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, code);
        report_row();
        return kError;
      }
      if (code == kAssociateAgainCode1 || code == kAssociateAgainCode2) {
        // The flag must be up during the association, which then keeps the existing column
        // description, and down after it. The new cursor knows no parameter types, so the next
        // batch carries them again.
        s->call_flags |= kAssociateAgain;
        if (associate_statement(s) != 0) {
          reset_statement(s);
          return kError;
        }
        s->call_flags &= ~kAssociateAgain;
        send_types = true;
      }
      continue;
    }
    if (server && bind_all(s, count) != 0) return kError;
    // With a single row, the exec after the loop does the work. ODBC rows are gathered in the row
    // buffers and run together by one dm::execute.
    if (rows > 1 && !odbc) {
      // Every row runs on its own on servers that take no batches.
      int32_t affected = 0, level = 0, error = 0, status = 0;
      {
        CallInProgress busy(s);
        status = calls_of(c).exec(connection_word(c), s->server_cursor, send_isolation(c), &affected, &level, &error);
      }
      if (judge(s, status, error) != 0) {
        s->call_flags |= kAssociateAgain;
        return kError;
      }
      s->row_count += affected;
    }
  }
  // A conversion that failed in a later row: the rows before it go.
  if (stopped_early && batching && batch_rows > 0) {
    int32_t code = 0;
    uint32_t taken = 0;
    const uint32_t first = s->current_param_row - batch_rows;
    if (batch_send(s, batch_rows, count, send_types, code, taken) != 0) return kError;
    s->current_param_row = first + taken;
    if (code != 0 && code != kRowRefused && code != kAssociateAgainCode1 && code != kAssociateAgainCode2) {
      push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, code);
      return kError;
    }
  }
  // The driver is told to run just the rows before the failed one: when the row with index 3
  // failed, rows 0 to 2 make 3 rows.
  if (stopped_early && odbc) dm::param_options(s->dm_stmt, s->current_param_row, nullptr);
  // Execute.
  if (odbc) {
    if (c->tx_depth >= 2) {
      push_pair(s->call_diags, KQMSG_ODB_NESTED_TX);
      return kError;
    }
    const int rc = dm::execute(s->dm_stmt);
    // "No data" is how ODBC answers an update or delete that touched no row, so it is not treated
    // as a failure.
    if (!dm_ok(rc) && rc != kNoData) {
      s->call_flags |= kAssociateAgain;
      push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
      return rc == dm::kNoDriverManager ? kError : rc;
    }
    int64_t affected = 0;
    dm::row_count(s->dm_stmt, &affected);
    s->row_count = static_cast<int32_t>(affected);
  } else if (!batching && (rows <= 1 || count == 0)) {
    const bool levelled = c->server_level >= 1 && c->server_level <= 4;
    const bool kind_none = !(s->stmt_flags & (kQueryKind | kProcCall | kThirdKind));
    // A VELMORA server runs a statement of no kind at association.
    if (!(velmora_kind(c) && kind_none && !levelled)) {
      int32_t affected = 0, level = 0, error = 0, status = 0;
      {
        CallInProgress busy(s);
        status = calls_of(c).exec(connection_word(c), s->server_cursor, send_isolation(c), &affected, &level, &error);
      }
      if (status != 0) {
        s->call_flags |= kAssociateAgain;
        queue_server_failure(s, status);
        return kError;
      }
      // A refused row in a single run is not an error to the caller: the counts are taken over and
      // the association stays usable.
      if (error == kRowRefused) {
        s->call_flags &= ~kAssociateAgain;
      } else if (error != 0) {
        s->call_flags |= kAssociateAgain;
        // These two codes count as success for this run. The flag set just above makes the next
        // KQSQLExecute associate first.
        if (error != kAssociateAgainCode1 && error != kAssociateAgainCode2) {
          push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, error);
          return kError;
        }
      }
      s->isolation = static_cast<uint16_t>(level);
      s->row_count += affected;
    }
  }
  report_row();
  // Covers the statements that associate_statement did not describe, such as procedures and those
  // of data sources that do not describe before execution.
  if (!(s->call_flags & kResultDescribed) && describe_result(s) != 0) return kError;
  s->call_flags |= kExecuted;
  // The buffers must be known to the driver before the first fetch; kColumnsOnDm is set once they
  // are.
  if (odbc && (s->stmt_flags & kResultSet) && bind_odbc_columns(s) != 0) return kError;
  if (odbc && (s->stmt_flags & kResultSet)) s->call_flags |= kColumnsOnDm;
  // A warning or a late conversion failure is returned here, after the result has been described
  // but before output parameters are fetched.
  if (conversion != kOk) return conversion;
  if (s->output_params > 0) {
    const int r = fetch_out_params(s, count, output);
    if (r != 0 && r != 1) return r;
  }
  if (stopped_early && odbc) dm::param_options(s->dm_stmt, rows, nullptr);
  return kOk;
}

// Steps shared by execute and execute-direct once the statement is
// associated: the transaction mark, the run, the completion.
int execute_associated(SqlStmtHandle *s, ParamCallback param_cb, OutputCallback output) {
  SqlConnHandle *c = s->conn;
  // Checked before any transaction is begun, so a refused statement leaves no transaction mark
  // behind.
  if (validate_params(s) != 0) return kError;
  const bool auto_commit = (c->flags_b & kAutoCommit) != 0;
  const bool tx_behavior = (c->options->flags_a & kOptTxBehavior) != 0;
  // In auto-commit mode each execution opens its own unit of work unless kOptTxBehavior is set. In
  // manual mode just the first statement does, while kTxOpen is not yet up.
  if ((auto_commit && !tx_behavior) || (!auto_commit && !(c->flags_b & kTxOpen))) KQSQLWorkBegin(c);
  s->current_param_row = 0;
  // The depth the statement runs at: a fetch inside that transaction checks
  // its isolation, and the transaction's end closes the result.
  s->exec_depth = c->tx_depth;
  const int rc = run_statement(s, param_cb, output);
  const bool result_set = (s->stmt_flags & kResultSet) != 0;
  if (rc != kOk && rc != kOkInfo) {
    // Ends the unit of work begun above. With a result set it stays open, since the rows are still
    // to be fetched inside it.
    if (auto_commit && !tx_behavior && !result_set) KQSQLWorkEnd(c);
    return rc;
  }
  if (auto_commit && !tx_behavior && !result_set) {
    if (KQSQLWorkDone(c, s) != 0) {
      // This failure concerns the transaction, so the message goes to the connection's list and
      // not to the statement's.
      push_pair(c->call_diags, KQMSG_ODB_TX_FAILED);
      KQSQLWorkEnd(c);
      return kError;
    }
  }
  return rc;
}

// The checks every execution starts with.
SqlStmtHandle *begin_statement_call(SqlStmtHandle *stmt, int &rc) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) {
    rc = kInvalid;
    return nullptr;
  }
  KQSQLFreeDiags(s->call_diags);
  if ((s->call_flags & kCallInProgress) || (s->conn->flags_b & kBusy)) {
    push_pair(s->call_diags, KQMSG_ODB_SEQUENCE);
    rc = kError;
    return nullptr;
  }
  return s;
}

// The text is taken by length and needs no closing zero. A length below 1 is refused, including
// the -3 that ODBC uses for a zero-terminated string. If memory runs out, the previous text is
// kept.
bool keep_text(SqlStmtHandle *s, const char *text, int length) {
  if (length < 1 || text == nullptr) {
    push_pair(s->call_diags, KQMSG_ODB_BAD_TEXT_LENGTH);
    return false;
  }
  try {
    s->text.assign(text, static_cast<std::size_t>(length));
  } catch (const std::bad_alloc &) {
    push_pair(s->call_diags, KQMSG_ODB_NO_MEMORY);
    return false;
  }
  return true;
}

} // namespace

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

// Keeps the text, scans it and associates it, in that order, since each step reads what the one
// before left on the handle. No parameter needs to be bound yet; that is checked at execution.
KQ_EXPORT int KQSQLPrepare(SqlStmtHandle *stmt, const char *text, int length) {
  int rc = kOk;
  SqlStmtHandle *s = begin_statement_call(stmt, rc);
  if (s == nullptr) return rc;
  if (s->state == kStmtFetched) {
    push_pair(s->call_diags, KQMSG_ODB_CURSOR_STATE);
    return kError;
  }
  if (!keep_text(s, text, length)) return kError;
  scan_markers(s);
  // Cleared first because a new text needs its own description; with the flag up,
  // associate_statement would take over the old columns.
  s->call_flags &= ~kAssociateAgain;
  if (associate_statement(s) != 0) {
    reset_statement(s);
    return kError;
  }
  s->stmt_flags |= kPrepared;
  s->stmt_flags &= ~kExecDirect;
  s->state = kStmtPrepared;
  return kOk;
}

KQ_EXPORT int KQSQLExecute(SqlStmtHandle *stmt, ParamCallback param_cb, OutputCallback output) {
  int rc = kOk;
  SqlStmtHandle *s = begin_statement_call(stmt, rc);
  if (s == nullptr) return rc;
  // An open result must be closed before the statement runs again. One that was executed without a
  // result set may be repeated directly.
  if ((s->state == kStmtExecuted && (s->stmt_flags & kResultSet)) || s->state == kStmtFetched) {
    push_pair(s->call_diags, KQMSG_ODB_CURSOR_STATE);
    return kError;
  }
  if (!(s->stmt_flags & kPrepared) || s->state == kStmtAllocated) {
    push_pair(s->call_diags, KQMSG_ODB_SEQUENCE);
    return kError;
  }
  // An earlier run left the cursor unusable. The flag is cleared after success, because
  // associate_statement reads it.
  if (s->call_flags & kAssociateAgain) {
    if (associate_statement(s) != 0) {
      reset_statement(s);
      return kError;
    }
    s->call_flags &= ~kAssociateAgain;
  }
  rc = execute_associated(s, param_cb, output);
  // A failed run leaves the state and flags as they are, so a prepared statement stays prepared
  // and can be executed again.
  if (rc != kOk && rc != kOkInfo) return rc;
  s->stmt_flags &= ~kExecDirect;
  s->state = kStmtExecuted;
  return rc;
}

// Prepare and execute in one call, without passing through the prepared state; kExecDirect records
// which way the statement was run.
KQ_EXPORT int KQSQLExecDirect(SqlStmtHandle *stmt, const char *text, int length, ParamCallback param_cb,
                              OutputCallback output) {
  int rc = kOk;
  SqlStmtHandle *s = begin_statement_call(stmt, rc);
  if (s == nullptr) return rc;
  if ((s->state == kStmtExecuted && (s->stmt_flags & kResultSet)) || s->state == kStmtFetched) {
    push_pair(s->call_diags, KQMSG_ODB_CURSOR_STATE);
    return kError;
  }
  if (!keep_text(s, text, length)) return kError;
  scan_markers(s);
  s->call_flags &= ~kAssociateAgain;
  if (associate_statement(s) != 0) {
    reset_statement(s);
    return kError;
  }
  rc = execute_associated(s, param_cb, output);
  if (rc != kOk && rc != kOkInfo) return rc;
  s->stmt_flags |= kExecDirect;
  s->state = kStmtExecuted;
  return rc;
}

// This and the next three entries expose single steps to callers that order them on their own:
// scan, associate, describe. They check the handle but neither clear old messages nor test for a
// call in progress.
KQ_EXPORT int KQSQLScanMarkers(SqlStmtHandle *stmt) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  scan_markers(s);
  return kOk;
}

KQ_EXPORT int KQSQLAssociateStmt(SqlStmtHandle *stmt) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  return associate_statement(s);
}

KQ_EXPORT int KQSQLDescribeResult(SqlStmtHandle *stmt) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  return describe_result(s);
}

KQ_EXPORT void KQSQLResetStmt(SqlStmtHandle *stmt) {
  if (SqlStmtHandle *s = valid_stmt(stmt)) reset_statement(s);
}

KQ_EXPORT int KQSQLSetParam(SqlStmtHandle *stmt, int number, int direction, int program_type, int sql_type,
                            uint32_t precision, int scale, void *value, int32_t buffer_length, int32_t *length_place,
                            void (*release)(void *cookie), void *cookie, SqlParamNode **out) {
  int rc = kOk;
  SqlStmtHandle *s = begin_statement_call(stmt, rc);
  if (s == nullptr) return rc;
  if (number == 0) {
    push_pair(s->call_diags, KQMSG_ODB_PARAM_NUMBER_ZERO);
    return kError;
  }
  // The node may already be there from an earlier binding or from association, and is then filled
  // in place so that other holders of the pointer see the new binding.
  SqlParamNode *p = find_param(s, static_cast<uint32_t>(number));
  bool made = false;
  if (p == nullptr) {
    try {
      p = new_record<SqlParamNode>();
    } catch (const std::bad_alloc &) {
      push_pair(s->call_diags, KQMSG_ODB_NO_MEMORY);
      return kError;
    }
    p->number = static_cast<uint32_t>(number);
    made = true;
  }
  // Undoes the old binding first: the old cookie goes to its release function, and the counts drop
  // by the old direction. Without this, binding a parameter twice would count it twice and hide an
  // unbound marker from validate_params.
  if (bound(p)) {
    s->call_flags |= kRebound;
    // The server or driver knows the parameter by its old type, so it has to be defined again
    // before the next run.
    if ((s->call_flags & kParamsDefined) && p->sql_type != sql_type) s->call_flags &= ~kParamsDefined;
    if (p->release != nullptr) p->release(p->cookie);
    if (!server_kind(s->conn)) p->value.clear();
    if (p->direction == kInput || p->direction == kInputOutput) --s->input_params;
    if (p->direction == kOutput || p->direction == kInputOutput) --s->output_params;
    p->flags &= ~kParamBound;
  }
  if (direction == kInput || direction == kInputOutput) ++s->input_params;
  if (direction == kOutput || direction == kInputOutput) ++s->output_params;
  p->cookie = cookie;
  p->bound = value;
  p->buffer_length = buffer_length;
  p->length_place = length_place;
  p->program_type = static_cast<int16_t>(program_type);
  p->sql_type = static_cast<int16_t>(sql_type);
  p->release = release;
  p->direction = direction;
  p->scale = static_cast<int16_t>(scale);
  p->flags |= kParamBound;
  if (!param_width(s, p, precision)) {
    if (made) free_record(p);
    return kError;
  }
  // A new node joins the list after its width has been settled, so loops over the parameters do
  // not meet one that is still being set up.
  if (made) KQSQLListAppend(s->params, p);
  if (static_cast<uint32_t>(number) > s->highest_bound) s->highest_bound = static_cast<uint16_t>(number);
  if (out != nullptr) *out = p;
  return kOk;
}

// Unbinding a number that is unknown or not bound succeeds and changes nothing, so the counts
// cannot drop twice. The node stays in the list for the next binding.
KQ_EXPORT int KQSQLUnbindParam(SqlStmtHandle *stmt, int number) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  SqlParamNode *p = find_param(s, static_cast<uint32_t>(number));
  if (p == nullptr || !bound(p)) return kOk;
  p->flags &= ~kParamBound;
  if (p->direction == kInput || p->direction == kInputOutput) --s->input_params;
  if (p->direction == kOutput || p->direction == kInputOutput) --s->output_params;
  return kOk;
}

KQ_EXPORT int KQSQLParamOptionsEx(SqlStmtHandle *stmt, uint32_t rows, uint32_t *row_report) {
  int rc = kOk;
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  KQSQLFreeDiags(s->call_diags);
  SqlConnHandle *c = s->conn;
  if (!odbc_kind(c) && !velmora_kind(c)) {
    push_pair(s->call_diags, KQMSG_ODB_NOT_SUPPORTED);
    return kError;
  }
  if (begin_statement_call(stmt, rc) == nullptr) return rc;
  // Zero rows is taken as one.
  if (rows < 1) rows = 1;
  const uint32_t old = s->param_rows;
  s->stmt_flags |= kParamRows;
  s->param_rows = rows;
  // The address is kept and written during later executions, so it must stay valid until it is
  // replaced. KQSQLParamOptions replaces it with null, which turns the report off.
  s->row_report = row_report;
  // Buffers grow but do not shrink: going from 10 rows to 5 leaves them as they are. Parameters
  // bound later get buffers of the right size from param_width, which reads param_rows.
  if (rows > old && odbc_kind(c)) {
    velmora::CriticalSection hold;
    try {
      for (SqlParamNode *p = s->params; p != nullptr; p = p->next) {
        // No slot size has been worked out for this node, so it has no row buffer to enlarge.
        if (p->slot == 0) continue;
        p->row_buffer.resize(p->slot * rows, 0);
        p->dm_lengths.resize(rows, 0);
      }
    } catch (const std::bad_alloc &) {
      push_pair(s->call_diags, KQMSG_ODB_NO_MEMORY);
      return kError;
    }
    // The buffers moved: the driver is told again before the next run.
    s->call_flags &= ~kParamsDefined;
  }
  if (odbc_kind(c) && !dm_ok(dm::param_options(s->dm_stmt, rows, nullptr))) return odbc_failure(s);
  return kOk;
}

KQ_EXPORT int KQSQLParamOptions(SqlStmtHandle *stmt, uint32_t rows) {
  return KQSQLParamOptionsEx(stmt, rows, nullptr);
}

KQ_EXPORT int KQSQLFetchOutParams(SqlStmtHandle *stmt, OutputCallback output) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  // The same count run_statement uses, so that both walk the same parameters when the driver could
  // not report the markers.
  const uint32_t count = s->conn->dm_cannot_count_params
                             ? static_cast<uint32_t>(s->input_params + s->output_params)
                             : s->markers;
  return fetch_out_params(s, count, output);
}
}
