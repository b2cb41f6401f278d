/*
 * The release of one record lock this process holds under a known group,
 * in a single lock-manager request with no latch asked or given.
 */
#ifndef VELMORA_HELD_LOCK_RELEASE_H
#define VELMORA_HELD_LOCK_RELEASE_H

#include <stdint.h>
#include "velmora/export.h"
#include "velmora/fdesc.h"

KQ_EXTERN_C_BEGIN
/* 1 when this process's lock on the ID was under the group and is given
 * back, 0 when it holds none there (a split or merge may have moved it),
 * else DBrsemv's code. */
KQ_EXPORT int DBrsemv_held(fdesc *file, int64_t group, STR id);
KQ_EXTERN_C_END

#endif
