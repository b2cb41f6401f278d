// The encryption layer's part in writes and deletes, until it exists: the
// encryption system's own files refuse updates unless allowed, and no file
// has encryption descriptors, so records are stored as given. Listed in
// docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT int ENC_allow_write = 0;
KQ_EXPORT int ENC_allow_delete = 0;
KQ_EXPORT int U_enc_rec(fdesc *, STR *, int *copied) {
  if (copied != nullptr) *copied = 0;
  return 0;
}
}
