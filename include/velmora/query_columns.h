/*
 * The columns of a compiled statement: the item descriptor that the
 * dictionary-item builders fill, the field-qualifier record the parser
 * hands them, the column descriptors that hold each column's value for the
 * current row, and the target columns of INSERT with their defaults.
 *
 * Shared contract:
 *   - Every STR a record owns is a KQmalloc'd counted string; the empty
 *     string has no bytes. A routine that "takes over" a string empties it
 *     in the record it came from.
 *   - The item descriptor is one record per session that each build fills
 *     afresh (ItemDesc()); a caller takes the strings it keeps and gives the
 *     rest back with FreeItemDesc before the next build.
 *   - EvalColumn's borrowed result (borrow 1) points into the descriptor
 *     and stays valid until the descriptor is cleared; borrow 0 hands out a
 *     new copy the caller frees.
 *   - Failures are warnings (or fatal errors where said) with a message
 *     number; routines that answer a message number return it, else 0.
 */
#ifndef VELMORA_QUERY_COLUMNS_H
#define VELMORA_QUERY_COLUMNS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/sica.h"

/* Column descriptor kinds. */
#define COL_CONSTANT 'C'
#define COL_DEFAULTED 'D'
#define COL_EXPRESSION 'E'
#define COL_FIELD 'F'
#define COL_PARAM 'P'
/* Special locations: a computed value, the block's running count of
 * output rows, the length of the current record, the association row. */
#define LOC_COMPUTED (-1)
#define LOC_ASSOC_ROW (-2)
#define LOC_OUTPUT_ROWS 9998
#define LOC_RECORD_LENGTH 9999
/* A table reference's row state when an outer join left it without a row. */
#define TR_NO_ROW (-1)
/* The association state in which a reference hands out whole values. */
#define TR_ASSOC_WHOLE 3

KQ_EXTERN_C_BEGIN

struct progdesc;

/* One column (or held value) of a compiled statement. */
struct coldesc {
  struct coldesc *next;
  tableref *tref;       /* null for constants, markers and expressions */
  int32_t kind;         /* COL_* */
  int32_t loc;          /* field number; 0 the key; LOC_* */
  int32_t just;         /* 'L', 'R' or 'U' */
  int32_t mv;           /* 'M' or 'S' */
  STR correl;           /* A/S correlative */
  STR assoc;            /* association name (SQL: table name, "_", name) */
  STR itext;            /* the item text of a computed column */
  uint16_t cached;      /* value holds the current row's value */
  uint16_t keepbuf;     /* value's buffer is kept for the next row's copy */
  STR value;
  struct progdesc *icode; /* the I-descriptor's loaded code */
  void *index;          /* the secondary index that serves the column */
  void *indexes;        /* further candidate indexes */
  int32_t mvcount;      /* values already removed from value while exploding */
  int32_t rmptr;        /* where the next removal starts in value */
  uint16_t explode;     /* the column belongs to the association its reference iterates */
  uint16_t mvready;
  STR mvvalue;          /* the current association row's value */
  int16_t keypart;
  int32_t typeclass;    /* 0, 'B', 'D', 'I', 'N', 'T' */
  STR conv;             /* kind 'D' */
  STR dflt;             /* kind 'D' */
  int32_t assocslot;    /* 1-based association slot of the block; 0 none */
  int32_t filtready;
  STR filtered;         /* the selected association rows' values */
};

/* The item descriptor the builders fill. */
typedef struct itemdesc {
  int32_t loc;
  int32_t just;
  int32_t mv;
  int32_t mvx;          /* as mv, 'm' for "MS" */
  STR correl;
  STR assoc;
  struct progdesc *icode;
  int32_t itemtype;     /* 'A', 'D' or 'I' */
  int32_t itemno;
  int32_t iflags;
  int32_t width;
  int32_t typeclass;
  int32_t numeric;
  int32_t approx;
  int32_t sqltype;      /* SQLT_NONE when none */
  int32_t kind;         /* COL_*, set by the caller */
  STR heading;
  STR conv;
  STR fmt;
  STR slot;             /* the expression builders' string; a qualifier record's expression name */
  STR constval;
  uint16_t keypart;
  STR dflt;
  STR itext;
  int32_t length;
  uint16_t scale;
  int32_t ovflags;      /* ITEM_OV_* */
} itemdesc;
#define ITEM_OV_FORMAT 1
#define ITEM_OV_CONV 2
#define ITEM_OV_HEADING 4

/* The field-qualifier record: its first part has the item descriptor's
 * layout (mv, assoc, heading, conv, fmt and slot, the expression's name,
 * set by the qualifiers), then the attributes inherited from a field named
 * by DISPLAY.LIKE and the switches. */
typedef struct colattr {
  itemdesc q;
  int32_t like_mv;
  STR like_heading, like_conv, like_fmt, like_assoc;
  int32_t like_just, like_width;
  uint16_t inherit;       /* DISPLAY.LIKE given */
  uint16_t assoc_given, assoc_with_given, named;
  uint16_t set_function;  /* 65535 none */
  int32_t qual_bits;      /* ITEM_OV_* */
  uint16_t define_item;   /* store the item under the expression's name */
  uint16_t no_write;      /* ... but do not write it */
} colattr;

/* The column's value for the current row, computed once per row. */
KQ_EXPORT extern int Byexpcalc;
KQ_EXPORT extern int Evaljust;
KQ_EXPORT extern fdesc *Querydict;
/* The one-byte SQL null value. */
KQ_EXPORT extern STR Sqlnulstr;

/* Column descriptors. ------------------------------------------------- */

KQ_EXPORT coldesc *FindOrAddColumn(queryblock *block, tableref *table, itemdesc *item, int *created);
KQ_EXPORT int SameColumn(const coldesc *col, const itemdesc *item);
KQ_EXPORT coldesc *NewColumn(tableref *table, itemdesc *item);
KQ_EXPORT STR EvalColumn(queryblock *block, coldesc *col, exprnode *node, int position, int borrow);
KQ_EXPORT void ClearColumnValue(coldesc *col);
KQ_EXPORT void ClearColumnValues(coldesc *list);
KQ_EXPORT void ClearExplodedValues(coldesc *list);
KQ_EXPORT void FreeColumnList(coldesc *list);
KQ_EXPORT void FreeChain(void *list);
KQ_EXPORT STR PadAssocValue(STR value, tableref *table);
/* A node of an association reference's list of its association columns. */
typedef struct assoccol {
  struct assoccol *next;
  coldesc *col;
  void *spare[2];
} assoccol;
KQ_EXPORT int32_t AssocDepth(queryblock *block, assoccol *columns);
/* Association references and slots. AssocPhrase: "PH", a field mark and
 * the association's column names (new), or empty after its warning; it
 * names a reference given an association (table, "_", association).
 * BuildAssocColumns adds a node per multivalued column of the phrase to
 * *head (each in front): 0, or 1 after its warning. MakeAssocColumn: the
 * node of one column reference, null for a single-valued one.
 * BindAssocSlots: 0, or -1 when a slot's phrase or columns cannot be built.
 * MarkAssocSlot gives the multivalued columns of the slot's association in
 * list the slot's number (index + 1). BindAssocReference binds an
 * association reference (a table reference with an unnest name): its
 * association table name and column list (assoc_members); 0, or 1. */
KQ_EXPORT STR AssocPhrase(tableref *table, const SICA *sica, fdesc *dict, STR name);
KQ_EXPORT int BuildAssocColumns(tableref *table, const SICA *sica, fdesc *dict, STR assoc_table, STR phrase,
                                assoccol **head);
KQ_EXPORT assoccol *MakeAssocColumn(colref *ref);
KQ_EXPORT int BindAssocSlots(queryblock *block);
KQ_EXPORT void MarkAssocSlot(queryblock *block, coldesc *list, int slot);
KQ_EXPORT int BindAssocReference(tableref *table);

/* Dictionary items. --------------------------------------------------- */

KQ_EXPORT itemdesc *ItemDesc(void);
KQ_EXPORT itemdesc *BuildItemDesc(colref *ref, colattr *quals);
KQ_EXPORT void FreeItemDesc(itemdesc *item);
KQ_EXPORT colref *MakeItemRef(STR name, STR item, tableref *table, queryblock *stmt, int caller, int warn);
KQ_EXPORT STR GetDictExpression(STR item);
KQ_EXPORT int32_t CollapseBlanks(int32_t length, unsigned char *text);
KQ_EXPORT STR PhraseItemList(tableref *table, fdesc *dict, STR text, int mode, int addkey);
KQ_EXPORT STR GetDictItemCached(tableref *table, fdesc *dict, STR name, int *status, int lock);
KQ_EXPORT void CacheDictItem(tableref *table, STR name, STR text, int append);
KQ_EXPORT void WriteTempItem(outcol *column, colattr *quals);
KQ_EXPORT STR SicaColumnItem(const sicacol *col);
KQ_EXPORT int KeyPartOf(int itemtype, STR name, STR correl, tableref *table);
KQ_EXPORT STR GetTableKeyPhrase(fdesc *fd);
/* The table's decoded SQL definition; null for a file without one. */
KQ_EXPORT const SICA *TableSica(const tableref *table);

/* Column references and INSERT columns. -------------------------------- */

KQ_EXPORT colref *MakeColumnRefFromDict(queryblock *block, STR name);
KQ_EXPORT colref *MakeColumnRefFromSica(tableref *table, const sicacol *col);
KQ_EXPORT void FreeInsertColumnRef(colref *ref);
KQ_EXPORT itemdesc *ItemRecordFromSica(tableref *table, STR name);
KQ_EXPORT int ColumnJustification(STR format);
KQ_EXPORT sicacol *FindSicaColumn(const SICA *rec, tableref *table, colref *ref, int32_t loc);
KQ_EXPORT STR ColumnDefaultValue(const sicacol *col, tableref *table);
KQ_EXPORT STR AssocNameFromCode(STR value, STR code, int allocate);
KQ_EXPORT int AddInsertColumn(queryblock *block, colref *ref, int flags, itemdesc *item);
KQ_EXPORT int AddInsertRowColumn(queryblock *block);
KQ_EXPORT int SetInsertColumns(queryblock *block, int flags);

/* Field qualifiers, EVAL items, output columns and sort keys. ----------- */

/* Records one qualifier (its token) of a column in rec: rec, or -1 after
 * its warning (a record given as -1 stays -1). */
KQ_EXPORT colattr *ApplyFieldQuals(colattr *rec, int token);
/* The column reference of the EVAL expression the parser saved, compiled
 * into a temporary dictionary item; null after fatal 40030. */
KQ_EXPORT colref *MakeEvalItem(void);
/* The output column of an expression of the current block. */
KQ_EXPORT outcol *AddExprColumn(exprnode *node, colattr *quals);
/* The output column of a select-list expression, with the query-language
 * option token that wraps a listed field (0 none) and its argument
 * (PERCENT's value); null after its warning. */
KQ_EXPORT outcol *AddOutputColumn(exprnode *node, int token, colattr *quals, int argument);
/* The join condition extended by the equality of one JOIN ... USING
 * column; null after its warning (the condition is then released). */
KQ_EXPORT struct prednode *AddUsingColumn(STR name, queryblock *block, int classification, struct prednode *condition);
/* Frees a chain of alias entries with their strings. */
KQ_EXPORT void FreeAliasList(aliasentry *list);
/* FOR UPDATE checks: 0 allowed, 1 after the warning. */
KQ_EXPORT int CheckForUpdate(queryblock *block, tableref *table, int grouped);
KQ_EXPORT int CheckUpdatableExpr(exprnode *e);

/* Whether two I-descriptor dictionary records define different values
 * (0 the same). */
KQ_EXPORT int CompareDictItems(STR a, STR b);
/* Routines of the evaluation and optimizer layers the columns call
 * (query/exec/itype_eval.cpp, expr_eval.cpp, item_types.cpp, dml_row_writers.cpp,
 * comparisons.cpp, optimizer/index_paths.cpp). */
KQ_EXPORT STR EvalItype(struct progdesc *code, STR key, STR record, int position, int *owned);
KQ_EXPORT struct progdesc *GetIcode(colref *ref, int32_t *flags);
KQ_EXPORT STR ApplyCorrelative(STR key, STR record, STR value, STR correl);
KQ_EXPORT STR EvalExpr(queryblock *block, coldesc *col, exprnode *node, int position, int mode, int borrow);
KQ_EXPORT void SqlTypeOfItem(itemdesc *item, tableref *table, STR name, STR type_text);
KQ_EXPORT void *FindColumnIndex(coldesc *col, fdesc *fd, int *more);
KQ_EXPORT void *ColumnIndexList(coldesc *col, fdesc *fd);
KQ_EXPORT STR NextAvailableKey(tableref *table, int mode);
KQ_EXPORT void AddAssocColumn(queryblock *block, int slot, coldesc *col);

KQ_EXTERN_C_END

#endif
