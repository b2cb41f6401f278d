/*
 * The lock manager's latch and record-lock requests as the file layer calls
 * them, and the log writer's last log sequence number.
 *
 * Kinds: group latches 0x10000 READ, 0x20000 SHARED, 0x40000 EXCL,
 * 0x80000 WRITE; record locks 0x1000 shared, 0x2000 update. Group 0 with the
 * empty key is a file's header latch.
 */
#ifndef VELMORA_DBLATCH_H
#define VELMORA_DBLATCH_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define LK_READ 0x10000
#define LK_SHARED 0x20000
#define LK_EXCL 0x40000
#define LK_WRITE 0x80000
#define LK_READL 0x1000
#define LK_READU 0x2000

struct fdesc;

KQ_EXTERN_C_BEGIN

/* Takes a latch and/or record lock: 0 granted, > 0 the holder's signature,
 * < 0 a failure. Bit 0 of flags waits for another process's lock. */
KQ_EXPORT int DBrsemp(struct fdesc *fd, int64_t group, STR key, int mode, int flags);
/* Releases the kinds named by mode: 0, nonzero on failure. */
KQ_EXPORT int DBrsemv(struct fdesc *fd, int64_t group, STR key, int mode);
/* Takes a group's WRITE latch: 0 when answered, nonzero when refused. */
KQ_EXPORT int DBwsemp(struct fdesc *fd, int64_t group, STR key, int wait);
/* Releases a group's WRITE latch. */
KQ_EXPORT int DBwsemv(struct fdesc *fd, int64_t group);

/* The log sequence number <log file number, offset> of the record the log
 * writer placed in the log buffer last. */
KQ_EXPORT extern uint32_t LG_last_lsn[2];

KQ_EXTERN_C_END

#endif
