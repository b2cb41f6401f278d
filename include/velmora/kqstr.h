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
 *
 * The exported constant strings live in read-only memory: no routine may
 * write through their data pointers.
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

/* Exported constant strings (read-only) and the writable empty string. */
KQ_EXPORT extern const STR space;
KQ_EXPORT extern const STR quotes;
KQ_EXPORT extern const STR kwotes;
KQ_EXPORT extern const STR VMSTR;
KQ_EXPORT extern const STR SVMSTR;
KQ_EXPORT extern const STR SMSTR;
KQ_EXPORT extern const STR AMSTR;
KQ_EXPORT extern const STR COMMA;
KQ_EXPORT extern const STR BELL;
KQ_EXPORT extern const STR DICT;
KQ_EXPORT extern const STR SAVLST;
KQ_EXPORT extern const STR STKWRT;
KQ_EXPORT extern const STR RELLVL;
KQ_EXPORT extern const STR LOGIN;
KQ_EXPORT extern const STR DEVFIL;
KQ_EXPORT extern const STR PDICT;
KQ_EXPORT extern STR nulstr;
/* The SQL null value: one byte (0x80), followed by a NUL. */
KQ_EXPORT extern unsigned char SQLNUL[2];

/* Conversions between counted and NUL-terminated strings. */
KQ_EXPORT STR strtSTR(const char *s);
KQ_EXPORT char *STRtstr(STR s);
KQ_EXPORT char *STRtpstr(STR s);
KQ_EXPORT char *STRscpy(char *buffer, STR s);

/* Copy and join into buffers that the caller has sized. */
KQ_EXPORT STR STRcpy(STR dest, STR src);
KQ_EXPORT STR STRncpy(STR dest, STR src, int32_t n);
KQ_EXPORT STR STRcat(STR dest, STR src);
KQ_EXPORT STR STRncat(STR dest, STR src, int32_t n);
KQ_EXPORT STR strScpy(STR dest, const char *s);
KQ_EXPORT STR strScat(STR dest, const char *s);
KQ_EXPORT void memrcpy(void *dest, const void *src, size_t n);
KQ_EXPORT void bigger(STR *s, unsigned char **ptr, int32_t *allocated, int32_t n);
KQ_EXPORT void STRnop(int32_t *length, int zero, unsigned char *data);

/* Comparison and search. */
KQ_EXPORT int STRcmp(STR a, STR b);
KQ_EXPORT int STRncmp(STR a, STR b, int32_t n);
KQ_EXPORT int STRdiff(STR a, STR b);
KQ_EXPORT STR STRsearch(STR buffer, STR pattern);

/* Counting. */
KQ_EXPORT int32_t count(STR s, STR sub);
KQ_EXPORT int32_t count_overlap(STR s, STR sub);
KQ_EXPORT int32_t dcount(STR s, STR delimiter);
KQ_EXPORT int32_t dcount_nonnull(STR s);

/* Case conversion in place. */
KQ_EXPORT STR ltu(STR s);
KQ_EXPORT STR utl(STR s);

/* Delivery of deferred signals: runs every pending signal, lowest first. */
KQ_EXPORT void Ikill(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
// Bytes a block from KQmalloc or KQrealloc can hold, at least the size asked
// for (0 for null and the empty sentinel): a string that grows in place
// may use them without reallocating.
size_t block_capacity(const void *p);
} // namespace velmora
#endif

#endif
