/*
 * The lock layer's routines that the process layer calls: formatting the
 * shared list areas and waiter tables of the main segment, and reading the
 * lock daemon's configuration "duvezuze.config" in the home directory.
 */
#ifndef VELMORA_KQLOCK_H
#define VELMORA_KQLOCK_H

#include "velmora/export.h"

/* Size of LK_read_config's log path buffer. */
#define LK_LOGPATH_MAX 1024

KQ_EXTERN_C_BEGIN

/* Formats a list area of count 12-byte nodes (magic 0x6C73, free list). */
void DBlist_init(unsigned char *area, int count);
/* Formats a waiter table of count 40-byte entries. */
void DBwait_init(unsigned char *area, int count);
/* Reads "duvezuze.config": 0 when read; the start setting is 0 or 1. */
int LK_read_config(int *first, int *second, int *start, char *logpath);

KQ_EXTERN_C_END

#endif
