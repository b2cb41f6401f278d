// A hold file for tests that print on hold-file units without an account:
// the folder "&HOLD&" of the current directory, hold numbers from a counter
// of the process (the account's store through the file layer has tests of
// its own).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "../../platform/print_hold_store.h"

namespace velmora::test {

struct FolderHoldStore {
  static inline int next = 1;
  static bool directory(std::string *path, bool create) {
    if (!std::filesystem::is_directory("&HOLD&") && !(create && std::filesystem::create_directory("&HOLD&")))
      return false;
    if (path) *path = "&HOLD&";
    return true;
  }
  static int counter_next() { return next++; }
  static std::string os_name(const std::string &, std::string_view id) { return std::string(id); }
  static const HoldStore *store() {
    static const HoldStore s{directory, counter_next, os_name};
    return &s;
  }
};

} // namespace velmora::test
