/*
 * Text routines shared by many layers: trimming and FIELD, the tokenizers,
 * SOUNDEX, the numeric-string parser, the value loaders, pattern matching
 * (MATCH, MATCHFIELD), the character conversions (MC codes, hexadecimal and
 * bit-string literals, CONVERT) and integer text.
 *
 * All work on counted strings (STR). Unless a routine says otherwise its
 * result lies in a scratch buffer that the caller never frees.
 */
#ifndef VELMORA_STRTEXT_H
#define VELMORA_STRTEXT_H

#include <stdint.h>

#include "velmora/kqstr.h"
#include "velmora/vdesc.h"

KQ_EXTERN_C_BEGIN

/* Trimming in place: the result starts at the input's address and is never
 * longer; with reallocate set the buffer is reallocated to the result's
 * length (the pointer may change). A blank is a space or a tab. */
KQ_EXPORT int STRspn(STR s, STR set);
KQ_EXPORT STR trim(STR s, int reallocate);
KQ_EXPORT STR trimb(STR s, int reallocate);
KQ_EXPORT STR trimf(STR s, int reallocate);
KQ_EXPORT STR ptrim(STR s, STR character, STR type, int reallocate);
/* FIELD: xfield points into the string, field copies (caller frees). start
 * is the count of characters before the result, end the 1-based position of
 * the delimiter that ends it (length + 1 at the end of the string). */
KQ_EXPORT STR xfield(STR s, STR delimiter, int32_t occurrence, int32_t count, int32_t *start, int32_t *end);
KQ_EXPORT STR field(STR s, STR delimiter, int32_t occurrence, int32_t count, int32_t *start, int32_t *end);

/* The process-wide tokenizer: a string resets it, a null pointer goes on
 * where the last call stopped. Tokens point into the tokenized string. */
KQ_EXPORT STR STRtok(const STR *s, STR delimiters);
KQ_EXPORT STR STRtoe(const STR *s, STR delimiters);
KQ_EXPORT STR STRtoa(const STR *s, STR delimiters);
KQ_EXPORT STR STRnexttok(const STR *s, STR delimiters, STR quotes, unsigned char *quote_out);
KQ_EXPORT int STRcspn(STR s, STR set);

/* SOUNDEX code in a static buffer overwritten by the next call. */
KQ_EXPORT STR STRsoundex(STR s);

/* Flags of STRnumparse. */
#define NUMPARSE_KEEP_ZEROS 2 /* keep trailing fraction zeros; no warnings */
#define NUMPARSE_PRECISION 8  /* cut the fraction to BASIC PRECISION */
/* The digits of a number (pointing into s), or the constant "0" (STRnumzero)
 * on failure. */
KQ_EXPORT STR STRnumparse(STR s, int *negative, int32_t *fraction_digits, int flags);
KQ_EXPORT extern const STR STRnumzero;
KQ_EXPORT STR STRtohex(STR s, int32_t *status);

/* Loading a BASIC value as text or number. sl_tem is 1 when the text
 * str_load returned is a new allocation the caller frees; sl_flag is the
 * string value's flag byte (0 for other types). */
KQ_EXPORT extern int sl_tem;
KQ_EXPORT extern int sl_flag;
KQ_EXPORT STR str_load(vdesc *v);
KQ_EXPORT double num_load(vdesc *v);

/* Pattern matching. patmatch and patmatchfield return a new copy of the
 * element's text (caller frees; empty when there is none). */
#define MATCH_PATTERN_MAX 65536 /* longest pattern accepted, in bytes */
KQ_EXPORT int STRmatches(STR s, STR pattern);
KQ_EXPORT STR patmatch(STR s, STR pattern, int32_t element, int *matched, int alternate);
KQ_EXPORT STR patmatchfield(STR s, STR pattern, int32_t element, int *matched);

/* NLS hook wrappers offered SOUNDEX (slot 7), the trims (slot 8) and the
 * matcher (slot 9): code -1 not handled, 0 the answer, 1 a replacement
 * (for the matcher: the returned string and *pattern_out). Texts the hook
 * returns are new allocations that the caller frees. */
KQ_EXPORT STR NLSHKsoundex(STR text, int *code);
KQ_EXPORT STR NLSHKtrim(STR text, int which, int *code);
KQ_EXPORT STR NLSHKmatch(STR text, STR pattern, int32_t element, int *matched, STR *pattern_out, int *code);

/* Character conversions. mode: the keep (1) or drop (0) form, the upper (1)
 * or lower (0) case, the output (1) or input (0) direction. */
KQ_EXPORT STR mc_letters(STR value, int keep, int32_t *status);
KQ_EXPORT STR mc_digits(STR value, int keep, int32_t *status);
KQ_EXPORT STR mc_wide(STR value, int keep, int32_t *status);
KQ_EXPORT STR mc_case(STR value, int upper, int32_t *status);
KQ_EXPORT STR mc_title(STR value, int second_variant, int32_t *status);
KQ_EXPORT STR mc_fullwidth(STR value, int output, int32_t *status);
KQ_EXPORT STR np_conv(STR value, int32_t *status);
KQ_EXPORT STR xtd(STR value, int32_t *status);
KQ_EXPORT STR dtx(STR value, int32_t *status);
KQ_EXPORT STR dtxs(int64_t value);
KQ_EXPORT STR mx0c_ic(STR value, int32_t *status);
KQ_EXPORT STR hexlit_ic(STR value, int32_t *status);
KQ_EXPORT STR binlit_ic(STR value, int32_t *status);
KQ_EXPORT STR bits_to_bytes_ic(STR value, int32_t *status);
/* CONVERT: a new block the caller frees. */
KQ_EXPORT STR convert(STR value, STR from, STR to);
KQ_EXPORT int hexform(STR s);
KQ_EXPORT int digitform(STR s);
/* Integer text in one static 40-byte buffer shared by both. */
KQ_EXPORT STR kqltoa(int32_t n);
KQ_EXPORT STR numbertoa(int64_t n);

/* The other conversion codes: value, the single code, status. */
KQ_EXPORT STR dtb(STR value, int32_t *status);
KQ_EXPORT STR btd(STR value, int32_t *status);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
// The session's title-case switch (the BASIC setting call 9003): MCT output
// treats words as runs of letters, digits and apostrophes when it is on.
bool title_case_words();
void set_title_case_words(bool on);
} // namespace velmora
#endif

#endif
