/*
 * Expressions, SQL types and predicates of a compiled statement: the leaf
 * kinds and operator tokens of expression nodes, the type classes and
 * operator result types, the comparison codes and the tree operations on
 * predicates.
 *
 * Shared contract:
 *   - A tree owns its operands, list links and texts (KQmalloc'd counted
 *     strings); it never owns a column descriptor, a query block or a
 *     parameter record. A node that a later clause shares carries a
 *     reference count and is released once per holder (FreeExprTree).
 *   - An empty predicate tree is always true; the one static FALSE
 *     predicate (PredFalse) is always false and is never released.
 *   - Refusals are warnings with a message number; a builder then returns
 *     null (or 1 where it answers a verdict) and frees what it allocated,
 *     leaving its operands with the caller.
 *   - ClassifyLiteral and OperandResultType fill one descriptor of their
 *     own (not ItemDesc()); it is valid until the next call of either.
 */
#ifndef VELMORA_QUERY_EXPRS_H
#define VELMORA_QUERY_EXPRS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"

/* Node classes. */
#define EXPR_CLASS_OPERATOR 1
/* Leaf kinds (the kind of a leaf). */
#define LEAF_COLUMN 'F'
#define LEAF_SUBQUERY 'Q'
#define LEAF_LITERAL 'L'
#define LEAF_NUMBER 'N'
#define LEAF_ELEMENT 'E'
#define LEAF_RUNTIME 'R'
#define LEAF_USER 'U'
#define LEAF_PARAM 'P'
/* Type letters of nodes and classes of item descriptors. */
#define TYPE_CHAR 0
#define TYPE_BIT 'B'
#define TYPE_DATE 'D'
#define TYPE_INTEGER 'I'
#define TYPE_NUMERIC 'N'
#define TYPE_APPROX 'R'
#define TYPE_TIME 'T'

/* Operator tokens of expression nodes. */
enum expr_operator {
  OP_PLUS = 520,
  OP_MINUS = 521,
  OP_STAR = 522,
  OP_DIVIDE = 523,
  OP_UMINUS = 532,
  OP_TRIM = 551,
  OP_TRIM_BOTH = 552,
  OP_TRIM_LEADING = 553,
  OP_TRIM_TRAILING = 554,
  OP_SUBSTRING = 555,
  OP_CONCAT = 557,
  OP_UPPER = 560,
  OP_LOWER = 561,
  OP_CHARLENGTH = 562,
  OP_CAST = 563
};
/* Logic operators of predicate nodes. */
#define PRED_OR 9
#define PRED_AND 10
/* Comparison operators of predicate leaves. */
enum pred_compare {
  CMP_GT = 1,
  CMP_EQ = 2,
  CMP_GE = 3,
  CMP_LT = 4,
  CMP_NE = 5,
  CMP_LE = 6,
  CMP_MATCH = 7,
  CMP_NOT_MATCH = 8,
  CMP_SAID = 9,
  CMP_NOT_SAID = 10,
  CMP_NULL = 11,
  CMP_NOT_NULL = 12,
  CMP_IN = 13,
  CMP_IN_TREE = 15,
  CMP_TRUE = 17,
  CMP_FALSE = 18,
  CMP_UNKNOWN = 19,
  CMP_BETWEEN = 20,
  CMP_NOT_BETWEEN = 21,
  CMP_RANGE = 22,
  CMP_EXISTS = 526
};
/* Added to a comparison with a sub-query on its right. */
#define CMP_SUBQUERY 0x1000
/* Connective origins of logic nodes. */
#define ORIGIN_OPTIMIZER 0
#define ORIGIN_CLAUSE 1
#define ORIGIN_PARENTHESES 2
#define ORIGIN_FIELD 3
#define ORIGIN_VALUES 4
#define ORIGIN_NO_LEFT 5
/* What FreePredTree takes off the statement's copied predicate memory for
 * each copied node, whatever its size here. */
#define PRED_COPY_BYTES 128

/* A CAST target: the type code with its length (or precision) and scale. */
typedef struct sqldatatype {
  int32_t code;
  int32_t length;
  int32_t scale;
} sqldatatype;

KQ_EXTERN_C_BEGIN

/* The FALSE predicate. */
KQ_EXPORT extern prednode PredFalse;

/* Types. ----------------------------------------------------------------- */

KQ_EXPORT int ParseSqlType(STR type_text, STR *conv, int32_t *length, int32_t *scale);
KQ_EXPORT int SicaColumnType(fdesc *fd, int32_t position, STR name, int32_t *length, int32_t *scale, STR type_text);
KQ_EXPORT void ClearTypeClass(itemdesc *item);
KQ_EXPORT void SetBitClass(itemdesc *item);
KQ_EXPORT void SetApproxNumeric(itemdesc *item);
KQ_EXPORT void SetExactNumeric(itemdesc *item);
KQ_EXPORT void SetInteger(itemdesc *item);
KQ_EXPORT void SetTypeClass(itemdesc *item, int typeclass);
KQ_EXPORT itemdesc *ClassifyLiteral(STR text, int hint);
KQ_EXPORT itemdesc *OperandResultType(exprnode *left, int op, exprnode *right, int *error, int cast_code);
KQ_EXPORT void MarkApproximate(exprnode *node);
KQ_EXPORT exprnode *MakeOperatorNode(exprnode *left, int op, exprnode *right, int cast_code);
KQ_EXPORT void SetCastType(const sqldatatype *type, exprnode *node);
KQ_EXPORT int RestoreLiteralText(exprnode *list);

/* Expression nodes. -------------------------------------------------------- */

KQ_EXPORT exprnode *MakeLiteralNode(void *source, STR value, int kind, int type);
KQ_EXPORT int ValuesAllNull(exprnode *chain);
KQ_EXPORT int ValueAllNull(STR text);
KQ_EXPORT int DeriveMarkerType(exprnode *tree, int type, int approx, int scale, exprnode *target, int reset);
KQ_EXPORT void DeriveMarkerTypes(exprnode *chain);
KQ_EXPORT int TypeMarkersOfPredicate(exprnode *left, exprnode *right, exprnode *third, exprnode *list);

/* Comparisons. ------------------------------------------------------------- */

KQ_EXPORT int CheckTypeCompatible(int left_type, int op, int right_type);
KQ_EXPORT prednode *MakePredicate(exprnode *left, exprnode *right, exprnode *third, int op, int column_flag,
                                  exprnode *list);
KQ_EXPORT prednode *MakeFieldPredicate(colref *field, int code, STR value, colref *second, struct colattr *quals,
                                       struct colattr *quals2);
KQ_EXPORT int GroupByAssociation(prednode *tree, int connective);
KQ_EXPORT STR QuotePattern(STR text);
KQ_EXPORT int SaidMatch(STR value, STR code);
KQ_EXPORT int CheckAssociation(exprnode *expression, coldesc **found);

/* Predicate trees. --------------------------------------------------------- */

KQ_EXPORT prednode *MakeLogicNode(prednode *left, int op, prednode *right, int origin);
KQ_EXPORT prednode *NegatePredicate(prednode *tree);
KQ_EXPORT prednode *ReassociatePredicate(prednode *tree);
KQ_EXPORT prednode *FoldRanges(prednode *tree);
KQ_EXPORT prednode *UnfoldRanges(prednode *tree);
KQ_EXPORT prednode *SimplifyPredicate(prednode *tree);

KQ_EXTERN_C_END

#endif
