/*
 * Tape units: the device table MTfile (units 0-8) and the record, mark,
 * spacing and label routines over it.
 *
 * A unit number's last decimal digit selects the entry; its hundreds digit
 * is the conversion mode (MT_CONV_EBCDIC, MT_CONV_INVERT). The attach verbs
 * fill an entry's definition, kinds, block size, label settings and maps;
 * the tape routines fill the handle, the tape-mark type and the counters.
 *
 * A disk device (kind 'F') holds an emulated tape: each record is a 12-byte
 * header and exactly block-size bytes (layout in docs/tape_formats.md).
 * Tapes and cartridges are Linux st devices (read/write and MTIOCTOP).
 *
 * Results are 0 for success and -1 (or 1 where stated) for failure with
 * the reason in errno (MT_E*) or a printed message.
 */
#ifndef VELMORA_TAPE_H
#define VELMORA_TAPE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

#define MT_UNITS 9
#define MT_MAX_BLOCK 8192
#define MT_HEADER_SIZE 12
#define MT_PATH_MAX 256

/* Conversion-mode bits (hundreds digit of the unit number). */
#define MT_CONV_EBCDIC 1
#define MT_CONV_INVERT 2

/* Directions a device is open in. */
#define MT_DIR_READ 1
#define MT_DIR_WRITE 2
#define MT_DIR_BOTH 3

/* Tape-mark types. */
#define MT_MARK_FILE 1
#define MT_MARK_SHORT 2
#define MT_MARK_LONG 3

/* Label types: 0 and 4 none, 1 short (78 bytes), any other long (80). */
#define MT_LABEL_NONE 0
#define MT_LABEL_SHORT 1
#define MT_LABEL_NONE_ALT 4
#define MT_SHORT_LABEL_SIZE 78
#define MT_LONG_LABEL_SIZE 80

/* errno values of the tape routines. */
#define MTE_NOT_ATTACHED 800
#define MTE_END_OF_FILE 801
#define MTE_BAD_UNIT 802
#define MTE_NOT_SUPPORTED 803
#define MTE_WRITE_AT_BOT 806
#define MTE_WRITE_AT_FILE 808
#define MTE_END_OF_DATA 809
#define MTE_MEDIUM_CHANGED 810
#define MTE_NO_BLOCK_SIZE 15
#define MTE_BEYOND 22

KQ_EXTERN_C_BEGIN

/* The device record behind a unit's definition. */
typedef struct MTdevice {
  char path[MT_PATH_MAX]; /* the device path */
  int32_t direction;      /* MT_DIR_*, 0 while closed */
} MTdevice;

/* One tape unit. */
typedef struct MTunit {
  MTdevice *definition;       /* null when the unit is not attached */
  int32_t handle;             /* the open device, -1 when none */
  uint32_t mark_type;         /* MT_MARK_* */
  uint32_t block_size;        /* bytes per record, 0 variable */
  unsigned char kind;         /* 'T' tape, 'C' cartridge, 'D' device, 'F' disk device */
  uint16_t volume;            /* current reel number, 1 for the first */
  uint16_t label_type;        /* MT_LABEL_* */
  uint16_t label_written;     /* 1 once the current disk volume is labelled */
  unsigned char kind2;        /* 'T' or 'C' for kind 'D' */
  unsigned char position_rule; /* 'A' anywhere, 'E' file boundary, else BOT */
  STR label_text;             /* the label's text */
  STR volume_name;            /* written before the label text (long labels) */
  void *input_map;            /* label texts read from tape, or null */
  void *output_map;           /* label texts written to tape, or null */
} MTunit;

KQ_EXPORT extern MTunit MTfile[MT_UNITS];

/* Position counters, per process, shared by all units. */
KQ_EXPORT extern int32_t MTfiles;      /* files passed since the beginning */
KQ_EXPORT extern int32_t MTrecords;    /* records in the current file */
KQ_EXPORT extern int32_t MTprevrecords; /* record count of the previous file */

/* EBCDIC to ASCII; writing uses its exact inverse, MTascii_to_ebcdic. The
 * BASIC ASCII and EBCDIC functions translate through the same pair. */
KQ_EXPORT extern const unsigned char MTebcdic_to_ascii[256];
KQ_EXPORT const unsigned char *MTascii_to_ebcdic(void);

KQ_EXPORT int MTopen(MTdevice *device, const char *path, int mode);
KQ_EXPORT void MTclose(int32_t *handle);
KQ_EXPORT int MTsetup(int handle, uint32_t block_size, int kind, int load, uint32_t *mark_type);
KQ_EXPORT int MTattach(int *unit, int *conversion, int direction);
KQ_EXPORT int MTready(int unit);
KQ_EXPORT STR MTread(int unit, int *status);
KQ_EXPORT int MTwrite(int unit, int length, const unsigned char *data);
KQ_EXPORT int MTweof(int unit);
KQ_EXPORT int MTfsf(int unit);
KQ_EXPORT int MTfsr(int unit, int n);
KQ_EXPORT int MTbsf(int unit);
KQ_EXPORT int MTbsr(int unit, int n);
KQ_EXPORT int MTrewind(int unit);
KQ_EXPORT int MTunload(int unit);
KQ_EXPORT int MTwlabel(int unit, STR volume_name, STR label_text, int label_type);
KQ_EXPORT int MTrlabel(int unit, STR *label_text, STR *time, STR *date, int *block_size, int *volume);

KQ_EXTERN_C_END

#endif
