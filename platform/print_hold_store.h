// The hold file and its counter as the print layer reaches them (see
// print_hold_store.cpp).
#pragma once

#include <string>
#include <string_view>

namespace velmora {
// The path of the account's hold file "&HOLD&"; with create, the file is
// created when missing. False when it does not exist or cannot be created.
bool hold_directory(std::string *path, bool create);
// Takes the next number of the hold file's counter record "NEXT.HOLD"
// (1 to 9999, then 1 again) under a record lock; -1 on failure.
int hold_counter_next();
// The operating-system file name of a hold-file record id.
std::string hold_os_name(std::string_view id);
} // namespace velmora
