// The least form of the routine the INSERT columns call for the next
// available key: it is advanced without a record lock.
// docs/placeholders.md says what each still lacks.
#include <string>

#include "column_text.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/query_columns.h"

using namespace velmora::query::cols;

namespace {

// The record of a file that holds its next available key.
constexpr const char *kNextAvailable = "&NEXT.AVAILABLE&";

} // namespace

extern "C" {

KQ_EXPORT __attribute__((weak)) STR NextAvailableKey(tableref *table, int) {
  fdesc *fd = table != nullptr ? table->fd : nullptr;
  if (fd == nullptr) return STR{0, nullptr};
  const std::string id = kNextAvailable;
  int status = 0;
  STR r = DBread(fd, view(id), &status);
  std::string next = status == 0 ? field(text(r), 1) : "";
  if (r.data != nullptr) KQfree(r.data);
  const long long n = is_integer(next) ? std::stoll(next) : 1;
  next = std::to_string(n);
  const std::string after = std::to_string(n + 1);
  if (DBwrite(fd, view(id), view(after), 0, &status) != 0) return STR{0, nullptr};
  return owned(next);
}

} // extern "C"
