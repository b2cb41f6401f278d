/*
 * The 1024-byte header at the start of every hashed file, every dynamic
 * file's "DATA.30" and "OVER.30" and every B-tree file.
 *
 * The header exists in three layouts: 1 and 3 hold 32-bit numbers, 5 holds
 * 64-bit file offsets and counts. The layout follows from the revision in
 * the low half of word 0 (below 0x10C layout 1; bit 0x200 layout 5; else
 * layout 3). Code never hard-wires a header offset: it looks the numbered
 * field (0 to 94) up with filehdr_get_offsize and reads or writes that many
 * bytes there. Numbers are little-endian; an 8-byte number low half first.
 *
 * Kinds of field: 1 a 32-bit number (or a block of them), 2 a 64-bit
 * number (layout 5 only), 3 a byte area (a NUL-terminated name, or the
 * 8-byte log sequence number).
 *
 * A dynamic file's information block (field 6) holds nine items; item k is
 * field k + 6. get_t30info and set_t30info address them inside an
 * in-memory copy of the block.
 */
#ifndef VELMORA_FILEHEADER_H
#define VELMORA_FILEHEADER_H

#include <stdint.h>

#include "velmora/export.h"

#define FH_SIZE 1024
#define FH_NFIELDS 95
#define FH_MAGIC_HIGH 0xACEFu
#define FH_MAGIC_LAYOUT1 0xACEF010Bu
#define FH_MAGIC_LAYOUT3 0xACEF010Cu
#define FH_MAGIC_LAYOUT5 0xACEF020Cu

#define FH_KIND_NUMBER 1
#define FH_KIND_NUMBER64 2
#define FH_KIND_BYTES 3

/* Field numbers the file layer names. */
enum fh_field {
  FH_MAGIC = 0,
  FH_MODULUS = 1,
  FH_SEPARATION = 2,
  FH_TYPE = 3,
  FH_FLAGS = 4,
  FH_FREECHAIN = 5,
  FH_T30INFO = 6,
  FH_SICA = 16,
  FH_PARTLIST = 17,
  FH_ENCINFO = 18,
  FH_STATS = 29,
  FH_STATS_SWITCH = 44,
  FH_SORTMAP_FLAG = 48,
  FH_SORTMAP = 49,
  FH_LOGID = 60,
  FH_TLFLAGS = 62,
  FH_CHECKPOINT = 63,
  FH_LSN = 64,
  FH_MAPID = 65,
  FH_MAPNAME = 66,
  FH_SQLTIME = 81,
  FH_SQLFLAGS = 82,
  FH_CTIME = 87,
  FH_SECURE = 88,
  FH_SCHEMA = 89,
  FH_REPL1 = 92,
  FH_REPL2 = 93,
  FH_RESIZE_PATH = 94
};

/* Bits of the file flags word (field 4, fd_idxflags). */
#define FHF_INDEX_OFF 0x1u   /* secondary-index maintenance off */
#define FHF_INDEX_STALE 0x2u /* indexes out of date (updated while off) */
/* Bits of the SQL flags word (field 82, fd_sqlflags). */
#define FHS_SCAN0 0x1u     /* with FHS_SCANMARK: items get scan mark 0 */
#define FHS_SCAN1 0x2u     /* with FHS_SCANMARK: items get scan mark 1 (else 2) */
#define FHS_UPDATED 0x8u   /* updated since the SQL stamp (field 81) */
#define FHS_SCANMARK 0x10u /* the scan mark comes from this word */

/* Items of a dynamic file's information block (get_t30info, set_t30info). */
enum fh_t30item {
  T30_HASHTYPE = 1,  /* the hash routine's number */
  T30_SPLITLOAD = 2, /* split load, percent */
  T30_MERGELOAD = 3, /* merge load, percent */
  T30_MODULUS = 4,   /* current modulus */
  T30_BASE = 5,      /* base modulus, a power of two */
  T30_LARGEREC = 6,  /* large-record size */
  T30_LOADBYTES = 7, /* total bytes of record data */
  T30_SCANS = 8,     /* group scans in progress (shared copy only) */
  T30_NEXTSPLIT = 9, /* next group to split, from 1 */
  T30_ADDLOAD = 10   /* set_t30info only: adds to item 7 */
};

/* Byte offsets that the managed-file reopen reads without a descriptor. */
#define FH_OFFSET_REPLACED 240 /* stamp of the file this one replaced */
#define FH_OFFSET_CTIME 516    /* creation time, every layout */
#define FH_OFFSET_LSN 292      /* log sequence number, every layout */

struct fdesc;

KQ_EXTERN_C_BEGIN

/* Offset, size and kind of field n in the descriptor's layout: 0, with size
 * and offset -1 for a field the layout does not have. Nonzero (and every
 * out set to -1) for a layout other than 1, 3, 5 or n outside 0 to 94. */
KQ_EXPORT int filehdr_get_offsize(struct fdesc *fd, int n, int *offset, int *size, int *kind);

/* Item 1..9 of a dynamic file's information block, sign-extended to 64
 * bits; also stored into out (low, high) when out is not null. 0 for a
 * file that is not type 30, -1 for another item. */
KQ_EXPORT int64_t get_t30info(struct fdesc *fd, const unsigned char *block, int item, uint32_t *out);
/* Stores item 1..9 (the low half only where the item is 4 bytes); item 10
 * adds the 64-bit amount to item 7. 1, 0 for a file that is not type 30,
 * -1 for another item. */
KQ_EXPORT int set_t30info(struct fdesc *fd, unsigned char *block, int item, uint32_t low, uint32_t high);

/* The 64-bit value of a stored pair: (high, low) in layout 5, the
 * sign-extended low word otherwise. */
KQ_EXPORT int64_t get_layoutval(struct fdesc *fd, uint32_t low, uint32_t high, int unused1, int unused2,
                                uint32_t *out);
/* Stores b into out in layout 5 and a otherwise (nothing for a null out). */
KQ_EXPORT void pick_layoutval(struct fdesc *fd, int unused1, uint32_t a, uint32_t b, int unused2,
                              uint32_t *out);

/* Sets (set nonzero) or clears the mask bits of the transaction-logging
 * flags word under the header latch: 0; -1 the handle cannot be made ready
 * or the field is unknown; -2 the word was not read or written in full. */
KQ_EXPORT int DB_TLflags_change(struct fdesc *fd, uint32_t mask, int set);
/* Write the secure flag: 0 when written in full, 1 otherwise. */
KQ_EXPORT int DBmake_secure(struct fdesc *fd, uint32_t value);
KQ_EXPORT int DBclear_secure(struct fdesc *fd);
/* The checkpoint word; status 0, -1 handle not ready, -2 unreadable. */
KQ_EXPORT int32_t DBget_fil_chkp(struct fdesc *fd, int *status);
/* Reads the 8-byte log sequence number into out: 0, or -1 when it could
 * not be read. */
KQ_EXPORT int DBread_lsn(struct fdesc *fd, uint32_t out[2]);
/* Makes the file's data durable, then stamps the log writer's current log
 * sequence number into the header and makes that durable too. */
KQ_EXPORT void DBwrite_lsn(struct fdesc *fd);
KQ_EXPORT int DBsync_nop(struct fdesc *fd);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "velmora/le_coding.h"

namespace velmora::storage {

// Numbers are coded by the engine's one little-endian coding header.
using velmora::load_le16;
using velmora::load_le32;
using velmora::load_le64;
using velmora::load_le_word;
using velmora::store_le16;
using velmora::store_le32;
using velmora::store_le64;
using velmora::store_le_word;

// Where a field lies in one layout. size and offset are -1 for a field the
// layout does not have.
struct HeaderField {
  int kind = 0;
  int size = -1;
  int offset = -1;
  bool present() const { return size > 0; }
};

// The field's place in a layout (1, 3 or 5); nothing for another layout or
// a field number outside 0 to 94.
std::optional<HeaderField> header_field(int layout, int n);
// The layout (1, 3 or 5) of a header with this revision (low half of word 0).
int header_layout(std::uint32_t revision);
// The item header size of a layout: 24 in layout 5, 12 otherwise.
inline int item_header_size(int layout) {
  return layout == 5 ? 24 : 12;
}
// The magic word file creation writes for a layout (0 for another layout).
std::uint32_t header_magic(int layout);
// Writes size bytes at a header offset through the descriptor's handle, a
// transfer interrupted before it moved anything repeated at most ten
// times: true when written in full.
bool write_header_bytes(struct fdesc *fd, int offset, const unsigned char *bytes, int size);

// An in-memory image of a header, read and written through the field table.
class FileHeader {
public:
  explicit FileHeader(int layout) : layout_(layout) { bytes_.fill(0); }
  // The image of a header read from disk; the layout from its revision.
  static FileHeader from_bytes(std::span<const unsigned char, FH_SIZE> bytes);

  int layout() const { return layout_; }
  std::span<unsigned char, FH_SIZE> bytes() { return bytes_; }
  std::span<const unsigned char, FH_SIZE> bytes() const { return bytes_; }

  // A number field (kind 1 or 2): 4-byte fields sign-extended. Nothing for
  // a field that is absent or is a byte area or a block.
  std::optional<std::int64_t> number(int n) const;
  // Stores a number field; false for an absent field, a byte area or a
  // block. A 4-byte field keeps the low 32 bits.
  bool set_number(int n, std::int64_t value);
  // A byte area or block field as it stands.
  std::span<const unsigned char> area(int n) const;
  // Stores text into a byte area, NUL-padded; false when it is absent or
  // the text does not fit with its terminating NUL.
  bool set_text(int n, std::string_view text);

private:
  int layout_;
  std::array<unsigned char, FH_SIZE> bytes_{};
};

} // namespace velmora::storage
#endif

#endif
