/*
 * Opening and binding a FROM-clause table reference, and the default of a
 * column of a table or an updatable view.
 *
 * Shared contract: every failure is a warning with a message number and a
 * failure result; the parser then abandons the statement and
 * FreeStmtContext releases what exists (the reference's descriptors
 * included). The catalog table "sql/catalog/KQ_TABLES" is opened at most
 * once per process (query_catalog.h).
 */
#ifndef VELMORA_TABLE_REFS_H
#define VELMORA_TABLE_REFS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

/* The ordering column of a blank association record (no SQL association). */
#define ASSOC_BLANK_ORDER 0xFFFFu

KQ_EXTERN_C_BEGIN

/* Opens the reference's table (flags: the file layer's open flags, 4 lets
 * views open): 0, or -1 after a warning. A table of another schema whose
 * SQL-made VOC pointer names an old path is found again through the
 * catalog, its pointer rewritten and the open retried. */
KQ_EXPORT int OpenSqlTable(queryblock *block, tableref *t, int flags);
/* The privileges a view lends to a table its query reads: 0, or -1 after
 * a warning. */
KQ_EXPORT int CheckViewTablePrivileges(queryblock *block, tableref *t, fdesc *fd);
/* The dictionary, key description, empty-null marker and unnested item of
 * an opened reference: 0, 1 (a word of the unnested phrase is missing) or
 * -1. */
KQ_EXPORT int BindTableRef(tableref *t);
/* The association key of an unnested reference: 0 or -1. */
KQ_EXPORT int ResolveTableRefColumns(tableref *t);

/* The default of a column (position, key part) of a table or view for a
 * statement of the kind: 0 with *value set (new), or -1 after a warning
 * (UPDATE) or with an empty value. */
KQ_EXPORT int GetColumnDefault(int position, int key_part, STR name, tableref *t, STR *value, int kind);

/* SET SQL EMPTYNULL: non-zero while on. */
KQ_EXPORT extern int SqlEmptyNull;

KQ_EXTERN_C_END

#endif
