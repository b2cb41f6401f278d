/*
 * Items of the groups of hashed and dynamic files.
 *
 * A block is cut into items that lie end to end. Each item starts with a
 * header of fd_itemhdr bytes (12 in layouts 1 and 3, 24 in layout 5):
 *   word 1  forward link: offset of the next item of the group (for the
 *           last item of a block, of the next block; 0 at the group's end)
 *   word 2  backward link XOR item length
 *   flags   a 32-bit word: flag n (1..13) is bit 16 + n, flag 14 the two
 *           bits 30-31
 *   word 3  large record: offset of the first overflow buffer of the data
 *   word 4  large record: number of those buffers (4 bytes in every layout)
 * Words 1 to 3 are 4 bytes in layouts 1 and 3 and 8 bytes in layout 5. The
 * key (ended by 0xFF) follows the header, or words 3 and 4 of a large
 * record; then the record data.
 *
 * Every item address passed here is an address inside the block buffer;
 * the descriptor supplies the layout.
 *
 * DBfreeitem and DBcompact continue from the state that the group search
 * (dbsearch.h) left: the block in the buffer, fiptr, blink and the notes.
 */
#ifndef VELMORA_DBITEM_H
#define VELMORA_DBITEM_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

/* Flag numbers. */
#define DBF_FREE 1       /* the slot holds no record */
#define DBF_SQLAREA 2    /* every buffer of an SQL table-definition area */
#define DBF_PARTLIST 3   /* the buffer begins a part list */
#define DBF_PADCOUNTED 4 /* trailing 0xFF bytes belong to the data */
#define DBF_PADLEN 5     /* pad length recorded at the end of the data */
#define DBF_WRITTEN 6    /* set by the record writer */
#define DBF_LARGE 7      /* data in overflow buffers (words 3 and 4) */
#define DBF_DELETED 9    /* set by deletion, cleared by the group scan */
#define DBF_ALLOVER 10   /* large record with no data bytes in the item */
#define DBF_RESIZED 11   /* the file was resized: reopen and repeat */
#define DBF_BACKOUT 12   /* the backward link leaves the block */
#define DBF_FWDOUT 13    /* the forward link leaves the block */
#define DBF_STATE 14     /* two-bit value of the writer and the split */

KQ_EXTERN_C_BEGIN

KQ_EXPORT int64_t get_dbitemval(fdesc *fd, unsigned char *item, int word, uint32_t out[2]);
KQ_EXPORT int set_dbitemval(fdesc *fd, unsigned char *item, int word, uint32_t low, uint32_t high);
KQ_EXPORT int get_flag(fdesc *fd, unsigned char *item, int flag, int *out);
KQ_EXPORT int set_flag(fdesc *fd, unsigned char *item, int flag, int value);
KQ_EXPORT unsigned char *get_data(fdesc *fd, unsigned char *item, unsigned char **out);
KQ_EXPORT int set_data(fdesc *fd, unsigned char *item, const unsigned char *bytes, int count);
KQ_EXPORT unsigned char *get_ovxdata(fdesc *fd, unsigned char *item, unsigned char **out);
KQ_EXPORT int set_ovxdata(fdesc *fd, unsigned char *item, const unsigned char *bytes, int count);

/* Frees the item (of the block in the buffer, whose backward link is
 * blink), merges it with free neighbours in the same block and writes the
 * block. With needed nonzero, notes the resulting free item as the insert
 * candidate when it holds needed bytes plus a header. 0, or -1 when the
 * block could not be written. */
KQ_EXPORT int DBfreeitem(fdesc *fd, unsigned char *item, int64_t needed);
/* Compacts the block noted as best for an insert (svbptr, svb30) in the
 * buffer; the block is not written. 0, or -1 when it could not be read or
 * its items do not tile it (then it is left as it was). */
KQ_EXPORT int DBcompact(fdesc *fd);

/* Change of a dynamic file's data bytes (header item 7) that the current
 * write or delete has made so far. */
KQ_EXPORT extern int64_t DBload_delta;

/* The overflow-buffer release of a large record's data chain and its
 * finishing step (space allocation). item is read as its word 1. */
KQ_EXPORT int DBrelover(fdesc *fd, unsigned char *item, STR logkey, int64_t link);
KQ_EXPORT int Post_DBrelover(fdesc *fd);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>

#include "velmora/le_coding.h"

namespace velmora::storage {

// Positions of an item's words and flag word in a layout.
struct ItemLayout {
  int header;    // 12 or 24
  int word;      // link width: 4 or 8
  int flags;     // offset of the flag word: 8 or 16
  int word3;     // 12 or 24
  int word4;     // 16 or 32
  int large_key; // key area of a large record: 20 or 36
  int small_key; // key area of an ordinary item: 12 or 24

  // The file layout whose item words are eight bytes wide.
  static constexpr int kWide = 5;

  static constexpr ItemLayout of(int layout) {
    if (layout == kWide) return {24, 8, 16, 24, 32, 36, 24};
    return {12, 4, 8, 12, 16, 20, 12};
  }
};

inline constexpr std::uint32_t flag_bit(int flag) {
  return flag == 14 ? 0xC0000000u : (1u << (16 + flag));
}

// Raw word access for the hot paths (no word-number check); inline, as
// every walk over a group reads them per item and every placement of an
// item writes several.
inline std::int64_t item_link(const unsigned char *item, const ItemLayout &l) {
  return load_le_word(item, l.word);
}
inline std::int64_t item_word2(const unsigned char *item, const ItemLayout &l) {
  return load_le_word(item + l.word, l.word);
}
inline std::uint32_t item_flags(const unsigned char *item, const ItemLayout &l) {
  return load_le32(item + l.flags);
}
inline void set_item_link(unsigned char *item, const ItemLayout &l, std::int64_t v) {
  store_le_word(item, l.word, v);
}
inline void set_item_word2(unsigned char *item, const ItemLayout &l, std::int64_t v) {
  store_le_word(item + l.word, l.word, v);
}
inline void set_item_flags(unsigned char *item, const ItemLayout &l, std::uint32_t v) {
  store_le32(item + l.flags, v);
}

} // namespace velmora::storage
#endif

#endif
