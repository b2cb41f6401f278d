/*
 * What the SQL catalog gives the query lexer: the SQL statement rewriter,
 * the column resolver, the caseless dictionary read, and the file pointers
 * of tables named through the catalog.
 *
 * Records come back as new counted strings (KQmalloc; the caller frees
 * them with KQfree); an empty result (length 0) means none. Token results
 * are the grammar's token numbers.
 */
#ifndef VELMORA_SQL_LEXER_H
#define VELMORA_SQL_LEXER_H

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN
/* Rewrites an SQL statement into the grammar's word order, makes the
 * rewritten text (the statement's own copy) the statement text and the
 * lexer's input and switches SQL mode on: 0, or 295 (USEERR) when the text
 * ends before its ";". The text handed in stays the caller's. */
KQ_EXPORT int ExpandPhrase(STR text, int continuation, int mode);
/* The lexer's current word as an SQL column of the current and enclosing
 * blocks: FIELDNM with the item in *item, ASSOCROW, FILESTAR, EVALTEXT,
 * AMBIGUOUS, BADWORD, or 0 when it is no column. */
KQ_EXPORT int LexColumnName(STR *item);
/* DBread of the word; in SQL mode a word not found is read again in upper
 * case and taken only when that record is a keyword or a verb. */
KQ_EXPORT STR ReadDictCaseless(fdesc *fd, STR name, int *status);
/* The F pointer of the SQL table named by key (schema, 0xFB, table). */
KQ_EXPORT STR ResolveFileName(STR key);
/* The VOC pointer of a table of another schema from its KQ_TABLES record. */
KQ_EXPORT STR MakeRemoteFilePointer(STR name, STR tables_record, STR key, int force);
/* An F pointer to the home's "DICT.DICT" (the "@TMP" table). */
KQ_EXPORT STR MakeDictDictPointer(STR name);
/* An F pointer to a trigger table's files ("@OLD", "@NEW"). */
KQ_EXPORT STR MakeRemoteDictPointer(STR name, STR schema, STR table);
/* The account's schema name (empty when the account has none). */
KQ_EXPORT STR GetAccountSchema(void);
KQ_EXTERN_C_END

#endif
