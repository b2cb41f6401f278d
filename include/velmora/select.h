/*
 * Select lists and the sorter.
 *
 * A select list (sellist) is an ordered list of record ids: built by one
 * step of a session (SELmake, SELadd), activated (SELactivate) and read one
 * id at a time (readnext). Ids are held in a buffer of SELBUF_MAX bytes,
 * each followed by a field mark; when the buffer would overflow the list
 * continues in a spill file in the temporary folder, one id per line. Every
 * list that was made is registered; the session's clean-up closes every
 * registered list (SELclose), so no spill file outlives the session.
 *
 * The sorter takes items (keys, each ended by a field mark, then the id
 * part) through qinsert between sortinit and sortfin, keeps runs in memory,
 * merges them through run files when they would exceed memory, or hands
 * full runs to the external sort program when KQTSORT is 1. The null
 * qinsert ends the input and leaves the sorted ids in *Outselptr.
 * docs/select_sort_formats.md gives the spill file, run file and pipe
 * layouts.
 */
#ifndef VELMORA_SELECT_H
#define VELMORA_SELECT_H

#include <stdint.h>

#include "velmora/dbscan.h"
#include "velmora/export.h"
#include "velmora/kqstr.h"

struct MF;
struct fdesc;

/* States of a select list. */
#define SEL_EMPTY 0
#define SEL_BUILDING 1
#define SEL_READABLE 2
#define SEL_READING 3

/* Flags of a select list. */
#define SEL_FLAG_RDWR 0x1u     /* the spill file is open for reading and writing */
#define SEL_FLAG_USERFILE 0x2u /* the list file is the user's: never deleted */
#define SEL_FLAG_RECORDS 0x4u  /* entries are binary row records: spilling copies them unchanged */

/* Number of the session's numbered select lists. */
#define SEL_NUMBERED 11

KQ_EXTERN_C_BEGIN

typedef struct sellist {
  int32_t sl_state;          /* SEL_EMPTY .. SEL_READING */
  int32_t sl_grplim;         /* file-scan list: the pass of the next refill (1 a part afresh, 2 its next group) */
  int32_t sl_part;           /* file-scan list over a partitioned file: its part (index in the part table) */
  char *sl_path;             /* spill path or named list file (owned) */
  struct MF *sl_mf;          /* the open spill file (owned) */
  struct fdesc *sl_scanfile; /* file of an unfinished file scan */
  int32_t sl_used;           /* bytes held in the buffer */
  unsigned char *sl_buf;     /* the id buffer, SELBUF_MAX bytes (owned) */
  unsigned char *sl_pos;     /* next byte readnext takes from the buffer */
  uint32_t sl_flags;         /* SEL_FLAG_* */
  int32_t sl_keep;           /* nonzero: the end of the list does not release it */
  int32_t sl_hdrlen;         /* length of the list header */
  unsigned char *sl_hdr;     /* list header (owned), written first into a spill file */
  int32_t sl_userlen;        /* length of the user's text */
  unsigned char *sl_user;    /* the user's text (owned) */
  int32_t sl_user1;          /* two words kept for the list's user */
  int32_t sl_user2;
  DBscanhandle sl_scan;       /* file-scan list: its group-scan position between refills (owns its buffers) */
  int32_t sl_count;           /* number of ids */
  /* The record-list reader (query/sort/record_list.cpp): its buffer, the bytes
   * available from the position, the position and the reader flags. */
  unsigned char *sl_rbuf;
  int32_t sl_rcap;
  int32_t sl_ravail;
  int32_t sl_rpos;
  uint32_t sl_rflags;
} sellist;

/* The session's numbered lists 0 to 10, and the list that receives the ids
 * of a SELECT-type statement or of a sort. */
KQ_EXPORT extern sellist Select[SEL_NUMBERED];
KQ_EXPORT extern sellist *Outselptr;
/* The list at the head of the registry of live lists; null when none is
 * registered. Closing it registers the next. */
KQ_EXPORT extern sellist *SELopenlist;
/* The id buffer's size in bytes: SELBUF kilobytes from the configuration,
 * taken at the first use when it is still 0. */
KQ_EXPORT extern int32_t SELBUF_MAX;

KQ_EXPORT void SELinit(sellist *list);
KQ_EXPORT int SELmake(sellist *list, int mode);
KQ_EXPORT int SELadd(sellist *list, int32_t length, unsigned char *id);
KQ_EXPORT int SELactivate(sellist *list, const char *path);
KQ_EXPORT STR readnext(sellist *list, int32_t *field, int32_t *value, int32_t *subvalue, int32_t *status,
                       unsigned char **buffer, int32_t *capacity);
KQ_EXPORT void SELclose(sellist *list);
KQ_EXPORT void SELcpy(sellist *dest, sellist *src);
KQ_EXPORT char *SELtempname(void);
KQ_EXPORT int SELspill(sellist *list);
/* Appends the source's ids to the destination (adding its count); the
 * _keep form leaves the source readable as it was. */
KQ_EXPORT int SELconcat(sellist *dest, sellist *src);
KQ_EXPORT int SELconcat_keep(sellist *dest, sellist *src);
/* Writes the list's remaining ids, one line each, to an open file
 * descriptor and adds the number of lines to *count; -1 when the spill file
 * cannot be reopened. */
KQ_EXPORT int SELwrite_lines(sellist *list, int fd, int32_t *count);
/* Reads the lines of an open file descriptor into the list (each line end
 * adds one to *count; a last line without one is kept, not counted). */
KQ_EXPORT int SELread_lines(sellist *list, int fd, int32_t *count);
/* Makes the list anew of the fields of text, one id per field (an empty
 * text: a readable empty list), and sets @SELECTED to their number; -1 when
 * the list cannot be made. */
KQ_EXPORT int SELstring(sellist *list, STR text);

/* The sorter's key description: ascending (nonzero) or descending, left-
 * (nonzero) or right-justified, 'N' for a numeric right-justified key.
 * Each points at QSMXKEY entries while a sort is open. */
KQ_EXPORT extern int32_t *Qdir;
KQ_EXPORT extern int32_t *Qjust;
KQ_EXPORT extern int32_t *Qcomptype;
KQ_EXPORT extern int32_t srtkey;
KQ_EXPORT extern int32_t sortunique;

KQ_EXPORT void sortinit(void);
KQ_EXPORT void qinsert(int32_t length, unsigned char *item);
KQ_EXPORT void sortfin(void);
KQ_EXPORT int qcomp(STR a, STR b, int single, int right);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora::query {
// The session's count of selected records, which a sort that drops equal
// items lowers by srtkey per dropped item; saved and restored around a
// nested sort.
extern int32_t selected_records;
// The field number the last readnext read from an id's positions (-1 while
// a read is under way, 0 when the id carried none).
extern int32_t last_field;
// An independent copy of a list into dest (which holds nothing): for a
// readable list its ids (buffer or spill file), read position, counts and
// words, and for a file-scan list one more hold on its file and a copy of
// its scan position; a list not yet readable gives an empty one.
void copy_list(sellist *dest, sellist *src);
// The sorted union of the readable lists a and b, both in the order that
// order gives for context, into out (started anew and made readable), each
// value once; a and b are read to their ends. The count, or -1.
int32_t index_select(sellist *out, sellist *a, sellist *b, const fdesc *context,
                     int (*order)(const fdesc *context, STR x, STR y));
} // namespace velmora::query
#endif

#endif
