/*
 * A read under a record lock that answers only with its status: the same
 * lock and status as DBReadLock, the record not copied where its bytes
 * cannot change the answer.
 */
#ifndef VELMORA_LOCKED_READ_STATUS_H
#define VELMORA_LOCKED_READ_STATUS_H

#include "velmora/export.h"
#include "velmora/fdesc.h"

KQ_EXTERN_C_BEGIN
/* The status DBReadLock(fd, id, &status, kinds, wait) would set. */
KQ_EXPORT int DBReadLock_status(fdesc *fd, STR id, int kinds, int wait);
KQ_EXTERN_C_END

#endif
