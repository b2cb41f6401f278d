/*
 * Counted strings, marks and the memory wrappers.
 *
 * A STR is a length and a pointer, passed and returned by value; its bytes
 * are never NUL-terminated and may hold any value, the marks included.
 * Bytes are unsigned everywhere a mark can occur.
 *
 * Ownership: a routine whose name begins with x leaves its input alone; the
 * same routine without the x frees the input's data after building its
 * result. New results come from KQmalloc and are freed with KQfree. A
 * zero-size allocation returns the shared empty sentinel, which KQfree and
 * KQrealloc recognise; nothing may be written through it.
 */
#ifndef VELMORA_KQSTR_H
#define VELMORA_KQSTR_H

#include <stddef.h>
#include <stdint.h>

#include "velmora/export.h"

/* Reserved delimiters (0xF8-0xFF are reserved in every mode). */
#define SM 0xFF  /* segment mark */
#define AM 0xFE  /* field (attribute) mark */
#define VM 0xFD  /* value mark */
#define SVM 0xFC /* subvalue mark */
#define TM 0xFB  /* text mark */
#define SQLNULL_BYTE 0x80

KQ_EXTERN_C_BEGIN

typedef struct STR {
  int32_t length;
  unsigned char *data;
} STR;

/* Memory wrappers. */
KQ_EXPORT void *KQmalloc(size_t size);
KQ_EXPORT void *KQcalloc(size_t count, size_t size);
KQ_EXPORT void *KQrealloc(void *ptr, size_t size);
KQ_EXPORT void KQfree(void *ptr);

KQ_EXTERN_C_END

#endif
