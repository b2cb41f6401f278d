/*
 * Evaluation of compiled statements: the criterion comparisons of a
 * predicate leaf, the three-valued criteria walk, sub-query comparisons,
 * expressions and set functions.
 *
 * What the family shares:
 *   - Truth answers are 1 (true) or 0 (false or unknown); an out flag
 *     "unknown" receives 1 when the answer is SQL's unknown and 0
 *     otherwise. A true answer never has unknown set.
 *   - A value "is the SQL null" when it is exactly the one byte
 *     SQLNULL_BYTE. Values are split into elements at every mark byte
 *     from 0xFC (subvalue mark) to 0xFF.
 *   - A comparison routine is called with the record's value first, the
 *     comparison value second, and the caller's justification; it answers
 *     below, at or above 0 (comp, compare, or a locale collation).
 *   - Inputs are borrowed; every STR an evaluation routine returns is new
 *     (KQmalloc) unless said otherwise, and the caller frees it.
 */
#ifndef VELMORA_QUERY_EVAL_H
#define VELMORA_QUERY_EVAL_H

#include <stdint.h>

#include "velmora/btwork.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/sortcmp.h"

/* Sub-query comparison codes beyond the relational operators. */
#define SUBQ_OP_IN 505
#define SUBQ_OP_EXISTS 526
#define SUBQ_ALL 37
#define SUBQ_ANY 517
/* Which extreme UpdateExtreme keeps. */
#define SUBQ_MINIMUM 518
#define SUBQ_MAXIMUM 519
/* The most predicates that use one sub-query. */
#define SUBQ_USERS_MAX 64
/* Extreme states. */
#define SUBQ_HELD 1
#define SUBQ_HELD_NULL 2

KQ_EXTERN_C_BEGIN

/* Criterion comparisons. ------------------------------------------------ */

/* Compares record with the comparison values (split at the marks) under
 * node's operator; the record's values are groups of their own. The
 * combination is 2 x (node's every flag) + (every): 0 any test, 1 every
 * comparison value of one group, 2 one value in every group, 3 every
 * test. high is BETWEEN's upper bound. */
KQ_EXPORT int CompareCriterion(mvcompare_fn cmp, STR record, STR values, STR high, prednode *node, int *unknown,
                               int justification, int every);
/* The same operator rules for one record value and one comparison value,
 * without splitting. */
KQ_EXPORT int CompareValue(mvcompare_fn cmp, STR record, STR value, STR high, prednode *node, int *unknown,
                           int justification);
/* The record value against each value of a list operand, element by
 * element; any or every as the node asks. */
KQ_EXPORT int CompareCriterionList(mvcompare_fn cmp, STR record, STR list, prednode *node, int *unknown,
                                   int justification);
/* A single pair: the record value and the comparison value as they are. */
KQ_EXPORT int CompareSingleCriterion(mvcompare_fn cmp, STR record, STR value, STR high, prednode *node,
                                     int *unknown, int justification);

/* Criteria. ------------------------------------------------------------- */

/* Whether the current row meets tree at position (field, value, subvalue);
 * (1, 0, 0) is the whole value. A null tree is true. Bit 0 of reset clears
 * the verdicts of the statement's shared leaves first. */
KQ_EXPORT int EvalCriteria(queryblock *block, prednode *tree, int field, int value, int subvalue, int *unknown,
                           int mode, int reset);
KQ_EXPORT int EvalPredicate(queryblock *block, prednode *leaf, int field, int value, int subvalue, int *unknown,
                            int mode);

/* The value tree of an IN against a sub-query: the B-tree of its values
 * and whether a value was the SQL null. */
typedef struct valuetree {
  BTroot root;
  int32_t null_seen;
} valuetree;
/* Whether an element of value is in the leaf's value tree (any element;
 * every element with the leaf's every flag). */
KQ_EXPORT int SearchValueTree(mvcompare_fn cmp, STR value, prednode *leaf, int justification, int *unknown);
/* Frees a value tree made by CollectTreeValues. */
KQ_EXPORT void FreeValueTree(valuetree *tree);

/* Sub-query comparisons. ------------------------------------------------ */

/* The comparison state of a sub-query's block. Owned by the block
 * (FreeSubqueryState). */
typedef struct subqstate {
  int16_t op;          /* 1 to 6, SUBQ_OP_IN, SUBQ_OP_EXISTS */
  int16_t quantifier;  /* SUBQ_ALL, SUBQ_ANY, 0 scalar */
  int16_t no_shortcut; /* every relational operator compares row by row */
  int16_t outcome;     /* 0 undecided, 1 decided by a row, -1 decided otherwise, 2 unknown */
  STR left;            /* the outer value (owned) */
  STR collected;       /* the scalar value or the running extreme (owned) */
  int16_t extreme;     /* 0, SUBQ_HELD, SUBQ_HELD_NULL */
  valuetree tree;      /* IN and NOT IN values */
  int16_t distinct;    /* the sub-query removes duplicates */
  BTroot seen;         /* the values seen, with distinct */
  mvcompare_fn cmp;    /* the comparison routine */
  int16_t justification;
  int16_t numeric;     /* the values compare as numbers */
  int16_t every;       /* the predicate's EVERY flag */
  unsigned char verdict; /* 'U' not run for this outer row, 'T', 'F', 'N' unknown */
  int16_t user_count;  /* the predicates that use the sub-query */
  prednode *users[SUBQ_USERS_MAX];
} subqstate;

/* Folds one row's value into the block's comparison state: 1 decided
 * (stop), 0 go on, -1 error (950024, 950025 or a failed insertion). When
 * value is null, the block's first output column is evaluated. */
KQ_EXPORT int SubqueryRowStep(queryblock *block, subqstate *state, const STR *value);
/* Folds one finished row of a grouped sub-query (a record of its output
 * columns) into its comparison state: SubqueryRowStep's results. */
KQ_EXPORT int SubqueryResultRow(queryblock *block, STR record);
KQ_EXPORT int CollectTreeValues(mvcompare_fn cmp, STR value, subqstate *state, int justification);
KQ_EXPORT int UpdateExtreme(mvcompare_fn cmp, subqstate *state, STR value, int justification, int which);
KQ_EXPORT int HasSqlNull(int32_t length, const unsigned char *bytes);
KQ_EXPORT void FreeSubqueryState(subqstate *state);

/* Running sub-queries (query/exec/subquery_run.cpp). ---------------------------- */

/* The block's comparison state, made on first need. */
KQ_EXPORT subqstate *SubqueryState(queryblock *block);
/* Frees the block's comparison state. */
KQ_EXPORT void FreeSubquery(queryblock *block);
/* Marks every sub-query of the tree not yet evaluated for this row. */
KQ_EXPORT void ResetSubqueryMarks(prednode *tree);
/* Evaluates a leaf that names a sub-query (EXISTS, or a comparison with a
 * sub-query on the right) for the current outer row: 1 true, 0 false or
 * unknown (*unknown then 1). left is the left operand's value as the
 * comparison wants it; for a scalar sub-query *scalar receives its value
 * (new) and the answer is -2: the caller compares. */
KQ_EXPORT int EvalSubqueryLeaf(queryblock *block, prednode *leaf, STR left, mvcompare_fn cmp, int justification,
                               int *unknown, STR *scalar);
/* Runs an uncorrelated sub-query block once and folds its answer into the
 * predicates that use it: 0, or -1 after its warning. */
KQ_EXPORT int FoldUncorrelatedSubquery(queryblock *block);

/* Expressions and set functions (EvalExpr and ApplyCorrelative are in
 * query_columns.h). ------------------------------------------------------ */

/* The leading code of a conversion: its length in bytes. */
KQ_EXPORT int32_t ConvPrefixLength(STR conversion);
/* One row's value folded into a set function's accumulator (mode 0), its
 * final result (mode 1: "0" for COUNT over no rows, else the SQL null), or
 * the accumulator reset (mode 2, the empty string). Mode SETFN_FOLD_ONLY
 * folds the row in as mode 0 does and gives the empty string: the running
 * result is then formatted only when it is next asked for. EvalExpr takes
 * the same mode for a set function's node (any other node evaluates as in
 * mode 0). */
#define SETFN_FOLD_ONLY 3
KQ_EXPORT STR AccumulateSetFunction(exprnode *node, STR value, int mode);
/* The elements of value not yet in tree (SQL nulls skipped), each with the
 * delimiter that preceded it; any is set when there is one. */
KQ_EXPORT STR DistinctValues(mvcompare_fn cmp, STR value, BTroot *tree, int justification, int *any);
/* Frees a node's accumulator. */
KQ_EXPORT void FreeSetFunctionState(exprnode *node);
KQ_EXPORT STR ToInternal(STR value, int type, int needs_conv, STR conversion, int set_function);

KQ_EXTERN_C_END

#endif
