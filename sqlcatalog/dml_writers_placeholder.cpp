// Placeholders of the SQL row writers and the isolated key probe, so that
// the view row operations link and run before the statement layer's own
// writers exist: each answers "not available" (message 909900).
#include "velmora/dml_isolation.h"
#include "velmora/dml_row_writers.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"

namespace {
constexpr int kStatusFailed = 1;
int not_available(const char *what, int *status) {
  warning(KQMSG_NOT_SUPPORTED, what);
  if (status != nullptr) *status = kStatusFailed;
  return -1;
}
} // namespace

extern "C" {
KQ_EXPORT int DMLInsertRow(fdesc *, queryblock *, tableref *, STR, STR, STR, STR, int, int *status) {
  return not_available("INSERT", status);
}
KQ_EXPORT int DMLUpdateRow(fdesc *, queryblock *, tableref *, STR, STR, STR, STR, int, int *status) {
  return not_available("UPDATE", status);
}
KQ_EXPORT int DMLDeleteRow(fdesc *, queryblock *, tableref *, STR, STR, int *status) {
  return not_available("DELETE", status);
}
KQ_EXPORT int DMLProbeRow(queryblock *, tableref *, STR) {
  return not_available("PROBE", nullptr);
}
}
