// The block redo shared between its table (block_redo.cpp) and the redo
// families: positioned block I/O with retries, the free-chain head (header
// field 5) and free-block headers, and one entry per family of
// structure-change records. Not an interface of the engine.
#ifndef VELMORA_STORAGE_BLOCK_REDO_INTERNAL_H
#define VELMORA_STORAGE_BLOCK_REDO_INTERNAL_H

#include <cstdint>

#include "velmora/fdesc.h"
#include "velmora/mf.h"

namespace velmora::storage {

// Width of a link word: 8 in the 64-bit header layout, else 4.
int link_width(const fdesc *fd);
// The part holding a file's overflow blocks ("OVER.30" of a dynamic file).
MF *block_file(fdesc *fd);
// Whole transfers with up to ten tries on interrupted calls.
bool pread_all(MF *mf, std::int64_t off, unsigned char *b, int n);
bool pwrite_all(MF *mf, std::int64_t off, const unsigned char *b, int n);
// A block at or beyond the end of its part is first written as one group
// of zeros, so that the part covers it.
bool cover_block(fdesc *fd, MF *mf, std::int64_t off);
// Header offset of the free-chain head (field 5); fatal 990056 when absent.
std::int64_t field5_offset(fdesc *fd);
bool write_word(MF *mf, std::int64_t off, int w, std::int64_t v);
// A 40-byte free-block header: forward link next, spare word 0, flag 1.
bool write_free_block(fdesc *fd, MF *mf, std::int64_t block, std::int64_t next);
// Stamps the file with a record's LSN unless the file's own is newer, so
// that recovery does not replay the record (or one before it) again.
void stamp_if_newer(fdesc *fd, const std::uint32_t lsn[2]);

// Redo of a dynamic file's group split (kind 12) and group merge (kind 13)
// records: 0 done, -1 a field, read or write failed.
int redo_group_split(fdesc *fd, const unsigned char *rec, int len);
int redo_group_merge(fdesc *fd, const unsigned char *rec, int len);
// Redo of a B-tree node split (kind 16) and root split (kind 18) record.
int redo_node_split(fdesc *fd, const unsigned char *rec, int len);
int redo_root_split(fdesc *fd, const unsigned char *rec, int len);
// Redo of a B-tree sharing of entries between two leaves (kind 15), an empty
// leaf released (kind 17) and a parent replaced by its only child (kind 14).
int redo_entries_shared(fdesc *fd, const unsigned char *rec, int len);
int redo_leaf_released(fdesc *fd, const unsigned char *rec, int len);
int redo_parent_replaced(fdesc *fd, const unsigned char *rec, int len);
// Redo of a B-tree record's overflow pages freed or taken (kinds 8 and 9).
int redo_btree_chain_freed(fdesc *fd, const unsigned char *rec, int len, int keylen, const unsigned char *key);

} // namespace velmora::storage

#endif
