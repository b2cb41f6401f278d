/*
 * Sequential files on devices (tapes, cartridges, disk devices, serial
 * ports) read and written as raw blocks, and the transaction log's archive
 * tape. No record headers, conversions, labels or volume dialogue: those
 * belong to the tape units (velmora/tape.h).
 */
#ifndef VELMORA_SEQDEV_H
#define VELMORA_SEQDEV_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define SEQ_DIR_READ 2
#define SEQ_DIR_WRITE 3
#define SEQ_MAX_BLOCK 8192

KQ_EXTERN_C_BEGIN

/* The device part of a sequential file's record. */
typedef struct SEQdevrec {
  int32_t handle;             /* the open device, -1 when none */
  const unsigned char *kinds; /* 'T' tape, 'C' cartridge, 'D' + 'T'/'C', 'F' disk device, 'S' serial port */
  uint32_t block_size;        /* 0: none */
  uint32_t mark_type;         /* the tape-mark type, 0 until set up */
  int32_t direction;          /* SEQ_DIR_READ or SEQ_DIR_WRITE */
  int32_t open;               /* non-zero while the device is open */
  int32_t open2;              /* non-zero while the device is open */
} SEQdevrec;

KQ_EXPORT int SEQdevopen(SEQdevrec *rec, const char *path);
KQ_EXPORT void SEQdevclose(int32_t *handle);
KQ_EXPORT int SEQdevsetup(SEQdevrec *rec, int load);
KQ_EXPORT STR SEQdevread(SEQdevrec *rec, int count, int *status);
KQ_EXPORT int SEQdevwrite(SEQdevrec *rec, int length, const unsigned char *data);
KQ_EXPORT int SEQdevseek(SEQdevrec *rec, int whence);
KQ_EXPORT int SEQdevmode(SEQdevrec *rec, int direction);

/* The log archive's tape. */
KQ_EXPORT int LG_devopen_tape(const char *path, int block_size, int read_only);
KQ_EXPORT int LG_devwrite_tape(int handle, const unsigned char *data, int length);
KQ_EXPORT int LG_devread_tape(int handle, unsigned char *buffer, int length);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
/* The archive tape's block size for a requested size (0: the configured
 * size, 8192 when that is 0 or not a multiple of 512). */
int lg_tape_block_size(int requested);
} // namespace velmora
#endif

#endif
