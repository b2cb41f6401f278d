// How PROC references reach the session's numbered select lists: !n reads
// the next id of list n or stores ids into it, IF Sn asks whether list n is
// active.
#include "proc_internal.h"

#include "velmora/select.h"

namespace velmora::command::proc {

namespace {
bool valid(int n) {
  return n >= 0 && n < SEL_NUMBERED;
}
} // namespace

// The next id of list n; nothing when the list is not active or is spent.
std::optional<std::string> select_next(int n) {
  if (!valid(n) || Select[n].sl_state == SEL_EMPTY) return std::nullopt;
  int32_t status = 0;
  STR id = readnext(&Select[n], nullptr, nullptr, nullptr, &status, nullptr, nullptr);
  std::optional<std::string> out;
  if (status == 0) out = std::string(reinterpret_cast<const char *>(id.data), static_cast<size_t>(id.length));
  KQfree(id.data);
  return out;
}

// Makes list n from ids (one a line); false when the list cannot start.
bool select_store(int n, const std::string &ids) {
  if (!valid(n)) return false;
  sellist &list = Select[n];
  SELclose(&list);
  if (SELmake(&list, 0) != 0) return false;
  size_t start = 0;
  while (start < ids.size()) {
    size_t end = ids.find('\n', start);
    if (end == std::string::npos) end = ids.size();
    std::string id = ids.substr(start, end - start);
    SELadd(&list, static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(id.data()));
    start = end + 1;
  }
  if (list.sl_count == 0) {
    SELclose(&list);
    return true;
  }
  return SELactivate(&list, nullptr) == 0;
}

// Whether list n is ready to read or being read.
bool select_ready(int n) {
  return valid(n) && (Select[n].sl_state == SEL_READABLE || Select[n].sl_state == SEL_READING ||
                      Select[n].sl_state == SEL_BUILDING);
}

} // namespace velmora::command::proc
