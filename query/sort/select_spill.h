// The spill-file steps that appending, concatenating and reading share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmora/select.h"

namespace velmora::query {

// Creates a list's spill file (a new unique name, exclusive, mode 0600,
// closed across exec) and its managed-file header with a buffered stream;
// read-write when the list's flag says so. 0, or the system error (the
// path stays in the list for the warning).
int create_spill_file(sellist *l);
// Frees and clears the spill path and header.
void drop_spill_names(sellist *l);
// Writes to the spill stream; a short write is fatal 39415.
void spill_write(sellist *l, const unsigned char *data, std::size_t n);
// Ends a list's unfinished file scan: its group-scan position, then its
// hold on the scan file (the descriptor freed when no holder is left).
void end_list_scan(sellist *l);
// A file-scan list's next ids: the list refilled by the file selection
// from its kept position (the next part's first group once a part is
// done). True after a refill (which may have brought no ids: read again);
// false when the scan has ended and its file was given back.
bool refill_scan(sellist *l);
// Makes sure the spill handle is open; fatal 10028 when it cannot be.
void spill_check(sellist *l);
// Turns the field marks of a buffer into newlines.
void fm_to_newline(unsigned char *p, std::int32_t n);
// The spill file an append needs: created (with the header written first
// and the buffer's separators turned into newlines), or checked open.
// Failure to create is warning 10002, the list closed, fatal 20548.
void spill_on_append(sellist *l);

} // namespace velmora::query
