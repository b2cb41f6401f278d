/*
 * The GCI interface: native functions in dynamic libraries called from
 * BASIC programs, I-descriptors, user conversions, TCL and PROCs.
 *
 * A GCI library exports two routines by name:
 *   "InitGCI"  (gci_init_fn): fills the number of its functions and the
 *              array of their names; called once when the library loads.
 *   "CallGCI"  (gci_call_fn): runs function number n (from 1) with the
 *              argument array: pointers to BASIC values, the arguments
 *              first, then one more value that receives the result; the
 *              count excludes the result. The mode is 1 from the GCI and
 *              function calls of a program, 0 from CALL, ENTER and the
 *              conversions.
 * The libraries come from the semicolon-separated lists KQGCIDLLS (the
 * environment) and KqGCILibraries (the product's registry key), read by the
 * first findgci of the process; a name that is not absolute lies under the
 * home directory. Functions are numbered globally from 1 in the order of
 * the libraries, then of the two built-in sets.
 *
 * The conversion routines share one contract:
 *   - Loads turn a BASIC value into native data, inits make an empty native
 *     buffer for an output argument; both return new memory the caller
 *     frees with KQfree (STR_load says when it is not new).
 *   - Stores turn native data into a BASIC value. No store releases what
 *     the value held before: the caller calls rel_var first. tchar_store,
 *     tSTR_store and twchar_store take over the buffer they are given.
 *   - Text moving into BASIC goes through the session's GCI input map and
 *     text moving out through its output map when NLS is on; the wide
 *     routines convert between internal text and 16-bit units directly and,
 *     but for wcharvar_init, wchar_strlen and the two mapping utilities,
 *     need NLS on (else fatal 47012).
 *   - A value of a type a load cannot convert is fatal 40022; under an
 *     ON ERROR clause the load returns null (or the empty string).
 */
#ifndef VELMORA_GCI_H
#define VELMORA_GCI_H

#include <stdint.h>

#include "velmora/kqstr.h"
#include "velmora/vdesc.h"

KQ_EXTERN_C_BEGIN

typedef void (*gci_init_fn)(int32_t *count, STR **names);
typedef void (*gci_call_fn)(int32_t number, int32_t mode, vdesc **args, int32_t count);

/* Modes passed through to a library's call routine. */
#define GCI_MODE_CALL 0     /* CALL, ENTER, conversions */
#define GCI_MODE_FUNCTION 1 /* GCI and function calls of a program */

/* One entry of the library table. */
typedef struct gcient {
  int32_t namelen;  /* 0 for a built-in set */
  char *name;       /* the name as listed (owned); null for a built-in set */
  int32_t count;    /* number of functions */
  STR *names;       /* the functions' names; the array belongs to the library */
  gci_call_fn call; /* the library's call routine */
} gcient;

/* A built-in function set: its function count, names and call routine. */
typedef struct gci_builtin {
  int32_t count;
  STR *names;
  gci_call_fn call;
} gci_builtin;

/* Set by a library to report an error; BASIC reads it as SYSTEM(1021). */
KQ_EXPORT extern int32_t gcierrno;

/* The global number of the function, 0 when no library has it. */
KQ_EXPORT int32_t findgci(STR name);
/* Calls function number; errors are fatal (46019 beyond the last function,
 * 15185 when the function faults). */
KQ_EXPORT void callgci(int32_t number, int32_t mode, vdesc **args, int32_t count);
/* Builds the table: 0 or -1. */
KQ_EXPORT int gci_init(void);
/* Loads each element of a semicolon-separated list into the entries from
 * *next on; *next passes the last one filled. */
KQ_EXPORT void gci_loadlist(const char *list, int32_t *next);
/* Loads one library into the entry: 0 or -1 after its message. */
KQ_EXPORT int gci_loadlib(gcient *entry, const char *name);

/* The information routines of the second built-in set. */
KQ_EXPORT int32_t GCIlibcount(void);
KQ_EXPORT int32_t GCIlibinfo(int32_t n, int32_t *count, STR *name);
KQ_EXPORT int32_t GCIsubinfo(int32_t number, int32_t *library, STR *name);

/* Element types of native arrays. */
#define GCI_INT16 1
#define GCI_INT32 2
#define GCI_LONG32 3
#define GCI_FLOAT 4
#define GCI_DOUBLE 5

/* Stores. */
KQ_EXPORT void int_store(int32_t n, vdesc *v);
KQ_EXPORT double dword_store(uint32_t n, vdesc *v);
KQ_EXPORT unsigned char *pchar_store(const char *text, vdesc *v);
KQ_EXPORT unsigned char *lchar_store(const char *text, vdesc *v);
KQ_EXPORT void tchar_store(char *text, vdesc *v);
KQ_EXPORT vdesc *charvar_store(const void *varying, vdesc *v);
KQ_EXPORT void char1_store(unsigned char c, vdesc *v);
KQ_EXPORT vdesc *pSTR_store(int32_t length, const unsigned char *data, vdesc *v);
KQ_EXPORT void tSTR_store(int32_t length, unsigned char *data, vdesc *v);
KQ_EXPORT void DB_store(void *file, vdesc *v);
KQ_EXPORT void SEL_store(void *list, vdesc *v);
KQ_EXPORT void SEQ_store(void *seq, vdesc *v);
KQ_EXPORT void array_store(const void *array, vdesc *matrix, int32_t rows, int32_t cols, int32_t type);
KQ_EXPORT unsigned char *pwchar_store(const uint16_t *wide, vdesc *v);
KQ_EXPORT unsigned char *lwchar_store(const uint16_t *wide, vdesc *v);
KQ_EXPORT void twchar_store(uint16_t *wide, vdesc *v);
KQ_EXPORT unsigned char *wcharvar_store(const void *varying, vdesc *v);

/* Loads and inits. */
KQ_EXPORT char *char_load(vdesc *v);
KQ_EXPORT char *lchar_load(vdesc *v, int32_t n);
KQ_EXPORT char *lchar_init(vdesc *v, int32_t n);
KQ_EXPORT void *charvar_load(vdesc *v, int32_t capacity);
KQ_EXPORT void *charvar_init(vdesc *v, int32_t capacity);
KQ_EXPORT STR STR_load(vdesc *v, int32_t *is_new);
KQ_EXPORT STR tSTR_load(vdesc *v);
KQ_EXPORT void *DB_load(vdesc *v);
KQ_EXPORT void *SEL_load(vdesc *v);
KQ_EXPORT void *SEQ_load(vdesc *v);
KQ_EXPORT void *array_load(vdesc *matrix, int32_t rows, int32_t cols, int32_t type);
KQ_EXPORT void *array_init(vdesc *matrix, int32_t rows, int32_t cols, int32_t type);
KQ_EXPORT uint16_t *wchar_load(vdesc *v);
KQ_EXPORT uint16_t *lwchar_load(vdesc *v, int32_t n);
KQ_EXPORT uint16_t *lwchar_init(vdesc *v, int32_t n);
KQ_EXPORT void *wcharvar_load(vdesc *v, int32_t capacity);
KQ_EXPORT void *wcharvar_init(vdesc *v, int32_t capacity);

/* Utilities. */
KQ_EXPORT int32_t wchar_strlen(const uint16_t *wide);
KQ_EXPORT uint16_t *gci_map_to_unicode(const unsigned char *text, int32_t chars);
KQ_EXPORT unsigned char *gci_map_from_unicode(const uint16_t *wide, int32_t count);
/* Lowers every mark from 0xF9 (lower) or 0xFC (lower_marks) to 0xFF one
 * level, in place; lower returns the same counted string. */
KQ_EXPORT STR lower(int32_t length, unsigned char *data);
KQ_EXPORT void lower_marks(int32_t length, unsigned char *data);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
// Installs the two built-in function sets (NLS and administration; registry
// and GCI information) that follow the libraries. Called by the layer that
// owns them at its start; until then both sets are empty.
void gci_install_builtins(const gci_builtin &nls_admin, const gci_builtin &information);
} // namespace velmora
#endif

#endif
