/*
 * The compiled statement: the top query block with its statement header,
 * the table references, column references, expression and predicate nodes
 * and the statement-layer record that hang on it.
 *
 * The parser fills these records, the statement driver checks and runs
 * them, and one release (StmtRelease, then FreeStmtContext) frees what hangs
 * on them. Every text a record owns is a KQmalloc'd counted string; the
 * statement header's two sentence texts may instead point at the caller's
 * text, which nothing here frees. Only the fields the present code reads
 * and writes are laid out; the catalog side adds its own as it grows.
 */
#ifndef VELMORA_QUERY_BLOCK_H
#define VELMORA_QUERY_BLOCK_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

struct fdesc;
struct sellist;
struct sicaassoc;

/* Statement kinds (the header's kind field). */
enum stmt_kind {
  STMT_TDUMP = 1,
  STMT_TLOAD = 2,
  STMT_INSERT_SELECT = 3,
  STMT_DELETE = 4,
  STMT_UPDATE = 5,
  STMT_SUM_STAT = 6,
  STMT_COUNT = 7,
  STMT_SSELECT = 8,
  STMT_SELECT = 9,
  STMT_SORT = 10,
  STMT_LIST = 11,
  STMT_CHECKSUM = 12,
  STMT_SREFORMAT = 13,
  STMT_REFORMAT = 14,
  STMT_INSERT_VALUES = 15,
  STMT_CREATE_VIEW = 18,
  STMT_CALL = 19,
  STMT_SET_SQL = 20
};

/* Bits of the header's flag word. */
#define HDR_FOR_UPDATE 0x8u
#define HDR_FOR_UPDATE_COLUMNS 0x10u
/* A statement whose uncorrelated sub-queries an earlier execution folded
 * in. */
#define HDR_FOLDED 0x20u
#define HDR_WITHIN 0x40u
#define HDR_LABELS 0x80u
#define HDR_ID_ONLY 0x100u
#define HDR_REFORMAT_TAPE 0x400u
#define HDR_KEY_COLUMNS 0x800u
#define HDR_TAPE_LABEL 0x1000u
#define HDR_SORTED 0x2000u
#define HDR_PERCENT 0x4000u
#define HDR_LPTR 0x8000u
#define HDR_NO_OPTIMIZE 0x10000u
#define HDR_EXPLAIN 0x20000u
#define HDR_DBL_SPC 0x80000u
#define HDR_DET_SUP 0x100000u
#define HDR_VERTICAL 0x200000u
#define HDR_COL_SUP 0x400000u
#define HDR_HDR_SUP 0x800000u
#define HDR_FORCE 0x1000000u
#define HDR_NOPAGE 0x2000000u
#define HDR_HEADER 0x4000000u
#define HDR_FOOTING 0x8000000u
#define HDR_EVERY_STATEMENT 0x20000000u
#define HDR_NOSPLIT 0x40000000u
#define HDR_AUXPORT 0x80000000u

/* Report writer: more bits of the header's flag word (set and read by the
 * report writer, R by the break-option set-up), and the break entry that
 * AddBreakSpec makes for each BREAK.ON or BREAK.SUP clause (the header's
 * pending_breaks list, innermost first) and for GRAND.TOTAL (the header's
 * grand_total). The report writer reads it and keeps the line count and
 * the first-line mark. */
#define HDR_DETAIL_PRINTED 0x200u
#define HDR_EJECT_PENDING 0x40000u
#define HDR_BREAK_KEEP 0x10000000u
typedef struct breaklevel {
  int32_t level;            /* the clause's number (2 for the first); 0 for GRAND.TOTAL */
  int32_t lines;            /* detail lines since the last break */
  STR text;                 /* the break text, options removed, 'V kept (owned) */
  struct outcol *column;    /* the column whose value breaks; null for GRAND.TOTAL */
  struct breaklevel *next;  /* the next outer clause */
  uint16_t heading_value;   /* B */
  uint16_t single_line;     /* D */
  uint16_t no_data_line;    /* L */
  uint16_t page_reset;      /* N */
  uint16_t repeat_suppress; /* O */
  uint16_t eject;           /* P, B and N */
  uint16_t value_text;      /* V */
  uint16_t underline;       /* U */
  uint16_t first_seen;      /* the report writer's first-line mark */
} breaklevel;

/* Bits of a statement-layer record's flag word. */
#define SQLSTMT_VIEW 0x1000u
#define SQLSTMT_LAYER 0x100000u
#define SQLSTMT_CALL 0x80000000u

/* XML option bits of a query block. */
#define QB_XML 0x1u
#define QB_XML_ELEMENTS 0x2u
#define QB_XML_WITHDTD 0x4u
#define QB_XML_WITHSCHEMA 0x8u
#define QB_XML_XSL 0x10u
#define QB_XML_MAPPING 0x20u
#define QB_XML_TO 0x40u
#define QB_XML_SCHEMAONLY 0x100u

/* At most this many associations in one statement. */
#define QB_ASSOC_MAX 64
#define QB_CHILD_MAX 20

/* Comparison codes and operators of predicate nodes that the driver reads. */
#define PRED_LEAF 0
#define PRED_NOT 504
#define PRED_COMPARE_MULTI 'M'
/* Expression kind of a column reference, and the class of a leaf. */
#define EXPR_COLUMN 'F'
#define EXPR_CLASS_LEAF 2
/* Node types of list literals and parameter markers, and literal kinds. */
#define EXPR_TYPE_VALUE 'E'
#define EXPR_TYPE_PARAM 'P'
#define EXPR_LITERAL 'L'
#define EXPR_BITS 'B'

KQ_EXTERN_C_BEGIN

typedef struct queryblock queryblock;
typedef struct coldesc coldesc;
typedef struct tableref tableref;
struct DBscanhandle;

/* A row source of a block: one per table reference, the outermost first,
 * an inner source nested for a join (query/exec/row_fetch.cpp). */
typedef struct rowsource {
  int16_t state;            /* RS_* (query_rows.h) */
  tableref *table;
  struct rowsource *inner;  /* the inner source of a nested-loop join, or null */
  int16_t part;             /* a partitioned file: the part being scanned */
  struct fdesc *part_fd;    /* ... and its descriptor */
} rowsource;

/* A node of a list of names (a table reference's temporary dictionary
 * items and their keep marks). */
typedef struct namenode {
  struct namenode *next;
  STR name;
} namenode;

/* A file reference: one per distinct (name, dictionary flag) of a
 * statement, shared by every table reference to that file. */
typedef struct fileref {
  struct fileref *next;
  STR name;                 /* as the sentence names it, less an unnesting suffix */
  STR data_path;            /* empty when it cannot be resolved */
  STR dict_path;            /* empty when none */
  struct fdesc *dict_fd;    /* the dictionary, opened on first need */
  uint16_t use_count;       /* raised each time another reference finds it */
  uint16_t dict_flag;       /* 1: the reference names a file's dictionary */
  int32_t row_estimate;     /* the file's row estimate; 0 until computed */
} fileref;

/* The statement header: top block only. */
typedef struct stmthdr {
  int16_t within_field; /* -1: no WITHIN */
  int16_t within_depth;
  int16_t labels_pending;
  int16_t labels_across;
  int16_t label_lines;
  int16_t label_skip;
  int16_t label_indent;
  int16_t label_width;
  int16_t label_space;
  int16_t label_c;
  int16_t kind; /* stmt_kind */
  int16_t output_columns;
  int16_t key_columns;
  int16_t label_type;
  int16_t break_levels;
  int16_t list_number;
  int16_t tape_bytes;
  int16_t column_spacing;
  int16_t print_unit;
  int16_t margin_given;
  int16_t margin;
  int16_t form_feed;
  int16_t count_suppressed;
  int16_t no_warnings;
  int16_t layout_word;
  int16_t statistic_mode;
  int16_t line_width;
  STR text;      /* the sentence as the lexer reads it */
  STR kept_text; /* a second reference to it */
  STR typed_text; /* an owned copy of the sentence before the lexer normalised its quotes (the default page heading) */
  struct sellist *output_list;
  void *file_node;
  void *grand_total;
  void *break_extra;
  void *pending_breaks;
  int32_t explode_length;
  unsigned char *explode_buffer;
  STR heading;
  STR footing;
  STR *label_rows;
  uint32_t flags; /* HDR_* */
  int32_t rows;   /* rows reported for INSERT, UPDATE, DELETE */
  void *default_values;
  int16_t tx_kind; /* 18 INSERT, 34 UPDATE, 66 DELETE, 258 a query */
  int32_t rows_accumulated;
  void *insert_into;
  int32_t tx_started; /* 1 while the statement's own transaction is open */
  int32_t start_date;
  STR list_name;
  void *call_arguments;
  STR call_rest;
  int16_t assoc_row_mark; /* -1: the association-row target check is due */
  fileref *files;         /* the statement's file references */
  int16_t insert_count;   /* INSERT: the target columns the VALUES lists fill */
  STR insert_names;       /* their names, separated by field marks (owned) */
  int16_t assoc_row_given; /* INSERT names @ASSOC_ROW */
  /* The optimizer's copied predicate memory (128 per copied node) and the
   * leaves its copies share (linked through next_shared). */
  int32_t copied_pred_bytes;
  struct prednode *shared_leaves;
  /* The row loop's words: the group list of an open retry pass and the
   * pass depth (raised by 2 while a pass's nested transaction is open),
   * the saved record list that a report reads back, the search options. */
  struct sellist *group_list;
  int32_t pass_depth;
  struct sellist *record_list;
  STR search_strings;     /* the strings of SEARCH, separated by field marks (owned) */
  uint16_t search_flags;  /* SEARCH_* (query/exec/record_dispatch.cpp) */
  STR search_positions;   /* the position entries being built (owned) */
  /* The report writer's words. The break-option set-up (AddBreakSpec)
   * fills the heading-value break entry (the first B); the report writer
   * (query/report_*.cpp) keeps its running state (struct reportstate, made
   * at the first row, freed by StmtRelease) and reads no_warnings as "no
   * line numbers" in the item listing. */
  struct breaklevel *heading_break;
  struct reportstate *report;
  /* The report's layout and endings (query/report/report_layout.cpp,
   * query/sentence/sentence_setup.cpp, query/sentence/sentence_endings.cpp): the page
   * heading being built (owned), the one line of the layout (owned, three
   * bytes a position with NLS),  the report flag word (bit 28 set by a break's
   * 'R'), the detail lines the report writer printed, the associations the
   * parser registered, the label rows' count. */
  STR page_heading;
  STR layout_line;
  uint32_t report_flags;
  int32_t detail_lines;
  int16_t parsed_assocs;
  int16_t label_row_count;
  /* The JOIN ... USING columns (alias entries, AddUsingColumn; owned). */
  struct aliasentry *using_columns;
  /* A sorted listing's rows through its sort (query/sort/sort_records.cpp):
   * ROWS_CARRIABLE when the sentence's own ending reports the sorted rows
   * (the statement driver; a statement-layer cursor reads the output list
   * instead), ROWS_CARRIED once the sort items carry the rows (the record
   * ids and the records read for them), which the report then takes from
   * the sort's merge. */
  uint8_t rows_carried;
} stmthdr;

enum { ROWS_NOT_CARRIED = 0, ROWS_CARRIABLE = 1, ROWS_CARRIED = 2 };

/* An alias entry: a named column of the statement (a JOIN ... USING
 * column keeps the column of the earlier table, the name as written and the
 * dictionary item text). */
typedef struct aliasentry {
  struct aliasentry *next;
  struct coldesc *column; /* not owned */
  STR name;
  STR item;
  STR extra[2];
} aliasentry;

/* One "?" parameter marker of a statement. */
typedef struct sqlparam {
  struct sqlparam *next;
  int32_t number;          /* 1, 2, ... in the order of the markers */
  int16_t compare;         /* comparison code the parser writes (7, 8, 9, 10, 13) */
  unsigned char escape;    /* LIKE escape character; 0 none */
  struct exprnode *node;   /* the marker's expression node */
  struct exprnode *target; /* the operand whose type the marker took */
  int16_t type;            /* the type letter the marker took */
  /* The statement layer's words (query/sql/sql_statement.cpp): the bound value
   * (owned, NUL-terminated beyond its length), the declared ODBC type, the
   * direction (1 in, 2 in and out, 4 out) and whether a value was bound. */
  STR bound;
  int32_t declared_type;
  int32_t direction;
  int32_t bound_flag;
} sqlparam;

/* An engine context: the session's current sort keys (count and the three
 * key arrays, owned while saved), compiled statement, query block,
 * statement-layer statement, output select list and @HSTMT handle, kept
 * aside while another statement runs (query/sql/sql_engine_context.cpp). */
typedef struct enginectx {
  int32_t sort_keys;
  int32_t *just, *dir, *comptype;
  queryblock *stmt;
  queryblock *block;
  struct sqlstmt *layer;
  struct sellist *outsel;
  void *hstmt;
} enginectx;

/* Statement-layer states. */
#define SQLSTMT_STATE_INITIAL 'I'
#define SQLSTMT_STATE_OPEN 'O'
#define SQLSTMT_STATE_CLOSED 'C'
/* Further flag bits of the record. */
#define SQLSTMT_UNION_TEXT 0x10000000u /* the parser stored the text (a UNION operand) */
#define SQLSTMT_COLLECTED 0x4000u      /* rows are collected at execution */
#define SQLSTMT_END_OF_DATA 0x40000u
#define SQLSTMT_NO_ROWS 0x80000u
#define SQLSTMT_DDL 0x400000u

/* The SQL statement-layer record: one cursor of the local cursor table
 * (allocated zero-filled by the cursor table, which owns the record). */
typedef struct sqlstmt {
  uint32_t flags;          /* SQLSTMT_* */
  queryblock *compiled;    /* the compiled statement left to the layer */
  sqlparam *params;        /* the statement's parameter markers */
  int32_t param_count;
  /* The statement layer's words (query/sql/sql_statement.cpp): the text as
   * prepared (owned), the current row (owned), the two operands of a
   * UNION node, the row counts, the result lists (owned), the statement's
   * own context and the caller's while a call runs, the state letter
   * (0 counts as 'I'), the kind letter ('S' query, 'M' modification,
   * 'D' DDL), the ORDER BY positions (owned) and a CALL's capture file
   * (path owned). */
  STR text;
  STR row;
  struct sqlstmt *sub[2];
  int32_t rows_processed, rows_fetched;
  struct sellist *result_list, *union_list;
  enginectx own, saved;
  unsigned char state;
  unsigned char kind;
  int32_t *order_positions;
  char *capture_path;
  /* A view's statement (flag SQLSTMT_VIEW): the block that reads the view
   * (the outer statement) and the view's table reference in it (not
   * owned), the view key (owned), the view state (owned, made by
   * ReadCompiledView, freed by FreeViewContext) and its row state (2: the
   * row is built). The scan of the view's descriptor hands out its current
   * row's key and record from the statement's own buffers (owned, replaced
   * row by row, freed by StmtFree). */
  queryblock *view_block;
  struct tableref *view_table;
  STR view_key;
  struct viewstate *view;
  int32_t view_row_state;
  STR scan_key, scan_record;
  /* Execution and fetch (query/sql/sql_execute.cpp, sql_fetch.cpp): the column
   * map of the client row (three words a column: offset, length, values;
   * owned) and its entry count; collected row texts (set functions, GROUP
   * BY) and the next to fetch (owned; freed with the result). */
  int32_t *column_map;
  int32_t column_map_count;
  struct sqlrowstore *row_store;
  /* A CALL (query/sql/sql_call.cpp): the capture file open for reading (a
   * FILE *, owned; its path is capture_path). */
  void *capture_stream;
  /* The result column descriptions (query/sql/sql_describe.cpp; owned) and
   * their count. */
  struct sqlcoldesc *col_descs;
  int32_t result_columns;
  /* The client row (query/sql/sql_fetch.cpp): whether every result column is
   * handed over as it stands, decided at an execution's first row (0 not
   * yet, 1 yes, 2 no); and while a fetch runs, the block of the row it
   * replaces, kept for the new row's text (owned; length is the bytes the
   * block holds). */
  int32_t plain_row;
  STR row_spare;
} sqlstmt;

/* A column reference: the name, the association it belongs to and its
 * column descriptor; chained by next. */
typedef struct colref {
  struct colref *next;
  STR name;
  STR item;            /* the dictionary item's text */
  tableref *table;     /* the table reference it was found in */
  int16_t state;
  STR assoc;           /* association name; empty when none */
  int16_t multivalued; /* non-zero for a multivalued column */
  coldesc *column;
  int32_t classification; /* its low 16 bits reach the node */
  int32_t correlated;     /* the parser's correlated-reference flag */
  queryblock *found_in;   /* the block in which the name was found */
  int32_t caller;         /* the caller word (non-zero: the item may not be compiled) */
  int16_t nonulls;        /* report options */
  int32_t min, max, enumerate, transport;
  STR keyword;            /* the option's keyword as written (owned) */
} colref;

/* An expression node: a column reference (kind 'F') or an operator with its
 * operands. A literal of a list (explicit keys, IN values) is a leaf of
 * type EXPR_TYPE_VALUE and kind 'L' (or 'B', a bit string) holding its
 * text; a "?" marker is a leaf of type EXPR_TYPE_PARAM holding the SQL
 * null and its parameter record. */
typedef struct exprnode {
  int16_t node_class;   /* EXPR_CLASS_LEAF for a leaf */
  int16_t set_function; /* non-zero: a set function (COUNT, SUM, ...) */
  int16_t outer;        /* a column found in an enclosing block */
  int16_t kind;
  colref *ref;
  struct exprnode *left, *right;
  int16_t node_type;        /* EXPR_TYPE_*; 0 for the parser's other nodes */
  STR value;                /* a literal's text (owned) */
  sqlparam *param;          /* a marker's parameter record */
  struct exprnode *next_item; /* the next node of a list */
  /* The typed node (query/exec/expr_nodes.cpp, query/exec/sql_types.cpp): its column
   * (not owned), the column's field position and classification, the type
   * letter (0, 'B', 'D', 'I', 'N', 'R', 'T') with its flags, the owned
   * texts, a scalar sub-query's block and the block a name was found in
   * (not owned), the column's index hints, the VALUES and multivalue links
   * (owned), the count of further holders, and the catalog type code
   * (character and bit types only), length or precision and scale. */
  coldesc *column;
  int32_t field_position;
  int16_t classification;
  int16_t sqltype;
  int16_t needs_conv, approx, numeric, key_only, single_valued, right_just;
  STR conversion, display, dict_item, current, written_name, as_written, extra[2];
  queryblock *subquery;
  queryblock *found_in;
  void *index_info[2];
  struct exprnode *next_element, *next_value;
  uint32_t refcount;
  int16_t type_code;
  int32_t length;
  int16_t scale;
  int16_t distinct; /* a DISTINCT set function */
  struct setfnstate *accum; /* a set function's accumulator (query/exec/set_functions.cpp; owned) */
} exprnode;

/* A predicate node: an inner node (AND, OR, NOT) links left and right; a
 * leaf (operator 0) compares its two operands by its comparison code. */
typedef struct prednode {
  int16_t op;      /* logic operator: 0 leaf, 9 OR, 10 AND, 504 NOT */
  int16_t compare; /* comparison operator of a leaf */
  struct prednode *left, *right;
  exprnode *operand1, *operand2; /* left and right operands (owned) */
  /* The rest of the node (query/exec/predicate_trees.cpp): the compared column
   * (not owned), the leaf's flags, the connective origin of a logic node,
   * the owned texts, the third operand and the IN list (owned), the value
   * tree of an IN against a sub-query, index hints, the work buffer, the
   * index and shared-leaf chains, the share count (0 one holder, 1 an
   * optimizer copy, negative a shared leaf), the column an index predicate
   * sets aside and the bound selector. */
  coldesc *column;
  int16_t right_just, value_count, every, correlated, same_assoc, single_pair, in_use;
  uint8_t origin;
  STR value, value2, conversion;
  exprnode *operand3;
  exprnode *list;
  void *value_tree;
  void *index_info[2];
  void *work;
  struct prednode *next_index, *next_shared;
  int32_t share_count;
  coldesc *set_aside;
  int16_t bound;
  /* A query-language leaf's direct test against its constant, prepared on
   * its first use (query/exec/criterion_compare.cpp): its kind (0 not yet
   * prepared), the constant as a number, and the constant it was prepared
   * from. An SQL leaf's direct test is kept the same way, and also as long
   * as no marker was bound or retyped since (the stamp). */
  int16_t direct_kind;
  int32_t direct_number;
  const unsigned char *direct_from;
  uint32_t direct_stamp;
  /* Whether the criteria walk answers a query-language leaf itself (a
   * plain field read in place against one constant with a direct test),
   * decided for the column and the constant kept here
   * (query/exec/criteria_eval.cpp). */
  coldesc *walk_column;
  const unsigned char *walk_from;
  int16_t walk_quick;
  /* An SQL leaf prepared with a direct test whose column is a plain field
   * of its record: that column, decided with the test (query/exec/criteria_eval.cpp),
   * so that each row reads the field at its place without asking again. */
  coldesc *direct_column;
} prednode;

/* An output column, and an UPDATE assignment (column = value). A block's
 * sort keys are output-column records too: a key keeps its column, its
 * written name, the explode and descending switches and, when it was given
 * by column number, the output column it names. Every STR is owned. */
typedef struct outcol {
  struct outcol *next;
  colref *ref;             /* the column reference it was made from (owned) */
  coldesc *column;         /* the column descriptor that supplies the value */
  struct exprnode *expression; /* an expression column's node */
  int32_t node_kind;
  int32_t width;
  int32_t percent_value;   /* PERCENT: 2, or the number the sentence gave */
  int32_t function_flag;   /* a report function is set; a CALCULATE'd code's flag word */
  int32_t item_number;
  int32_t value_mark;      /* 'S', 'M' or 'm' */
  STR association;         /* kept only when it differs from the item's name */
  STR conversion, heading, format;
  STR name;                /* as written */
  STR as_name;             /* the name AS gave it in the select list; empty when none */
  uint16_t hidden;         /* a zero-width column that is not shown */
  uint16_t average, percent, total; /* report flags (AVERAGE holds NONULLS' word when given) */
  uint16_t calculate;
  uint16_t nonulls, min, max, enumerate, transport; /* copied from the column reference */
  int32_t attribute_flags; /* ITEM_OV_* of the item or of the qualifiers */
  uint16_t explode, descending; /* sort keys */
  struct outcol *output;   /* a sort key given by column number: that output column */
  double running;          /* TOTAL: the row loop adds each value to it */
  /* The page layout of a report column (query/report/report_layout.cpp), read by
   * the report writer: the heading lines formatted to the width and joined
   * by text marks (owned) with its cursor (bytes left before the position,
   * the position), the effective width (the larger of width and heading),
   * the total kinds and their accumulators (break levels + 1 slots per
   * kind, and one count per level), the per-level break-value switches and
   * their slots, the total format switch and text (owned), the break kind
   * and mark of a BREAK.ON column. */
  STR formatted_heading;
  int32_t heading_left, heading_pos;
  int32_t effective_width;
  int16_t total_kinds;
  double **level_totals;
  int32_t *level_counts;
  uint16_t level_flags[3];
  double *level_values;
  uint16_t total_format_flag;
  STR total_format;
  int16_t break_kind, break_mark;
} outcol;
typedef struct assignment {
  struct assignment *next;
  colref *column;
  colref *value;
} assignment;

/* Scan-mode bits of a table reference: the file scan feeds a sort or a
 * grouping. */
#define TR_SCAN_ORDERED 0x80u
/* Optimizer notes of a query block: the GROUP BY list was re-ordered and
 * its ORDER BY removed; an unnecessary DISTINCT was eliminated. */
#define OPT_NOTE_GROUP_REORDERED 0x1u
#define OPT_NOTE_DISTINCT_DROPPED 0x10u

/* The key-position lists of a table reference: a count, then positions. */
#define TR_POSITIONS_MAX 64
/* The select number of a temporary list the statement owns. */
#define TR_TEMP_LIST 97

/* One FROM-clause table reference of a block. */
struct tableref {
  struct tableref *next;
  STR name;           /* the correlation name, else the file name (with "_" and an unnest name) */
  struct fdesc *fd;   /* the opened table (or view) */
  struct fdesc *dict; /* the dictionary its columns are read from */
  int16_t inquire;    /* 1: an INQUIRE table */
  STR view_tables;    /* the view table list of an SQL view; empty otherwise */
  void *columns;      /* the column descriptors of this table */
  int16_t unnest_state; /* 0 nothing unnested; 2 while the columns are built, then 1 */
  STR unnest;         /* the unnested association or multivalued column; empty when none */
  void *assoc_members;
  STR dict_path;      /* USING DICT path; empty when none */
  STR key_phrase;     /* field 2 of "@KEY", trimmed */
  fileref *file;
  exprnode *keys;     /* explicit record keys (a list through next_item) */
  namenode *temp_items; /* dictionary items the statement wrote into the dictionary */
  namenode *keep_marks; /* parallel to temp_items: a non-empty name survives the statement */
  struct fdesc *using_dict; /* the USING DICT dictionary, when one is given */
  struct sellist *list; /* a numbered select list as the row source */
  int16_t no_index;   /* NOIDX */
  int16_t select_number; /* TR_TEMP_LIST: a temporary list the statement owns */
  int16_t access;     /* 'F', 'S', 'K', 'A', 'P', 'O', 'N' */
  STR (*read)(struct fdesc *fd, STR id, int *status); /* reads a row by key */
  int32_t row_estimate; /* -1 for a view */
  STR pointer_unnest; /* the unnest name a file pointer gave (its field 9) */
  struct sicaassoc *assoc;
  uint16_t key_positions[TR_POSITIONS_MAX + 1]; /* count first */
  queryblock *sub_statements[2];
  int16_t empty_null;
  uint16_t assoc_key[TR_POSITIONS_MAX + 1]; /* count first */
  STR dict_name;      /* the USING DICT file name as written */
  unsigned char key_separator; /* joins the parts of a multi-part key; TM by default */
  uint16_t key_parts;
  STR saved_unnest;   /* the association name when the unnest name named its controlling column */
  /* The current row, as the row source hands it (borrowed). */
  STR row_key, row_record;
  int16_t outer;      /* the null-supplying side of an outer join */
  int32_t row_state;  /* TR_NO_ROW: that side has no current row */
  /* Association rows: the state (0 none, 1 and 2 row by row, 3 whole
   * values), the current record's depth, the current row from 1, and
   * whether association values are padded with SQL nulls. */
  int16_t assoc_state;
  int32_t assoc_depth;
  int32_t assoc_row;
  int16_t pad_assoc;
  STR assoc_table;    /* an association reference: the association table name (owned) */
  /* The statement-local dictionary cache: names and texts, entry n of one
   * belonging to entry n of the other. */
  namenode *cache_names, *cache_texts;
  /* The rows must be read: an output column or column reference reads more
   * than the key (column record), a sort key does (sort record). */
  uint16_t column_record, sort_record;
  /* Query-language options of a sentence's file: REQUIRE.SELECT, REQIDX
   * (an index must serve it), whole items read (T.DUMP, REFORMAT, item
   * listings) and searching (SEARCH, ESEARCH). */
  uint16_t require_select, require_index, whole_item, search;
  /* The row source's state (query/exec/row_fetch.cpp): the scan handle, the
   * owned current key and record, the record-needed words (read, needed
   * for output, needed for sorting), the null-row state (-1 after the null
   * row), the join's matched mark (-1: no join criteria), the next explicit
   * id, the explode counters, the latched group of a held scan, the
   * restriction that refers to this table alone. The sorted output of an
   * exploded sort (BY.EXP) leaves here the position its row stands for:
   * the value (value_number, 0 none) and the subvalue (subvalue_number,
   * 0 the whole value). */
  struct DBscanhandle *scan;
  STR key_buf, record_buf;
  int16_t needs[3];
  int16_t null_state;
  int16_t matched;
  exprnode *next_key;
  int32_t value_number, value_count;
  int32_t subvalue_number;
  int64_t held_group;
  struct prednode *restriction;
  /* Sentence set-up marks (query/sentence/sentence_setup.cpp): the sorted output
   * pass reads each record again; a sort key is not the record key. */
  uint16_t reread_sorted, nonkey_sort;
  /* The optimizer's words (query/optimizer/): rows must be read whole (0
   * lets a select-list driver test existence only), the key was derived
   * from the predicate, the scan mode bits handed to the file scan
   * (TR_SCAN_*), the join's secondary file is cached (its rows kept in the
   * join buffer), the ids the engine generates per row (a list through
   * next_item, freed with the join data),
   * the index predicate whose list is rebuilt at each execution (owned by
   * the block's index chain), the sort/merge primary cursor, the join
   * parent (null for a root) and the ON predicate of an outer join. */
  uint16_t whole_record;
  uint16_t key_from_pred;
  uint16_t scan_mode;
  uint16_t join_cached;
  exprnode *gen_keys;
  struct prednode *corr_index_pred;
  void *merge_cursor;
  tableref *join_parent;
  struct prednode *on_pred;
  /* The join planner's data of this reference: its joined tables and the
   * sort/merge words (query/optimizer/join_data.h; owned). */
  struct joindata *join;
  /* A directory file's scan place while another table's scan runs (the
   * process has one directory scan at a time; query/exec/row_fetch.cpp). */
  intptr_t dir_scan[7];
  uint16_t dir_scan_saved;
};

/* An association slot: the name, the column that names it, the exploded
 * word and the column references that use it. */
typedef struct assocmember {
  struct assocmember *next;
  colref *ref;
  STR empty;
} assocmember;
typedef struct assocslot {
  STR name;
  coldesc *column;
  int32_t exploded;
  assocmember *members;
  tableref *table;      /* the table reference whose association it is */
  void *predicate;      /* its WHEN predicate; null none (owned) */
  void *columns;        /* the columns its WHEN conditions test (assoccol chain, owned) */
  STR row_flags;        /* "1" or "0" per association row: selected (owned) */
  int32_t row_count;
} assocslot;

/* Steps a row plan holds at most. */
#define ROWPLAN_STEPS 16

/* One step of a row plan, in the tree's order (a connective before its
 * sides): a leaf (its node, the field it reads, the justification flag the
 * field's evaluation leaves) or a connective, and the step after its
 * subtree. */
typedef struct rowstep {
  prednode *leaf; /* null for a connective */
  int16_t kind;   /* the step's kind (query/exec/row_criteria.h) */
  int16_t next;
  int16_t just;
  int32_t field;
} rowstep;

/* A row plan: the criteria tree and table it was made for, its steps (0:
 * the tree has no plan), the last field a step reads, whether every
 * connective is an AND, and whether the current row was found to pass it
 * as it was fetched. */
typedef struct rowplan {
  prednode *tree;
  const tableref *table;
  int16_t steps_used;
  int16_t last_field;
  int16_t conjunction;
  int16_t passed;
  rowstep steps[ROWPLAN_STEPS];
} rowplan;

struct queryblock {
  int16_t number;
  int16_t word2;
  stmthdr *header; /* top block only */
  queryblock *parent;
  queryblock *next;
  queryblock *children[QB_CHILD_MAX];
  int16_t child_count;
  sqlstmt *stmt; /* the statement-layer record, or null */
  int16_t table_count;
  tableref *tables;
  tableref *insert_target;
  outcol *outcols;
  outcol *sortkeys;
  prednode *where;
  void *union_tree;
  assignment *assignments;
  assocslot assocs[QB_ASSOC_MAX];
  int16_t assoc_count;
  int16_t assoc_last;
  STR strings[4];          /* cleared by the parser reset */
  STR owned[2];            /* optional owned texts, freed by the parser reset */
  int32_t counter;
  int16_t flag;
  tableref *prev_tables; /* a second list the engine keeps for the block */
  void *columns;         /* the block's column descriptors */
  int16_t active;        /* 1 from creation */
  int16_t correlated;    /* a deeper block names a column of this one's tables */
  int16_t byexp;         /* the block expands BY.EXP values */
  int32_t output_rows;   /* the running count of output rows */
  int16_t assoc_filter;  /* 1: the block filters association rows */
  /* Query-language selection: the WHEN tree, the EVERY switch, the FIRST
   * and SAMPLE counts (0 none). XML output: QB_XML_* bits and the XSL,
   * mapping and output file names (owned, NUL-terminated). */
  prednode *when;
  int16_t every;
  int32_t first_n, sample;
  uint32_t xml_flags;
  STR xml_xsl, xml_mapping, xml_output;
  /* The row loop's words (query/exec/qengine.cpp): the scan list, SAMPLE's row
   * limit (0 none), SAMPLED's interval and its counter, the grouping and
   * result-list switches, the statement source, the WHEN state and hit
   * count, and CHECK.SUM's totals (bytes, weighted sum, bit count). */
  rowsource *scan;
  int32_t row_limit;
  int32_t sample_interval;
  int32_t sample_counter;
  int16_t grouping;
  int16_t result_list;
  sqlstmt *source;
  int16_t when_state;
  int32_t when_hits;
  int64_t checksum[3];
  /* XML output and ID suppression (query/sentence/sentence_setup.cpp): the open
   * output file's handle (0: the print channel), no record-id element. */
  int32_t xml_handle;
  int16_t id_suppressed;
  /* The optimizer's words (query/optimizer/): the plan (a planstep list,
   * driver first; freed by FreePlanList), the optimizer notes (OPT_NOTE_*),
   * the index predicate chain, the sort-association restriction (the WHEN
   * predicate of the sorted association; the slot owns it), the
   * prepared-statement link (non-null: the block belongs to a statement
   * prepared earlier and is never optimized again), the GROUP BY list
   * (outcol records like the sort keys), DISTINCT and its work tree. */
  struct planstep *plan;
  uint32_t opt_notes;
  struct prednode *index_preds;
  struct prednode *sort_assoc;
  void *prepared;
  outcol *groupby;
  int16_t distinct;
  void *distinct_tree;
  /* Grouping (query/exec/sql_grouping.cpp): the HAVING tree (owned), the
   * select-all mark (SELECT *), the DISTINCT key count and the grouping's
   * run-time state (the keys' previous, current and break values, the
   * group sort's key description, the group row and list; owned). */
  struct prednode *having;
  int16_t select_all;
  int32_t distinct_count;
  struct groupstate *group;
  /* SQL data changes (query/front/sql_dml_actions.cpp, query/dml_*.cpp): the
   * SET list of an UPDATE (dmlassign records, owned), the new key and
   * record of the row being written (owned; rebuilt for each row), the row
   * key is assigned, the VALUES elements of an INSERT (owned, linked by
   * next_element). */
  struct dmlassign *set_list;
  STR new_key, new_record;
  int16_t key_assigned;
  exprnode *values;
  /* A sub-query of a comparison (query/exec/subquery_run.cpp): its comparison
   * state, verdict letter and the predicates that use it (owned; null for
   * any other block). */
  struct subqstate *subq;
  /* The row loop's flat plan of the criteria of a lone table scanned
   * outside SQL (query/exec/criteria_eval.cpp; zeroed: none made). */
  rowplan row_plan;
};

/* The statement being compiled or run (its top block) and the block being
 * compiled or evaluated now; null when none. */
KQ_EXPORT extern queryblock *Curstmt;
KQ_EXPORT extern queryblock *Curqblock;
/* The REFORMAT and SREFORMAT target file: opened by the sentence set-up,
 * written by the report writer, closed by the statement's release; null
 * when none is open. */
KQ_EXPORT extern struct fdesc *ReformatTarget;
/* Non-zero while the statement is SQL. */
KQ_EXPORT extern int SQLmode;
/* The statement's date and time (day number, seconds of the day), taken
 * when its first block is made; 0 and 0 between statements. */
KQ_EXPORT extern int32_t StmtDate;
KQ_EXPORT extern int32_t StmtTime;

/* A new zeroed query block under parent, chained at the end of Curstmt's
 * blocks; a top block (no parent) also gets its zeroed header and, when no
 * statement holds them, the statement's date and time. Null after warning
 * 950103 when the parent already has QB_CHILD_MAX sub-blocks. */
KQ_EXPORT queryblock *NewQueryBlock(queryblock *parent);
/* Frees a compiled statement: its blocks, table references and their
 * files, file references, output columns, sort keys, association slots
 * and header. */
KQ_EXPORT void FreeStmtContext(queryblock *stmt);
/* Frees a column reference chain with its texts. */
KQ_EXPORT void FreeColumnRef(colref *ref);

KQ_EXTERN_C_END

#endif
