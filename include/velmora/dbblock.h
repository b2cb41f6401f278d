/*
 * The block buffer and block transfers of hashed and dynamic files.
 *
 * Every group block (and every overflow block) is read and written whole,
 * one block of the descriptor's group size at a time, through the buffer
 * that DBbuf points at (DBrblok, DBwblok) or that a BlockCursor carries
 * (rblok, wblok). Record operations use the descriptor's private buffer
 * (fd_grpbuf) when it has one, else the shared buffer DBbuffer, which
 * DBgetbuf/DBfreebuf keep at least as large as the largest group size in
 * use (six size classes: up to 512, 1024, 2048, 4096, 8192 bytes, and
 * above).
 *
 * ovf30 chooses the file of a dynamic file that a transfer addresses: the
 * overflow file "OVER.30" while it is set, "DATA.30" otherwise. Every
 * transfer records its offset in fd_lastblk (in the cursor's lastblk for
 * rblok and wblok): the group search, allocation and the item routines
 * rely on it to know which block the buffer holds. The record operations
 * carry buffer, offset and part in a cursor of their own from the group's
 * first block to the last write and leave DBbuf, fd_lastblk and ovf30 as
 * they found them.
 *
 * Results: 0 on success, -1 on failure (after a warning where the failure
 * table asks for one). A read that returns fewer bytes than a block, but at
 * least one, counts as success.
 *
 * Resize mode: a resize tool (a separate program loading the engine) sets
 * doing_resize (fdesc.h) and the words below; transfers then move blocks
 * through a map of 512-byte sectors so that a file can be rebuilt in place.
 * Entry k of dmap: 0 sector k holds its old contents, -2 it was rewritten,
 * -1 a free spare slot, any other value m: the slot holds a moved copy of
 * sector m. The library grows dmap (allocated with KQmalloc) 128 entries
 * at a time and keeps Rmaxmap in step.
 */
#ifndef VELMORA_DBBLOCK_H
#define VELMORA_DBBLOCK_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"

/* Size classes of the shared buffer. */
#define DB_BUFCLASSES 6

KQ_EXTERN_C_BEGIN

/* The shared block buffer. */
typedef struct DBsharedbuf {
  unsigned char *bf_addr; /* null while no size class has users */
  int32_t bf_size;        /* bytes */
  int32_t bf_class;       /* size class 0..5 */
} DBsharedbuf;

/* The buffer that block transfers use. */
KQ_EXPORT extern unsigned char *DBbuf;
KQ_EXPORT extern DBsharedbuf DBbuffer;
/* Users of the shared buffer in each size class. */
KQ_EXPORT extern int32_t DBbufusers[DB_BUFCLASSES];
/* Nonzero while transfers address a dynamic file's overflow file. */
KQ_EXPORT extern int ovf30;

KQ_EXPORT int DBgetbuf(int32_t size);
/* With a buffer: frees that private buffer. Without: one user fewer. */
KQ_EXPORT int DBfreebuf(unsigned char *buffer, int32_t size);
KQ_EXPORT int DBrblok(fdesc *fd, int64_t offset);
KQ_EXPORT int DBwblok(fdesc *fd, int64_t offset);

/* Resize-mode words, set by the resize tool. */
KQ_EXPORT extern int16_t inpflg;
KQ_EXPORT extern int16_t oldflg;
KQ_EXPORT extern int32_t *dmap;
KQ_EXPORT extern int64_t Rmaxmap;
KQ_EXPORT extern fdesc *oldfile;

/* Remote block transfers of the network-file layer (offset as two words,
 * low first). */
KQ_EXPORT int netDBrblok(fdesc *fd, uint32_t offset_low, uint32_t offset_high);
KQ_EXPORT int netDBwblok(fdesc *fd, uint32_t offset_low, uint32_t offset_high);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora::storage {

// Size class of a block size: 0 up to 512, 1 up to 1024, ... 5 above 8192.
int buffer_class(std::int32_t size);

// The buffer a record operation reads its group's blocks into: the
// descriptor's private buffer when it has one, else the shared buffer.
unsigned char *block_buffer(const fdesc *fd);

// Points DBbuf at block_buffer(fd), for the callers of the exported block
// routines.
void point_block_buffer(const fdesc *fd);

// The block an operation works on, carried from one step to the next: the
// buffer the transfers use, the offset of the block it holds and whether a
// dynamic file's transfers address its overflow part. The exported routines
// load it from DBbuf, fd_lastblk and ovf30 and set them from it when they
// return, for the callers that read them.
struct BlockCursor {
  unsigned char *buf = nullptr;
  std::int64_t lastblk = 0;
  int ovf30 = 0;

  static BlockCursor from_globals(const fdesc *fd) { return BlockCursor{DBbuf, fd->fd_lastblk, ::ovf30}; }
  // A record operation's cursor before its first transfer: the file's
  // block buffer, the primary part (a group's first block).
  static BlockCursor for_record(const fdesc *fd) { return BlockCursor{block_buffer(fd), 0, 0}; }
  void publish(fdesc *fd) const {
    DBbuf = buf;
    fd->fd_lastblk = lastblk;
    ::ovf30 = ovf30;
  }
};

// DBrblok and DBwblok on a cursor: the block at offset into (out of) the
// cursor's buffer, in the part the cursor names, lastblk set as DBrblok and
// DBwblok set fd_lastblk. Neither the globals nor the descriptor change.
int rblok(fdesc *fd, std::int64_t offset, BlockCursor &b);
int wblok(fdesc *fd, std::int64_t offset, BlockCursor &b);

// Fills a buffer of group_size bytes with an empty group block: one free
// item over the whole block (flag 13 too for a dynamic file's primary
// block), every other byte zero.
void make_empty_block(unsigned char *buffer, std::int32_t group_size, int layout, bool dynamic_primary);

} // namespace velmora::storage
#endif

#endif
