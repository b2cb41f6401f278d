/*
 * The file layer's redo of its own block changes: each logged structure
 * change (a record kind, the inner code of include/velmora/warmstart.h) and
 * the file types it is made on name one routine of the file layer, which
 * puts the file's blocks back as the record describes. Warm start finds the
 * routine here and decides, by the file's LSN, whether to run it; the file
 * layer itself runs it to repair a change a failure cut off in process.
 */
#ifndef VELMORA_BLOCK_REDO_H
#define VELMORA_BLOCK_REDO_H

#include <stdint.h>

#include "velmora/fdesc.h"

#ifdef __cplusplus
namespace velmora::storage {

/* A block redo routine: the record's data (rec, len, its inner code
 * first) and key; 0 when the blocks are as the record describes, -1 when a
 * field, read or write failed. */
using BlockRedo = int (*)(fdesc *fd, const unsigned char *rec, int len, int keylen, const unsigned char *key);

/* The routine that replays a record of this kind on a file of this type;
 * null when the file layer holds none (the change is not replayed). */
BlockRedo block_redo(int kind, int file_type);

/* Runs the routine of a record of this kind on the file. Without one the
 * file is named on the standard output and -1 answered: the file stays
 * unstamped, so the record stays due. */
int redo_block_change(fdesc *fd, int kind, const unsigned char *rec, int len, int keylen, const unsigned char *key);

/* Whether the LSN a (log number, offset) is later than b. */
bool lsn_newer(const uint32_t a[2], const uint32_t b[2]);

} // namespace velmora::storage
#endif

#endif
