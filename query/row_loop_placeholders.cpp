// The least forms of the engine's later parts that the row loop calls:
// rows are read by key without isolation
// locks, and a sorted statement's row is queued by its id alone.
// docs/placeholders.md says what each still lacks.
#include <string>

#include "row_internal.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) STR DMLReadRow(tableref *table, STR key, int *status, int) {
  return DBread(table->fd, key, status);
}

KQ_EXPORT __attribute__((weak)) int DMLRowIsolationLock(queryblock *, int) {
  return 0;
}

KQ_EXPORT __attribute__((weak)) int QueueSortItem(queryblock *block) {
  const tableref *t = block->tables;
  if (t == nullptr) return 0;
  std::string item(reinterpret_cast<const char *>(t->row_key.data), static_cast<size_t>(t->row_key.length));
  const std::string id = item;
  item += "\xFE\xFF\xFF";
  item += id;
  item += '\n';
  qinsert(static_cast<int32_t>(item.size()), reinterpret_cast<unsigned char *>(item.data()));
  return 0;
}

} // extern "C"
