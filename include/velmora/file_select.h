/*
 * Selection of a file's record ids into a select list: the services behind
 * the BASIC SELECT statements, which readnext (to fetch a list's next
 * group), the index selections and the command level also call.
 *
 * sselect is the entry every caller uses: a remote file goes to its host; a
 * sorted selection feeds every id through the sorter (one key, left-
 * justified, ascending, equal ids dropped); an unsorted one fills the list
 * directly, either with the whole file or, while DBselgrplim is positive,
 * one group at a time with the scan position kept in the list. DBselect
 * scans one file (a partitioned file part by part) and, inside a
 * transaction, shows the transaction's own records first and hides those
 * it deleted. Both leave a failed selection's list empty.
 */
#ifndef VELMORA_FILE_SELECT_H
#define VELMORA_FILE_SELECT_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/select.h"

KQ_EXTERN_C_BEGIN

/* Group limit of the next selection: -1 the whole file; 1 the first group,
 * the position kept for later; 2 the next group from the kept position.
 * Every local selection sets it back to -1. */
KQ_EXPORT extern int32_t DBselgrplim;

/* While set, DBselect hands every id to this sort-insertion routine (as
 * sort records, through DBselsort) instead of the list. */
typedef void (*DBsrtins_fn)(int32_t length, unsigned char *item);
KQ_EXPORT extern DBsrtins_fn DBsrtins;

/* Selects the file's ids into list: sorted 1 in order, each once. 0 and
 * the list readable; -1 and the list empty. */
KQ_EXPORT int sselect(fdesc *fd, sellist *list, int sorted);
/* The scan behind sselect: 0 on success, -1 or 1 on failure. With no list
 * the ids go to the sort (DBsrtins must be set). */
KQ_EXPORT int DBselect(fdesc *fd, sellist *list);
/* Feeds one id to the sort: each piece between field marks becomes one
 * sort record (the piece, a field mark, two segment marks, the piece, a
 * newline). */
KQ_EXPORT void DBselsort(int32_t length, unsigned char *id);

/* Remote selections, done by the file's host. */
KQ_EXPORT int netsselect(fdesc *fd, sellist *list, int sorted);
KQ_EXPORT int netDBselect(fdesc *fd, sellist *list);

KQ_EXTERN_C_END

#endif
