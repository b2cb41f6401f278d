/*
 * FMT format masks.
 *
 * format applies a mask (width, fill and justification; numeric edit codes;
 * a picture) to a value. Status 0 formatted; 1 the value was not numeric
 * although the mask asked for numeric editing (it is used as text); 2 the
 * mask is invalid (the result is the value unchanged). The result lives in a
 * per-process buffer that the next call overwrites.
 */
#ifndef VELMORA_FMTMASK_H
#define VELMORA_FMTMASK_H

#include "velmora/kqstr.h"

#ifdef __cplusplus
namespace velmora {

STR format(STR value, STR mask, int *status);

// The one-shot inputs of the next format call, set by the BASIC run time
// just before it and cleared by the call: an empty value counts as not
// numeric; the exact numeric value of the argument (used by the Q form when
// the value's text reads as zero).
void fmt_set_strict_empty();
void fmt_set_exact_value(double value);

// The session's BASIC PRECISION (default 4), which the mask digits of the
// plain form are read against. The BASIC run time sets it.
int basic_precision();
void set_basic_precision(int digits);

} // namespace velmora
#endif

#endif
