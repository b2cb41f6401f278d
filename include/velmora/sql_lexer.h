/*
 * The SQL statement as the query lexer's input. The catalog's look-ups the
 * lexer uses (the column resolver, the caseless dictionary read, the file
 * pointers of tables named through the catalog) are in query_catalog.h.
 */
#ifndef VELMORA_SQL_LEXER_H
#define VELMORA_SQL_LEXER_H

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_catalog.h"

KQ_EXTERN_C_BEGIN
/* Rewrites an SQL statement into the grammar's word order, makes the
 * rewritten text (the statement's own copy) the statement text and the
 * lexer's input and switches SQL mode on: 0, or 295 (USEERR) when the text
 * ends before its ";". The text handed in stays the caller's. */
KQ_EXPORT int ExpandPhrase(STR text, int continuation, int mode);
KQ_EXTERN_C_END

#endif
