/*
 * Wide strings: NUL-terminated UTF-16 texts (16-bit code units) for the
 * system services and libraries that take or give text in that form
 * (password changes, printer names).
 *
 * With NLS off the engine's bytes are Latin-1: each byte is one code unit,
 * and a code unit above 0xFF has no byte and becomes "?". With NLS on the
 * engine's internal form (UTF-8 with the single-byte marks) is converted
 * character by character: a mark keeps its private-use code point
 * (0xF8F8-0xF8FF, the SQL null 0xF8F7), a character above 0xFFFF becomes a
 * surrogate pair. A byte sequence that is not a character of the internal
 * form, or a lone surrogate, is fatal 15038.
 *
 * Results are new (KQmalloc; the caller frees them with KQfree); a null
 * text gives a null result.
 */
#ifndef VELMORA_WIDESTR_H
#define VELMORA_WIDESTR_H

#include "velmora/export.h"

#include <stdint.h>

typedef uint16_t KQWCHAR;

KQ_EXTERN_C_BEGIN

/* A new wide copy of a NUL-terminated text. */
KQ_EXPORT KQWCHAR *strtWSTR(const char *text);
/* A new wide copy of a counted text (length bytes). */
KQ_EXPORT KQWCHAR *STRtWSTR(int length, const unsigned char *text);
/* A new NUL-terminated engine text of a NUL-terminated wide text. */
KQ_EXPORT char *WSTRtstr(const KQWCHAR *wide);

KQ_EXTERN_C_END

#endif
