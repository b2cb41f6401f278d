/*
 * NLS locales: the locale descriptor and the installed locale files, the
 * locale area of the NLS segment, the current locale of the process, item
 * access, character classes, collation, the NLS hooks and the euro and SQL
 * null settings.
 *
 * A locale is a named set of categories (0 the locale record, 1 TIME,
 * 2 NUMERIC, 3 MONETARY, 4 CTYPE, 5 COLLATE, 6 weights). The descriptor is
 * five blocks, each a 12-byte head {bytes allocated, capacity, count} and
 * its entries; docs/nls_locales.md gives every byte layout.
 *
 * Error results are small negative numbers: -1 locale mode off or no locale
 * area (or a bad command), -2 not found or directory missing, -3 bad
 * category, -4 item number out of range (or SETLOCALE category not
 * allowed), -5 no room, -6 no memory, -7 short read or wrong number of
 * names, -8 bad character or slot, -9 not numeric, -10 wrong data type,
 * -12 missing argument, -13 hook function not found, -14 hook map missing,
 * -15 hook map not found, -16 no GCI look-up installed.
 */
#ifndef VELMORA_NLSLOCALE_H
#define VELMORA_NLSLOCALE_H

#include <stdint.h>

#include "velmora/kqstr.h"

/* Categories. */
#define NLSLC_RECORD 0
#define NLSLC_TIME 1
#define NLSLC_NUMERIC 2
#define NLSLC_MONETARY 3
#define NLSLC_CTYPE 4
#define NLSLC_COLLATE 5
#define NLSLC_WEIGHTS 6
#define NLSLC_CATEGORIES 8

/* Data types of a category record (byte 0). */
#define NLSLC_TYPE_EMPTY 0
#define NLSLC_TYPE_STRINGS 1
#define NLSLC_TYPE_CHARS 2
#define NLSLC_TYPE_WORDS 3

/* Kinds of the installed category files. */
#define NLSLC_KIND_STRINGS 257
#define NLSLC_KIND_CHARS 258
#define NLSLC_KIND_WORDS 259

/* CTYPE class flags. */
#define NLSLC_NUMERIC_FLAG 0x10u
#define NLSLC_ALPHA 0x20u
#define NLSLC_NOT_PRINTABLE 0x40u
#define NLSLC_TRIMABLE 0x80u
#define NLSLC_NEW 0x100u
#define NLSLC_NEWCASE 0x200u

/* The hook slots of NLSHKHookTable. */
#define NLSHK_CASE 0
#define NLSHK_COMPARE 1
#define NLSHK_ALPHA 2
#define NLSHK_FMT 3
#define NLSHK_ICONV 4
#define NLSHK_DISLEN 5
#define NLSHK_OCONV 6
#define NLSHK_SOUNDEX 7
#define NLSHK_TRIM 8
#define NLSHK_MATCH 9

KQ_EXTERN_C_BEGIN

/* The locale descriptor: the five blocks (locale table, item index, string
 * block, character entries, 32-bit entries), each allocated with KQmalloc. */
typedef struct LocDesc {
  unsigned char *block[5];
} LocDesc;

/* The collation state built from the current COLLATE category. The lists
 * are field-mark separated character strings (KQmalloc). */
typedef struct NLScollate {
  int32_t third_on;    /* third level used */
  int32_t fourth_on;   /* fourth level used */
  int32_t third_first; /* third level decided by the first difference */
  int32_t fourth_rev;  /* fourth level reversed */
  int32_t exp_count;
  STR exp_from, exp_to, exp_extra; /* items 6, 7, 8 */
  int32_t con_count;
  STR con_from, con_to; /* items 9, 10 */
} NLScollate;

/* The current locale of the process. */
typedef struct NLSLCGlobal_t {
  const unsigned char *area[5];                /* block pointers of the stored locales */
  unsigned char current[NLSLC_CATEGORIES][20]; /* current category records */
  unsigned char saved[NLSLC_CATEGORIES][20];   /* the saved copy */
  NLScollate collate, saved_collate;           /* collation state and its saved copy */
  int32_t name_pos[NLSLC_CATEGORIES];          /* name position of the locale current per category */
  int32_t saved_name_pos[NLSLC_CATEGORIES];
} NLSLCGlobal_t;

KQ_EXPORT extern NLSLCGlobal_t NLSLCGlobal;

/* Descriptors. */
KQ_EXPORT int NLSLCCreateLocDesc(LocDesc **out);
KQ_EXPORT int NLSLCDestroyLocDesc(LocDesc **desc);
/* Appends a locale entry named name with 8 empty category records; its
 * index in the locale table goes to *index. */
KQ_EXPORT int NLSLCAddIndex(const char *name, LocDesc *desc, int32_t *index);
/* Adds a string item to category c of locale entry index (length -1: a C
 * string); 0, -6, or -10 when the category holds another data type. */
KQ_EXPORT int NLSLCAddCategoryStr(LocDesc *desc, int32_t index, int category, const char *text,
                                  int32_t length);
KQ_EXPORT int NLSLCNormLocDesc(LocDesc *desc);
KQ_EXPORT int NLSLCCategoryType(int category);

/* Building category files (administration; not exported): command 1
 * starts category <text>, 2 adds a string item, 3 sets the values per
 * group, 4 the group number, 5 adds one group of entries (a dynamic array,
 * a field per code point), 6 gives the category's checksum, 7 writes the
 * category file named from <text> (which must be a plain file name: -12
 * otherwise). Slot 0 takes a free slot and returns it. */
int NLSLCBuildLocDesc(int *slot, int command, int32_t length, const char *text, STR *result);
/* The six category sources of an installed locale file, joined by field
 * marks; -10 when it is not a locale file, -12 for a name that is not a
 * plain file name. */
int NLSloadfile(int dirlen, const char *dir, int namelen, const char *name, STR *result);

/* Current locale. */
KQ_EXPORT int NLSLCFindLocale(int32_t length, const char *name, int32_t *entry);
KQ_EXPORT int NLSLCSetCurrentLocale(int32_t entry, int category);
KQ_EXPORT int NLSLCSetLocale(int category, int32_t length, const unsigned char *names);
KQ_EXPORT int NLSLCGetLocale(int category, STR *out);
KQ_EXPORT int NLSLCSavedLocale(int operation);
KQ_EXPORT int NLSLCListLocales(STR *result);
/* The current category's source name and its items or entries (a CTYPE
 * entry only where it differs from DEFAULT's), one a field. */
KQ_EXPORT int NLSLCLocaleInfo(int category, STR *result);

/* Items of the current categories: item k of category c (or value n of it),
 * as a view into the locale area. */
KQ_EXPORT int NLSLCGetItem(int category, int item, STR *out);
KQ_EXPORT int NLSLCGetItemValue(int category, int item, int value, STR *out);

/* Character classes of one internal character (the one-character case
 * mappings are not exported). */
KQ_EXPORT int NLSLCIsAlphabetic(const unsigned char *ch);
KQ_EXPORT int NLSLCIsNumeric(const unsigned char *ch);
KQ_EXPORT int NLSLCIsPrintable(const unsigned char *ch);
KQ_EXPORT int NLSLCIsTrimable(const unsigned char *ch);
KQ_EXPORT int NLSLCClass(const unsigned char *ch, uint32_t *flags);
KQ_EXPORT int NLSLCDigitValue(const unsigned char *ch, int *value);
KQ_EXPORT int NLSLCWeight(const unsigned char *ch, uint32_t *weight);
int NLSLCCharToUpper(const unsigned char *ch, unsigned char *out);
int NLSLCCharToLower(const unsigned char *ch, unsigned char *out);
int NLSLCCharInvCase(const unsigned char *ch, unsigned char *out);
KQ_EXPORT int NLSLCStrInvCase(STR in, STR *out);

/* Collation. */
KQ_EXPORT int collate_state_build(void);

/* NLS start-up, its segment and the map settings. */
KQ_EXPORT extern int NLSlcload;
KQ_EXPORT extern int NLSshmkey;
KQ_EXPORT extern unsigned char *NLSshmseg;
KQ_EXPORT extern void *NLSsrv_ipmap;
KQ_EXPORT extern void *NLSsrv_opmap;
KQ_EXPORT void NLSinit(void);
KQ_EXPORT void NLSfin(void);
KQ_EXPORT int NLSSetFromTelnet(int flag);
KQ_EXPORT int NLSsetseqmap(int length, const char *name);
KQ_EXPORT STR NLSgetseqmap(void);
KQ_EXPORT int NLSsetgcimap(int length, const char *name);
KQ_EXPORT STR NLSgetgcimap(void);
/* The GCI map name and the operating-system map name in force, separated
 * by a field mark (a new string). */
KQ_EXPORT STR NLSgetdefmaps(void);
/* The map of a client connection, chosen by client name (CLIENT.MAPS):
 * 0, -1 NLS off, -2 map not found. *name becomes a new string holding the
 * map's name; marks (6 new strings, or null) the external forms of the SQL
 * null byte and the marks 0xFB to 0xFF. */
KQ_EXPORT int NLSsetsrvmap(STR *name, STR *marks, int *default_used);
KQ_EXPORT int NLSgetsrvmap(STR *name, STR *marks);
/* The locale of a client connection, by client name (CLIENT.LCS). */
KQ_EXPORT int NLSsetsrvlc(int category, int32_t length, const unsigned char *names, int *default_used);
KQ_EXPORT int NLSgetsrvlc(int category, STR *result);
KQ_EXPORT int NLSsrvlcinfo(int category, STR *result);

/* Hooks, euro and SQL null. */
KQ_EXPORT int NLSHKinstall(const char *hookset, const char *hookmap);
KQ_EXPORT int NLSHKcompare(STR a, STR b, int arg1, int arg2, int *code);
/* The locale's comparison of two texts for a relation (1 EQ, 2 NE, 3 LE,
 * 4 LT, 5 GE, 6 GT, plus 8 at output precision) through the compare hook:
 * NLSREL_ANSWERED with the order (negative, zero, positive) in *order,
 * NLSREL_DECLINED when there is no hook or it leaves the comparison to the
 * engine, NLSREL_FAILED when it reports an error (*order holds its answer). */
#define NLSREL_DECLINED 0
#define NLSREL_ANSWERED 1
#define NLSREL_FAILED (-1)
KQ_EXPORT int NLSHKrelation(STR a, STR b, int relation, int precision, int *order);
KQ_EXPORT int NLSHKalpha(STR text, int *code);
KQ_EXPORT int NLSHKdislen(STR text, int *code);
KQ_EXPORT extern int euroOn;
KQ_EXPORT extern int termEuroOn;
KQ_EXPORT extern unsigned char systemEuro;
KQ_EXPORT extern unsigned char terminalEuro;
KQ_EXPORT extern int clientEuroOn;
KQ_EXPORT extern unsigned char clientEuro;
KQ_EXPORT STR mapEuroString(int32_t length, unsigned char *text, unsigned char from, unsigned char to);
KQ_EXPORT char *mapEuro(char *text, unsigned char from, unsigned char to);
KQ_EXPORT void U_conveuro_sqlnull(STR *text, unsigned char null_from, unsigned char null_to,
                                  unsigned char euro_from, unsigned char euro_to);
KQ_EXPORT unsigned char getSQLNUL(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
// Copies a descriptor into an area of this process and makes it the stored
// locales the current locale reads, for a process that has no NLS segment
// (tools and tests): 0, or -6 when out of memory. The area lasts until the
// next call.
int nls_use_locale_desc(LocDesc *desc);
// The session's GCI input and output maps (null when none is set).
void nls_gci_maps(void **in, void **out);
} // namespace velmora
#endif

#endif
