// How PROC references reach the session's numbered select lists (!n, IF
// Sn). The select lists belong to the query layer; until it provides them,
// these weak stand-ins answer that no list is active and refuse to start
// one (docs/placeholders.md).
#include "proc_internal.h"

namespace velmora::command::proc {

// The next id of list n; nothing when the list is not active or is spent.
__attribute__((weak)) std::optional<std::string> select_next(int n) {
  (void)n;
  return std::nullopt;
}

// Makes list n from ids (one a line); false when the list cannot start.
__attribute__((weak)) bool select_store(int n, const std::string &ids) {
  (void)n;
  (void)ids;
  return false;
}

// Whether list n is ready to read or being read.
__attribute__((weak)) bool select_ready(int n) {
  (void)n;
  return false;
}

} // namespace velmora::command::proc
