/*
 * Transaction-logging (TL) entries of logged files, kept by the helper
 * program "<home>/bin/kqtl_helper". The engine writes a request (a dynamic
 * array) to a temporary file and runs the helper with an operation code:
 * "a" create, "w" update, "u" update one field, "d" delete, each preceded
 * by "L" in the roll-forward process. The helper's reply, a number, comes
 * back in a second temporary file.
 */
#ifndef VELMORA_TLENTRY_H
#define VELMORA_TLENTRY_H

#include "velmora/export.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* Runs the helper once: 0 (reply set, malloc'd and NUL-terminated, or null
 * when the helper left it empty), -1 the request or reply file could not
 * be made, -2 the helper failed, -3 the reply could not be read. */
KQ_EXPORT int kqtl_run(char **reply, const char *code, STR request);
/* Each returns the helper's reply as a number, or -1. */
KQ_EXPORT int createTLentry(STR first, const char *second, const char *filename, int number, int filetype);
KQ_EXPORT int updateTLentry(int id, STR text, const char *first, const char *second, int number);
KQ_EXPORT int disableTLentry(int id);
KQ_EXPORT int updateTLentryField(int id, int field, const char *value);
KQ_EXPORT int deleteTLentry(int id);

KQ_EXTERN_C_END

#endif
