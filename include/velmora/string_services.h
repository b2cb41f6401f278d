/*
 * The string services behind the BASIC intrinsics STR, ALPHA, ASCII,
 * EBCDIC, the table-driven conversion, EREPLACE, FIELDSTORE, FOLD and
 * FOLDDP.
 *
 * Contract shared by every routine here:
 *   - Texts are counted strings (STR); their bytes may hold any value, the
 *     marks included. A null data pointer with length 0 is the empty text.
 *   - A returned string is a new allocation from KQmalloc that the caller
 *     frees with KQfree (the empty result may be the shared empty
 *     sentinel), except where a routine says it works in place.
 *   - Inputs are never changed, except the buffer fieldstore and
 *     fieldstore_alt take over and the in-place translations.
 *   - With NLS on (NLSon) texts are in the internal form and the routines
 *     step by whole characters (include/velmora/nlstext.h); with it off a
 *     character is a byte.
 *   - Nothing here raises an error: the routines answer every input,
 *     malformed tables included, within the bounds of their inputs and
 *     results.
 */
#ifndef VELMORA_STRING_SERVICES_H
#define VELMORA_STRING_SERVICES_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* The most bytes bconvert_str produces. */
#define BCONVERT_MAX_OUTPUT 1023

KQ_EXTERN_C_BEGIN

/* s repeated max(count, 0) times. When the result cannot be allocated (or
 * its size does not fit in 32 bits) the result has a null data pointer. */
KQ_EXPORT STR str_repeat(STR s, int32_t count);

/* 1 when every character of s is alphabetic, else 0 (0 for the empty
 * text): the locale's ALPHA hook when the call is marked for it, the
 * locale's classes when its character types are in force, else the ASCII
 * letters (with NLS on a multibyte character is not a letter). */
KQ_EXPORT int alphaform(STR s);

/* Translate s in place through the EBCDIC-to-ASCII table (to_ascii) or its
 * inverse (to_ebcdic); the length never changes. Returns s. */
KQ_EXPORT STR to_ascii(STR s);
KQ_EXPORT STR to_ebcdic(STR s);

/* The conversion of text by a state table (both end at their first byte
 * 0): at most BCONVERT_MAX_OUTPUT bytes. A table outside the documented
 * form never makes the routine read outside the table or the text. */
KQ_EXPORT STR bconvert_str(STR text, STR table);

/* EREPLACE: s with the non-overlapping occurrences of search replaced by
 * replacement, from the first-th occurrence on (below 1 counts as 1), at
 * most occurrences of them (below 1: all). An empty search gives a copy of
 * s, or with prefix set the replacement followed by s. */
KQ_EXPORT STR change(STR s, STR search, STR replacement, int32_t occurrences, int32_t first, int prefix);

/* FIELDSTORE on s, whose buffer the routine takes over (it is reallocated
 * or freed as needed; the returned string owns the result's buffer): the
 * fields delimited by the first character of delimiter, from start, count
 * of them, replaced by, or with count 0 preceded by, replacement.
 * fieldstore is the plain form, fieldstore_alt the variant form (negative
 * starts, deletion with a negative start and count, a count bounded by the
 * replacement's fields). An empty delimiter gives s unchanged. */
KQ_EXPORT STR fieldstore(STR s, STR delimiter, int32_t start, int32_t count, STR replacement);
KQ_EXPORT STR fieldstore_alt(STR s, STR delimiter, int32_t start, int32_t count, STR replacement);

/* FOLD: s cut into pieces of at most width characters, breaking at blanks,
 * joined by field marks. */
KQ_EXPORT STR fold_str(STR s, int32_t width);
/* FOLDDP: the same by display width under a map's output table (null: no
 * map, which is fold_str; so is NLS off and a width of 1). */
KQ_EXPORT STR fold_strdp(STR s, int32_t width, void *map);

KQ_EXTERN_C_END

#endif
