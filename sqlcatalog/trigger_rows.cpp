// The rows of the trigger call in progress, as the query engine reads them
// for a table reference of @NEW or @OLD. Kept in a file of its own so that
// a program with its own trigger rows links without this one.
#include "integrity_unit.h"
#include "velmora/sql_triggers.h"

extern "C" {

KQ_EXPORT int TriggerRowImage(int which, STR *key, STR *record) {
  return velmora::sqlcatalog::running_row_image(which, key, record);
}

} // extern "C"
