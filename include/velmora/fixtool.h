/*
 * The file check-and-repair library: a driver program examines one hashed
 * or dynamic file at a time beside the file layer, through the file's own
 * operating-system parts, and mends its structure (tools/kqfixfile.cpp is
 * ours).
 *
 * Contract shared by every routine below:
 * - the state is one set per process: the library handles one file at a
 *   time, in the calling order open file, read header, (describe), walks,
 *   repairs, dumps and log at any time after the open, (write header),
 *   close descriptor, free buffers, close log, close file;
 * - every routine reports by a small result code (FIXTOOL_*); none prints
 *   or raises an engine error, but fixtool_OpenEncInfo, whose two messages
 *   go to standard output;
 * - offsets, sizes, block and group numbers are signed 64-bit; 32-bit
 *   fields of header layouts 1 and 3 are sign-extended;
 * - every routine that follows links stops at an item or block it has
 *   passed before: it reports FIXTOOL_LOOP (or, where its result is an
 *   offset, 0) and records where in fixtool_LoopOffset;
 * - files the library creates (dump files, group dumps, the log) are made
 *   exclusively (an earlier file of the name is removed first, never
 *   followed through a link) with mode 0600, in folders made 0700.
 *
 * docs/fixtool.md gives the header copy, the block map and the output
 * files.
 */
#ifndef VELMORA_FIXTOOL_H
#define VELMORA_FIXTOOL_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

struct fdesc;

/* Result codes. */
enum fixtool_code {
  FIXTOOL_OK = 0,
  FIXTOOL_NO_OVER = 11,        /* "OVER.30" cannot be opened */
  FIXTOOL_NO_DATA = 12,        /* the file, or its "DATA.30", cannot be opened */
  FIXTOOL_OVER_MISSING = 13,   /* the dynamic file has no "OVER.30" */
  FIXTOOL_REFUSED = 14,        /* the file layer refuses the file */
  FIXTOOL_LOCKED = 15,         /* the exclusive file lock is not granted */
  FIXTOOL_SHORT = 16,          /* the data part is shorter than 1024 bytes */
  FIXTOOL_POSITION = 17,       /* positioning failed */
  FIXTOOL_OLD_REVISION = 19,   /* the revision is below 259 */
  FIXTOOL_NO_BYTES = 20,       /* a block read returned no byte */
  FIXTOOL_BAD_GROUP = 21,      /* group number outside 1 to the modulus */
  FIXTOOL_DIRECTORY = 22,      /* the directory holds ".Type1" */
  FIXTOOL_DATA_MISSING = 23,   /* the directory holds no "DATA.30" */
  FIXTOOL_LOOP = 24,           /* a link returns to an item or block already passed */
  FIXTOOL_PAST_DATA = 51,      /* offset beyond the end of the data part */
  FIXTOOL_PAST_OVER = 52,      /* offset beyond the end of "OVER.30" */
  FIXTOOL_SEEK = 53,           /* the operating system's seek failed */
  FIXTOOL_DUMP = 101,          /* dump folder, dump file or log folder not made */
  FIXTOOL_LOGFILE = 102,       /* "LOGFILE" cannot be created */
  FIXTOOL_GROUP_DIR = 103,     /* the group-dump folder cannot be made */
  FIXTOOL_GROUP_FILE = 104,    /* the group-dump file cannot be created */
  FIXTOOL_GROUP_SHORT = 105    /* fewer bytes than a group were written */
};

/* Values of the block map: one byte per block. */
#define FIXTOOL_MAP_NONE 0     /* not reached */
#define FIXTOOL_MAP_PRIMARY 'p' /* reached once, index below the modulus */
#define FIXTOOL_MAP_OVER 'o'   /* reached once, index at or above it */
#define FIXTOOL_MAP_MANY 'm'   /* reached more than once */

/* Buffer slots of fixtool_FindGroupEnd. */
#define FIXTOOL_SLOT_CURRENT 0
#define FIXTOOL_SLOT_CHAIN 1

/* Item flags the tool reads (flag n is bit 16 + n). */
#define FIXTOOL_FREE 0x20000u
#define FIXTOOL_LARGE 0x800000u
#define FIXTOOL_FWDOUT 0x20000000u

/* A group item as the tool decodes it. */
typedef struct fixtool_item {
  int64_t forward;     /* next item of the group; 0 ends it */
  int64_t second;      /* item length XOR backward link */
  uint32_t flags;
  int64_t buffer_link; /* large record: the first buffer block */
  uint32_t buffer_count;  /* large record: number of buffer blocks */
  unsigned char *key;  /* into the block buffer: the key (the large record's or the item's) */
} fixtool_item;

/* The header copy: every field of the file header at one width. */
typedef struct fixtool_header {
  int32_t word[95];  /* 32-bit fields (0, 2, 3, 4, 7 to 9, 14, 18, 30 to 48, 60 to 63, 65, 80 to 82, 87, 88, 90 to 93) */
  int64_t wide[95];  /* signed 64-bit fields (1, 5, 10 to 13, 15 to 17, 83) */
  unsigned char lsn[8];       /* field 64 */
  char sortmap[33];           /* field 49 */
  char mapname[33];           /* field 66 */
  char path_area[257];        /* field 85 */
  char schema[65];            /* field 89 */
  char resize_path[129];      /* field 94 */
} fixtool_header;

KQ_EXTERN_C_BEGIN

/* The parts, the header copy and the descriptor. */
int fixtool_OpenFile(const char *name, const char *directory, int fix);
int fixtool_CloseFile(void);
int fixtool_ReadHeader(void);
int fixtool_WriteHeader(void);
int fixtool_FreeBuffers(void);
int fixtool_OpenDescriptor(void);
int fixtool_CloseDescriptor(void);
int fixtool_LatchHeader(void);
int fixtool_UnlatchHeader(void);
int fixtool_LatchGroup(int64_t group);
int fixtool_UnlatchGroup(int64_t group);

/* Positioning, whole transfers and existence. */
int fixtool_Seek(int handle, int64_t offset);
int fixtool_Exists(const char *path);
int64_t fixtool_Read(int handle, void *buffer, int64_t count);
int64_t fixtool_Write(int handle, const void *buffer, int64_t count);

/* Offset arithmetic. */
int64_t fixtool_GroupOffset(int64_t group);
int64_t fixtool_GroupNumber(int64_t offset);
int64_t fixtool_BlockIndex(int64_t offset);
int64_t fixtool_IndexOffset(int64_t index);
int64_t fixtool_OffsetInBlock(int64_t offset);
int64_t fixtool_MaxOffset(void);
int64_t fixtool_BaseModulus(void);
int64_t fixtool_SplitPoint(void);

/* Dumps and the log. */
int fixtool_OpenDump(int use_alternate, const char *directory);
int fixtool_DumpText(const char *text);
int fixtool_SetDumpDir(int flag, const char *directory);
int fixtool_ClearDumpDir(void);
int fixtool_DumpGroup(void);
int fixtool_OpenLog(int use_alternate, const char *directory);
int fixtool_CloseLog(void);
KQ_EXPORT void fixtool_OpenEncInfo(void);

/* The group walk, the block map and the block repairs. */
int fixtool_StartGroup(int64_t group, int mark);
int fixtool_NextItem(void);
int fixtool_NextBlock(int64_t offset);
int fixtool_NextBufferBlock(int64_t offset);
int32_t fixtool_MeasureItem(STR *key, STR *data);
int fixtool_GetKey(STR *key, int64_t item_offset, int64_t block_offset, unsigned char *buffer, int self);
int fixtool_CurrentKey(STR *key, int self);
int64_t fixtool_FindPredecessor(int64_t start, int64_t target, int64_t limit, int handle);
int fixtool_CutChain(void);
int fixtool_WriteBlock(int64_t block, int handle, const unsigned char *buffer);
int fixtool_EmptyBlock(int64_t block, int handle);
/* slot: FIXTOOL_SLOT_CURRENT or FIXTOOL_SLOT_CHAIN, the buffer that receives
 * the group's last block. */
int64_t fixtool_FindGroupEnd(int64_t group, int slot, fixtool_item *item, int64_t *last_item,
                             int64_t *overflow_count);
int fixtool_InBlock(int64_t offset, int64_t block_offset);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::fixtool {

// What a driver reads of the state between the calls.
struct Parts {
  int data = -1, over = -1;              // handles (the same for a hashed file)
  std::int64_t data_size = 0, over_size = 0;
  bool dynamic = false, type25 = false, type27 = false, rev268 = false, layout5 = false;
  bool through_file_layer = false;
  int layout = 0;                        // 1, 3 or 5
  std::int64_t group_size = 0, start = 0;
};
const Parts &parts();
fixtool_header &header();
struct fdesc *descriptor();

// The walk's position.
struct Walk {
  std::int64_t group = 0;                // current group, 0 before the first
  std::int64_t block = 0, prev_block = 0;
  std::int64_t block_offset = 0, prev_block_offset = 0, last_read = 0;
  std::int64_t item_offset = 0, prev_item_offset = 0;
  fixtool_item item{};
  std::int64_t positions = 0, overflow = 0;
  fixtool_item chain_item{};             // the large record's buffer block held
  std::int64_t chain_offset = 0, chain_prev_offset = 0, chain_count = 0;
  std::int64_t records = 0;
};
const Walk &walk();
// The current, spare and buffer-chain buffers (empty before the first read).
std::span<unsigned char> current_buffer();
std::span<unsigned char> chain_buffer();
// The block map (empty before the first read).
std::span<const unsigned char> block_map();
// Where the last loop was found (the offset a link returned to), 0 none;
// cleared by fixtool_ReadHeader and by clear_loop.
std::int64_t loop_offset();
void clear_loop();
// The modulus that bounds the groups (field 10 of a dynamic file, else 1).
std::int64_t modulus();
// Gives the descriptor its item-header size and maximum key length from
// the header copy without the file layer (as fixtool_OpenDescriptor does
// for a file the file layer refuses): 0, or FIXTOOL_SHORT before a header.
int describe_from_header(int max_key);
// Decodes the item at p in the file's layout.
fixtool_item decode_item(const unsigned char *p);
void encode_item(unsigned char *p, const fixtool_item &item);
// Writes a line of the driver's into the log when it is open.
bool log_text(std::string_view text);
// The dump folder path, the number of the current dump file.
const std::string &dump_dir();
int dump_number();
// The size at which a dump file is closed and the next one begun (1 GiB;
// tests make it small).
void set_dump_limit(std::int64_t bytes);

} // namespace velmora::fixtool
#endif

#endif
