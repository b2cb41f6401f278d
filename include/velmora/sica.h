/*
 * The SQL table descriptor (SICA): the definition of one SQL table or view,
 * kept with the table file in the chain of overflow buffers that header
 * field 16 names.
 *
 * A SICA is one contiguous little-endian byte record (docs/sica_format.md
 * has its byte table): a 216-byte header, nine sections of entries (columns,
 * CHECK constraints, referential constraints, unique constraints,
 * associations, permissions, grants, table options, triggers) and a 4-byte
 * trailer. It holds no pointers; SICA * points at its first byte.
 *
 * Contract shared by every routine here:
 *   - Records are heap blocks of KQmalloc, owned by whoever holds the
 *     pointer, and given back with KQfree.
 *   - Editing routines never change the block they are given (except
 *     DBupdate_sica_trigger): they return a new block and the caller frees
 *     the old one. None of them maintains the checksum; a change is stored
 *     in the order read, decode, edit, set the checksum (DBcsumSICA), encode,
 *     update.
 *   - Routines that return a pointer answer failures with small negative
 *     values cast to the pointer type (SICA_RC reads them back): -1 refused
 *     or not found, -2 where the routine says, 0 (null) for a null SICA or
 *     no input.
 *   - Texts handed in are NUL-terminated; a null text is an empty one.
 *     Records handed out are new blocks (texts NUL-terminated copies, null
 *     where the stored text is empty unless said otherwise) that the caller
 *     gives back with the matching free routine.
 *   - A text, a compiled program or a list stored in an entry holds at most
 *     32767 bytes (or numbers); a longer one is refused with -1.
 *   - Names match exactly: same length, same bytes, case significant.
 */
#ifndef VELMORA_SICA_H
#define VELMORA_SICA_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

typedef unsigned char SICA;

/* A failure code carried in a pointer result, and back. */
#define SICA_FAIL(type, code) ((type *)(intptr_t)(code))
#define SICA_RC(ptr) sica_rc((const void *)(ptr))
/* 0 for null, -1 to -3 for a failure code, 1 for a record. */
static inline int sica_rc(const void *ptr) {
  const intptr_t v = (intptr_t)ptr;
  return v >= -3 && v <= 0 ? (int)v : 1;
}

/* One column (data column or key part). */
typedef struct sicacol {
  char *name;
  char *conv;     /* conversion code */
  char *format;   /* display format: the display width first, in digits */
  char *deflt;    /* default literal */
  char *assoc;    /* association name */
  char *nn_name;  /* name of the NOT NULL constraint */
  char *ne_name;  /* name of the NOT EMPTY constraint */
  uint32_t flags; /* SICA_COL_* bits 0-7 */
  uint16_t fieldpos;
  uint16_t keypart;
  uint16_t type; /* SQL type code 0-14 */
  uint16_t length;
} sicacol;

/* One CHECK constraint. code is a KQmalloc block the record owns. */
typedef struct sicacons {
  char *name;
  char *fields; /* blank-separated field positions the constraint reads */
  char *text;   /* the CHECK expression as written */
  unsigned char *code;
  int32_t codelen;
} sicacons;

/* One referential entry (a foreign key seen from this table). */
typedef struct sicarefer {
  char *name;
  char *table;      /* the other table */
  char *schema;     /* the other table's schema */
  char *other_cols; /* the other side's column list */
  char *own_cols;   /* this table's column list */
  char *unique;     /* the referenced unique constraint's name */
  uint32_t flags;   /* SICA_REF_* bits 0-9 */
} sicarefer;

/* One UNIQUE table constraint. */
typedef struct sicauniq {
  char *name;
  char *cols; /* column reference list */
  char *text3;
} sicauniq;

/* One association of multivalued columns. */
typedef struct sicaassoc {
  char *name;
  char *members; /* blank-separated field positions, key members first */
  char *codes;   /* one of "1", "0", "2" per member */
  uint32_t flags;
  uint16_t ordercol; /* field position of the ordering column (kind 2) */
} sicaassoc;

/* The privileges of one user. Each list is an array of 16-bit column
 * numbers whose element 0 is the count; null is empty. */
typedef struct sicaperm {
  int32_t owner;  /* 0 as handed out; set by the privilege computation */
  uint32_t privs; /* bits 0-11 */
  int16_t *lists[4];
} sicaperm;

/* One trigger. */
typedef struct sicatrig {
  char *name;
  char *owner;   /* the user the trigger runs as */
  char *program; /* the catalogued subroutine it runs */
  uint32_t spare[4];
  uint32_t events; /* bit = timing * 3 + event */
  uint32_t stamp;  /* the program's compile stamp */
} sicatrig;

/* Column flags. */
#define SICA_COL_MULTI 0x01u
#define SICA_COL_NOTNULL 0x02u
#define SICA_COL_NOTEMPTY 0x04u
#define SICA_COL_UNIQUE 0x08u
#define SICA_COL_ROWUNIQUE 0x10u
#define SICA_COL_KEY 0x20u
#define SICA_COL_DEFAULT_SHIFT 6 /* two bits: 0 none, 1 null, 2 system, 3 literal */

/* Referential flags. */
#define SICA_REF_INCOMING 0x001u
#define SICA_REF_KEYKIND_SHIFT 1 /* two bits: 0 primary key, 1-2 unique */
#define SICA_REF_DELETE_SHIFT 3  /* two bits: 1 SET DEFAULT, 2 SET NULL, 3 CASCADE */
#define SICA_REF_UPDATE_SHIFT 5
#define SICA_REF_EMPTY_OK 0x100u
#define SICA_REF_NUMERIC 0x200u

/* Table flags (header offset 200). */
#define SICA_TF_TRIGGERS 0xFFFu
#define SICA_TF_ONUPDATE_SHIFT 11 /* action c sets bit 11 + c */
#define SICA_TF_ONDELETE_SHIFT 14 /* action c sets bit 14 + c */

KQ_EXTERN_C_BEGIN

/* Nonzero: decoding upgrades every record to the current version and
 * encoding refuses versions 1 to 3. Set by the host program. */
KQ_EXPORT extern int32_t Convertsica;
/* Nonzero: the verbose listing of a record without a table-options section
 * shows only its trigger view. Set by the host program. */
KQ_EXPORT extern int32_t DataFileSica;

/* The record itself. */
KQ_EXPORT SICA *DBsica_shift(SICA *rec, int32_t delta, int index);

/* Storage. DBreadSICA: the stored bytes (new block, *length set); 0 no
 * SICA or not readable now; -1 a read failed part-way. */
KQ_EXPORT unsigned char *DBreadSICA(fdesc *fd, int32_t *length);
KQ_EXPORT SICA *DBdecodeSICA(unsigned char *bytes, int32_t length);
KQ_EXPORT int32_t DBcsumSICA(const SICA *rec, int32_t length);
KQ_EXPORT unsigned char *DBencodeSICA(SICA *rec, int32_t length);
/* Caller holds the header write latch: 0 written, 1 failed, -1 length 0 or
 * less. No bytes and a length of 1 removes: field 16 becomes 0. */
KQ_EXPORT int DBwriteSICA(fdesc *fd, const unsigned char *bytes, int32_t length);
/* Under the header write latch; with free_old an existing chain must be
 * freed first (else warning 950403). 0 written, -1 refused or failed. */
KQ_EXPORT int DBupdateSICA(fdesc *fd, const unsigned char *bytes, int32_t length, int free_old);
/* 1 the chain went back to the free chain; 0 none; -1 failure. */
KQ_EXPORT int DBfreeSICA(fdesc *fd);

/* Versions: up to the current version, and down one step at a time. A
 * result other than a new block leaves the input where the routine says:
 * mkv1 frees it on -1; mkv1to2 leaves it with the caller on -2 and -3; the
 * take-downs leave it with the caller on -1. */
KQ_EXPORT SICA *mkv1(SICA *rec);
KQ_EXPORT SICA *mkv1to2(SICA *rec);
KQ_EXPORT SICA *mkv0(SICA *rec);
KQ_EXPORT SICA *mkv2(SICA *rec);
KQ_EXPORT SICA *mkv3f4(SICA *rec);

/* Editing. */
KQ_EXPORT SICA *DBcreate_sica(int32_t owner, const char *schema, const char *table);
KQ_EXPORT SICA *DBadd_sica_column(SICA *rec, sicacol *col);
KQ_EXPORT SICA *DBadd_sica_constraint(SICA *rec, sicacons *cons);
KQ_EXPORT SICA *DBadd_sica_refer(SICA *rec, const sicarefer *ref);
KQ_EXPORT SICA *DBadd_sica_uniquec(SICA *rec, const sicauniq *uniq, int32_t column);
KQ_EXPORT SICA *DBadd_sica_assoc(SICA *rec, const sicaassoc *assoc);
KQ_EXPORT SICA *DBadd_sica_permission(SICA *rec, const sicaperm *perm, int32_t user);
KQ_EXPORT SICA *DBadd_sica_trigger(SICA *rec, const sicatrig *trig);
KQ_EXPORT SICA *DBdelete_sica_constraint(SICA *rec, const char *name);
KQ_EXPORT SICA *DBdelete_sica_refer(SICA *rec, const char *name);
KQ_EXPORT SICA *DBdelete_sica_uniquec(SICA *rec, const char *name);
KQ_EXPORT SICA *DBdelete_sica_assoc(SICA *rec, const char *name);
KQ_EXPORT SICA *DBdelete_sica_permission(SICA *rec, int32_t user);
KQ_EXPORT SICA *DBdelete_sica_trigger(SICA *rec, const char *name);
KQ_EXPORT SICA *DBput_sica_column(SICA *rec, const sicacol *col);
KQ_EXPORT SICA *DBput_sica_permission(SICA *rec, const sicaperm *perm, int32_t user);
KQ_EXPORT SICA *DBupdate_sica_trigger(SICA *rec, const char *name, int32_t state);
KQ_EXPORT int DBfind_sica_column(const SICA *rec, const char *name);

/* CHECK compilation: runs the dictionary compiler "bin/cdict" of the home
 * directory on the expression and reads the code it writes. The record
 * with its code filled; 0 no record; -1 no expression; -2 the compiler
 * could not run or left no code. installed is kept for callers: the
 * compiler is always the home's. */
KQ_EXPORT sicacons *DBcompile_sica_constraint(const char *table, sicacons *cons, int installed);

/* Look-ups. */
KQ_EXPORT sicacol *DBget_sica_column(const SICA *rec, int32_t fieldpos, int32_t keypart, const char *name);
KQ_EXPORT void DBfree_sica_column(sicacol *col);
KQ_EXPORT sicaperm *DBget_sica_permission(const SICA *rec, int32_t user);
KQ_EXPORT void DBfree_kqsica(sicaperm *perm);
KQ_EXPORT sicarefer *DBget_sica_refer(const SICA *rec, const char *name, int32_t entry);
KQ_EXPORT void DBfree_sica_refer(sicarefer *ref);
/* No free routine: the caller frees the three texts and the record. */
KQ_EXPORT sicauniq *DBget_sica_uniquec(const SICA *rec, const char *name, int32_t entry, const char *column);
KQ_EXPORT sicaassoc *DBget_sica_assoc(const SICA *rec, const char *name);
KQ_EXPORT void DBfree_sica_assoc(sicaassoc *assoc);
/* A selector of -1 hands out every key-part (or data-column) name as an
 * array ending in a null; a positive selector hands out that one name as
 * an array of two pointers (the name, or null when there is none, then
 * null) through the same out-argument. 0, or 1 after warning 960090. */
KQ_EXPORT int DBget_sica_colnames(const SICA *rec, int32_t keysel, int32_t datasel, int32_t unused,
                                  char ***keys, char ***data);
KQ_EXPORT void DBfree_sica_colnames(char **names);

/* The listing: verbose (for people) or compact (for programs). 0. */
KQ_EXPORT int DBprint_sica(const SICA *rec, int channel, const char *name, int verbose);

/* Engine-internal look-ups (not exported). */
STR DBget_sica_assoc_phrase(const SICA *rec, const char *name);
STR DBget_sica_colphrase(const SICA *rec);
int32_t DBsica_row_width(const fdesc *fd, const SICA *rec);
char *DBlookup_sica_column(const SICA *rec, int32_t fieldpos, int32_t keypart, const char *name, int selector,
                           int32_t *out1, int32_t *out2);

KQ_EXTERN_C_END

#endif
