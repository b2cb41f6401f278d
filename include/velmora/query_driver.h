/*
 * The statement driver of the query language and SQL:
 *
 *   RunStatement(verb, text, typed, pick, sqlstmt, flags)
 *
 * verb: the query verb the sentence's verb stands for (field 2 of its VOC
 * record); text: the sentence or statement, which the driver never frees;
 * typed: the sentence as typed (or empty); pick: the sentence's Pick-syntax
 * flag; sqlstmt: the SQL statement-layer record, or null; flags: 14 from the
 * command processor (2: an error layer of the driver's own and the TRANS
 * caches kept for the statement), 4 from the statement layer (prepare).
 * Result: the record count after a run; -1 after a failure or a refusal
 * (@SELECTED -1); 0 when an SQL statement was only prepared; 1 when the
 * statement layer's statement was refused before its transaction.
 */
#ifndef VELMORA_QUERY_DRIVER_H
#define VELMORA_QUERY_DRIVER_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

struct sqlstmt;

KQ_EXTERN_C_BEGIN
/* The flags the command processor passes. */
#define RUN_FROM_COMMAND 14
KQ_EXPORT int RunStatement(STR verb, STR text, STR typed, int pick, struct sqlstmt *stmt, int flags);
/* The value a client gave at its logon (set by the local server's logon):
 * while it is non-zero and the mode word's bit 0x100 is set, a sentence
 * with EXPLAIN runs without asking at the terminal. */
void StmtSetClientLogonValue(int32_t value);
KQ_EXTERN_C_END

#endif
