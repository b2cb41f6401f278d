// What the sequential-file routines and statements share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmora/kqpaths.h"

#include "velmora/seqfile.h"

namespace velmora::basic::seq {

// A KQmalloc'd NUL-terminated copy.
char *dup_text(std::string_view s);
// A KQmalloc'd copy of a counted text (null data when empty).
STR dup_str(STR s);
// Field n (from 1) of a dynamic array; empty when missing.
std::string field(STR array, int n);
// A KQmalloc'd counted copy of a text (never null data).
STR owned_str(std::string_view s);
// Text mapped through an NLS map (unchanged for a null map); *unmapped,
// when given, tells of a character the map could not map.
std::string map_text(std::string_view s, void *map, int mode, bool *unmapped = nullptr);
// The OS's text of a path in internal text (through the OS input map when
// NLS is on and the map is set).
std::string os_to_internal(std::string_view path);
// Maps an OS name from internal text through the OS output map (when NLS
// is on and the map is set); false when a character cannot be mapped.
bool map_os_name(std::string &name);
// Waits while database updates are suspended, unless index updates run.
void wait_for_updates();
// Loads a map by name into the record's map name and maps.
bool load_map(seqdesc *rec, const std::string &name);
// The OS handle of the record (the device's or the file's).
int os_handle(const seqdesc *rec);
// Drops the bytes the character decoder read ahead of the record's data
// (its file is closed).
void forget_read_ahead(const seqdesc *rec);
// With a time-out on a pipe, terminal or socket whose stream holds nothing
// unread, waits up to the time-out for input; false when none came.
bool wait_readable(const seqdesc *rec);
// The next byte of the file (the stream, or the descriptor when
// unbuffered); -1 at end of data, -2 when the time-out passed.
int next_byte(seqdesc *rec);
// Clears the stream's end-of-file and error indicators.
void clear_indicators(seqdesc *rec);

// Fields 5 to 18 and 30 of a STATUS array (f indexed from 0) from the
// file's stat record and path: mode, size, links, owner, group 0, inode,
// volume, drive, and the three times as time of day and internal date.
void stat_fields(const kq_stat_rec &st, const char *path, std::vector<std::string> &f);
// The fields joined by field marks, empty trailing fields left off.
STR join_fields(const std::vector<std::string> &f);

} // namespace velmora::basic::seq
