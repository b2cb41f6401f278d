/* The result columns of a prepared SQL statement as the client sees them:
 * one description per column, in column order, owned by the statement.
 *
 * StmtDescribeResult(stmt, call_output) describes the compiled statement's
 * output columns (call_output 0) or the single "PRINT RESULTS" column of a
 * procedure's captured output (call_output 1), and allocates the column map
 * (three words a column); it returns 0. StmtFreeColumnDescs frees the
 * descriptions (each record's five strings, then the record). */
#ifndef VELMORA_SQL_DESCRIBE_H
#define VELMORA_SQL_DESCRIBE_H

#include <stdint.h>

#include "velmora/kqstr.h"
#include "velmora/query_block.h"

KQ_EXTERN_C_BEGIN

typedef struct sqlcoldesc {
  int32_t number;    /* from 1 */
  STR name;          /* the result column's name (NUL-terminated) */
  STR base_name;     /* heading or alias, else the column as written */
  STR table_name;    /* empty for an expression */
  STR format;        /* e.g. "254L"; empty when none */
  STR conversion;    /* empty when none */
  int32_t odbc_type;
  int32_t precision;
  int32_t scale;
  int32_t value_mark; /* 'S', 'M', or 0 */
  int32_t display_size;
  int16_t nullable;  /* 0 no nulls, 1 nullable, 2 unknown */
  int16_t money;     /* the conversion holds '$' or 'F' */
  int16_t updatable;
  int16_t auto_number; /* the record key of a table with "&NEXT.AVAILABLE&" */
  struct sqlcoldesc *next;
} sqlcoldesc;

/* Statement flags the description sets. */
#define SQLSTMT_NATIONAL_COLUMN 0x40u /* an NCHAR or NATIONAL VARCHAR column */
#define SQLSTMT_BIT_COLUMN 0x80u      /* a BIT or BIT VARYING column */

/* The catalog's SQL type of an output column: *type_code (0 INTEGER ...
 * 14 BIT VARYING, -1 unknown), its declared length and scale. */
KQ_EXPORT void GetColumnDisplayInfo(outcol *column, int32_t *type_code, int32_t *length, int32_t *scale);

KQ_EXPORT int StmtDescribeResult(sqlstmt *stmt, int call_output);
KQ_EXPORT void StmtFreeColumnDescs(sqlstmt *stmt);

KQ_EXTERN_C_END

#endif
