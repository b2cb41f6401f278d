// The least forms of the optimizer routines the column descriptors and
// dictionary items call: only a data index on the record key serves a
// column, and the next available key is advanced without a record lock.
// docs/placeholders.md says what each still lacks.
#include <string>

#include "column_text.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/idxdesc.h"
#include "velmora/query_columns.h"

using namespace velmora::query::cols;

namespace {

// The record of a file that holds its next available key.
constexpr const char *kNextAvailable = "&NEXT.AVAILABLE&";

} // namespace

extern "C" {

// The one index found: a data index ('D') on the record key (its stored
// dictionary text begins with location 0) whose key justification (the
// index file's right-justified bit) is the column's serves a key column
// without a correlative.
KQ_EXPORT __attribute__((weak)) void *FindColumnIndex(coldesc *col, fdesc *fd, int *more) {
  constexpr uint32_t kIndexKeyRight = 0x4;
  *more = 0;
  if (col == nullptr || fd == nullptr || col->loc != 0 || col->keypart != 0 || !empty(col->correl)) return nullptr;
  for (idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next) {
    if (ix->ix_kind != 'D' || ix->ix_dict == nullptr) continue;
    const std::string rec(reinterpret_cast<const char *>(ix->ix_dict), static_cast<size_t>(ix->ix_dictlen));
    std::string loc = field(rec, 1);
    while (!loc.empty() && loc.back() == ' ')
      loc.pop_back();
    const bool right = (ix->ix_fd.fd_idxflags & kIndexKeyRight) != 0;
    if (loc == "0" && right == (col->just == 'R')) return ix;
  }
  return nullptr;
}

KQ_EXPORT __attribute__((weak)) void *ColumnIndexList(coldesc *, fdesc *) {
  return nullptr;
}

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
