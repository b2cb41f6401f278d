// The routines of this layer the SQL catalog's view operations call
// (velmora/sql_views.h): the row writers, the key read and probe of a base
// table, the cached column values, a column's value and a view's
// condition for the current row, the next row of a view's statement, a
// column's SQL default, a file's row estimate, the usable indexes kept
// in its SQL information and a dictionary correlative applied to a value.
// Installed at start-up with the layer's other hooks.
#include "optimizer/index_paths.h"
#include "query_internal.h"
#include "row_internal.h"
#include "velmora/dml_isolation.h"
#include "velmora/dml_row_writers.h"
#include "velmora/query_columns.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_views.h"

namespace {

constexpr int kWriteMode = 0;

int insert_row(fdesc *fd, queryblock *block, tableref *t, STR oldkey, STR oldrec, STR key, STR record, int,
               int *status) {
  return DMLInsertRow(fd, block, t, oldkey, oldrec, key, record, kWriteMode, status);
}
int update_row(fdesc *fd, queryblock *block, tableref *t, STR oldkey, STR oldrec, STR key, STR record, int,
               int *status) {
  return DMLUpdateRow(fd, block, t, oldkey, oldrec, key, record, kWriteMode, status);
}
int delete_row(fdesc *fd, queryblock *block, tableref *t, STR key, STR record, STR, STR, int, int *status) {
  return DMLDeleteRow(fd, block, t, key, record, status);
}
void clear_columns(void *columns) {
  ClearColumnValues(static_cast<coldesc *>(columns));
}
STR eval_column(queryblock *block, coldesc *column, exprnode *node) {
  return EvalColumn(block, column, node, 0, 0);
}
int eval_condition(queryblock *block, prednode *condition) {
  int unknown = 0;
  const int r = EvalCriteria(block, condition, 1, 0, 0, &unknown, 0, 1);
  return r == 1 && !unknown ? 1 : 0;
}
int fetch(sqlstmt *stmt) {
  return StmtFetch(stmt);
}
int32_t estimate_size(fdesc *fd) {
  return EstimateTableSize(fd);
}
void list_indexes(tableref *t) {
  KeepUsableIndexes(t->fd);
}

} // namespace

namespace velmora::query {
velmora::views::ViewEngineRoutines view_routines() {
  velmora::views::ViewEngineRoutines r{};
  r.insert_row = insert_row;
  r.update_row = update_row;
  r.delete_row = delete_row;
  r.read_row = DMLReadRow;
  r.probe_row = DMLProbeRow;
  r.clear_columns = clear_columns;
  r.eval_column = eval_column;
  r.eval_condition = eval_condition;
  r.fetch = fetch;
  r.column_default = ColumnDefaultValue;
  r.free_statement = FreeViewStatement;
  r.estimate_size = estimate_size;
  r.list_indexes = list_indexes;
  r.apply_correlative = ApplyCorrelative;
  r.copy_condition = CopyPredTree;
  r.free_condition = FreePredCopy;
  return r;
}
} // namespace velmora::query
