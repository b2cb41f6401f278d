// The remote selections until the remote-file protocol exists. They are
// never reached while netfile treats every path as local; should they be,
// the selection fails with an empty list and the group limit is set back,
// as a remote selection does.
#include "velmora/file_select.h"

extern "C" {

KQ_EXPORT int netsselect(fdesc *, sellist *list, int) {
  DBselgrplim = -1;
  SELclose(list);
  return -1;
}

KQ_EXPORT int netDBselect(fdesc *fd, sellist *list) {
  return netsselect(fd, list, 0);
}
}
