/*
 * Log file reuse: LG_reuse recycles an old log N as the next log number M
 * (renamed, header rewritten as a fresh log, records zeroed, "LOG.NEXT"
 * moved on). A normal reuse (mode 0) keeps N, M and the first 40 bytes of
 * N's header in the state file "logreuse" of the log directory while it
 * runs; LG_recovery_reuse finishes a reuse a crash interrupted (mode 2).
 * docs/log_format.md gives the state file's bytes.
 */
#ifndef VELMORA_LOGREUSE_H
#define VELMORA_LOGREUSE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/lglog.h"

KQ_EXTERN_C_BEGIN

#define LG_REUSE_MAGIC 0x10991825u
#define LG_REUSE_STATE_SIZE 52
#define LG_REUSE_NORMAL 0
#define LG_REUSE_AFTER_RAWINIT 1
#define LG_REUSE_FINISH 2

typedef struct lg_reuse_state {
  uint32_t magic;
  int32_t old_number;       /* the log being recycled, 0: none */
  int32_t new_number;       /* its new number, 0: none */
  unsigned char header[40]; /* the recycled log's header as it was */
} lg_reuse_state;

KQ_EXPORT int LG_reuse(int32_t number, int mode);
KQ_EXPORT int LG_recovery_reuse(void);
/* The state file: its descriptor (kept open for the process) or -1; the
 * read and write give 0 or -1 (a file of another size or magic is -1). */
KQ_EXPORT int LG_reuse_state_open(const char *directory);
KQ_EXPORT int LG_reuse_state_read(lg_reuse_state *state);
KQ_EXPORT int LG_reuse_state_write(lg_reuse_state *state);
KQ_EXPORT int LG_reuse_save_header(lg_reuse_state *state, lg_descriptor *log);
KQ_EXPORT int LG_reuse_restore_header(const char *path, lg_reuse_state *state);

KQ_EXTERN_C_END

#endif
