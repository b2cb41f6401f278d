/*
 * A and F correlatives.
 *
 * acorr_compile turns an A correlative (an infix expression such as
 * "A;1 + 2 * 3") into F text ("F;1;2;3;*;+"): a new allocation the caller
 * frees. Status 0, or 2 for an invalid expression, when the result is a copy
 * of the A code. depth is 0 for a code of its own; references to dictionary
 * items (N(name)) compile their A codes at depth + 1.
 *
 * fcorr_eval runs an F correlative (a postfix stack program) against the
 * current record (@RECORD, @ID) at the current value and subvalue position.
 * The result lives in a scratch buffer. Status 0; 2 for an invalid program
 * or a stack underflow (empty result); 9 for an unknown token. input is
 * non-zero when the correlative runs in the input direction (conversions
 * inside it are then ICONV); nested is set for the parts of a conditional.
 */
#ifndef VELMORA_CORRELATIVE_H
#define VELMORA_CORRELATIVE_H

#include <stdint.h>

#include "velmora/kqstr.h"

/* Longest branch distance of a conditional (four digits). */
#define CORR_BRANCH_MAX 9999
/* Longest literal text of one F program. */
#define CORR_LITERAL_MAX 2048

KQ_EXTERN_C_BEGIN
KQ_EXPORT STR acorr_compile(STR code, int32_t *status, int depth);
KQ_EXPORT STR fcorr_eval(STR value, STR code, int32_t *status, int input, int nested);
KQ_EXTERN_C_END

#endif
