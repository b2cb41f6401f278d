// State and helpers shared by the tape-unit files.
#ifndef VELMORA_PLATFORM_TAPE_INTERNAL_H
#define VELMORA_PLATFORM_TAPE_INTERNAL_H

#include <cstdint>
#include <span>
#include <string>

#include "velmora/tape.h"

namespace velmora::tape {

// The 12-byte record headers of a disk device.
extern const unsigned char kDataHeader[MT_HEADER_SIZE];
extern const unsigned char kEofHeader[MT_HEADER_SIZE];

// The kind a unit is driven as: disk-emulated tape, tape or cartridge.
enum class Kind { Disk, Tape, Cartridge, Other };
Kind kind_of(const MTunit &u);

// The bytes a record of a disk device occupies after its header (a block
// size of 0 takes the largest block).
inline uint32_t disk_body(const MTunit &u) { return u.block_size ? u.block_size : MT_MAX_BLOCK; }
inline int64_t disk_record(const MTunit &u) { return MT_HEADER_SIZE + disk_body(u); }

// Converts bytes read from the medium / to be written to it.
void convert_in(std::span<unsigned char> data, int mode);
void convert_out(std::span<unsigned char> data, int mode);

// Counts a passed tape mark.
void count_mark();

// Closes the device and opens it again in the given direction for the next
// volume of a disk device, after the operator's answer; fatal 50000 on quit.
// Checks or writes the new volume's label. Returns false when the device
// could not be made ready.
bool next_volume(int unit_code, MTunit &u, int direction);

// Reads or writes exactly the bytes asked for at the current position,
// retrying interrupted and partial transfers; returns the count moved (short
// at the end of the medium) or -1 with errno.
int64_t read_full(int fd, unsigned char *buf, int64_t len);
int64_t write_full(int fd, const unsigned char *buf, int64_t len);

// True when the handle is a block device (a real disk), whose end is the
// end of the volume; a regular file simply ends where its data ends.
bool is_block_device(int fd);

// Steps a disk device back one record (errno and false at the beginning);
// eof_out tells whether the record stepped over is an end-of-file record.
bool disk_step_back(MTunit &u, bool *eof_out);

// A message's number argument as text.
std::string errtext(int err);

} // namespace velmora::tape

#endif
