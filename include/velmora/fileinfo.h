/*
 * What FILEINFO and STATUS tell of an open file, and full paths.
 *
 * DBfinfo answers one key of FILEINFO for an open file as text (empty when
 * there is no such information; key -12 the machine's name in capitals).
 * DBstatus builds the STATUS statement's array (operating-system facts,
 * path, type, modulus, parts, header layout); *error 0, or 1 with an empty
 * array. make_fullpath joins a relative name to a directory, resolving
 * leading "." and ".." components; names with a drive letter or a leading
 * double separator are returned as they are.
 */
#ifndef VELMORA_FILEINFO_H
#define VELMORA_FILEINFO_H

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

KQ_EXPORT STR DBfinfo(fdesc *fd, int key);
KQ_EXPORT STR DBstatus(fdesc *fd, int *error);
KQ_EXPORT STR make_fullpath(const char *name, STR directory);

KQ_EXTERN_C_END

#endif
