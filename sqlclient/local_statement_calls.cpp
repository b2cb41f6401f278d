// The local server calls that run a cursor's statement through the
// statement layer: Associate (prepare), Define and Bind of parameter
// markers, Exec (inside an own transaction where the statement needs one),
// DefBindExec (rows of values defined, bound and executed in one call),
// nDescribe, OutParams and Cancel. Each runs in the calls' common frame, so
// an engine error becomes the call's error output and its messages wait in
// the cursor's queue.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "call_cursors.h"
#include "local_frame.h"
#include "server_calls.h"
#include "sq_internal.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"
#include "velmora/tx.h"

namespace velmora::sqlclient {
namespace {

constexpr unsigned char kKindQuery = 'S';
constexpr unsigned char kKindNothing = 'D';
// The statement layer's marks of a query run in a transaction of its own
// with its rows collected at execution.
constexpr uint32_t kOwnTxCollected = 0x100C000u;
// The connection word of an Exec run by DefBindExec.
constexpr int kBatchConnection = 2;
// Isolation levels above this one give a query a transaction of its own.
constexpr int32_t kSharedIsolation = 1;
// Client revisions that take no completion code from Exec.
constexpr int16_t kOldClientFirst = 1, kOldClientLast = 3;
// Parameter directions that carry a value back.
constexpr int32_t kInOut = 2, kOut = 4;
// The quiet ends and lock failures that run the transaction's error
// recovery instead of a rollback.
constexpr int32_t kRecoveryFirst = 50000, kRecoveryLast = 50020;
// ODBC SQL type codes a column is described with.
constexpr int32_t kSqlChar = 1, kSqlNumeric = 2, kSqlInteger = 4, kSqlDouble = 8, kSqlDate = 9, kSqlTime = 10,
                  kSqlBinary = -2;
constexpr int32_t kNullable = 1;

STR view_of(const char *text) {
  return STR{text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0,
             reinterpret_cast<unsigned char *>(const_cast<char *>(text != nullptr ? text : ""))};
}

sqlstmt *stmt_of(SqlCursor *c) { return &c->stmt; }

bool is_query(const SqlCursor *c) { return c->stmt.kind == kKindQuery; }

// Gives out a copy of bytes as an owned counted text.
SqText copy_text(const std::string &s) {
  SqText t{static_cast<int32_t>(s.size()), static_cast<char *>(KQmalloc(s.size() + 1))};
  if (t.text == nullptr) return SqText{0, nullptr};
  std::memcpy(t.text, s.data(), s.size());
  t.text[s.size()] = '\0';
  return t;
}

std::string text_of(const STR &s) {
  return s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}

int32_t sql_type_of(const outcol *o) {
  const int16_t t = o->expression != nullptr ? o->expression->sqltype : static_cast<int16_t>(TYPE_CHAR);
  switch (t) {
  case TYPE_INTEGER:
    return kSqlInteger;
  case TYPE_NUMERIC:
    return kSqlNumeric;
  case TYPE_APPROX:
    return kSqlDouble;
  case TYPE_DATE:
    return kSqlDate;
  case TYPE_TIME:
    return kSqlTime;
  case TYPE_BIT:
    return kSqlBinary;
  default:
    return kSqlChar;
  }
}

// Runs a statement that is not a query, or a query asking for a
// transaction of its own, inside its own transaction: begun at the call's
// isolation level, committed after a statement that went through.
int32_t execute_in_own_tx(SqlCursor *c, int32_t isolation) {
  const int16_t mode = static_cast<int16_t>(TXM_STATEMENT | TXM_INTERNAL);
  if (TXbegin(mode, static_cast<int16_t>(isolation)) != 0) return KQMSG_SQ_BEGIN_FAILED;
  transaction_record *own = TX_active;
  int32_t code = 0;
  try {
    if (StmtExecute(stmt_of(c)) != 0) code = KQMSG_SQ_EXECUTE_FAILED;
  } catch (...) {
    if (TX_active == own) TXrollback(own);
    throw;
  }
  if (code == 0) {
    if (TXcommit(own) != 0) return KQMSG_SQ_COMMIT_FAILED;
    return 0;
  }
  if (TX_active == own) {
    if (code >= kRecoveryFirst && code <= kRecoveryLast)
      TXErrorRecovery(own);
    else
      TXrollback(own);
  }
  return code;
}

int32_t exec_work(SqlCursor *c, int32_t isolation, int32_t *rows) {
  if (!(c->stmt.flags & SQLCURSOR_PREPARED)) return KQMSG_STATEMENT_NOT_EXECUTABLE;
  if (c->stmt.flags & SQLCURSOR_EXECUTED) {
    // Run again: its cached column values go.
    c->stmt.flags |= SQLCURSOR_REEXECUTED;
    if (c->stmt.compiled != nullptr) ClearColumnValues(static_cast<coldesc *>(c->stmt.compiled->columns));
  }
  const bool query = is_query(c);
  const ProcedureCallRunning running(c);
  int32_t code = 0;
  if (query && TX_active != nullptr) {
    c->tx_level = TX_active->level;
    if (StmtExecute(stmt_of(c)) != 0) code = KQMSG_SQ_EXECUTE_FAILED;
  } else {
    // A procedure call runs in no transaction of its own.
    const bool procedure = (c->stmt.flags & SQLCURSOR_CALL_RESULT) != 0;
    if (query && !procedure && isolation > kSharedIsolation) c->stmt.flags |= kOwnTxCollected;
    if (!procedure && (!query || (c->stmt.flags & kOwnTxCollected) == kOwnTxCollected))
      code = execute_in_own_tx(c, isolation);
    else if (StmtExecute(stmt_of(c)) != 0)
      code = KQMSG_SQ_EXECUTE_FAILED;
    if (query) c->tx_level = -1;
  }
  if (code != 0) return code;
  c->stmt.flags |= SQLCURSOR_EXECUTED;
  // A procedure call counts the rows of the cursor holding its result.
  *rows = result_cursor(c)->stmt.rows_processed;
  return 0;
}

// The completion code a newer client reads after a successful Exec. A
// statement that is not a query runs again as it is (930991); a query's
// cursor goes with the client's Close of its result, so the client
// associates it again before it runs again (930993).
int32_t completion_code(const SqlCursor *c) {
  const int16_t r = client_revision();
  if (r >= kOldClientFirst && r <= kOldClientLast) return 0;
  return is_query(c) ? KQMSG_SQ_DONE_QUERY_ASSOCIATE_AGAIN : KQMSG_SQ_DONE_REUSABLE;
}

} // namespace
} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int LS_SQAssociate(int connection, int16_t cursor, const char *text, int16_t *nparams, int32_t *error,
                             int32_t *callflag) {
  *nparams = 0;
  *callflag = 0;
  CallFrame frame(connection, cursor);
  *error = frame.run([&]() -> int32_t {
    SqlCursor *c = frame.cursor();
    // A cursor associated before gives up its statement first.
    StmtFree(stmt_of(c));
    c->stmt.flags &= ~(SQLCURSOR_PREPARED | SQLCURSOR_NOTHING | SQLCURSOR_EXECUTED | SQLCURSOR_REEXECUTED |
                       SQLCURSOR_ROW_HELD);
    c->stmt.rows_processed = c->stmt.rows_fetched = 0;
    int32_t kind = 0;
    if (StmtPrepare(stmt_of(c), view_of(text), STR{0, nullptr}, 0, &kind) != 0) return KQMSG_SQ_PREPARE_FAILED;
    c->stmt.flags |= SQLCURSOR_PREPARED;
    if (c->stmt.kind == kKindNothing) c->stmt.flags |= SQLCURSOR_NOTHING;
    c->kind = c->stmt.kind;
    *nparams = static_cast<int16_t>(c->stmt.param_count);
    *callflag = kind;
    return 0;
  });
  if (*error != 0) {
    *nparams = 0;
    if (frame.cursor() != nullptr) frame.cursor()->stmt.flags &= ~SQLCURSOR_PREPARED;
  }
  return 0;
}

KQ_EXPORT int LS_SQDefine(int connection, int16_t cursor, int32_t number, int16_t direction, int16_t, int16_t sqltype,
                          int32_t, int16_t, int32_t *error) {
  CallFrame frame(connection, cursor);
  *error = frame.run([&]() -> int32_t {
    return StmtDefine(stmt_of(frame.cursor()), number, sqltype, direction) != 0 ? KQMSG_SQ_DEFINE_FAILED : 0;
  });
  return 0;
}

KQ_EXPORT int LS_SQBind(int connection, int16_t cursor, int32_t number, const STR *value, int32_t *error) {
  *error = 0;
  // The session's own client ends a row of binds with a number below 1.
  if (connection == 0 && number < 1) return 0;
  CallFrame frame(connection, cursor);
  *error = frame.run([&]() -> int32_t {
    const STR v = value != nullptr ? *value : STR{0, nullptr};
    return StmtBind(stmt_of(frame.cursor()), number, v) != 0 ? KQMSG_SQ_BIND_FAILED : 0;
  });
  return 0;
}

KQ_EXPORT int LS_SQExec(int connection, int16_t cursor, int32_t isolation, int32_t *rows, int32_t *level,
                        int32_t *error) {
  *rows = 0;
  *level = TX_active != nullptr ? TX_active->isolation : isolation;
  CallFrame frame(connection, cursor);
  *error = frame.run([&]() -> int32_t {
    SqlCursor *c = frame.cursor();
    if (c->stmt.flags & SQLCURSOR_NOTHING) return 0;
    const int32_t code = exec_work(c, isolation, rows);
    if (code != 0) return code;
    return 0;
  });
  if (*error == 0 && frame.cursor() != nullptr && !(frame.cursor()->stmt.flags & SQLCURSOR_NOTHING))
    *error = completion_code(frame.cursor());
  return 0;
}

KQ_EXPORT int LS_SQDefBindExec(int connection, int16_t cursor, int32_t isolation, int32_t rows, int32_t values,
                               int32_t define, SqBlock *header, const SqBlock *data, int16_t *param, int16_t *row,
                               int32_t *count, int32_t *level, int32_t *error) {
  *param = 0;
  *row = 0;
  *count = 0;
  *level = TX_active != nullptr ? TX_active->isolation : isolation;
  int32_t completion = 0;
  CallFrame frame(connection, cursor);
  *error = frame.run([&]() -> int32_t {
    SqlCursor *c = frame.cursor();
    const int32_t params = c->stmt.param_count;
    if (rows < 1 || values % rows != 0 || values / rows != params) return KQMSG_SQ_VALUES_ROWS_MISMATCH;
    // The header's pairs: the define pairs, then a value pair per value.
    const int64_t pairs = static_cast<int64_t>(values) + (define ? params : 0);
    const int32_t header_length = header != nullptr ? header->length : 0;
    if (header == nullptr || header->data == nullptr || header_length < pairs * 8)
      return KQMSG_SQ_VALUES_ROWS_MISMATCH;
    const auto *words = reinterpret_cast<const int32_t *>(header->data);
    const int32_t data_length = data != nullptr && data->data != nullptr ? data->length : 0;
    int64_t next = 0;
    for (int32_t r = 1; r <= rows; ++r) {
      *row = static_cast<int16_t>(r);
      for (int32_t n = 1; n <= params; ++n) {
        *param = static_cast<int16_t>(n);
        if (r == 1 && define) {
          const int32_t type = words[2 * (n - 1)], direction = words[2 * (n - 1) + 1];
          if (StmtDefine(stmt_of(c), n, type, direction) != 0) return KQMSG_SQ_DEFINE_FAILED;
        }
        const int64_t at = 2 * ((define ? params : 0) + next++);
        const int32_t length = words[at], offset = words[at + 1];
        if (length < 0 || offset < 0 || static_cast<int64_t>(offset) + length > data_length)
          return KQMSG_SQ_BIND_FAILED;
        const STR v{length, data->data + offset};
        if (StmtBind(stmt_of(c), n, v) != 0) return KQMSG_SQ_BIND_FAILED;
      }
      int32_t done = 0, lvl = 0, code = 0;
      LS_SQExec(kBatchConnection, cursor, isolation, &done, &lvl, &code);
      *count += done;
      *level = lvl;
      // A query run by a batch keeps its cursor for the fetches that
      // follow: its completion code would have the client associate it
      // again at once and lose the result.
      if (code == KQMSG_SQ_DONE_QUERY_ASSOCIATE_AGAIN) code = 0;
      if (code == KQMSG_SQ_DONE_ASSOCIATE_AGAIN) {
        // A completion, not a failure: the rows stop here and the client
        // associates the statement again.
        completion = code;
        return 0;
      }
      if (code != 0 && code != KQMSG_SQ_DONE_REUSABLE) return code;
    }
    return 0;
  });
  if (*error == 0) *error = completion;
  if (*error == 0 || *error == completion) *param = 0;
  return 0;
}

KQ_EXPORT int LS_SQnDescribe(int connection, int16_t cursor, SqColumnDesc **columns, int16_t *count, int32_t *error,
                             uint32_t) {
  *columns = nullptr;
  *count = 0;
  CallFrame frame(connection, cursor);
  *error = frame.run([&]() -> int32_t {
    // A procedure call describes the cursor holding its result.
    SqlCursor *c = result_cursor(frame.cursor());
    const queryblock *q = c->stmt.compiled;
    int n = 0;
    if (is_query(c) && q != nullptr)
      for (const outcol *o = q->outcols; o != nullptr; o = o->next)
        ++n;
    if (n == 0) {
      // A warning only: the description is empty.
      STR t = readmsg(KQMSG_SQ_NO_RESULT_COLUMNS);
      queue_server_message(frame.cursor(), KQMSG_SQ_NO_RESULT_COLUMNS, t);
      KQfree(t.data);
      return 0;
    }
    auto *out = static_cast<SqColumnDesc *>(KQmalloc(sizeof(SqColumnDesc) * static_cast<std::size_t>(n)));
    if (out == nullptr) throw std::bad_alloc();
    std::memset(out, 0, sizeof(SqColumnDesc) * static_cast<std::size_t>(n));
    int i = 0;
    for (const outcol *o = q->outcols; o != nullptr; o = o->next, ++i) {
      SqColumnDesc &d = out[i];
      const exprnode *e = o->expression;
      d.attr[0] = sql_type_of(o);
      d.attr[1] = e != nullptr && e->length > 0 ? e->length : o->width;
      d.attr[2] = e != nullptr ? e->scale : 0;
      d.attr[3] = o->width;
      d.attr[4] = kNullable;
      if (o->value_mark == 'M') d.flags |= SQ_COL_MULTIVALUED;
      if (d.attr[4] != 0) d.flags |= SQ_COL_ATTR5;
      // Text A the name (the one AS gave, else as written), B the label.
      std::string name = text_of(o->as_name.length > 0 ? o->as_name : o->name);
      if (name.empty() && o->ref != nullptr) name = text_of(o->ref->name);
      d.a = copy_text(name);
      d.b = copy_text(text_of(o->heading));
      d.c = copy_text(text_of(o->conversion));
      d.d = copy_text(text_of(o->format));
      d.e = copy_text(text_of(o->association));
    }
    *columns = out;
    *count = static_cast<int16_t>(n);
    return 0;
  });
  return 0;
}

KQ_EXPORT int LS_SQOutParams(int connection, int16_t cursor, int32_t *count, SqBlock **values) {
  const int32_t room = std::max(*count, 0);
  *values = nullptr;
  int32_t given = 0;
  CallFrame frame(connection, cursor);
  const int32_t error = frame.run([&]() -> int32_t {
    if (room == 0) return 0;
    auto *out = static_cast<SqBlock *>(KQmalloc(sizeof(SqBlock) * static_cast<std::size_t>(room)));
    if (out == nullptr) throw std::bad_alloc();
    // Only as many values as the caller made room for are given out.
    for (const sqlparam *p = frame.cursor()->stmt.params; p != nullptr && given < room; p = p->next) {
      if (p->direction != kInOut && p->direction != kOut) continue;
      const int32_t n = std::max(p->bound.length, 0);
      out[given].data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(n) + 1));
      if (out[given].data == nullptr) {
        SQfreeValues(out, given);
        throw std::bad_alloc();
      }
      if (n > 0) std::memcpy(out[given].data, p->bound.data, static_cast<std::size_t>(n));
      out[given].length = n;
      ++given;
    }
    *values = out;
    return 0;
  });
  if (error != 0) {
    if (*values != nullptr) SQfreeValues(*values, given);
    *values = nullptr;
    given = 0;
  }
  *count = given;
  return 0;
}

KQ_EXPORT int LS_SQCancel(int connection, int16_t cursor, int32_t *error) {
  CallFrame frame(connection, cursor);
  *error = frame.run([&]() -> int32_t {
    SqlCursor *c = frame.cursor();
    if (StmtCloseCursor(stmt_of(c), 1) != 0) return KQMSG_SQ_CANCEL_FAILED;
    c->stmt.flags &= ~SQLCURSOR_ROW_HELD;
    return 0;
  });
  return 0;
}

} // extern "C"
