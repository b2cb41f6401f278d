/*
 * Partitioned files (type 27). The type-27 file holds its header and the
 * part list (each part's number, VOC name and path); the records live in
 * the part files. Every part file carries its part information (the
 * partitioning algorithm's text, its own part number and the whole
 * "@PART.ALGORITHM" record of the partitioned file's dictionary) in a chain
 * of overflow buffers named by header field 17. The byte layouts are in
 * docs/partitioned_files.md.
 *
 * The algorithm is the compiled I-descriptor of that record, loaded and
 * evaluated only through the program loader's hooks DFload and DFeval; a
 * record id names a part only when the whole result is an integer.
 */
#ifndef VELMORA_PARTFILE_H
#define VELMORA_PARTFILE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

#define PART_MAGIC 0xACEDF001u     /* written */
#define PART_MAGIC_OLD 0xACEDF000u /* also read */
#define PART_MAGIC_LIMIT 0xACEDF002u

/* Results of DBpart_checkkey (and statuses of record operations). */
#define PART_NOT_INTEGER 21
#define PART_OTHER_PART 37

/* Byte-order kinds of DBfile_byteorder: 2 is the engine's own. */
#define BYTEORDER_BIG 1
#define BYTEORDER_NATIVE 2
#define BYTEORDER_HALVES 3

KQ_EXTERN_C_BEGIN

/* A part list in memory; the first node is the list's handle. */
typedef struct partnode {
  int32_t nparts; /* first node: parts in the list; 0 in the others */
  int32_t used;   /* 1 when the node describes a part */
  int32_t kept;   /* 1 when path was handed to an opened part */
  int32_t partno;
  char *name; /* owned */
  char *path; /* owned unless kept */
  struct partnode *next;
  struct partnode *prev;
} partnode;

/* The failure value of the routines that return a pointer. */
#define PART_FAILED ((void *)-1)

/* The part list of a type-27 file (PART_FAILED on failure). */
KQ_EXPORT partnode *DBget_part_list(fdesc *fd);
/* Writes the list's used nodes: 0, 1 write failure, -1 file not ready. */
KQ_EXPORT int DBput_part_list(fdesc *fd, partnode *list);
/* Frees every node and name, and each path when all is set or the node is
 * not kept. Returns 0. */
KQ_EXPORT int DBfree_part_list(partnode *list, int all);

/* Stores the partitioned file's algorithm (from the dictionary's
 * "@PART.ALGORITHM") and part number into a part file, releasing any
 * information it held: 0, 1 failed, -1 a file not ready. */
KQ_EXPORT int DBadd_part(fdesc *dict, fdesc *part, int partno);
/* Removes a part file's information: 0, 1 I/O failure, -1 none or not ready. */
KQ_EXPORT int DBdel_part(fdesc *fd);
/* Stores a string as the file's part information: 0, 1 failed, -1 not ready. */
KQ_EXPORT int DBwrite_part(fdesc *fd, STR info);
/* The stored part information as a new counted string (the STR and its
 * bytes both allocated with KQmalloc), or PART_FAILED. */
KQ_EXPORT STR *DBread_part(fdesc *fd);
/* Reads a part file's information: fd_partalgname and fd_partno set, out a
 * copy of the "@PART.ALGORITHM" record; 0, -1 failure, 1 byte order
 * unknown. */
KQ_EXPORT int DBget_part_info(fdesc *fd, STR *out);

/* The descriptor of the part a record id belongs to: fd itself when it is
 * not type 27, null when the algorithm names no part of the table,
 * PART_FAILED when the file is not ready. */
KQ_EXPORT fdesc *DBpart_fdesc(fdesc *fd, int idlen, const unsigned char *id);
/* 0 the id belongs to this part, 37 to another, 21 the algorithm's result
 * is not an integer, -1 the file is not ready. */
KQ_EXPORT int DBpart_checkkey(fdesc *fd, int idlen, const unsigned char *id);
/* The file's byte-order kind (1, 2, 3) from its first 4 bytes; -1. */
KQ_EXPORT int DBfile_byteorder(fdesc *fd);

KQ_EXTERN_C_END

#endif
