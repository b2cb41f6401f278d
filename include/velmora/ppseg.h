/*
 * Words of the per-process segment that the layers below the session use.
 *
 * The per-process segment (6404 bytes) is shared by a process group and is
 * mapped by the session start-up. Until a process has mapped it, Pshmseg
 * designates a zero-filled block of the same size private to the process,
 * so that these words can be read and written from the start. Offsets are
 * bytes from the segment's base; words are 32-bit, native little-endian.
 */
#ifndef VELMORA_PPSEG_H
#define VELMORA_PPSEG_H

#include <stdint.h>
#include <string.h>

#include "velmora/export.h"

#define PPS_SIZE 6404
#define PPS_FATAL_NUMBER 6064   /* fatal error that ended a process with no error layer */
#define PPS_TERM_MODE 6124      /* terminal mode byte; bit 3: bare line feeds on terminal streams */
#define PPS_EFFECTIVE_USER 6284 /* effective user id, saved and restored per error layer */
#define PPS_MSG_FLAGS 6308      /* message flags 4, 8 and 16 (the other bits: server-call mode) */

KQ_EXTERN_C_BEGIN
KQ_EXPORT extern unsigned char *Pshmseg;
KQ_EXTERN_C_END

static inline uint32_t pps_word(uint32_t offset) {
  uint32_t v;
  memcpy(&v, Pshmseg + offset, 4);
  return v;
}
static inline void pps_set_word(uint32_t offset, uint32_t v) {
  memcpy(Pshmseg + offset, &v, 4);
}

#endif
