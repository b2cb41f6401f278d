/*
 * SQL views: the compiled-view text the engine writes for the
 * data-definition program, the view state a sentence that names a view
 * reads back from the view's SICA, and the row operations that turn an
 * INSERT, UPDATE, DELETE or key probe of an updatable view into the same
 * operation on its one base table.
 *
 * The view context (`viewctx`) is the statement-layer statement that runs
 * the view's query for the sentence that opened the view: its flags
 * (SQLSTMT_VIEW and the VIEWCTX_* bits below), its current row (the view
 * record: the view row's data columns joined by field marks), its compiled
 * statement (the view statement), and the view fields of the record: the
 * outer statement, the view key, the view state and the view reference.
 *
 * Shared contract:
 *   - Row routines return 0 on success, or -1 after a warning with *status
 *     set to 1; the base table's own routines report their own failures
 *     and their results are passed back unchanged.
 *   - Every STR a view state owns is a KQmalloc'd counted string; a row
 *     handed to a caller ("which the caller then owns") is a new string.
 *   - The routines of the query layer the row operations call (the row
 *     writers, the key read and probe, column evaluation, the condition,
 *     the view statement's fetch) are reached through ViewEngineRoutines,
 *     which that layer installs at start-up; tests may install doubles.
 */
#ifndef VELMORA_SQL_VIEWS_H
#define VELMORA_SQL_VIEWS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/sica.h"

/* Flags of a view context beside SQLSTMT_VIEW (0x1000): open its tables
 * without SQL information; an UPDATE or DELETE works through an unnesting
 * view reference; the current row's key and record are built. */
#define VIEWCTX_NO_SQLINFO 0x2000u
#define VIEWCTX_UNNEST_PARENT 0x800u
#define VIEWCTX_ROW_BUILT 0x20000u

/* Bits of a view's option word (its SICA's table-options section). */
#define VIEWOPT_CHECK 0x1u
#define VIEWOPT_LOCAL 0x2u
#define VIEWOPT_UPDATABLE 0x4u
#define VIEWOPT_SYMMETRIC 0x8u
#define VIEWOPT_READONLY 0x10u

/* View updatability codes of CheckViewUpdatable. */
#define VIEW_NOT_UPDATABLE 0
#define VIEW_UPDATABLE 1
#define VIEW_SYMMETRIC 2
#define VIEW_KEYED_READONLY 7

/* Column numbers: 30000 the whole key, 30000 + K key part K. */
#define VIEW_KEY_BASE 30000
/* Base tables a view state keeps room for. */
#define VIEW_BASE_MAX 20

/* The check option word of the compile-view statement. */
#define VIEW_CHECK_WORD "WiThChEcK"

/* Operations of ViewResetState. */
enum view_reset_op {
  VIEW_RESTORE_FIRST = 1, /* move the first image into the current row */
  VIEW_SAVE_FIRST = 2,    /* move the current row into the first image */
  VIEW_COPY_FIRST = 3,    /* copy the current row into the first image */
  VIEW_SWAP_SECOND = 4,   /* swap the current row with the second image */
  VIEW_SAVE_SECOND = 5,   /* move the current row into the second image */
  VIEW_SWAP_THIRD = 6,    /* swap the current row with the third image */
  VIEW_SAVE_THIRD = 7     /* move the current row into the third image */
};

KQ_EXTERN_C_BEGIN

/* A column-map entry (also the shape of a hidden-column entry). */
typedef struct viewmapentry {
  int16_t view_column;        /* 1, 2, ... data; 30000 a one-part key; 30001 up key parts */
  int16_t base_table;         /* the FROM number less 1 */
  int16_t base_column;        /* field position, or 30000 + key part */
  uint16_t used;              /* the outer statement needs it */
  struct viewmapentry *chain; /* a further base column receiving the same value */
  STR stored;                 /* a hidden column's constant */
  STR work;                   /* a converted multivalued value while the row is built */
  outcol *output;             /* the view statement's output column that shows it */
} viewmapentry;

/* A saved base row. */
typedef struct viewimage {
  STR key;
  STR record;
} viewimage;

/* The view state of an open view (ReadCompiledView to FreeViewContext). */
typedef struct viewstate {
  prednode *check; /* a copy of the view query's WHERE tree (owned; its operands shared) */
  int16_t data_count;
  int16_t key_count;
  viewmapentry *hidden; /* base columns the condition sets equal to a constant */
  viewmapentry *map;    /* key_count + data_count entries, keys first */
  tableref *base[VIEW_BASE_MAX];
  viewimage first[VIEW_BASE_MAX];
  viewimage second[VIEW_BASE_MAX];
  uint16_t row_valid[VIEW_BASE_MAX];
  uint16_t local_check;
  uint16_t symmetric;
  uint16_t check_option;
  uint16_t outermost;
  uint16_t outer_query;
  queryblock *saved_stmt; /* the current statement while the condition runs */
  viewimage third[VIEW_BASE_MAX];
  uint16_t outer_kind;
  uint16_t row_state; /* 2 fetched, 1 built, 0 put off */
  uint16_t not_updatable;
} viewstate;

typedef sqlstmt viewctx;

/* Compiled-view text. -------------------------------------------------- */

/* Writes the compiled-view text of the statement to path: option is the
 * compile-view statement's option word (VIEW_CHECK_WORD asks for WITH
 * CHECK OPTION). The path is honoured for the database administrator, or
 * when it lies inside the temporary directory; the file is created anew,
 * never through a symbolic link. */
KQ_EXPORT void WriteCompiledView(queryblock *top, STR option, STR path);
/* The view's updatability code (VIEW_*); warnings only with check set. */
KQ_EXPORT int CheckViewUpdatable(queryblock *top, int check);

/* View state. ---------------------------------------------------------- */

KQ_EXPORT int ReadCompiledView(viewctx *ctx);
/* The map index of a view column number, or -1; 30000 gives 0, and 30001
 * gives 0 when the view has one key column. */
KQ_EXPORT int FindViewColumn(const viewstate *state, int view_column);
KQ_EXPORT void FreeViewContext(viewctx *ctx);
/* Walks a view condition: with pass set (the updatability test) each key
 * column compared equal to a constant is handed to mark_key; without it,
 * hidden columns and chained entries are added to the state. */
KQ_EXPORT void MarkCheckColumns(viewstate *state, prednode *condition, int pass,
                                void (*mark_key)(void *arg, exprnode *column), void *arg);
KQ_EXPORT void AddHiddenColumn(int base_column, STR constant, viewstate *state);
/* Gives each column of a symmetric view's reference the secondary index of
 * the stored table's column it shows, through nested views (marking its
 * map entry used); a view keyed otherwise than its table, an unnested
 * reference or a computed column gets none. Answers how many columns
 * received one. */
KQ_EXPORT int MapViewColumnIndexes(viewstate *state, tableref *view_ref);
/* Lets each comparison of a condition that reads a column of the view
 * reference take the index of that column (index_info of the operand and
 * of the leaf). */
KQ_EXPORT void InheritPredicateIndexes(prednode *tree, const tableref *view_ref);

/* Updatable-view rows. ------------------------------------------------- */

KQ_EXPORT int ViewUpdateRow(fdesc *fd, queryblock *block, STR newkey, STR newrec, int flags, int *status);
KQ_EXPORT int ViewInsertRow(fdesc *fd, queryblock *block, STR oldkey, STR oldrec, int flags, int *status);
KQ_EXPORT int ViewDeleteRow(fdesc *fd, queryblock *block, int use_image, int flags, int *status);
KQ_EXPORT int ViewProbeRow(tableref *t, STR key, STR record);
KQ_EXPORT int ViewMapRow(viewctx *ctx, STR *key, STR *record, int rebuild);
KQ_EXPORT void ViewPrepareRow(viewstate *state, STR viewkey, STR viewrec, unsigned char separator, int reset);
KQ_EXPORT void SetViewBaseValue(viewstate *state, viewmapentry *entry, STR value);
KQ_EXPORT int BuildViewRow(viewctx *ctx, int force);
KQ_EXPORT void SetViewRowKey(tableref *t);
KQ_EXPORT int ViewCheckOption(viewctx *ctx, STR name);
KQ_EXPORT void ViewResetState(viewstate *state, int base, int op);
KQ_EXPORT int ViewScanRow(viewctx *ctx, STR *key, STR *record);
/* The view context a view file's descriptor holds, or null. */
KQ_EXPORT viewctx *ViewContextOf(const fdesc *fd);
/* The query text of the view whose file the descriptor holds: field 1 of
 * the text stored in its SICA's view part, with ";" appended when it does
 * not end in one; a new string, empty when the file holds no view part. */
KQ_EXPORT STR ViewQueryText(const fdesc *fd);

/* The number of tables in the table list of the view part of the view
 * whose file the descriptor holds (value-mark separated); 0 when the file
 * holds no view part. */
KQ_EXPORT int ViewBaseTableCount(const fdesc *fd);

/* The option word (VIEWOPT_*) of the view part of the view whose file the
 * descriptor holds; 0 when the file holds no view part. */
KQ_EXPORT uint32_t ViewOptionWord(const fdesc *fd);

KQ_EXTERN_C_END

#ifdef __cplusplus
struct coldesc;
namespace velmora::views {
// The query layer's routines the view operations call, installed by that
// layer at start-up (or by a test). A routine left null answers as its
// "not available" form: the writers, read and probe fail, a fetch ends.
struct ViewEngineRoutines {
  int (*insert_row)(fdesc *fd, queryblock *block, tableref *t, STR oldkey, STR oldrec, STR newkey, STR newrec,
                    int flags, int *status);
  int (*update_row)(fdesc *fd, queryblock *block, tableref *t, STR oldkey, STR oldrec, STR newkey, STR newrec,
                    int flags, int *status);
  int (*delete_row)(fdesc *fd, queryblock *block, tableref *t, STR key, STR record, STR newkey, STR newrec,
                    int flags, int *status);
  STR (*read_row)(tableref *t, STR key, int *status, int mode);
  int (*probe_row)(queryblock *block, tableref *t, STR key);
  void (*clear_columns)(void *columns);
  STR (*eval_column)(queryblock *block, coldesc *column, exprnode *node);
  int (*eval_condition)(queryblock *block, prednode *condition); // 1 true
  int (*fetch)(sqlstmt *stmt);
  STR (*column_default)(const sicacol *column, tableref *t);
  // The opening and binding of table references: a file's row estimate,
  // the usable secondary indexes kept in its SQL information, and a
  // dictionary correlative applied to a value (a new string).
  int32_t (*estimate_size)(fdesc *fd);
  void (*list_indexes)(tableref *t);
  STR (*apply_correlative)(STR key, STR record, STR value, STR correl);
  // Releases the statement a view file's descriptor holds (its view
  // context, statement and cursor) before the descriptor is closed.
  int (*free_statement)(fdesc *fd);
  // A copy of a condition that is the copier's own (the view's check
  // condition), and its release.
  prednode *(*copy_condition)(const prednode *tree);
  void (*free_condition)(prednode *tree);
};
void install_view_engine(const ViewEngineRoutines &routines);
const ViewEngineRoutines &view_engine();
} // namespace velmora::views
#endif

#endif
