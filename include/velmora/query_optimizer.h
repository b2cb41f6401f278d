/*
 * The query optimizer: predicate normalisation and costs, the plan of each
 * query block (its driver step and join steps, each table reference's
 * access method), the GROUP BY and DISTINCT rewrites and the EXPLAIN
 * report.
 *
 * Shared contract:
 *   - The optimizer works on a compiled statement in place, once, between
 *     the parse and the run. Predicate trees are the parser's (prednode);
 *     the optimizer's copies share their comparison leaves (a leaf's
 *     share_count goes negative, one step per extra holder, and the leaf
 *     joins the header's shared_leaves chain) and own only their AND, OR
 *     and NOT nodes (share_count 1), each counted as PRED_COPY_BYTES in the
 *     header's copied_pred_bytes. FreePredTree releases either form.
 *   - A block's plan (planstep records) and everything a step owns are
 *     released with the block (FreePlanList).
 *   - Results: 0 done; -1 after a warning (the statement is not run); -2
 *     when a query-language SELECT has been answered from an index (the
 *     output select list holds the ids; nothing is left to run).
 *   - The EXPLAIN text (ExplainText) is one growing counted string per
 *     process, empty between reports; ExplainBlock prints and empties it.
 */
#ifndef VELMORA_QUERY_OPTIMIZER_H
#define VELMORA_QUERY_OPTIMIZER_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

struct fdesc;

/* Access methods: how the engine reads a table reference's rows. */
#define ACCESS_INQUIRING 'A'
#define ACCESS_PRIMARY_ROW 'D'
#define ACCESS_EXPLICIT 'E'
#define ACCESS_SCAN 'F'
#define ACCESS_ATID 'K'
#define ACCESS_MERGE_SECONDARY 'M'
#define ACCESS_TRIGGER_NEW 'N'
#define ACCESS_TRIGGER_OLD 'O'
#define ACCESS_MERGE_PRIMARY 'P'
#define ACCESS_SELECT_LIST 'S'
/* Kinds of plan steps: the driver, and the join kinds. */
#define STEP_DRIVER 'C'
#define JOIN_HASHED 'T'
#define JOIN_CARTESIAN 'C'
#define JOIN_INDEX 'I'
#define JOIN_MERGE 'M'
/* The key work area of a join step whose primary expression is
 * multivalued. */
#define PLAN_KEY_AREA 504
/* The select number of an internal list the optimizer made. */
#define OPT_INTERNAL_LIST 'a'
/* The first size of the EXPLAIN text. */
#define EXPLAIN_TEXT_START 2048

KQ_EXTERN_C_BEGIN

/* One step of a block's plan: first the driver step, then one step per
 * join in depth-first order of the join tree. */
typedef struct planstep {
  int16_t kind;                 /* STEP_DRIVER, or the join kind */
  tableref *primary;            /* the table that drives this step; null for the driver */
  tableref *table;              /* the table this step reads */
  struct planstep *next;
  exprnode *secondary_expr;     /* T and I: the secondary's join expression (not owned) */
  exprnode *primary_expr;       /* T and I: the primary's join expression (owned for T) */
  struct prednode *join_pred;   /* T and I: the join predicate (owned) */
  int (*compare)(STR, STR, int); /* M: the merge compare routine */
  void *run_state[4];           /* the engine's run-time words */
  unsigned char *key_area;      /* PLAN_KEY_AREA bytes (owned), or null */
  void *run_state2[4];          /* more of the engine's run-time words */
  int16_t merge_just;           /* M: the merge column's justification, 0 when not numeric */
} planstep;
/* The run-time word of an index join step (run_state2) that holds the ids
 * its index gave for the primary's current row (a sellist, owned). */
#define PLAN_INDEX_IDS 0

/* The optimizer's per-process state: the block whose predicates are being
 * examined. */
KQ_EXPORT extern queryblock *OptBlock;
/* The EXPLAIN text being assembled; its capacity. */
KQ_EXPORT extern STR ExplainText;
KQ_EXPORT extern int32_t ExplainCapacity;

/* The optimizer. --------------------------------------------------------- */

KQ_EXPORT int OptimizeBlock(queryblock *block);
KQ_EXPORT void AddDriverStep(queryblock *block);
/* Appends the steps of the join tree under primary to the block's plan and
 * chooses each secondary's access method. */
KQ_EXPORT void BuildJoinPlan(queryblock *block, tableref *primary);
KQ_EXPORT int CountRootTables(queryblock *block);
KQ_EXPORT int IsJoinAncestor(tableref *table, tableref *candidate);
KQ_EXPORT void MarkRecordNeeded(queryblock *block);
KQ_EXPORT void DropRedundantDistinct(queryblock *block);
KQ_EXPORT void ReorderGroupBy(queryblock *block);
KQ_EXPORT void FreePlanList(planstep *plan);
/* The join planning of an SQL block with several tables: the join searches,
 * the cartesian chaining of the roots left and the join steps; 0 or -1. */
KQ_EXPORT int PlanBlockJoins(queryblock *block);

/* Predicate normalisation and costs. ---------------------------------------- */

/* NOT pushed inwards (double NOTs removed, De Morgan) and equal operands of
 * AND and OR merged; sets the changed flag when it changed the tree. */
KQ_EXPORT prednode *PushNegations(prednode *tree);
KQ_EXPORT prednode *DistributeOrOverAnd(prednode *tree);
KQ_EXPORT prednode *NormalizePredicate(prednode *tree);
KQ_EXPORT prednode *ReorderConjuncts(prednode *tree);
/* The changed flag of the last normalising or ordering pass. */
KQ_EXPORT int PredicateChanged(void);
KQ_EXPORT int32_t PredicateCost(const prednode *tree);
KQ_EXPORT int32_t OperandCost(const exprnode *operand);
KQ_EXPORT prednode *CopyPredNode(prednode *node);
/* The conjuncts of *where that refer to table alone, unlinked from it and
 * joined by AND; null when none. */
KQ_EXPORT prednode *SplitTableRestrictions(prednode **where, tableref *table);
KQ_EXPORT int PredicateIsLocal(const prednode *leaf, const tableref *table);
KQ_EXPORT int ExpressionIsLocal(const exprnode *expression, const tableref *table);
KQ_EXPORT int TreeIsLocal(const prednode *tree, const tableref *table);

/* EXPLAIN. ------------------------------------------------------------------- */

/* Appends the tree's text to *buffer (a KQmalloc'd counted string the call
 * grows); depth 0 is the top level; quote 1 quotes identifiers and doubles
 * quotes inside literals. */
KQ_EXPORT void ExplainPredicate(const prednode *tree, STR *buffer, int depth, int quote);
KQ_EXPORT const char *OperatorText(const prednode *node);
KQ_EXPORT void OperandText(const exprnode *operand, STR *buffer, int quote);
KQ_EXPORT void ExplainAppend(const STR *text, const char *ctext);
/* Appends the block's report, prints it (warning 0) or issues it as
 * warning 950051 (warning 1), and empties the text; 0. */
KQ_EXPORT int ExplainBlock(queryblock *block, int warning);

/* Routines of the index layer the optimizer calls. ---------------------------- */

KQ_EXPORT int ApplyIndexPredicates(queryblock *block, tableref *table, int mode);
KQ_EXPORT int SortByIndex(void);
KQ_EXPORT void GroupByIndex(void);
/* Record ids named by the predicate become the table's explicit ids. */
KQ_EXPORT void ExplicitIdsFromWhere(queryblock *block);
KQ_EXPORT int ViewKeyIds(prednode *tree, tableref *table);

/* Table size estimates. --------------------------------------------------------- */

/* The estimated rows of a file from its size on disk: -1 when none can be
 * given (a view, an XML data file). */
KQ_EXPORT int EstimateTableSize(struct fdesc *fd);
/* The row width in bytes: the SQL columns' display widths, else 100. */
KQ_EXPORT int TableRowWidth(struct fdesc *fd);
/* Sets a reference's estimated rows as its open does: its explicit ids,
 * its select list, -1 for a view, else its file's cached estimate. */
KQ_EXPORT void SetTableEstimate(tableref *table);

/* Join planning. ------------------------------------------------------------------ */

/* The most joined tables one table reference holds, and the most roots or
 * sort/merge candidates a block may have. */
#define JOIN_TABLES_MAX 20
/* The merge buffer of each side of a sort/merge join. */
#define MERGE_BUFFER_BYTES 520
/* The sort/merge primary cursor of a table read as a secondary itself. */
#define MERGE_CURSOR_NONE ((void *)-1)
/* The statement flag of a sort/merge cursor's statement. */
#define STMT_MERGE_CURSOR 0x8000000u

/* One joined table of a primary. */
typedef struct joinentry {
  int16_t kind;              /* JOIN_HASHED, JOIN_CARTESIAN (also the multi-part key join), JOIN_INDEX, JOIN_MERGE */
  tableref *secondary;
  exprnode *primary_expr;    /* the primary's join expression (owned until the plan takes it) */
  exprnode *secondary_expr;  /* the secondary's join expression (owned until the plan takes it) */
  struct prednode *join_pred; /* I: the index predicate (owned until the plan takes it) */
} joinentry;

/* The join planner's data of a table reference. */
typedef struct joindata {
  int16_t count;
  joinentry entries[JOIN_TABLES_MAX];
  struct prednode *table_restriction; /* a sort/merge candidate's own conjuncts (owned) */
  void *merge_primary;       /* the sort/merge cursor reading it as a primary, or MERGE_CURSOR_NONE */
  void *merge_secondary;     /* the sort/merge cursor reading it as a secondary */
  unsigned char *merge_buffer; /* MERGE_BUFFER_BYTES (owned) */
  exprnode *merge_column;    /* a primary without a cursor: its join expression (owned) */
  STR merge_conv[2];         /* the leading scaling codes: the primary's, the secondary's (owned) */
  int16_t merge_marker;      /* 1 while its table restriction is taken out */
} joindata;

/* The join data of a table reference, made on first need. */
KQ_EXPORT joindata *TableJoinData(tableref *table);
KQ_EXPORT void FreeJoinData(tableref *table);
KQ_EXPORT int FindKeyJoins(queryblock *block);
KQ_EXPORT int FindKeyJoin(prednode **predicate, tableref *a, tableref *b);
KQ_EXPORT int FindCompositeKeyJoins(queryblock *block);
KQ_EXPORT int FindCompositeKeyJoin(prednode **predicate, tableref *a, tableref *b);
/* The index joins of a predicate tree: 0 after making every one it can;
 * with only given, 1 as soon as that table is joined as a secondary. */
KQ_EXPORT int FindIndexJoins(prednode *tree, tableref *only);
/* The index predicate with which the engine reads a join's secondary
 * through its index for each primary row (direction 1: the secondary's
 * column is the comparison's right operand). */
KQ_EXPORT prednode *MakeIndexJoinPredicate(prednode *comparison, int direction);
/* The sort/merge joins of a block: 0, or -1 after warning 950096 or
 * 930113. */
KQ_EXPORT int PlanSortMergeJoins(queryblock *block);
/* The leading scaling conversions that make both sides of a sort/merge
 * join compare in one scale. */
KQ_EXPORT void SetMergeConversions(tableref *primary, tableref *secondary, exprnode *primary_expr,
                                   exprnode *secondary_expr);
KQ_EXPORT int ChainCartesianRoots(queryblock *block);
/* The join of the null-supplying side of an outer join under its left
 * side, planned from its ON condition when the statement is compiled. */
KQ_EXPORT void PlanOuterJoin(queryblock *block, tableref *left, tableref *right);
KQ_EXPORT int NegateComparison(int code);
KQ_EXPORT int ConverseComparison(int code);
/* The negation switch of the join searches: 1 below an odd number of NOT
 * nodes. */
KQ_EXPORT int JoinNegated(void);
KQ_EXPORT void SetJoinNegated(int on);

/* Join predicates (each leaf test answers 0 for a match, -1 otherwise). */
typedef int (*joinleaftest)(prednode *leaf, tableref *a, tableref *b, int *side, int part);
KQ_EXPORT int IsKeyJoin(prednode *leaf, tableref *a, tableref *b, int *side, int part);
KQ_EXPORT int IsMergeJoin(prednode *leaf, tableref *a, tableref *b, int *side, int part);
/* An id predicate of table: value_varies set when the value is known only
 * per row. */
KQ_EXPORT int IsIdPredicate(prednode *leaf, tableref *table, int option, int *value_varies, int part);
KQ_EXPORT int WalkPredicateLeaves(joinleaftest test, prednode *node, tableref *a, tableref *b, int *side, int part,
                                  int nested);
/* The first conjunct of *chain whose leaves all pass test, unlinked (find
 * only: 1 when one exists, else 0, as a pointer value; nothing unlinked). */
KQ_EXPORT prednode *ExtractJoinPredicate(joinleaftest test, prednode **chain, tableref *a, tableref *b, int *side,
                                         int part, int find_only);
KQ_EXPORT void CollectValueOperands(prednode *tree, exprnode **list);
KQ_EXPORT void CollectIdValues(prednode *tree, exprnode **list);
KQ_EXPORT exprnode *CopyExprNode(const exprnode *expression);
KQ_EXPORT int HasParameter(const exprnode *list);
/* The text of the sort/merge cursor statement (owned by the caller). */
KQ_EXPORT STR SortMergeCursorText(STR table, STR correlation, STR column, prednode *restriction, int column_kind,
                                  int select_flag, int select_number, int key_flag);
/* A prepared sort/merge cursor, or null. */
KQ_EXPORT void *CreateSortMergeCursor(STR table, STR correlation, STR column, prednode *restriction,
                                      int column_kind, int select_flag, int select_number, int key_flag);

KQ_EXTERN_C_END

#endif
