// Helpers shared by the partitioned-file sources of the file layer.
#ifndef VELMORA_PARTITIONED_INTERNAL_H
#define VELMORA_PARTITIONED_INTERNAL_H

#include <cstdint>

#include "velmora/fdesc.h"

namespace velmora::storage {

// MFcheck of the descriptor's handle; false after mwarning 10028.
bool part_file_ready(fdesc *fd);
// A number in the engine's order to a file's byte-order kind and back
// (each conversion is its own inverse).
std::uint32_t to_file32(int kind, std::uint32_t v);
std::uint64_t to_file64(int kind, std::uint64_t v);
// The byte-order kind of a part file: its own for a remote file, the
// engine's for a local one; -1 when unknown.
int file_order(fdesc *fd);

// The open's step for a type-27 file: reads the part list and, when the
// program loader is present and DFswitch is clear, opens and checks every
// part (fd_parts, fd_dfalg, fd_partsopen). 0, or -8 after the message.
int open_parts(fdesc *fd);
// Closes and frees the parts that open_parts opened.
void close_parts(fdesc *fd);

} // namespace velmora::storage

#endif
