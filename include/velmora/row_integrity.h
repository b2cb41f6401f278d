/*
 * The row checks of an SQL table: the constraints of one row image before
 * it is written (DBcheck_refer), the foreign keys it holds, and the rows of
 * other tables that still reference it before it is deleted or its
 * referenced columns change (DBcheck_referenced).
 *
 * Contract shared by the routines here:
 *   - Keys and records are counted strings the caller keeps; nothing here
 *     frees them.
 *   - A violation record is a new KQmalloc block written into the caller's
 *     STR (its old contents are not freed): the code in decimal, a field
 *     mark, the column in decimal, and for some codes a second field mark
 *     and a text. A passing check writes "0" FE "0". A null out parameter
 *     asks for no record.
 *   - Column selectors: -1 every constraint, 0 the key, n > 0 data column n.
 *   - Record locks taken by the checks outside a transaction stay in the
 *     process's RI lock list until DBrelease_ri_locks; inside a transaction
 *     they belong to the transaction.
 *   - Referenced and referencing tables are opened once per table
 *     descriptor, on first need, by paths joined to the table's own
 *     directory, and closed with it.
 */
#ifndef VELMORA_ROW_INTEGRITY_H
#define VELMORA_ROW_INTEGRITY_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/sica.h"

KQ_EXTERN_C_BEGIN

/* Violation codes. */
#define RI_PASS 0
#define RI_SINGLEVALUED 1
#define RI_NOTNULL 2
#define RI_NOTEMPTY 3
#define RI_ROWUNIQUE 4
#define RI_UNIQUE 5
#define RI_TABLE_UNIQUE 6
#define RI_JOINT_ROWUNIQUE 7
#define RI_CHECK 8
#define RI_KEY_PARTS 9
#define RI_REFERENCES 10
#define RI_NOT_NUMBER 11
#define RI_KEY_MARK 12

/* The internal-statement flag of a cursor the checks allocate. */
#define SQLSTMT_INTERNAL 0x2000u

/* One table at the other end of a referential entry, open (open flags 3). */
typedef struct ri_table {
  fdesc *rt_fd;
  struct ri_table *rt_next;
  char rt_name[256]; /* "schema.table" or the bare table name */
  int32_t rt_incoming;
} ri_table;

KQ_EXPORT int DBcheck_refer(fdesc *fd, STR key, STR record, int selector, STR *violation);
KQ_EXPORT void DBset_violation(STR *out, int code, int column, const STR *text);
KQ_EXPORT int DBcheck_unique(fdesc *fd, STR key, STR record, int column, int nolock, STR name);
KQ_EXPORT int DBri_probe(fdesc *fd, STR expected, STR id, int nolock);
KQ_EXPORT int DBcheck_rowunique(STR array, int field, int numeric);
/* cols[0] is the count n, cols[1..n] field numbers; flags holds ncols
 * column flag words by field number - 1. */
KQ_EXPORT int DBcheck_joint_rowunique(STR record, const uint16_t *cols, const uint32_t *flags, int ncols);
KQ_EXPORT void DBrelease_ri_locks(void);
/* Frees a singly linked list whose next pointer is each node's second
 * pointer-sized word. */
KQ_EXPORT void free_link_list(void *first);

KQ_EXPORT int DBopen_ri_tables(fdesc *fd);
KQ_EXPORT void DBclose_ri_tables(ri_table *list);
KQ_EXPORT int DBcheck_foreign_key(fdesc *fd, STR key, STR record, int nolock, const sicarefer *ref,
                                  unsigned char sep);
KQ_EXPORT int DBri_lock_row(fdesc *fd, STR id);
KQ_EXPORT int DBcheck_referenced_numbers(fdesc *fd, STR key, STR record, const sicarefer *ref, unsigned char sep);

KQ_EXPORT int DBcheck_referenced(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR newrec, int selector,
                                 STR *violation);
KQ_EXPORT int DBcheck_referencing_rows(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR newrec,
                                       const sicarefer *ref);
KQ_EXPORT int DBrun_sql_query(STR text, STR cursor, STR verb);

/* The statement layer's routines as the checks call them through the hooks
 * of the session exports (null until the SQL statement layer installs
 * them). */
struct sqlstmt;
typedef struct sqlstmt *(*ri_cursor_alloc_fn)(int32_t namelen, const unsigned char *name, int32_t *error,
                                              int32_t *slot);
typedef int (*ri_stmt_prepare_fn)(struct sqlstmt *cursor, STR text, STR verb, int32_t zero, int32_t *status);
typedef int (*ri_stmt_step_fn)(struct sqlstmt *cursor);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::sqlcatalog {
// The generated query of a referencing-row check, without running it:
// false when the check cannot be made (the reason's warning given) or a
// value would not enter the query as its column's form demands. An empty
// text means that no value is to be checked.
bool referencing_query(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR newrec, const sicarefer *ref,
                       std::string *query);
} // namespace velmora::sqlcatalog
#endif

#endif
