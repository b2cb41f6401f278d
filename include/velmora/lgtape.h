/*
 * Logs on tape: the drives are records of the home's "&DEVICE&" file
 * (field 2 the path for writing, 4 the type, beginning with "D", 5 the
 * lock files, 6 the path for reading, 18 the log state "LG_INUSE",
 * "LG_FULL" or empty), used in the order of the archive device list.
 */
#ifndef VELMORA_LGTAPE_H
#define VELMORA_LGTAPE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/lglog.h"

KQ_EXTERN_C_BEGIN

/* The device names still to use, separated by value marks. */
KQ_EXPORT extern STR Archive_Devicelist;
/* The drive in use. */
KQ_EXPORT extern STR Archive_Curdevice;
/* 8: the next LG_writetape skips the bytes a failed write already put on
 * tape (their count is the control block's last_rec_off). */
KQ_EXPORT extern int32_t Tape_laststate;

/* Mode 0 or above: the next free drive for writing (mode 0 also sets the
 * position to 512); -1 the next drive for reading; -2 the same, checking
 * the tape's log header. 0, -1, or 8 when no drive could be opened. */
KQ_EXPORT int LG_opentape(int32_t number, lg_descriptor **d, int mode);
KQ_EXPORT int LG_writetape(lg_descriptor *d, const unsigned char *bytes, int32_t length);
KQ_EXPORT int LG_readtape(lg_descriptor *d, unsigned char **text, int32_t *length, int mask, uint32_t *time);
KQ_EXPORT int LG_devices_init(void);
/* Bytes delivered, or -2 when the operator gave up. */
KQ_EXPORT int LG_tape_fill(lg_descriptor *d, unsigned char *buffer, int32_t length);
/* 0 when the operator's device opened, -2 when the operator quit. */
KQ_EXPORT int LG_tape_prompt(lg_descriptor *d);

KQ_EXTERN_C_END

#endif
