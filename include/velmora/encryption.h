/*
 * What the file layer uses of field-level data encryption: the switch of
 * the feature, the descriptors a file carries, loading them at open and
 * decrypting a record after a read.
 *
 * A file's encryption descriptors form a chain at fd_encdesc; each names
 * the field it covers (-1: the whole record).
 */
#ifndef VELMORA_ENCRYPTION_H
#define VELMORA_ENCRYPTION_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

struct fdesc;

KQ_EXTERN_C_BEGIN

typedef struct EncDesc {
  int32_t ed_field; /* field covered; -1 the whole record */
  struct EncDesc *ed_next;
} EncDesc;

/* The switch of the encryption feature: while 0 nothing is encrypted or
 * decrypted. */
KQ_EXPORT extern int U_encryption_on;
/* Loads the file's encryption descriptors into fd_encdesc; -1 when they
 * cannot be loaded. */
KQ_EXPORT int U_load_encdesc(struct fdesc *fd);
/* Decrypts the record in place (replacing the string); 0, or negative. */
KQ_EXPORT int U_dec_rec(struct fdesc *fd, STR *record, int flag);
/* 1 when the field (0, -1 the whole record) is encrypted in the file. */
KQ_EXPORT int is_field_encrypted(struct fdesc *fd, int field);
/* How the file is encrypted: 0 not, 1 whole records, 2 by field. */
KQ_EXPORT int get_enctype(struct fdesc *fd);

KQ_EXTERN_C_END

#endif
