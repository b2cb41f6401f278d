/*
 * Roll-forward after an unclean stop: reads the transaction log from the
 * checkpoint on, replays its structure-change records through warm start,
 * brings every transaction whose commit record reached the log into the
 * files in full and takes out in full every transaction whose apply a
 * crash cut off before its commit record.
 */
#ifndef VELMORA_ROLLFORWARD_H
#define VELMORA_ROLLFORWARD_H

#include <stdint.h>

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* What one roll-forward did. */
typedef struct rollforward_report {
  int32_t first_log;     /* the log the walk started at (0: no log) */
  int32_t last_log;      /* the last log walked */
  int32_t records;       /* records read */
  int32_t structural;    /* structure-change records handed to warm start */
  int32_t plain;         /* writes and deletes outside transactions replayed */
  int32_t committed;     /* committed transactions applied */
  int32_t undone;        /* transactions cut off in their apply and undone */
  int32_t unfinished;    /* transactions that never reached their apply (nothing to do) */
  int32_t failures;      /* records that could not be applied or undone */
  int32_t missing_files; /* log ids whose file could not be found or opened */
  int32_t unreadable;    /* records that could not be read: passed over, or where
                            their log's chain breaks, the end of that log's walk */
  int32_t skipped;       /* records read but passed over: a kind the walk does not
                            know, a structure change without its code, a commit or
                            rollback of a transaction that did not begin in the walk */
} rollforward_report;

/* Walks the logs of the configured log directory from `from_log` (0: from
 * the checkpoint: the lowest checkpoint log of the logged files, or the
 * first log present). Every record passed over is counted in the report and
 * named on the standard error with its LSN. The caller is attached to the engine. Returns 0 when
 * everything was applied, 1 when some record failed (the report counts
 * them), -1 when the logs cannot be read. */
KQ_EXPORT int TXrollforward(int32_t from_log, rollforward_report *report);

KQ_EXTERN_C_END

#endif
