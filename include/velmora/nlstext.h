/*
 * National-language mode flags and the internal text form.
 *
 * With NLS off the internal form is plain bytes. With NLS on it is UTF-8,
 * except that the marks 0xF8-0xFF stay single bytes (standing for U+F8F8 to
 * U+F8FF) and the SQL null byte 0x80 stands for U+F8F7. Character
 * boundaries are decided by the lead byte: 0xC0-0xDF starts two bytes,
 * 0xE0-0xEF three, 0xF0-0xF7 four when three continuation bytes follow (a
 * code point from U+10000 on), every other byte is one character.
 *
 * The flags are per-process globals set by NLS start-up; they start off.
 */
#ifndef VELMORA_NLSTEXT_H
#define VELMORA_NLSTEXT_H

#include <stdint.h>

#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

KQ_EXPORT extern int NLSon;     /* NLS mode */
KQ_EXPORT extern int NLSlcmode; /* locale mode */
/* Hook flags: bit n set when slot n of NLSHKHookTable holds a function. */
KQ_EXPORT extern uint32_t NLSHKflags;
KQ_EXPORT extern void *NLSHKHookTable[10];
/* The process's status flags word (marks set around calls made on behalf
 * of BASIC: input bits 14-15, output 16-17, SOUNDEX 22-23, FMT 30-31, the
 * case operation 24-25; 0x2000 while an NLS hook runs). */
KQ_EXPORT extern uint32_t KQstatusflags;

#define KQ_CASEOP_SHIFT 24
#define KQ_CASEOP_MASK (3u << KQ_CASEOP_SHIFT)
#define KQ_IN_NLS_HOOK 0x2000u

KQ_EXPORT int NLSuc2utf(uint32_t cp, unsigned char *out);
KQ_EXPORT int NLSutf2uc(const unsigned char *in, uint32_t *cp);
KQ_EXPORT int UTFcompose(unsigned char *digits, int count);
KQ_EXPORT int NLSSTRlen(int length, const unsigned char *text);
KQ_EXPORT unsigned char *NLScharfwd(int length, unsigned char *text, int n);
KQ_EXPORT unsigned char *NLScharback(int length, unsigned char *text, int n);

/* Hook wrappers and locale routines of the NLS layer that the string
 * routines call when NLS and the locale mode are on. */
KQ_EXPORT STR NLSHKcase(STR text, int mode, int *code);
KQ_EXPORT int NLSSTRcmp(int len1, const unsigned char *s1, int len2, const unsigned char *s2, int limit);
/* The locale's collation with digit runs read as numbers when numeric is
 * set; order 1 gives the sign of NLSSTRcmp, 0 the opposite: -1, 0 or 1. */
KQ_EXPORT int NLSSTRnumcmp(const unsigned char *s1, const unsigned char *s2, int len1, int len2, int limit,
                           int numeric, int order);
KQ_EXPORT int NLSLCStrToUpper(STR in, STR *out);
KQ_EXPORT int NLSLCStrToLower(STR in, STR *out);

/* The name of the locale in force for a category (5: collation), as a new
 * counted string the caller frees: 0, or -1 when the locale mode is off. */
KQ_EXPORT int NLSLCGetLocale(int category, STR *out);
/* Makes the named locale the one in force for a category: 0, or an error. */
KQ_EXPORT int NLSLCSetLocale(int category, int32_t length, const unsigned char *names);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string_view>
namespace velmora {
// Locale categories whose current record may be "in force".
enum class LocaleCategory { Record = 0, Time = 1, Numeric = 2, Monetary = 3, Ctype = 4, Collate = 5 };
// True when NLS and the locale mode are on and the current locale has data
// for the category.
bool nls_category_in_force(LocaleCategory category);
// The decimal separator of numbers: the locale's when its numeric category
// is in force, else the decimal character of the number conventions.
std::string_view number_decimal_separator();
// Bytes of the internal character at p (never past end): two or three by
// the lead byte, four for a complete sequence of a code point from U+10000
// on, one for every other byte.
int nls_char_len(const unsigned char *p, const unsigned char *end);
// Width in screen columns of a code point: 2 for the wide ranges, 0 for
// the control ranges, the given default otherwise.
int nls_char_width(uint32_t cp, int default_width);
} // namespace velmora
#endif

#endif
