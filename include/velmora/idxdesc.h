/*
 * A secondary index of a file: a complete descriptor of the index's B-tree
 * file followed by what the index maintenance needs of it. The open of the
 * data file reads "INDEX.MAP" in the file's index directory and puts one
 * idxdesc per entry at the head of fd_indexes (so the chain holds the
 * indexes in the reverse of the file's order); the close of the data file
 * closes and frees them.
 *
 * "INDEX.MAP" is a sequence of entries, nothing else, ending where fewer
 * than 10 bytes remain: a 10-byte NUL-terminated B-tree file name inside the
 * index directory; n (1 byte) and the index name with its NUL (n bytes); the
 * kind of the indexed field (1 byte, 'I' for an I-descriptor compiled at
 * open); four flag bytes; m (2 bytes, little-endian) and the dictionary
 * record with one terminating byte (m bytes).
 */
#ifndef VELMORA_IDXDESC_H
#define VELMORA_IDXDESC_H

#include <stdint.h>

#include "velmora/fdesc.h"

KQ_EXTERN_C_BEGIN

typedef struct idxdesc {
  fdesc ix_fd;               /* the index's B-tree file */
  struct idxdesc *ix_next;   /* next index of the data file */
  void *ix_code;             /* compiled I-descriptor, or null */
  unsigned char *ix_dict;    /* owned dictionary record */
  int32_t ix_dictlen;        /* its length without the terminator */
  int32_t ix_namelen;        /* index name length without its NUL */
  unsigned char ix_kind;     /* kind of the indexed field */
  unsigned char ix_flags[4]; /* the entry's flag bytes as stored */
  char ix_file[10];          /* B-tree file name in the index directory */
  char ix_name[256];         /* index name, NUL-terminated */
} idxdesc;

KQ_EXTERN_C_END

#endif
