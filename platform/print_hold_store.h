// The hold file "&HOLD&" and its counter record "NEXT.HOLD" as the print
// layer reaches them: through the store the command layer installs at the
// session's set-up (the account's file through the file layer). Without a
// store no hold file can be made.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

struct HoldStore {
  // The path of the account's hold file; with create, the file is made
  // when missing. False when it does not exist or cannot be made.
  bool (*directory)(std::string *path, bool create);
  // Takes the next number of the counter record (1 to 9999, then 1 again)
  // under a record lock; -1 on failure.
  int (*counter_next)();
  // The operating-system file name of a record id in the hold file.
  std::string (*os_name)(const std::string &directory, std::string_view id);
};
void set_hold_store(const HoldStore *store);

bool hold_directory(std::string *path, bool create);
int hold_counter_next();
std::string hold_os_name(const std::string &directory, std::string_view id);

} // namespace velmora
