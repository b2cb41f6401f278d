/*
 * NLS character maps: compiled map tables, the builder, the look-up by name,
 * the GB18030 four-byte ranges, the conversion engine and map files.
 *
 * A map is a pair of compiled tables (input: external to internal; output:
 * internal to external). A table is one block of little-endian words: a
 * 112-byte head (trie size, flags, GB18030 word, default record, substitute,
 * two shift slots) followed by the trie. docs/nls_map_files.md gives the
 * byte layout of tables and map files.
 *
 * Tables passed to these routines as `void *` point at the first byte of a
 * table; a null table means "no map": text passes unchanged.
 */
#ifndef VELMORA_NLSMAP_H
#define VELMORA_NLSMAP_H

#include <stdint.h>
#include <stdio.h>

#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* A table under construction: its size in bytes and the table itself
 * (allocated with KQmalloc; the builder may move it). */
typedef struct NLSmapbuf {
  uint32_t size;
  unsigned char *table;
} NLSmapbuf;

/* Entry kinds of NLSbuildmap. */
#define NLS_ENTRY_ORDINARY 0
#define NLS_ENTRY_PREFIX 1
#define NLS_ENTRY_SHIFT 5

/* Modes of NLSSTRmap: bits 0-1 the treatment of marks, bit 2 no shifting. */
#define NLS_MAP_ALL 0
#define NLS_MAP_KEEP_MARKS 1
#define NLS_MAP_SHOW_MARKS 2
#define NLS_MAP_NO_SHIFT 4

/* Status of a conversion that had to write the substitute. */
#define NLS_UNMAPPED (-2)

KQ_EXPORT int NLSbuildmap(NLSmapbuf *map, int inlen, const char *input, int outlen, const char *output,
                          int width, int kind);
KQ_EXPORT int NLSfindmap(int length, const char *name, void **input_map, void **output_map, uint32_t *id);
KQ_EXPORT int NLSgbencode(uint32_t cp, unsigned char *out, int count);
KQ_EXPORT int32_t NLSgbdecode(const unsigned char *in, int count);

/* Conversion engine. */
KQ_EXPORT STR NLSSTRmap(int length, const unsigned char *text, void *map, int *error, int mode);
KQ_EXPORT STR NLStSTRmap(int length, unsigned char *text, void *map, int *error);
KQ_EXPORT char *NLStstrmap(char *text, void *map, int *error);
KQ_EXPORT int NLSDISlen(int length, const unsigned char *text, void *map);
KQ_EXPORT int NLSshiftstate(int operation, int channel, void *map, void **current);
/* One character of terminal input in the internal form (in the decoder's
 * buffer, valid until the next call), read from the stream through the
 * input map (null: UTF-8 as it stands). *status: 0, -2 when the substitute
 * was written, -1 at the end of the input or when the read was interrupted
 * before the character began (errno EINTR then). *previous receives the
 * map in force before a shift sequence switched maps. */
KQ_EXPORT STR NLSmbinput(FILE *stream, void *map, int *status, void **previous);

/* Map files and map records of directory files. */
KQ_EXPORT int NLSwritemap(const void *input_map, const void *output_map, int pathlen, const char *path,
                          int namelen, const char *name);
KQ_EXPORT int NLSlistmaps(STR *result);
KQ_EXPORT int NLSmapinfo(int namelen, const char *name, int direction, STR *result);
KQ_EXPORT int NLSmaproundtrip(const void *input_map, const void *output_map, int mode);
KQ_EXPORT int NLSgetdirmap(const char *path, char **mapname, void **mapin, void **mapout, uint32_t *mapid);
/* Assigns a map to a file: "DEFAULT" removes the file's map record,
 * "NONE" records no conversion, any other name must be a loaded map that
 * maps every character back unchanged (text after a "(" is a comment).
 * Directory files keep the record in ".kqnlsmap", other files in their
 * header; 0, or -1 after a message. */
KQ_EXPORT int NLSfilemap(int filelen, const char *file, int maplen, const char *map);
/* When set, a directory whose recorded map is unknown fails to resolve. */
KQ_EXPORT extern int NLSopenelse;
/* The map of directory files that carry no map record. */
KQ_EXPORT extern const char *NLSdefdirmap;

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <span>
#include <string>
#include <string_view>
#include <vector>
namespace velmora {
// The map entries of the NLS segment: the segment's base and the offsets of
// its map entries (56-byte map header, input table, output table). NLS
// start-up attaches them; until then no map is loaded.
struct NlsMapArea {
  const unsigned char *base = nullptr;
  std::vector<uint32_t> entries;
};
// The attached map area, or null.
const NlsMapArea *nls_map_area();
// Attaches (or, with a null base, detaches) the map entries of the segment.
void nls_attach_map_area(const unsigned char *base, std::span<const uint32_t> entries);
// Reads a map file into a map entry (header and both tables, converted to
// the current version); false with a reason in `error` when refused.
bool nls_read_map_file(const std::string &path, std::vector<unsigned char> &entry, std::string &error);
// The checksum of a pair of tables: the sum of their bytes.
uint32_t nls_map_checksum(const void *input_map, const void *output_map);

// Reads characters one at a time through an input map from a byte source
// (a terminal channel, a sequential file): bytes are fetched only as the
// match needs them, and bytes read past a character stay for the next call.
class NlsCharDecoder {
public:
  // The byte source: the next byte, or -1 at the end of the data.
  using Fetch = int (*)(void *context);
  // Decodes one character into `text` (valid until the next call): 0, -2
  // when the map's substitute was written, -1 at the end of the data (the
  // pending bytes are then dropped). `map` is the map in force (null: UTF-8
  // read as it stands, an invalid sequence giving U+FFFD); a shift sequence
  // replaces it with the map it switches to.
  int next(const void *&map, Fetch fetch, void *context, std::string_view &text);
  void clear() { pending_.clear(); }

private:
  bool fill(std::size_t n, Fetch fetch, void *context);
  int one(const void *&map, Fetch fetch, void *context, bool escapes, std::string &raw);
  std::vector<unsigned char> pending_;
  std::string result_;
};
} // namespace velmora
#endif

#endif
