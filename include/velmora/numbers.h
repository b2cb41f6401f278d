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

/* Exact-numeric settings of the process. The digit limit is capped at
 * EXACT_DIGITS_MAX, the size the exact-arithmetic areas are built for. */
KQ_EXPORT extern int KQexactdigits;
KQ_EXPORT extern int KQexactmode;
#define EXACT_DIGITS_MAX 1024

/* Exact decimal arithmetic on integer texts (optional sign, digits). Results
 * are views into one per-process area that the next call overwrites. */
#define DEC_ADD 520
#define DEC_SUB 521
#define DEC_MUL 522
#define DEC_DIV 523
#define DEC_MOD 44
KQ_EXPORT STR STRdecarith(STR a, STR b, int operation);
KQ_EXPORT int STRnumcmp(STR a, STR b);
KQ_EXPORT int STRdigcmp(STR a, STR b);
KQ_EXPORT int STRisexact(STR s);
KQ_EXPORT STR STRabs(STR s);
KQ_EXPORT STR STRnegate(STR s);
KQ_EXPORT STR md0_ic(STR s);

/* Reductions of a dynamic array's numeric elements. */
#define MV_SUM 377
#define MV_COUNT 378
#define MV_AVERAGE 47
#define MV_MINIMUM 518
#define MV_MAXIMUM 519
KQ_EXPORT double mv_reduce(STR array, int *empty, int operation, STR *exact, int32_t *count, int double_only,
                           int sqlmode);
KQ_EXPORT int mv_minimum(STR array, int32_t *ivalue, double *dvalue, int *empty, int sqlmode);
KQ_EXPORT int mv_maximum(STR array, int32_t *ivalue, double *dvalue, int *empty, int sqlmode);
KQ_EXPORT STR mv_minimum_str(STR array, int *empty);
KQ_EXPORT STR mv_maximum_str(STR array, int *empty);
/* SUM: the array with its lowest mark level added up, each group written
 * with the decimals (exact in exact-numeric mode for long numbers), a group
 * of SQL nulls as the SQL null; a new string. SUMMATION: the sum of every
 * element; *all_null is 1 when the array is not empty and holds only SQL
 * nulls, *count the elements counted. Marks are the bytes 0xF8 to 0xFF. */
KQ_EXPORT STR dyn_sum(STR array, int decimals);
KQ_EXPORT double dyn_summation(STR array, int *all_null, int32_t *count);

KQ_EXTERN_C_END

#endif
