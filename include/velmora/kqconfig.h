/*
 * The configuration record and the routines that load it, size the main
 * shared segment from it and lay that segment out.
 *
 * kqconfig_rec is 888 unsigned 32-bit words (3552 bytes); word n is bytes
 * 4n to 4n+3. Some words hold fixed-length NUL-padded strings. The record
 * is copied into every main segment at byte 132 and read by the other
 * processes of the installation, so its words keep their places.
 *
 * The configuration store ".kqconfig" is a text file of "NAME value" lines;
 * "#" starts a comment; a string value may be written in double quotes.
 */
#ifndef VELMORA_KQCONFIG_H
#define VELMORA_KQCONFIG_H

#include <stdint.h>

#include "velmora/export.h"

#define KQCONFIG_WORDS 888

/* Words of the record. */
enum kqconfig_word {
  KQC_FLAGS = 2,
  KQC_MFILES = 3,
  KQC_T30FILE = 4,
  KQC_OPENCHK = 5,
  KQC_WIDE0 = 6,
  KQC_SCRMIN = 7,
  KQC_SCRMAX = 8,
  KQC_SCRSIZE = 9,
  KQC_HISTSTK = 11, /* entries of the command stack */
  KQC_FSEMNUM = 20,
  KQC_GSEMNUM = 21,
  KQC_PSEMNUM = 22,
  KQC_FLTABSZ = 23,
  KQC_GLTABSZ = 24,
  KQC_RLTABSZ = 25,
  KQC_TXMEM = 17, /* transaction cache limit in bytes (given in KB) */
  KQC_KQSYNC = 33,
  KQC_LOGBLSZ = 40,
  KQC_LOGBLNUM = 41,
  /* the sessions the namespace's shared-object tables are sized for */
  KQC_MAXSESSIONS = 42,
  KQC_KQTEMP = 531, /* 128 bytes */
  KQC_NLSMODE = 563,
  KQC_QDRMODE = 785,
  KQC_QDRBLKS = 786,
  KQC_MAXERRLOGENT = 787,
  KQC_MAXKEYSIZE = 793,
  KQC_CONVERT_EURO = 798,
  KQC_SYSTEM_EURO = 799,
  KQC_TERM_EURO = 800,
  KQC_SQLNULL = 801,
  KQC_KQNET_CONNECT = 802,
  KQC_MASTERKEY_LENGTH = 816,
  KQC_MASTERKEY = 817 /* 256 bytes, kept scrambled */
};

/* Bits of the flag word. */
#define KQC_FLAG_MAXKEYSIZE 0x20000000u /* MAXKEYSIZE is not 255 */
#define KQC_FLAG_SMISDATA 0x10000000u
#define KQC_FLAG_MALLOCTRACING 0x08000000u
#define KQC_FLAG_ALLOWMARKS 0x04000000u

KQ_EXTERN_C_BEGIN

typedef struct kqconfig_rec {
  uint32_t w[KQCONFIG_WORDS];
} kqconfig_rec;

/* Fills the record from the store at path (null: ".kqconfig" in the current
 * folder). 0 on success; 1 when the store cannot be opened; 2 a malformed
 * line; 3 an unknown tunable; 4 a value that is not a number; 5 a value out
 * of range; 6 a tunable given twice or a string too long; 7 a read error.
 * Each failure is printed on standard error with the line it concerns. */
KQ_EXPORT int read_config(kqconfig_rec *rec, const char *path);
/* The main segment's size in bytes for a record. */
KQ_EXPORT uint32_t DBshm_calcsize(kqconfig_rec rec);
/* Lays the main segment out (relayout 0 at creation, 1 at service start). */
KQ_EXPORT void DBshm_layout(unsigned char *base, uint32_t size, const kqconfig_rec *rec, const char *home,
                            int relayout);

KQ_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(kqconfig_rec) == 3552, "the configuration record is 888 words");

#include <string>

namespace velmora {
// The record holding every tunable's default.
kqconfig_rec config_defaults();
// The commented text of a ".kqconfig" holding every tunable's default.
std::string config_default_text();
// The record-lock entry size for a record: 112 when MAXKEYSIZE is 255,
// else MAXKEYSIZE + 56.
uint32_t config_rlock_entry_size(const kqconfig_rec &rec);
// The main segment's size computed without overflow (for the range check).
uint64_t config_segment_size64(const kqconfig_rec &rec);
// The folder for temporary files: KQTEMP of the attached main segment's
// configuration (of the defaults before an attach), else fallback; trailing
// "/" removed.
std::string config_temp_dir(const char *fallback = "/tmp");
} // namespace velmora
#endif

#endif
