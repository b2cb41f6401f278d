/*
 * Comparisons of keys and values, the INDEX substring search and the
 * wrappers that run an operating-system program with an argument list.
 *
 * comp (dynarray.h) is the sort comparison; compare is the comparison of
 * two values, numeric when both are numbers; mvquantcompare compares the
 * elements of two multivalued operands under an operator and a quantifier
 * with SQL null logic.
 */
#ifndef VELMORA_SORTCMP_H
#define VELMORA_SORTCMP_H

#include <stdint.h>

#include "velmora/kqstr.h"

/* Mode bit of compare: compare the printed forms of two non-integers. */
#define COMPARE_PRINTED 0x8

/* Operators and quantifiers of mvquantcompare. */
#define MVQ_GT 1
#define MVQ_EQ 2
#define MVQ_GE 3
#define MVQ_LT 4
#define MVQ_NE 5
#define MVQ_LE 6
#define MVQ_ANY 0
#define MVQ_ALL 1

KQ_EXTERN_C_BEGIN

KQ_EXPORT int compare(STR a, STR b, int mode);

/* The operator and quantifier of a quantified comparison. */
typedef struct MVQUANT {
  int op;
  int quantifier;
} MVQUANT;
typedef int (*mvcompare_fn)(STR a, STR b, int justification);
KQ_EXPORT int mvquantcompare(mvcompare_fn cmp, STR a, STR b, const MVQUANT *query, int whole_a, int *unknown,
                             int justification);

/* INDEX: the 1-based position of the n-th occurrence of sub in s (in
 * characters when NLS is on), 0 when there are fewer; an empty sub gives 1.
 * sindexv counts overlapping occurrences; sindexb works in bytes. */
KQ_EXPORT int32_t sindex(STR s, STR sub, int32_t n);
KQ_EXPORT int32_t sindexv(STR s, STR sub, int32_t n);
KQ_EXPORT int32_t sindexb(STR s, STR sub, int32_t n);

/* Runs a program with an argument list (argument 0 first, as a program
 * sees it; the list ends with a null) and returns its exit code, or -1
 * when it is not known. Never through a shell. */
KQ_EXPORT int callunix(const char *program, ...);
KQ_EXPORT int callunixArgv(const char *program, char *const argv[]);
KQ_EXPORT int callunix_nls(const char *program, ...);

KQ_EXTERN_C_END

#endif
