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
 * "#" starts a comment; a string value may be written in double quotes. It
 * is regenerated from the text file "kqconfig" (velmora/config_text.h); the
 * tunables' names, units and ranges are those of velmora/config_tunables.h.
 */
#ifndef VELMORA_KQCONFIG_H
#define VELMORA_KQCONFIG_H

#include <stdint.h>

#include "velmora/export.h"

#define KQCONFIG_WORDS 888

/* Words of the record: every tunable of ".kqconfig" by its name (the
 * tunables' table in platform/config_tunables.cpp is built on these), and
 * the master key. String tunables span several words from the one named;
 * memory sizes are kept in bytes. */
enum kqconfig_word {
  KQC_FLAGS = 2,              /* flag word (KQC_FLAG_*) */
  KQC_MFILES = 3,             /* open managed-file limit of a process */
  KQC_T30FILE = 4,            /* entries of the dynamic-file table */
  KQC_OPENCHK = 5,            /* check files opened by path */
  KQC_WIDE0 = 6,              /* numeric comparison tolerance */
  KQC_SCRMIN = 7,             /* scratch buffers kept from reuse */
  KQC_SCRMAX = 8,             /* scratch buffers in the pool (not fewer than SCRMIN) */
  KQC_SCRSIZE = 9,            /* size of a scratch buffer */
  KQC_QDEPTH = 10,            /* query nesting depth */
  KQC_HISTSTK = 11,           /* command history entries */
  KQC_QSRUNSZ = 12,           /* sort run size */
  KQC_QSBRNCH = 13,           /* sort merge branches */
  KQC_QSDEPTH = 14,           /* sort tree depth */
  KQC_QSMXKEY = 15,           /* sort keys */
  KQC_TXMODE = 16,            /* transaction logging mode */
  KQC_TXMEM = 17,             /* transaction cache (bytes; written in KB) */
  KQC_OPTMEM = 18,            /* query optimiser memory (bytes; written in KB) */
  KQC_SELBUF = 19,            /* select-list buffer (bytes; written in KB) */
  KQC_FSEMNUM = 20,           /* file-lock sections */
  KQC_GSEMNUM = 21,           /* group-lock sections */
  KQC_PSEMNUM = 22,           /* process sections */
  KQC_FLTABSZ = 23,           /* file-lock entries per file section */
  KQC_GLTABSZ = 24,           /* group-lock entries per group section */
  KQC_RLTABSZ = 25,           /* record-lock entries per section */
  KQC_RLOWNER = 26,           /* record-lock owner entries */
  KQC_PAKTIME = 29,           /* seconds a press-any-key pause waits */
  KQC_NETTIME = 30,           /* remote-file time-out (minutes) */
  KQC_QBREAK = 31,            /* break key allowed in queries */
  KQC_VDIVDEF = 32,           /* vector division by zero gives the dividend */
  KQC_KQSYNC = 33,            /* a group leader flushes all streams when it ends */
  KQC_BLKMAX = 34,            /* largest block of a file */
  KQC_PICKNULL = 35,          /* empty fields sort as in older accounts */
  KQC_SYNCALOC = 36,          /* synchronous file allocation */
  KQC_MAXRLOCK = 37,          /* record locks before a file lock is taken */
  KQC_ISOMODE = 38,           /* transaction isolation level */
  KQC_PKRJUST = 39,           /* right-justified keys in the older manner */
  KQC_LOGBLSZ = 40,           /* log buffer block size */
  KQC_LOGBLNUM = 41,          /* log buffer blocks */
  KQC_MAXSESSIONS = 42,       /* sessions the namespace's shared-object tables are sized for */
  KQC_KQTEMP = 531,           /* temporary directory (empty: the first process fills it) */
  KQC_NLSMODE = 563,          /* national language support on */
  KQC_NLSREADELSE = 564,      /* unmappable input takes the ELSE clause */
  KQC_NLSWRITEELSE = 565,     /* unmappable output takes the ELSE clause */
  KQC_NLSDEFSOCKMAP = 566,    /* default map of sockets */
  KQC_NLSDEFFILEMAP = 574,    /* default map of files */
  KQC_NLSDEFDIRMAP = 582,     /* default map of directory files */
  KQC_NLSNEWFILEMAP = 590,    /* map of new files */
  KQC_NLSNEWDIRMAP = 598,     /* map of new directory files */
  KQC_NLSDEFPTRMAP = 606,     /* default map of printers */
  KQC_NLSDEFTERMMAP = 614,    /* default map of terminals */
  KQC_NLSDEFDEVMAP = 622,     /* default map of devices */
  KQC_NLSDEFGCIMAP = 630,     /* default map of GCI calls */
  KQC_NLSDEFSRVMAP = 638,     /* default map of client connections */
  KQC_NLSDEFSEQMAP = 646,     /* default map of sequential files */
  KQC_NLSOSMAP = 654,         /* map of operating-system names */
  KQC_NLSLCMODE = 662,        /* locales on */
  KQC_NLSDEFUSERLC = 663,     /* default locale of users */
  KQC_NLSDEFSRVLC = 671,      /* default locale of client connections */
  KQC_PROCACMD = 679,         /* PROC A command in the older manner */
  KQC_PROCRCMD = 680,         /* PROC R command in the older manner */
  KQC_PROCPRMT = 681,         /* PROC prompt in the older manner */
  KQC_ALLOWNFS = 682,         /* files on network file systems allowed */
  KQC_CSHDISPATCH = 683,      /* program that runs CSH commands */
  KQC_SHDISPATCH = 715,       /* program that runs SH commands */
  KQC_DOSDISPATCH = 747,      /* program that runs DOS commands */
  KQC_LAYERSEL = 779,         /* error-layer selection */
  KQC_OCVDATE = 780,          /* date conversion accepts invalid dates */
  KQC_LOGSYCNT = 781,         /* log writes between flushes */
  KQC_LOGSYINT = 782,         /* seconds between log flushes */
  KQC_MODFPTRS = 783,         /* file pointers may be changed */
  KQC_THDR512 = 784,          /* 512-byte tape headers */
  KQC_QDRMODE = 785,          /* replication daemons started */
  KQC_QDRBLKS = 786,          /* replication buffer in 4096-byte blocks (0 without QDRMODE) */
  KQC_MAXERRLOGENT = 787,     /* slots of the error log */
  KQC_JOINBUF = 788,          /* SQL join buffer */
  KQC_64BIT_FILES = 790,      /* header layout of new files: -1 the oldest, 0 32-bit, 1 64-bit */
  KQC_TSTIMEOUT = 791,        /* terminal-server time-out (seconds) */
  KQC_RXOPENDEFAULT = 792,    /* RX/Open default */
  KQC_MAXKEYSIZE = 793,       /* longest record id: 255, or a multiple of 64 up to 2048 */
  KQC_EXACTNUMERIC = 794,     /* digits of exact arithmetic (above 15: exact mode) */
  KQC_CENTURYPIVOT = 795,     /* century pivot of two-digit years */
  KQC_SPINTRIES = 796,        /* lock spins before sleeping */
  KQC_SPINSLEEP = 797,        /* sleep between lock spins (ms) */
  KQC_CONVERT_EURO = 798,     /* euro conversion */
  KQC_SYSTEM_EURO = 799,      /* system euro character */
  KQC_TERM_EURO = 800,        /* terminal euro character */
  KQC_SQLNULL = 801,          /* byte that stands for the SQL null value */
  KQC_KQNET_CONNECT = 802,    /* remote-file connection setting */
  KQC_PICKDATE = 803,         /* dates in the older manner */
  KQC_PICK_MT = 804,          /* MT conversion in the older manner */
  KQC_KQTSORT = 805,          /* external sort program used */
  KQC_PHANTOMSAMEKQ = 806,    /* phantoms keep their starter's user number */
  KQC_CPLOGRLS = 807,         /* checkpoint releases log files */
  KQC_BGINPUTTIMEOUT = 808,   /* background input time-out (seconds) */
  KQC_TXNEXTHOLD = 809,       /* hold-file counter updated outside transactions */
  KQC_TIMEACCURACY = 810,     /* time accuracy */
  KQC_TXWMFSYNCMODE = 811,    /* transaction file sync mode */
  KQC_FMT_TEXTMARK = 812,     /* FMT splits with text marks */
  KQC_RXMATCHFIELD = 813,     /* RX/Open match-field mode */
  KQC_KQLOGSWITCH = 814,      /* log file switching */
  KQC_MASTERKEY_STATE = 815,  /* master key set up: 1, 2 or 3 */
  KQC_MASTERKEY_LENGTH = 816, /* length of the master key */
  KQC_MASTERKEY = 817,        /* the master key, 256 bytes, kept scrambled */
  KQC_SUSP_IO_WAIT = 887      /* I/O waits while updates are suspended */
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
 * of range (also SCRMAX below SCRMIN, MAXRLOCK not below RLTABSZ); 6 a
 * tunable given twice or a string too long; 7 a read error.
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
// The record-lock entry size for a record: 112 when MAXKEYSIZE is 255,
// else MAXKEYSIZE + 56.
uint32_t config_rlock_entry_size(const kqconfig_rec &rec);
// The main segment's size computed without overflow (for the range check).
uint64_t config_segment_size64(const kqconfig_rec &rec);
// Word w of the attached main segment's configuration record, of the
// defaults before an attach.
uint32_t config_word(kqconfig_word w);
// The folder for temporary files: KQTEMP of the attached main segment's
// configuration (of the defaults before an attach), else fallback; trailing
// "/" removed.
std::string config_temp_dir(const char *fallback = "/tmp");
} // namespace velmora
#endif

#endif
