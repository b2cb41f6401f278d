/*
 * The SQL catalog's side of the query compiler: the statement's file and
 * table references, SQL names resolved to file pointers, the lexer's
 * look-ups of columns and keywords, the SQL sentence put into the
 * grammar's word order, literal and parameter nodes, the SQL type of a
 * column and LIKE patterns made match patterns.
 *
 * Shared contract:
 *   - Every STR handed out is a new KQmalloc'd text the caller frees (an
 *     empty one has no bytes); STRs handed in are only read unless a
 *     routine says it takes them over.
 *   - Failures are warnings with a message number and an empty or null
 *     result; the parser then abandons the statement and FreeStmtContext
 *     releases what exists.
 *   - A file pointer made here is a VOC-style record: field 1 the text
 *     SQL_POINTER_TEXT, field 2 the data path, field 3 the dictionary
 *     path, fields 4 to 8 empty, field 9 the unnested column or
 *     association name, or the SQL null (one byte 0x80) when nothing is
 *     unnested.
 *   - The catalog tables "sql/catalog/KQ_TABLES" and "sql/catalog/KQ_SCHEMA"
 *     under the home directory are opened once per process on first need;
 *     a failed open is remembered and not tried again.
 *   - The lexer's words that the look-ups read, and their answers, pass
 *     through LexCatalog: the lexer sets the word and modes before a call
 *     and reads the answers after it.
 */
#ifndef VELMORA_QUERY_CATALOG_H
#define VELMORA_QUERY_CATALOG_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/sica.h"

/* Field 1 of a file pointer made by SQL. */
#define SQL_POINTER_TEXT "File pointer created by SQL for remote access"

/* Grammar tokens the look-ups answer with (0: not a column). */
#define LEXTOK_FIELDNM 263
#define LEXTOK_BADWORD 294
#define LEXTOK_USEERR 295
#define LEXTOK_AMBIGUOUS 296
#define LEXTOK_FILESTAR 297
#define LEXTOK_EVAL 300
#define LEXTOK_EVALTEXT 312
#define LEXTOK_ASSOCROW 322

/* The most values of a value list kept as nodes; further values are
 * counted in one "n more records" node. */
#define LIST_VALUES_MAX 301

/* SQL type codes, as the SICA's column type numbers them. */
enum sql_type_code {
  SQLT_NONE = -1,
  SQLT_INT = 0,
  SQLT_SMALLINT = 1,
  SQLT_CHAR = 2,
  SQLT_FLOAT = 3,
  SQLT_REAL = 4,
  SQLT_DOUBLE = 5,
  SQLT_VARCHAR = 6,
  SQLT_DECIMAL = 7,
  SQLT_NUMERIC = 8,
  SQLT_DATE = 9,
  SQLT_TIME = 10,
  SQLT_NCHAR = 11,
  SQLT_NVARCHAR = 12,
  SQLT_BIT = 13,
  SQLT_VARBIT = 14
};

KQ_EXTERN_C_BEGIN

/* The lexer's words the look-ups read and the answers they leave. */
typedef struct lexcatalog {
  STR word;              /* the current word (also the correlation name NewTableRef takes) */
  int16_t qualified;     /* the first part of a dotted name may be a schema */
  int32_t table_mark;    /* in that mode: where the table name ends in the word (0 none) */
  int16_t pending_token; /* the token the parser waits for (LEXTOK_EVAL) */
  int16_t bits;          /* the parser reads a bit-string list */
  int32_t list_overflow; /* values of the current list that did not fit */
  /* Non-zero when the name is a column alias of the statement; null when
   * no aliases are active. */
  int (*alias_number)(STR name);
  /* Answers of LexColumnName. */
  tableref *matched;  /* the table reference the column was found in */
  queryblock *owner;  /* the block that owns it */
  int16_t outer;      /* the owner encloses the current block */
} lexcatalog;
KQ_EXPORT extern lexcatalog LexCatalog;
/* The account's schema name (GetAccountSchema); length 0 until read. */
KQ_EXPORT extern STR SqlAccountSchema;
/* SET SQL ONENF: while on, multivalued columns are hidden from SQL names. */
KQ_EXPORT extern int SqlOneNF;

/* Query blocks and table references. -------------------------------- */

/* The statement's file reference for (name, dictionary flag), found (its
 * use count raised) or appended with its paths; record is the file pointer
 * the lexer made for the name, or empty. */
KQ_EXPORT fileref *FindOrAddFileRef(queryblock *top, STR name, uint16_t dict_flag, STR record);
/* A table reference appended to Curqblock, or null after its warning.
 * dict_path (USING DICT), when given, is taken over and freed; *pending
 * (the lexer's kept file pointer) is freed and emptied when its field 9 is
 * read. select_number -1: no select list. */
KQ_EXPORT tableref *NewTableRef(fileref *file, char *dict_path, int use_correlation, exprnode *keys,
                                uint16_t inquire, int select_number, STR unnest, STR *pending, STR dict_name);
KQ_EXPORT void CloseTableFiles(queryblock *top);
KQ_EXPORT void FreeFileRefs(queryblock *top);
KQ_EXPORT void FreeStmtHeader(stmthdr *header);
KQ_EXPORT void FreeTableRefs(tableref *first);
/* Deletes from the dictionary every name of the list whose keep entry is
 * empty. */
KQ_EXPORT void DeleteTempItems(namenode *list, fdesc *dict, namenode *keep);
KQ_EXPORT void FreeNameList(namenode *list);
/* The dictionary a table reference's columns are read from: its own, else
 * its file reference's, opened on first need (null when none). */
KQ_EXPORT fdesc *TableDict(tableref *table);

/* SQL names and file pointers. --------------------------------------- */

KQ_EXPORT void GetAccountSchema(void);
KQ_EXPORT STR MakeDictDictPointer(STR data_path);
KQ_EXPORT STR MakeRemoteDictPointer(STR name, STR schema, STR table);
/* name: schema, text mark, table, "_", item. */
KQ_EXPORT STR ResolveFileName(STR name);
/* force non-zero: the VOC entry is written even when one exists. */
KQ_EXPORT STR MakeRemoteFilePointer(STR id, STR tables_record, STR qualified, int force);

/* The lexer's look-ups. ------------------------------------------------ */

/* The item of the name; in SQL mode a name not found is retried in upper
 * case and accepted only as a VOC keyword (K) or verb (V). *status: 0
 * found, else the read's status (1 not found). */
KQ_EXPORT STR ReadDictCaseless(fdesc *fd, STR name, int *status);
/* The rewrite of an SQL sentence into the grammar's word order. */
typedef struct sqlrewrite {
  STR text;              /* the words, each followed by one blank (new; the caller frees it) */
  uint32_t header_flags; /* HDR_EXPLAIN, HDR_NO_OPTIMIZE */
  int16_t has_union;     /* UNION was met */
} sqlrewrite;
/* 0 at the closing ";", LEXTOK_USEERR when the input ends first or a word
 * names a phrase (out->text then holds the words so far). Sets SQLmode and
 * adds the flags to Curstmt's header when there is one. */
KQ_EXPORT int RewriteSqlSentence(STR sentence, sqlrewrite *out);
/* LexCatalog.word as a column of the current or an enclosing block's
 * tables: a token (LEXTOK_*) or 0; with FIELDNM *item is the column's
 * dictionary item (new). */
KQ_EXPORT int LexColumnName(STR *item);
/* Literal nodes appended to a list (through next_item). */
KQ_EXPORT exprnode *AppendLiteral(exprnode **list, STR value);
KQ_EXPORT exprnode *AppendListValue(exprnode **list, STR value);
/* Frees a list of literal or marker nodes with their texts. */
KQ_EXPORT void FreeLiteralList(exprnode *list);
/* A "?" marker of the block's statement, or null after warning 950125. */
KQ_EXPORT exprnode *NewParamMarker(queryblock *block);

/* Column SQL types. ---------------------------------------------------- */

/* What GetColumnSqlType knows of a column: the compiler fills the
 * column's part (the rest zeroed), GetColumnSqlType the answers (the
 * caller frees default_text). */
typedef struct sqlcolumn {
  /* The column. */
  int16_t computed;      /* computed by an operator */
  int16_t operator_cast; /* that operator is a CAST */
  int16_t cast_type;
  int32_t cast_length, cast_scale;
  int16_t result_class;  /* SQLC_* */
  int16_t floating;      /* a number of floating kind */
  int32_t length, scale; /* the expression's */
  int16_t explicit_type; /* SQLT_NONE when none */
  int16_t key_part;      /* key part number, 0 none */
  int16_t field;         /* field position, 0 none */
  int16_t set_function;  /* COUNT or "*" */
  const char *format;    /* the output format, or null */
  const char *conv;      /* the conversion, or null */
  const SICA *sica;      /* the table's SICA, or null */
  STR dict_item;         /* the column's dictionary item; empty when none */
  /* The answers. */
  int16_t type;
  int32_t out_length, out_scale; /* a BIT column holds up to 524280 */
  int16_t found, not_null, unique, row_unique, default_kind;
  STR default_text;      /* kind 3 (new) */
} sqlcolumn;
enum sql_result_class { SQLC_OTHER = 0, SQLC_TEXT, SQLC_BITS, SQLC_DATE, SQLC_TIME, SQLC_INTEGER, SQLC_NUMBER };
KQ_EXPORT int GetColumnSqlType(sqlcolumn *column, const char *name);

/* LIKE patterns. ------------------------------------------------------- */

/* The match pattern of an SQL LIKE pattern; only the first character of
 * escape counts (empty: none). */
KQ_EXPORT STR sqlpmconv(STR pattern, STR escape);

KQ_EXTERN_C_END

#ifdef __cplusplus
struct sellist;
namespace velmora::qcat {
// What the catalog's query helpers ask of the query layer, which installs
// it at its start: the release of the trees the compiler hung on a block
// (FreeStmtContext calls it for every block before the block's own parts
// go), the session's numbered select lists, whether a list's next id
// carries a value position (the list left where it was), and the close of
// a list a table reference read (a temporary one also freed).
struct EngineRoutines {
  void (*release_block)(queryblock *block);
  sellist *(*numbered_list)(int n);
  bool (*next_id_exploded)(sellist *list);
  void (*close_list)(sellist *list, bool temporary);
};
void install_engine(const EngineRoutines &routines);
} // namespace velmora::qcat
#endif

#endif
