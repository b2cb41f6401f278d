/*
 * The SQL row writers: an INSERT, UPDATE or DELETE of one row of a table
 * (a view's goes through the view's base table), with the table's triggers
 * and integrity checks, the record's encryption and the transaction cache.
 *
 * Shared contract: 0 written, 1 nothing to write, -1 or a check code on
 * failure, with *status saying why (-3 a failed check, -7 too many fields,
 * -9 a record that could not be encrypted).
 */
#ifndef VELMORA_DML_ROW_WRITERS_H
#define VELMORA_DML_ROW_WRITERS_H

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

KQ_EXTERN_C_BEGIN

KQ_EXPORT int DMLInsertRow(fdesc *fd, queryblock *block, tableref *table, STR oldkey, STR oldrec, STR key,
                           STR record, int mode, int *status);
KQ_EXPORT int DMLUpdateRow(fdesc *fd, queryblock *block, tableref *table, STR oldkey, STR oldrec, STR key,
                           STR record, int mode, int *status);
KQ_EXPORT int DMLDeleteRow(fdesc *fd, queryblock *block, tableref *table, STR key, STR record, int *status);

KQ_EXTERN_C_END

#endif
