// What the device, print-unit and tape verbs share: the keyword numbers
// they test, the session's block-size limit, the device records of
// "&DEVICE&" and the release of a print channel.
#pragma once

#include "velmora/print_context.h"

#include <optional>
#include <string>

namespace velmora::command {

// Keyword numbers of the device and tape verbs (field 2 of VOC K records).
namespace devkw {
constexpr int kNoPage = 30, kLptr = 33, kMtu = 40, kBlk = 41, kTo = 61, kFrom = 66;
constexpr int kLblMic = 205, kLblPrm = 206, kHex = 207, kLblAdd = 211, kLbl242 = 242;
constexpr int kNlsMap = 400;
} // namespace devkw

// The session's block-size limit: 8192, set back to 8192 by a cartridge
// and raised by a device record's own limit.
extern int session_block_limit;

// The device record of name in "&DEVICE&" (read as typed, upper-cased,
// lower-cased); warnings 20142 / 20052 and nothing when it is missing.
std::optional<std::string> read_device_record(const std::string &name);

// Prints the list of assigned devices; 0.
int assign_list_devices();
// Releases one assigned device (its lock, handle, unit and entry).
void device_release(DEVentry *entry);

// The assigned-device entry of a print unit, or null.
DEVentry *device_of_print_unit(int unit);

// Makes the path of every assigned device absolute against prefix (the
// directory the session is leaving), so that a device keeps naming the
// same file or device after the move: its entry's path, the tape unit's
// device path that re-opens use, and the directory of its lock files.
void absolutise_device_paths(const char *prefix);

} // namespace velmora::command
