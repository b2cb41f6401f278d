// Statements on a server connection: prepare (a cursor opened, the text
// associated, the result described), execute (parameters converted and
// sent for each parameter row, the statement run, output parameters
// delivered), execute directly, and the counts, descriptions, cursor names
// and time-outs of a statement.
//
// States: 1 allocated, 2 prepared, 3 executed, 4 positioned on a row.
#include <algorithm>
#include <cstring>

#include "core_calls.h"
#include "qci_internal.h"
#include "velmora/sq_calls.h"

using namespace velmora::qci;

namespace {

// Counts bytes without a terminator: SQLSetCursorName accepts a name of 18 bytes and refuses one
// of 19.
constexpr size_t kCursorNameMax = 18;
// The completion code after which the server wants the text again.
constexpr int32_t kAssociateAgain = 930993;
// Values of a binding's param_type that deliver_outputs looks for. The value 1, which it skips, is
// tested there as a literal.
constexpr int kOutput = 4, kInputOutput = 2;
// Column attribute descriptors: the count, the name and the type.
constexpr uint16_t kAttrCount = 0, kAttrName = 1, kAttrType = 2, kAttrLength = 3, kAttrPrecision = 4,
                   kAttrScale = 5, kAttrDisplaySize = 6, kAttrNullable = 7, kAttrLabel = 18;

// Records a stub's outcome on the statement: 0 when the request went well.
int judge(SqlStmtHandle *stmt, int status, int32_t error) {
  // The transport status is looked at first: when the call itself failed, the server's error code
  // is not consulted.
  if (status != 0) {
    set_rpc_error(stmt->diags, *stmt->conn, status);
    return -1;
  }
  // Codes 930991 to 930993 pass as success, so 930992 returns 0 while 930994 is recorded and
  // returns -1. A caller that must act on one of the passing codes has to test error itself after
  // judge, as execute does for kAssociateAgain.
  if (error != 0 && error != kAssociateAgain && !(error >= 930991 && error <= 930993)) {
    set_server_error(stmt->diags, *stmt->conn, stmt->cursor, error);
    return -1;
  }
  return 0;
}

// A column's name as the caller sees it: the described name, or the label
// when there is no name.
const std::string &shown_name(const ColumnInfo &c) {
  // A label can be empty too, so the result may still be an empty string. The reference points
  // into the ColumnInfo and is good only until the columns are rebuilt by describe.
  return c.name.empty() ? c.label : c.name;
}

// Rebuilds stmt->columns from the server's description of the cursor. It runs at the end of
// associate, so the columns follow the text last associated. An empty list is how execute later
// knows that the statement yields no result set.
int describe(SqlStmtHandle *stmt) {
  SqlConnHandle *conn = stmt->conn;
  SqColumnDesc *cols = nullptr;
  int16_t count = 0;
  int32_t error = 0;
  const uint32_t flags = conn->kind == ConnKind::Velmora ? SQ_CONN_VELMORA : 0u;
  if (judge(stmt, SQnDescribe(conn->rpc, stmt->cursor, &cols, &count, &error, flags), error) != 0) return -1;
  // Cleared only after the request succeeded; a failed describe leaves the earlier columns in
  // place.
  stmt->columns.clear();
  for (int i = 0; i < count; ++i) {
    ColumnInfo c;
    // The text is taken by its length, with a negative length counted as 0. A null pointer leaves
    // the name empty, which makes shown_name fall back to the label.
    if (cols[i].a.text) c.name.assign(cols[i].a.text, static_cast<size_t>(std::max(cols[i].a.length, 0)));
    if (cols[i].b.text) c.label.assign(cols[i].b.text, static_cast<size_t>(std::max(cols[i].b.length, 0)));
    c.sqltype = cols[i].attr[0];
    c.precision = static_cast<uint64_t>(std::max(cols[i].attr[1], 0));
    c.scale = cols[i].attr[2];
    c.nullable = cols[i].attr[4];
    c.multivalued = (cols[i].flags & SQ_COL_MULTIVALUED) != 0;
    stmt->columns.push_back(std::move(c));
  }
  // The names and labels were copied into strings above, so the stub's array can be released here.
  SQfreeColumns(cols, count);
  return 0;
}

// Opens the statement's server cursor when it has none and gives it the
// text: 0, or -1 recorded.
int associate(SqlStmtHandle *stmt) {
  // Applies the statement's time-out to the open, associate and describe calls below, and ends it
  // on every return path.
  const StatementWait wait(stmt);
  SqlConnHandle *conn = stmt->conn;
  int32_t error = 0;
  // Cursor number 0 means that none is open. The cursor name is passed only in this branch, so a
  // name set while a cursor is open plays no part in associating the text again on that cursor.
  if (stmt->cursor == 0) {
    int16_t cursor = 0;
    const char *name = stmt->cursor_name.empty() ? nullptr : stmt->cursor_name.c_str();
    if (judge(stmt, SQOpen(conn->rpc, conn->session, name, &cursor, &error), error) != 0) return -1;
    // Stored only after the open succeeded, so a failure leaves 0 and the next attempt opens a
    // cursor again.
    stmt->cursor = cursor;
    stmt->cursor_session = conn->server_session_count;
  }
  int16_t nparams = 0;
  int32_t kind = 0;
  // Reset because the open may have left one of the codes that judge lets pass.
  error = 0;
  // While busy is set, prepare, execute and SQLNumParams refuse the statement with a sequence
  // error. It is cleared before the outcome is judged, so a failed request does not leave the
  // statement locked.
  stmt->busy = true;
  const int status = SQAssociate(conn->rpc, stmt->cursor, stmt->text.c_str(), &nparams, &error, &kind);
  stmt->busy = false;
  if (judge(stmt, status, error) != 0) return -1;
  stmt->nparams = nparams;
  // Cleared only once the server has taken the text; after a failure the flag stays set and the
  // next execute tries again.
  stmt->associate_again = false;
  return describe(stmt);
}

// Replaces the statement's text and takes it from any state but 4 to state 2. Both SQLPrepare and
// KQSQLExecDirect come through here. The checks come before close_cursor, so a refused call leaves
// the earlier text and cursor as they were.
int prepare(SqlStmtHandle *stmt, const unsigned char *text, int32_t length) {
  if (stmt->state == 4) {
    set_error(stmt->diags, Odb::CursorState);
    return -1;
  }
  if (stmt->busy) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  if (text && length == QCI_NTS)
    length = static_cast<int32_t>(std::strlen(reinterpret_cast<const char *>(text)));
  // QCI_NTS has been replaced by the measured length by now, so any other negative length is
  // refused here along with an empty text.
  if (!text || length < 1) {
    set_error(stmt->diags, Odb::BadTextLength);
    return -1;
  }
  close_cursor(stmt);
  stmt->text.assign(reinterpret_cast<const char *>(text), static_cast<size_t>(length));
  // The text goes to the server ending in a semicolon: "SELECT A FROM T" is sent as "SELECT A FROM
  // T;". The check above guarantees at least one byte, which back() needs.
  if (stmt->text.back() != ';') stmt->text += ';';
  stmt->executed_directly = false;
  // Back to 1 before the server is asked: if associate fails, the statement stays unprepared and
  // execute refuses it.
  stmt->state = 1;
  if (associate(stmt) != 0) return -1;
  stmt->state = 2;
  return 0;
}

// Sends the parameters of the current parameter row: every parameter
// converted and defined first, then the values bound (the stub gathers
// them) and sent with the closing bind. 0, or -1 recorded.
int send_parameters(SqlStmtHandle *stmt) {
  SqlConnHandle *conn = stmt->conn;
  for (int i = 1; i <= stmt->nparams; ++i) {
    // at() throws for a number that is not bound; execute looks for gaps before it comes here.
    Binding &p = stmt->params.at(i);
    if (qci_get_param(stmt, p) != 0) return -1;
    int32_t error = 0;
    if (judge(stmt,
              SQDefine(conn->rpc, stmt->cursor, i, static_cast<int16_t>(p.param_type), QCI_C_CHAR,
                       static_cast<int16_t>(p.sqltype), static_cast<int32_t>(p.precision),
                       static_cast<int16_t>(p.scale), &error),
              error) != 0)
      return -1;
  }
  for (int i = 1; i <= stmt->nparams; ++i) {
    Binding &p = stmt->params.at(i);
    // The STR borrows the buffer of p.send and copies nothing, so that string must stay unchanged
    // while the binds are under way.
    STR value{static_cast<int32_t>(p.send.size()), reinterpret_cast<unsigned char *>(p.send.data())};
    int32_t error = 0;
    if (judge(stmt, SQBind(conn->rpc, stmt->cursor, i, &value, &error), error) != 0) return -1;
  }
  // The row's values go to the server with the closing bind, numbered
  // by the negative count.
  STR none{0, nullptr};
  int32_t error = 0;
  // With three parameters the binds are numbered 1, 2, 3 and then -3. Without parameters there is
  // nothing to close, and the number would be 0.
  if (stmt->nparams > 0 &&
      judge(stmt, SQBind(conn->rpc, stmt->cursor, -static_cast<int32_t>(stmt->nparams), &none, &error),
            error) != 0)
    return -1;
  return 0;
}

// Delivers the output parameters of the run.
int deliver_outputs(SqlStmtHandle *stmt) {
  const bool any = std::any_of(stmt->params.begin(), stmt->params.end(), [](const auto &p) {
    return p.second.param_type == kOutput || p.second.param_type == kInputOutput;
  });
  // Saves a server call when no binding expects a value back.
  if (!any) return 0;
  SqlConnHandle *conn = stmt->conn;
  int32_t count = stmt->nparams;
  SqBlock *values = nullptr;
  const int status = SQOutParams(conn->rpc, stmt->cursor, &count, &values);
  if (status != 0) {
    set_rpc_error(stmt->diags, *conn, status);
    return -1;
  }
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    // The returned values count from 0 and the parameters from 1, so values[0] belongs to
    // parameter 1. Numbers without a binding and input parameters are passed over.
    auto found = stmt->params.find(i + 1);
    if (found == stmt->params.end() || found->second.param_type == 1) continue;
    Binding &p = found->second;
    p.value.assign(reinterpret_cast<const char *>(values[i].data),
                   static_cast<size_t>(std::max(values[i].length, 0)));
    // The value text is treated like a fetched column from here on: the number of values in it is
    // counted by the connection's value mark, and the delivery state of an earlier run is reset.
    p.values = qci_dcount(static_cast<int32_t>(p.value.size()),
                          reinterpret_cast<const unsigned char *>(p.value.data()), conn->marks.value);
    p.left = p.values;
    p.remaining.reset();
    p.used_up = false;
    // A plain output parameter receives its value whole.
    const int left = p.left;
    // A count of 1 makes a plain binding take the text in one delivery even when it holds several
    // values; other kinds of binding keep the full count.
    p.left = p.kind == BindKind::Plain ? 1 : left;
    const int r = qci_put_column(stmt, p);
    // One failed conversion does not stop the loop: the remaining outputs are still delivered and
    // the values freed, and the call then reports -1. Positive results do not count as failure.
    if (r < 0) rc = -1;
  }
  SQfreeValues(values, count);
  return rc;
}

// Runs the statement once for each parameter row, then delivers the outputs once, after the last
// row. State 3 is set only when all of this succeeded.
int execute(SqlStmtHandle *stmt) {
  SqlConnHandle *conn = stmt->conn;
  // An open result set must be ended first. A statement in state 3 without one, such as an update,
  // may be run again without preparing it.
  if (stmt->state == 4 || (stmt->state == 3 && stmt->result_set)) {
    set_error(stmt->diags, Odb::CursorState);
    return -1;
  }
  // A directly executed statement is let through in state 1, because SQLCancel puts it back there.
  if (stmt->state < 2 && !stmt->executed_directly) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  if (stmt->busy) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  // Covers both a statement without a server cursor and one whose last run ended with
  // kAssociateAgain.
  if ((stmt->cursor == 0 || stmt->associate_again) && associate(stmt) != 0) return -1;
  // Each number from 1 to nparams needs a binding: with two parameters, bindings 1 and 3 fail
  // because 2 is missing. Bindings above nparams are ignored.
  for (int i = 1; i <= stmt->nparams; ++i) {
    if (stmt->params.find(i) == stmt->params.end()) {
      set_error(stmt->diags, Odb::ParamsMissing);
      return -1;
    }
  }
  stmt->row_count = 0;
  const StatementWait wait(stmt);
  // A row count of 0 means that no parameter array was set, and the statement still runs once.
  const uint64_t rows = std::max<uint64_t>(stmt->param_rows, 1);
  for (uint64_t r = 0; r < rows; ++r) {
    stmt->current_param_row = r;
    // The code may arrive with any row. If row 0 returns it, the text is associated again before
    // row 1 is sent; if the last row returns it, line of work passes to the next execute.
    if (r > 0 && stmt->associate_again && associate(stmt) != 0) return -1;
    if (send_parameters(stmt) != 0) return -1;
    int32_t affected = 0, level = 0, error = 0;
    stmt->busy = true;
    const int status = SQExec(conn->rpc, stmt->cursor, conn->options.isolation, &affected, &level, &error);
    stmt->busy = false;
    if (judge(stmt, status, error) != 0) return -1;
    if (error == kAssociateAgain) stmt->associate_again = true;
    // Sums over the rows: three rows that affect 2, 0 and 1 records give 3, which SQLRowCount
    // returns.
    stmt->row_count += affected;
    // Counts the finished rows, so a failure at r = 2 leaves 2 in the caller's counter.
    if (stmt->processed) *stmt->processed = r + 1;
  }
  if (deliver_outputs(stmt) != 0) return -1;
  stmt->result_set = !stmt->columns.empty();
  stmt->more_rows = stmt->result_set;
  stmt->end_of_data = false;
  stmt->rows.clear();
  stmt->row.clear();
  stmt->cursor_session = conn->server_session_count;
  stmt->state = 3;
  return 0;
}

// Turns the caller's handle into the statement and traces the call. On a null result the exported
// functions return -2 without a diagnostic, since there is no statement to record it on.
SqlStmtHandle *statement(QCI_HSTMT hstmt, const char *name) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (stmt && tracing()) trace_line("%s hstmt %s\n", name, trace_ptr(hstmt).c_str());
  return stmt;
}

// Copies a text into a caller's buffer whose size includes the terminator. "CUSTOMER" into 5 bytes
// gives "CUST" and a zero byte, reports the full length 8, records Truncated and sets rc to 1.
// Without truncation rc is left alone.
void copy_text(const std::string &text, unsigned char *out, int16_t size, int16_t *length,
               SqlStmtHandle *stmt, int &rc) {
  // The length is given even without a buffer, so a caller can ask for the size first. It is
  // capped at 32767 to fit the 16-bit result.
  if (length) *length = static_cast<int16_t>(std::min<size_t>(text.size(), INT16_MAX));
  if (!out || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = 0;
  if (n < text.size()) {
    set_error(stmt->diags, Odb::Truncated);
    rc = 1;
  }
}

} // namespace

namespace velmora::qci {

StatementWait::StatementWait(const SqlStmtHandle *stmt) {
  SQsetStatementWait(stmt->timeout, 0);
}
StatementWait::~StatementWait() {
  // Sets zero, not the value that held before the object was made.
  SQsetStatementWait(0, 0);
}

} // namespace velmora::qci

// Prepares and executes a statement text in one go (the catalog queries
// run through it as well).
int KQSQLExecDirect(SqlStmtHandle *stmt, const std::string &text) {
  stmt->diags.clear();
  if (stmt->state == 4 || (stmt->state == 3 && stmt->result_set)) {
    set_error(stmt->diags, Odb::CursorState);
    return -1;
  }
  if (stmt->conn->state != 3 || stmt->conn->rpc == 0) {
    // Without a live server link the text is kept and nothing runs.
    set_error(stmt->diags, Odb::NotConnected);
    stmt->text = text;
    return -1;
  }
  if (prepare(stmt, reinterpret_cast<const unsigned char *>(text.data()),
              static_cast<int32_t>(text.size())) != 0)
    return -1;
  // Set after prepare, which clears the flag.
  stmt->executed_directly = true;
  return execute(stmt);
}

extern "C" {

KQ_EXPORT QCI_RETURN SQLPrepare(QCI_HSTMT hstmt, const unsigned char *text, int32_t text_length) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLPrepare");
  if (!stmt) return -2;
  stmt->diags.clear();
  return static_cast<QCI_RETURN>(prepare(stmt, text, text_length));
}

KQ_EXPORT QCI_RETURN SQLExecute(QCI_HSTMT hstmt) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLExecute");
  if (!stmt) return -2;
  stmt->diags.clear();
  return static_cast<QCI_RETURN>(execute(stmt));
}

KQ_EXPORT QCI_RETURN SQLExecDirect(QCI_HSTMT hstmt, const unsigned char *text, int32_t text_length) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLExecDirect");
  if (!stmt) return -2;
  stmt->diags.clear();
  // The length is settled here because the std::string built below needs a real byte count, not
  // QCI_NTS.
  if (text && text_length == QCI_NTS)
    text_length = static_cast<int32_t>(std::strlen(reinterpret_cast<const char *>(text)));
  if (!text || text_length < 1) {
    set_error(stmt->diags, Odb::BadTextLength);
    return -1;
  }
  return static_cast<QCI_RETURN>(KQSQLExecDirect(
      stmt, std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(text_length))));
}

KQ_EXPORT QCI_RETURN SQLCancel(QCI_HSTMT hstmt) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLCancel");
  if (!stmt) return -2;
  stmt->diags.clear();
  // With no cursor or no result set there is nothing to cancel, and the call succeeds without
  // asking the server.
  if (stmt->cursor == 0 || !stmt->result_set) return 0;
  int32_t error = 0;
  if (judge(stmt, SQCancel(stmt->conn->rpc, stmt->cursor, &error), error) != 0) return -1;
  stmt->result_set = false;
  stmt->rows.clear();
  stmt->row.clear();
  stmt->more_rows = false;
  // A prepared statement can be executed again from state 2. A directly executed one goes to 1,
  // where execute and SQLNumResultCols still accept it by its executed_directly flag.
  stmt->state = stmt->executed_directly ? 1 : 2;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLNumResultCols(QCI_HSTMT hstmt, int16_t *count) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLNumResultCols");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (!count) {
    set_error(stmt->diags, Odb::NullPointer);
    return -1;
  }
  if (stmt->state < 2 && !stmt->executed_directly) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  *count = static_cast<int16_t>(stmt->columns.size());
  return 0;
}

KQ_EXPORT QCI_RETURN SQLNumParams(QCI_HSTMT hstmt, int16_t *count) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLNumParams");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (!count) {
    set_error(stmt->diags, Odb::NullPointer);
    return -1;
  }
  if (stmt->state == 1 || stmt->busy) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  *count = stmt->nparams;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLRowCount(QCI_HSTMT hstmt, QCI_LEN *count) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLRowCount");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (!count) {
    set_error(stmt->diags, Odb::NullPointer);
    return -1;
  }
  // The count is the total that execute gathered, so it exists only after a run.
  if (stmt->state < 3) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  *count = stmt->row_count;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLDescribeCol(QCI_HSTMT hstmt, uint16_t column, unsigned char *name, int16_t name_size,
                                    int16_t *name_length, int16_t *sqltype, QCI_ULEN *precision,
                                    int16_t *scale, int16_t *nullable) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLDescribeCol");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (stmt->state < 2) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  // Columns count from 1; column 0 is refused, which also keeps the index below from wrapping.
  if (column < 1 || column > stmt->columns.size()) {
    set_error(stmt->diags, Odb::BadColumn);
    return -1;
  }
  const ColumnInfo &c = stmt->columns[column - 1];
  int rc = 0;
  // A truncated name still lets the remaining attributes be filled in; the call then returns 1
  // instead of 0.
  copy_text(shown_name(c), name, name_size, name_length, stmt, rc);
  if (sqltype) *sqltype = static_cast<int16_t>(c.sqltype);
  if (precision) *precision = c.precision;
  if (scale) *scale = static_cast<int16_t>(c.scale);
  if (nullable) *nullable = static_cast<int16_t>(c.nullable);
  return static_cast<QCI_RETURN>(rc);
}

KQ_EXPORT QCI_RETURN SQLColAttributes(QCI_HSTMT hstmt, uint16_t column, uint16_t descriptor, void *text,
                                      int16_t text_size, int16_t *text_length, QCI_LEN *number) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLColAttributes");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (stmt->state < 2) {
    set_error(stmt->diags, Odb::FunctionSequence);
    return -1;
  }
  // Answered before the column number is checked, so the count can be asked for with any column, 0
  // included.
  if (descriptor == kAttrCount) {
    if (number) *number = static_cast<QCI_LEN>(stmt->columns.size());
    return 0;
  }
  if (column < 1 || column > stmt->columns.size()) {
    set_error(stmt->diags, Odb::BadColumn);
    return -1;
  }
  const ColumnInfo &c = stmt->columns[column - 1];
  int rc = 0;
  QCI_LEN value = 0;
  switch (descriptor) {
  case kAttrName:
  case kAttrLabel:
    // The name falls back to the label when it is empty, but the label has no fallback. Text
    // attributes return here and leave number untouched.
    copy_text(descriptor == kAttrName ? shown_name(c) : c.label, static_cast<unsigned char *>(text), text_size,
              text_length, stmt, rc);
    return static_cast<QCI_RETURN>(rc);
  case kAttrType:
    value = c.sqltype;
    break;
  // These three descriptors share one answer, the described precision.
  case kAttrLength:
  case kAttrPrecision:
  case kAttrDisplaySize:
    value = static_cast<QCI_LEN>(c.precision);
    break;
  case kAttrScale:
    value = c.scale;
    break;
  case kAttrNullable:
    value = c.nullable;
    break;
  default:
    set_error(stmt->diags, Odb::BadDescriptor);
    return -1;
  }
  if (number) *number = value;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLGetCursorName(QCI_HSTMT hstmt, unsigned char *name, int16_t name_size,
                                      int16_t *name_length) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLGetCursorName");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (stmt->cursor_name.empty()) {
    set_error(stmt->diags, Odb::NoCursorName);
    return -1;
  }
  // A size of 0 is allowed: copy_text then reports the length and writes no text.
  if (name_size < 0) {
    set_error(stmt->diags, Odb::BadLength);
    return -1;
  }
  int rc = 0;
  copy_text(stmt->cursor_name, name, name_size, name_length, stmt, rc);
  return static_cast<QCI_RETURN>(rc);
}

KQ_EXPORT QCI_RETURN SQLSetCursorName(QCI_HSTMT hstmt, const unsigned char *name, int16_t name_length) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLSetCursorName");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (stmt->state >= 3) {
    set_error(stmt->diags, Odb::CursorState);
    return -1;
  }
  // Negative lengths other than QCI_NTS become 0 and are refused by the next check, as is a null
  // name.
  const size_t length = name && name_length == QCI_NTS
                            ? std::strlen(reinterpret_cast<const char *>(name))
                            : static_cast<size_t>(std::max<int16_t>(name_length, 0));
  if (!name || length < 1 || length > kCursorNameMax) {
    set_error(stmt->diags, Odb::BadCursorName);
    return -1;
  }
  const std::string wanted(reinterpret_cast<const char *>(name), length);
  // Names must be unique among the statements of one connection. The comparison is exact, so "C1"
  // and "c1" can both exist, and setting a statement's own name again is allowed.
  for (const SqlStmtHandle *other : stmt->conn->statements) {
    if (other != stmt && other->cursor_name == wanted) {
      set_error(stmt->diags, Odb::DuplicateCursorName);
      return -1;
    }
  }
  stmt->cursor_name = wanted;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLSetStmtTimeOut(QCI_HSTMT hstmt, int32_t seconds) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLSetStmtTimeOut");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (stmt->state >= 3) {
    set_error(stmt->diags, Odb::CursorState);
    return -1;
  }
  // Only stored here; StatementWait applies it when the statement is next associated or executed.
  stmt->timeout = seconds;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLGetStmtTimeOut(QCI_HSTMT hstmt, int32_t *seconds) {
  SqlStmtHandle *stmt = statement(hstmt, "SQLGetStmtTimeOut");
  if (!stmt) return -2;
  stmt->diags.clear();
  if (stmt->state >= 3) {
    set_error(stmt->diags, Odb::CursorState);
    return -1;
  }
  if (!seconds) {
    set_error(stmt->diags, Odb::NullPointer);
    return -1;
  }
  *seconds = stmt->timeout;
  return 0;
}

} // extern "C"
