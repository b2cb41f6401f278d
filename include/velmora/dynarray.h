/*
 * Dynamic arrays: fields separated by 0xFE, values by 0xFD, subvalues by
 * 0xFC; positions <field, value, subvalue> count from 1. A missing element
 * reads as empty, a write past the end pads with marks, a negative position
 * appends at its level.
 *
 * The field locator dyn_findpos is the one routine that finds a position.
 * A caller may arm it with a cache pair (dyn_setcache) before one call:
 * the field number last located and where that field starts. While it
 * scans, the locator replaces the array's last byte by a stop byte and
 * restores it, so the array's buffer must be writable (the exported
 * constant strings and the empty sentinel are recognised and scanned
 * without it).
 */
#ifndef VELMORA_DYNARRAY_H
#define VELMORA_DYNARRAY_H

#include <stdint.h>

#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* Level results of the last locator call. */
KQ_EXPORT extern int dyn_level;
KQ_EXPORT extern int dyn_delim;
KQ_EXPORT extern int32_t dyn_remain[3];
/* Set by every extraction when the element is exactly the SQL null byte. */
KQ_EXPORT extern int dyn_nullflag;

KQ_EXPORT void dyn_setcache(int32_t *field, unsigned char **start);
KQ_EXPORT int dyn_findpos(unsigned char **start, unsigned char **end, STR *array, int32_t field,
                          int32_t value, int32_t subvalue);

KQ_EXPORT STR dyn_xtract(STR array, int32_t field, int32_t value, int32_t subvalue);
KQ_EXPORT STR dyn_extract(STR array, int32_t field, int32_t value, int32_t subvalue);

KQ_EXPORT STR dyn_xinsert(STR array, int32_t field, int32_t value, int32_t subvalue, STR element);
KQ_EXPORT STR dyn_insert(STR array, int32_t field, int32_t value, int32_t subvalue, STR element);
KQ_EXPORT STR dyn_xiinsert(STR array, int32_t field, int32_t value, int32_t subvalue, STR element);
KQ_EXPORT STR dyn_insertp(STR array, int32_t field, int32_t value, int32_t subvalue, int32_t length,
                          unsigned char *pointer);

KQ_EXPORT STR dyn_xreplace(STR array, int32_t field, int32_t value, int32_t subvalue, STR *element);
KQ_EXPORT STR dyn_replace(STR array, int32_t field, int32_t value, int32_t subvalue, STR *element);
KQ_EXPORT STR dyn_xireplace(STR array, int32_t field, int32_t value, int32_t subvalue, STR *element);
KQ_EXPORT STR dyn_replacep(STR array, int32_t field, int32_t value, int32_t subvalue, int32_t length,
                           unsigned char *pointer);

KQ_EXPORT STR dyn_remove(STR array, int32_t *pointer, int *code, int lowest);
KQ_EXPORT STR dyn_xremove(STR array, int32_t *pointer, int *code, int lowest);

KQ_EXPORT int locate(STR x, STR array, int32_t field, int32_t value, int32_t subvalue, int order_length,
                     const char *order, int32_t *position);
KQ_EXPORT int find(STR x, STR array, int32_t occurrence, int32_t *field, int32_t *value, int32_t *subvalue,
                   int substring);
KQ_EXPORT int find_empty(STR array, int32_t occurrence, int32_t *field, int32_t *value, int32_t *subvalue);

KQ_EXPORT STR KQraise(STR s);
KQ_EXPORT STR KQraisemarks(STR s);

/* Delimited parts: the part selector of dlmextract. */
typedef struct DLMSPEC {
  int delimiter; /* the delimiter byte */
  int32_t n;     /* the part, counted from 1 */
  int nocopy;    /* nonzero: return a pointer into the string */
} DLMSPEC;
KQ_EXPORT int dlmfind(STR s, int delimiter, int32_t n, int32_t *start, int32_t *end);
KQ_EXPORT STR dlmextract(STR s, DLMSPEC spec);
KQ_EXPORT STR dlminsert(STR s, STR part, int delimiter, int32_t n);
KQ_EXPORT STR dlmreplace(STR s, STR part, int delimiter, int32_t n);

/* Sort comparison of two keys: 0 text order, 1 numeric-aware, 2 length first. */
KQ_EXPORT int comp(STR a, STR b, int justification);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <span>
struct vdesc;
namespace velmora {
// Fills the counters @NV and @NS from one field's text.
void mvpositions(STR field);
// Picks the widest entry of the correlative evaluation stack (the entries'
// strings) and calls mvpositions on it.
void mvpositions_widest(std::span<const STR> stack);
} // namespace velmora
#endif

#endif
