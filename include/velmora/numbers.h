/*
 * Number parsing and formatting.
 *
 * stfori decides whether a counted string is a number and yields a 32-bit
 * integer (result 1) or a double (result 0); its stop output is null when
 * the whole string is a number, else the first byte that is not part of it.
 * It never allocates. kqitoa and dtoa write into static areas that the next
 * call overwrites (dtoa takes a scratch buffer for very long texts).
 */
#ifndef VELMORA_NUMBERS_H
#define VELMORA_NUMBERS_H

#include <stdint.h>

#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

KQ_EXPORT int stfori(STR s, int32_t *ival, double *dval, unsigned char **stop);
KQ_EXPORT int stfori_exact(STR s, int32_t *ival, double *dval, STR *exact, unsigned char **stop);
KQ_EXPORT double stf(STR s, unsigned char **stop);
KQ_EXPORT double stf_exact(STR s, STR *exact, unsigned char **stop);
KQ_EXPORT int numform(STR s);
KQ_EXPORT int intform(STR s);

KQ_EXPORT int32_t STRtoi(STR s);
KQ_EXPORT int32_t STRtol(STR s);
KQ_EXPORT int64_t STRtoll(STR s);
KQ_EXPORT int64_t STRtol64(STR s);
KQ_EXPORT int64_t STRtonumber(STR *s, int wide);
KQ_EXPORT int64_t atonumber(const char *s);

KQ_EXPORT STR kqitoa(int32_t n);
KQ_EXPORT STR dtoa(double x, int decimals, int round, int strip);
KQ_EXPORT STR dtoa_arith(double x, int decimals, int round, int strip);

/* Exact-numeric settings of the process. */
KQ_EXPORT extern int KQexactdigits;
KQ_EXPORT extern int KQexactmode;

KQ_EXTERN_C_END

#endif
