// The transaction's scan of its own records of a file, until the
// transaction cache exists: the transaction holds nothing (null). Weak so
// that the transaction layer's own definition takes its place. Listed in
// docs/placeholders.md.
#include "velmora/file_services.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) void *TXselect(struct fdesc *, STR *key, STR *record, int, void *) {
  if (key != nullptr) *key = STR{0, nullptr};
  if (record != nullptr) *record = STR{0, nullptr};
  return nullptr;
}
}
