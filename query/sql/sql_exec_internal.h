// What the statement layer's execution, fetch, UNION and view files share:
// the flag bits of a statement record they read and write, the context
// swap that makes a statement's compiled statement current, and the UNION
// routines the fetch calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmora/compile_context.h"
#include "velmora/query_block.h"
#include "velmora/sql_statement.h"

namespace velmora::query::exec {

// Flag bits of a statement record (besides the SQLSTMT_* of query_block.h).
constexpr uint32_t kView = SQLSTMT_VIEW;                 // a view's sub-statement
constexpr uint32_t kCollected = SQLSTMT_COLLECTED;       // rows computed at execution into the result list
constexpr uint32_t kRawRows = 0x8000u;                   // ... as row texts (else through the sort)
constexpr uint32_t kRowsDelivered = 0x10000u;            // a row went into the result list
constexpr uint32_t kRowBuilt = 0x20000u;                 // the current row was stored
constexpr uint32_t kEndOfData = SQLSTMT_END_OF_DATA;     // no more rows
constexpr uint32_t kNoRows = SQLSTMT_NO_ROWS;            // a collected result without rows
constexpr uint32_t kLayer = SQLSTMT_LAYER;               // a statement of the local server calls
constexpr uint32_t kOwnTx = 0x1000000u;                  // a query run in a transaction of its own
constexpr uint32_t kUnionText = SQLSTMT_UNION_TEXT;      // made by the parser for a UNION
constexpr uint32_t kUnionAll = 0x20000000u;              // a UNION ALL node
constexpr uint32_t kReportRows = 0x8000000u;             // rows for a report, which converts them itself
constexpr uint32_t kCall = SQLSTMT_CALL;

// Collected row texts of a statement, read back in order.
void store_row(sqlstmt *stmt, const unsigned char *bytes, int32_t length);
bool next_stored_row(sqlstmt *stmt, STR *row);
bool stored_rows_at_end(const sqlstmt *stmt);

// The view statement's row state once its row is built.
constexpr int32_t kViewRowBuilt = 2;

inline bool is_union_node(const sqlstmt *s) {
  return s->sub[0] != nullptr && s->sub[1] != nullptr;
}

// A UNION whose rows a report lists: its members leave their values in
// the internal form, since the report converts each column as it prints.
inline void mark_report_rows(sqlstmt *s) {
  if (s == nullptr) return;
  s->flags |= kReportRows;
  mark_report_rows(s->sub[0]);
  mark_report_rows(s->sub[1]);
}

// The caller's context kept aside while a statement's compiled statement
// is current; the destructor puts it back (a fatal error included).
class StatementScope {
public:
  explicit StatementScope(sqlstmt *stmt);
  ~StatementScope();
  StatementScope(const StatementScope &) = delete;
  StatementScope &operator=(const StatementScope &) = delete;

private:
  sqlstmt *stmt_;
  int sql_mode_;
  std::size_t sort_depth_; // the caller's open sorts, which stay open beneath the statement's
  EngineContextSwap caller_; // the caller's context, given back last
};

} // namespace velmora::query::exec

KQ_EXTERN_C_BEGIN
/* Frees a statement's collected row texts. */
KQ_EXPORT void FreeStoredRows(sqlstmt *stmt);
/* The UNION machinery (query/sql/sql_union.cpp). */
KQ_EXPORT int CheckUnionColumns(sqlstmt *left, sqlstmt *right);
KQ_EXPORT void UnionAddRow(STR row);
KQ_EXPORT void UnionStartSort(queryblock *compiled);
KQ_EXPORT int UnionFinishSort(sqlstmt *stmt);
KQ_EXPORT int UnionNextRow(sqlstmt *stmt);
KQ_EXPORT void UnionSortsReset(void);
KQ_EXPORT void UnionSortPush(sqlstmt *stmt);
KQ_EXPORT void UnionSortPop(sqlstmt *stmt);
KQ_EXPORT void UnionSortsFinish(void);
KQ_EXPORT STR UnionPartText(STR text, const char *keyword, int mode, int position);
KQ_EXPORT int RegisterUnionPart(sqlstmt *stmt);
KQ_EXPORT void ClearUnionParts(void);
KQ_EXPORT int CheckAllSqlTables(sqlstmt *stmt);
KQ_EXPORT int ApplyToStmtTree(sqlstmt *stmt, int argument);
KQ_EXPORT void EndTreeScans(sqlstmt *stmt);
/* Execution's failure exit: the caller's context back, the warning given. */
KQ_EXPORT void StmtExecFail(sqlstmt *stmt, int message);
/* The statement's current row and its client form. */
KQ_EXPORT void StmtStoreRow(sqlstmt *stmt, STR row);
KQ_EXPORT void StmtFormatRow(sqlstmt *stmt);
/* The row the engine hands to the statement whose compiled statement this is. */
KQ_EXPORT int StmtDeliverRow(queryblock *compiled, STR row);
/* The isolation-level locks of every table of a compiled statement: 0, -1. */
KQ_EXPORT int LockStatementTables(queryblock *stmt);
KQ_EXTERN_C_END
