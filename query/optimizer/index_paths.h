/*
 * Secondary-index access paths and index row sources.
 *
 * The optimizer asks which index serves a column, takes the WHERE conjuncts
 * an index can answer out of a block's predicate, works out the key range
 * they allow and turns them into select lists of record ids that a table
 * reference then reads instead of scanning its file (access method 'S').
 * Conjuncts on several indexes are combined by intersecting (AND) or
 * uniting (OR) the sorted id lists; a partitioned file's parts are each
 * asked and their lists united; a sort or a grouping whose leading keys an
 * index covers reads the ids in index order instead.
 *
 * Shared contract:
 *   - An index is the file layer's idxdesc (velmora/idxdesc.h); a leaf's
 *     chosen index is held in its index_info[0].
 *   - Every select list made here is KQcalloc'd, made with SELmake and
 *     registered as one of the statement's temporary lists (AddTempSelect),
 *     which the statement's release closes and frees. A caller that keeps a
 *     list (a table reference) unregisters it (DropTempSelect).
 *   - Ids of the lists that IntersectSelects and UnionSelects combine are in
 *     ascending byte order (the order IndexSelect gives with sort set).
 *   - A failure to use an index is warning 10028 and no list; the caller
 *     falls back to reading the file.
 */
#ifndef VELMORA_QUERY_OPTIMIZER_INDEX_PATHS_H
#define VELMORA_QUERY_OPTIMIZER_INDEX_PATHS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/idxdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"
#include "velmora/select.h"

/* Bits of an index file's fd_idxflags that the access paths read. */
#define IX_RIGHT_JUSTIFIED 0x4u
#define IX_KEY_RANGE 0x8u
#define IX_SQL 0x40u
/* One bit read two ways: every index read clears it, and a multi-part
 * index lookup sets it just before its composed-key read (a one-shot
 * mark). */
#define IX_UNUSED_BY_SCAN 0x80u
#define IX_COMPOSED_KEY 0x80u

/* Results of ComputeKeyRange. */
#define KEYRANGE_PLAIN 0
#define KEYRANGE_PREFIX 2

/* Results of ApplyIndexPredicates. */
#define INDEX_PRED_DONE 0
#define INDEX_PRED_REQUIRED (-1)
#define INDEX_PRED_ANSWERED (-2)

KQ_EXTERN_C_BEGIN

/* A list of indexes (ListUsableIndexes, FindSqlColumnIndexes); freed with
 * FreeIndexList, which leaves the indexes alone. */
typedef struct idxlist {
  struct idxlist *next;
  idxdesc *index;
} idxlist;

/* One end of a key range: length -1 is unbounded; text is owned (KQmalloc)
 * and freed with FreeKeyBound. */
typedef struct keybound {
  int32_t length;
  unsigned char *text;
} keybound;

/* Which index serves a column (FindColumnIndex is declared with the
 * columns, velmora/query_columns.h). ------------------------------------ */

KQ_EXPORT idxlist *ListUsableIndexes(fdesc *file);
/* Keeps the usable-index list in the file's SQL table information (a
 * file without one keeps none), replacing the list kept before. */
KQ_EXPORT void KeepUsableIndexes(fdesc *file);
KQ_EXPORT idxlist *FindSqlColumnIndexes(coldesc *column, fdesc *file);
KQ_EXPORT void FreeIndexList(idxlist *list);
/* The SQL index whose leading key columns follow sort keys (setting each
 * key's descending switch when the index is read backwards), or with no
 * keys the table's first single-column index; *first gets it too. */
KQ_EXPORT idxdesc *FindOrderIndex(tableref *table, outcol *sort_keys, idxdesc **first);

/* Which conjuncts an index answers. ------------------------------------- */

/* 0 usable (*found the index), -1 not; *empty_matches set when the empty
 * value satisfies the leaf on an index that leaves empty values out. */
KQ_EXPORT int IndexPredicateUsable(prednode *leaf, tableref *table, int *empty_matches, idxdesc **found,
                                   int check_only);
/* The same for the tree in *slot, all of whose leaves must use one index. */
KQ_EXPORT int IndexableTree(prednode **slot, tableref *table, prednode **out, idxdesc **found, int check_only);
/* Takes the conjuncts of *where that one index answers (only those on
 * column take, when given) out of it and returns them in *out, joined by
 * AND per index and chained through next_index; with check_only the first
 * is reported in *out and nothing is taken. Result: -1 none; otherwise
 * when their values are known: 0 now, 1 from an outer block's row, 2 from
 * parameter markers. */
KQ_EXPORT int ExtractIndexPredicates(prednode **where, tableref *table, prednode **out, int check_only,
                                     coldesc *take);
/* Readies an extracted tree for its scans (each leaf's column set aside),
 * and puts the columns back. */
KQ_EXPORT void PrepareIndexPredicates(prednode *tree);
KQ_EXPORT void RestoreIndexColumns(prednode *tree);
/* Evaluates a leaf's value for the scan (SQL operands, parameter markers,
 * outer columns) into the leaf's comparison value. */
KQ_EXPORT void ResolveIndexKeyValues(queryblock *block, prednode *tree);

/* Key ranges and index reads. -------------------------------------------- */

KQ_EXPORT int ComputeKeyRange(queryblock *block, prednode *tree, idxdesc *index, keybound *lower,
                              keybound *upper);
KQ_EXPORT void FreeKeyBound(keybound *bound);
/* The ids that satisfy tree, or null after warning 10028; sorted (and each
 * id once) when sort is set. */
KQ_EXPORT sellist *IndexSelect(queryblock *block, prednode *tree, int sort);
/* Every id of the index in key order (mode: T25SCAN_BACKWARD for the
 * reverse order), or null after its warning. */
KQ_EXPORT sellist *ScanWholeIndex(idxdesc *index, int mode);
KQ_EXPORT sellist *IntersectSelects(sellist *a, sellist *b);
KQ_EXPORT sellist *UnionSelects(sellist *a, sellist *b, int reg);
/* Adds the ids of one index record (split at any mark) to list, or to the
 * open sort when sort is set; the number added. The ids are taken from the
 * text given, which the list may rewrite (a newline in an id). */
KQ_EXPORT int32_t AddIndexIds(STR ids, sellist *list, int sort, int skip_duplicates);
KQ_EXPORT void AddTempSelect(sellist *list);
KQ_EXPORT void DropTempSelect(sellist *list);
/* Closes, unregisters and frees a list made here. */
KQ_EXPORT void FreeTempSelect(sellist *list);

/* Index row sources. ------------------------------------------------------ */

/* Mode 0 plans, mode 1 re-runs a correlated index predicate: the
 * INDEX_PRED_* results. */
KQ_EXPORT int ApplyIndexPredicates(queryblock *block, tableref *table, int mode);
KQ_EXPORT sellist *MultiPartIndexSelect(queryblock *block, tableref *table);
KQ_EXPORT sellist *MultiPartIndexReselect(queryblock *block, tableref *table);
/* The ids of one index predicate over every part of the table's file;
 * fatal 950100 when a part lacks the index. */
KQ_EXPORT sellist *IndexPredicateToList(queryblock *block, tableref *table, prednode *predicate);
KQ_EXPORT int RebindPartIndex(prednode *predicate, tableref *table, int part);
/* Sorting and grouping through an index (on the compile context's statement
 * and block): 0, or
 * INDEX_PRED_ANSWERED when the output list holds the result. */
KQ_EXPORT int SortByIndex(void);
KQ_EXPORT void GroupByIndex(void);
KQ_EXPORT int IsStatementChild(queryblock *block);
/* Frees the block's index predicate chain and its tables' correlated index
 * predicates (the conditions taken out of its predicate); the block's
 * release calls it. */
KQ_EXPORT void ReleaseIndexPredicates(queryblock *block);

KQ_EXTERN_C_END

#endif
