/*
 * Tape dump and load of the query engine: T.DUMP, T.LOAD, and REFORMAT and
 * SREFORMAT to tape, over the tape units of velmora/tape.h.
 *
 * A statement that writes or reads a tape is prepared once before its run
 * (TapeSetup: unit, block size, label type, the label); T.DUMP hands each
 * record to DumpRecord, which packs it into the block being written, and
 * REFORMAT writes each output record as a tape record of its own; T.LOAD
 * runs whole in TapeLoadRun; the endings (TapeDumpEnd, TapeLoadEnd) write
 * the last block, the tape mark and the counts, and StmtRelease gives the
 * unit back its own block size and label type (TapeRestore).
 *
 * Two stream formats (docs/tape_formats.md): the marked stream (records
 * ended by marks, across block boundaries, closed by 0xFF "X") and counted
 * blocks (a big-endian header of records ended and a continuation word,
 * then length-prefixed pieces). The state of the stream being written or
 * read is per process and lives from TapeSetup to TapeRestore.
 *
 * Results: 0; fatal errors unwind (50000 when the operator quits a reel
 * change or a failed write).
 */
#ifndef VELMORA_QUERY_TAPE_H
#define VELMORA_QUERY_TAPE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

/* The block size of a statement that names none and of a device without
 * one, and the largest id a loaded record may have. */
#define TAPE_DEFAULT_BLOCK 8192
#define TAPE_ID_MAX 200
/* Bytes of a counted block's header, and of a piece's length word. */
#define TAPE_BLOCK_HEADER 4
#define TAPE_PIECE_LENGTH 2

KQ_EXTERN_C_BEGIN

/* Prepares the statement's tape unit (kinds T.DUMP, T.LOAD, and REFORMAT
 * or SREFORMAT with HDR_REFORMAT_TAPE) from the parser's tape settings
 * (MTU, BLK, overwriting) and the header (label type, heading, the file
 * name of the first table): block size, label type, label texts; a writer
 * gets its block buffer and, with labels on a device, its label. */
KQ_EXPORT int TapeSetup(queryblock *stmt);

/* One record of a writer, by the stream's format. */
KQ_EXPORT int DumpRecord(queryblock *block, STR id, STR record);
KQ_EXPORT int DumpHeaderedRecord(int id_length, const unsigned char *id, int record_length,
                                 const unsigned char *record);
KQ_EXPORT int DumpPlainRecord(int id_length, const unsigned char *id, int record_length,
                              const unsigned char *record);
KQ_EXPORT int DumpBytes(int length, const unsigned char *bytes);
KQ_EXPORT int DumpWriteBlock(void);
/* REFORMAT to tape: one output record as one tape record of its own
 * (MTwrite); -1 when it cannot be written whole (a record longer than the
 * block size is refused, never cut). */
KQ_EXPORT int TapeWriteRecord(int length, const unsigned char *bytes);
/* The reel-change choice of a unit: 0 go on (with the unit chosen), 1 quit. */
KQ_EXPORT int ChooseTapeUnit(void);

/* The ends of a writer (T.DUMP: the last block and the end mark; both
 * writers: the tape mark and the count of records written) and of T.LOAD. */
KQ_EXPORT int TapeDumpEnd(queryblock *stmt);
KQ_EXPORT int TapeLoadRun(queryblock *stmt);
KQ_EXPORT void TapeLoadEnd(queryblock *stmt);
/* Gives the unit back the block size and label type it had before the
 * statement, and frees the stream's state. */
KQ_EXPORT void TapeRestore(void);

/* Counts of the last load: records skipped for an id longer than
 * TAPE_ID_MAX, and records cut off by the end of a reel. */
KQ_EXPORT int32_t TapeLoadSkipped(void);
KQ_EXPORT int32_t TapeLoadCut(void);

KQ_EXTERN_C_END

#endif
