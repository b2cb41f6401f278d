// How a file is encrypted, until the encryption layer keeps it itself:
// read from the file's chain of encryption descriptors (a descriptor of the
// whole record: whole records; any other: by field; none: not encrypted).
#include "velmora/encryption.h"
#include "velmora/fdesc.h"

extern "C" {

KQ_EXPORT int get_enctype(struct fdesc *fd) {
  if (fd == nullptr || fd->fd_encdesc == nullptr) return 0;
  for (const EncDesc *d = fd->fd_encdesc; d != nullptr; d = d->ed_next)
    if (d->ed_field == -1) return 1;
  return 2;
}
}
