/*
 * Secondary-index maintenance: the key-value heap that takes a key apart
 * into its values (largest first), and the index-update context that the
 * translate function and the T conversion read while an index key is
 * computed, so that an index expression translating into its own file sees
 * the record being written or deleted instead of the stored one.
 *
 * DBindex_update itself is declared with the record writers in dbwrite.h.
 */
#ifndef VELMORA_INDEX_UPDATE_H
#define VELMORA_INDEX_UPDATE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* Room of a key-value heap when first made, and after it is shrunk. */
#define MVKEY_HEAP_MIN 63

KQ_EXTERN_C_BEGIN

/* Raised while an index update is in progress: the writers do not wait for
 * suspended database updates meanwhile. */
KQ_EXPORT extern int AK_update;
/* The data file (its identity words fd_ino, fd_dev), the record id and the
 * record image whose key is being computed; all zero outside an update. */
KQ_EXPORT extern uint32_t AK_fileid[2];
KQ_EXPORT extern STR *AK_recid;
KQ_EXPORT extern STR *AK_record;

/* Cuts the key into values into the heap (*heap may be null: made with
 * MVKEY_HEAP_MIN entries; a heap passed in has at least that room, and may
 * move when it grows). multivalued 1: value and subvalue marks end values;
 * 0: the key is one value. Returns the number of values (at least 1). */
KQ_EXPORT int mvkey_heap(STR **heap, int32_t keylen, unsigned char *key, int multivalued);
/* The largest of the first n entries (moved to position n), or null when
 * n < 1; the caller then counts n down. */
KQ_EXPORT STR *mvkey_heappop(STR *heap, int n);
/* Sift-down of entry i (positions count from 1) among n entries. */
KQ_EXPORT void mvkey_sift(STR *heap, int i, int n);

KQ_EXTERN_C_END

#ifdef __cplusplus
struct fdesc;
struct idxdesc;
namespace velmora::storage {
// A correlative index's key of one record image of the data file fd: its
// value (the id, @NI, the image's length or a field) through the index's
// dictionary conversions by the hook AKconv, with @FILENAME naming the data
// file. A new counted string the caller frees with KQfree; the hook must be
// installed.
STR correlative_index_key(const fdesc *fd, const idxdesc *ix, STR *id, STR *image);
} // namespace velmora::storage
#endif

#endif
